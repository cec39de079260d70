"""Runs the README's Python examples and compares what they print with the README.

    python3.14 tools/check_readme.py README.md

Every ```python block runs, in order, in one namespace (so later blocks may use
what earlier ones defined). A block directly followed by a ```text block must
print exactly that text (trailing blanks aside). Fails with a diff otherwise,
so that the front page never shows output the code no longer gives.
"""

import contextlib
import difflib
import io
import pathlib
import re
import sys

BLOCK = re.compile(r"```(\w+)\n(.*?)```", re.S)


def main() -> int:
    path = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "README.md")
    blocks = [(m.group(1), m.group(2)) for m in BLOCK.finditer(path.read_text("utf-8"))]
    namespace: dict = {"__name__": "__readme__"}
    ran = failed = 0
    for i, (language, code) in enumerate(blocks):
        if language != "python":
            continue
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(code, f"{path}:python block {ran + 1}", "exec"), namespace)
        ran += 1
        if i + 1 < len(blocks) and blocks[i + 1][0] == "text":
            want = [line.rstrip() for line in blocks[i + 1][1].strip("\n").splitlines()]
            got = [line.rstrip() for line in printed.getvalue().strip("\n").splitlines()]
            if want != got:
                failed += 1
                sys.stderr.writelines(difflib.unified_diff(
                    [w + "\n" for w in want], [g + "\n" for g in got],
                    f"{path} (shown)", "printed now"))
    if ran == 0:
        print(f"check_readme: no python block in {path}", file=sys.stderr)
        return 1
    if failed:
        print(f"check_readme: {failed} block(s) of {path} print something else", file=sys.stderr)
        return 1
    print(f"check_readme: {ran} python block(s) of {path} ran and printed what it shows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
