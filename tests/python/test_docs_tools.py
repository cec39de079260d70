"""The checks that `make docs` ends with fail on what they are meant to catch.

tools/check_docs.py opens a site in headless Chromium; tools/check_readme.py
runs the README's examples. Each is run here on small made-up inputs, one case
per fault, and on a clean input that must pass, so that a check that silently
stopped checking would be noticed.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

TOOLS = pathlib.Path(__file__).parents[2] / "tools"
FILLER = "<p>" + "Words a reader would read. " * 12 + "</p>"


def page(title, body="", nav=(), head=""):
    links = "".join(f'<a href="{href}">{href}</a>' for href in nav)
    return (f"<!doctype html><html><head><title>{title}</title>{head}</head><body>"
            f"<nav>{links}</nav><main>{FILLER}{body}</main></body></html>")


# Each case: the site's pages, and a message the check must print (None: it passes).
SITES = {
    "clean": ({"index.html": page("Home", nav=["a.html", "sub/b.html"]),
               "a.html": page("A", nav=["index.html"]),
               "sub/b.html": page("B", nav=["../a.html"])}, None),
    "console error": ({"index.html": page("Home", nav=["a.html"]),
                       "a.html": page("A", '<script>console.error("boom")</script>')},
                      "a.html: console.error: boom"),
    "uncaught exception": ({"index.html": page("Home", '<script>null.x</script>')},
                           "index.html: uncaught exception"),
    "missing script": ({"index.html": page("Home", head='<script src="_static/gone.js"></script>')},
                       "index.html: failed to load"),
    "broken image": ({"index.html": page("Home", '<img src="gone.png" alt="gone">')},
                     "index.html: broken image"),
    "page off the navigation": ({"index.html": page("Home", '<p><a href="a.html">a</a></p>'),
                                 "a.html": page("A")},
                                "a.html is not reached from the navigation"),
    "empty page": ({"index.html": page("Home", nav=["a.html"]),
                    "a.html": "<html><head><title>A</title></head><body></body></html>"},
                   "a.html: the page has no content"),
}


@pytest.mark.skipif(shutil.which("chromium") is None, reason="needs Debian's chromium")
@pytest.mark.parametrize("case", SITES, ids=str)
def test_check_docs(case, tmp_path):
    pages, message = SITES[case]
    for name, html in pages.items():
        path = tmp_path / "site" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(html, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    result = subprocess.run([sys.executable, str(TOOLS / "check_docs.py"), str(tmp_path / "site")],
                            capture_output=True, text=True, timeout=240, env=env)
    if message is None:
        assert result.returncode == 0, result.stderr
        assert f"all {len(pages)} pages" in result.stdout
    else:
        assert result.returncode == 1, result.stdout
        assert message in result.stderr, result.stderr


README_PROGRAM = "```python\nx = 6 * 7\nprint(x)\n```\n"
READMES = {
    "output shown": (README_PROGRAM + "```text\n42\n```\n", 0, "printed what it shows"),
    "output differs": (README_PROGRAM + "```text\n41\n```\n", 1, "print something else"),
    "output not shown": (README_PROGRAM + "Some prose.\n", 0, "1 python block"),
    "later block uses earlier": (README_PROGRAM + "```python\nprint(x + 1)\n```\n"
                                 "```text\n43\n```\n", 0, "2 python block"),
    "no python at all": ("```sh\nmake test\n```\n", 1, "no python block"),
}


@pytest.mark.parametrize("case", READMES, ids=str)
def test_check_readme(case, tmp_path):
    text, code, message = READMES[case]
    readme = tmp_path / "README.md"
    readme.write_text(text, encoding="utf-8")
    result = subprocess.run([sys.executable, str(TOOLS / "check_readme.py"), str(readme)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == code, result.stdout + result.stderr
    assert message in result.stdout + result.stderr


def test_check_readme_error_fails(tmp_path):
    readme = tmp_path / "README.md"
    readme.write_text("```python\nraise ValueError('stale example')\n```\n", encoding="utf-8")
    result = subprocess.run([sys.executable, str(TOOLS / "check_readme.py"), str(readme)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "stale example" in result.stderr
