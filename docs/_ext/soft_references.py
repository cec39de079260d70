"""Single backticks in docstrings link where they can, and read as code where not.

The package's docstrings name methods, attributes and parameters in single
backticks (`transform`, `bin_edges_`, `pos_label`), as NumPy's and
scikit-learn's do. The default role is therefore ``py:obj`` (set in conf.py):
a name that is documented (a method of the class being described, a module,
anything in an inventory) becomes a link; one that is not (a parameter, a
column of a table, an expression) is shown as code, without the warning that
would fail the build. Explicit roles (``:class:``, ``:meth:``, ...) keep
failing the build when their target is missing: only ``py:obj``, which the
pages themselves never use, is soft.
"""


def soft_default(app, env, node, contnode):
    if node.get("refdomain") == "py" and node.get("reftype") == "obj":
        return contnode
    return None


def setup(app):
    # After intersphinx (500) and the signature types' second lookup (900).
    app.connect("missing-reference", soft_default, priority=950)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
