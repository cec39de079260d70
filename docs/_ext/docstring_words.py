"""Names with a trailing underscore in docstrings, read as words, not as links.

In reStructuredText a word ending in ``_`` (``n_features_in_``) is a
reference to a target of that name, and the build fails on it. The package's
docstrings follow scikit-learn in naming fitted attributes that way in plain
text (``shape (n_features_in_,)``), so such words outside backticks get their
underscore escaped before the docstring is parsed.
"""

import re

_QUOTED = re.compile(r"(``.*?``|`[^`]*`)")
_WORD = re.compile(r"(?<![\w\\`])([A-Za-z]\w*?)_(?=[\s,.;:)\]]|$)")


def _escape(line: str) -> str:
    parts = _QUOTED.split(line)
    for i in range(0, len(parts), 2):  # the even parts lie outside backticks
        parts[i] = _WORD.sub(r"\1\\_", parts[i])
    return "".join(parts)


def escape_words(app, what, name, obj, options, lines):
    if not name.startswith("sorbinet_learn"):
        return
    for i, line in enumerate(lines):
        if not line.lstrip().startswith((">>>", "...")):
            lines[i] = _escape(line)


def setup(app):
    # Before numpydoc (priority 500) splits the docstring into sections.
    app.connect("autodoc-process-docstring", escape_words, priority=100)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
