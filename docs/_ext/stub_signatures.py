"""Signatures of the compiled module `Sorbinet` taken from its type stub.

pybind11 writes a signature line at the top of every docstring, with the
C++-side types (``numpy.ndarray[numpy.float32]``, ``object``). The stub
``Sorbinet.pyi`` states what a caller may pass (any array-like NumPy
converts), so the reference shows the stub's signatures instead. The stub's
private aliases are spelled out as the public types they stand for, so that
every name in a signature links somewhere.
"""

from __future__ import annotations

import ast
import pathlib

ALIASES = {
    "_Float32Like": "numpy.typing.ArrayLike",
    "_UInt64Like": "numpy.typing.ArrayLike",
    "_Count": "int | numpy.integer",
}
MODULES = {"np": "numpy", "npt": "numpy.typing", "Iterable": "collections.abc.Iterable",
           "Any": "typing.Any"}


class _Qualify(ast.NodeTransformer):
    """Writes the stub's short names (np., npt., aliases) as full dotted names."""

    def visit_Name(self, node: ast.Name) -> ast.AST:
        name = ALIASES.get(node.id) or MODULES.get(node.id)
        return ast.parse(name, mode="eval").body if name else node

    def visit_Subscript(self, node: ast.Subscript) -> ast.AST:
        # numpy.integer[typing.Any] reads better as numpy.integer.
        self.generic_visit(node)
        if ast.unparse(node.value) == "numpy.integer":
            return node.value
        return node


def _annotation(node: ast.expr | None) -> str | None:
    if node is None:
        return None
    return ast.unparse(_Qualify().visit(node))


def _arguments(function: ast.FunctionDef) -> str:
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = []
    for arg, default in zip(positional, defaults, strict=True):
        if arg.arg == "self":
            continue
        text = arg.arg
        annotation = _annotation(arg.annotation)
        if annotation:
            text += f": {annotation}"
        if default is not None:
            text += f" = {ast.unparse(default)}" if annotation else f"={ast.unparse(default)}"
        parts.append(text)
    return "(" + ", ".join(parts) + ")"


def read_stub(path: pathlib.Path) -> dict[str, tuple[str, str | None]]:
    """Maps "Sorbinet.Class.method" to (arguments, return annotation)."""
    signatures: dict[str, tuple[str, str | None]] = {}
    tree = ast.parse(path.read_text(encoding="utf-8"))
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for item in cls.body:
            if not isinstance(item, ast.FunctionDef):
                continue
            name = f"Sorbinet.{cls.name}.{item.name}"
            if any(ast.unparse(d) == "property" for d in item.decorator_list):
                signatures[name] = ("", _annotation(item.returns))
            elif not item.decorator_list:
                returns = _annotation(item.returns)
                signatures[name] = (_arguments(item), returns)
                if item.name == "__init__":
                    signatures[f"Sorbinet.{cls.name}"] = (_arguments(item), None)
    return signatures


def _class_as_object(app, env, node, contnode):
    """Resolves a type in a signature that an inventory lists as data or attribute.

    Types in signatures are looked up as classes; NumPy's inventory lists its
    scalar types (``numpy.float32``) as attributes and its typing aliases
    (``numpy.typing.ArrayLike``) as data, so they are looked up again as any
    object once the lookup as a class has failed.
    """
    from sphinx.ext import intersphinx

    if node.get("refdomain") != "py" or node.get("reftype") != "class":
        return None
    node["reftype"] = "obj"
    try:
        return intersphinx.missing_reference(app, env, node, contnode)
    finally:
        node["reftype"] = "class"


def setup(app):
    app.add_config_value("stub_signatures_path", "", "env")
    state: dict[str, dict[str, tuple[str, str | None]]] = {}

    def signature(app, what, name, obj, options, args, returns):
        if not name.startswith("Sorbinet."):
            return None
        if "table" not in state:
            state["table"] = read_stub(pathlib.Path(app.config.stub_signatures_path))
        if args is None:
            # Nothing to replace: Sphinx takes no new signature where it found
            # none (classes document theirs on __init__; properties have none).
            return None
        if name not in state["table"]:
            raise ValueError(f"{name} is documented but has no signature in the stub")
        return state["table"][name]

    app.connect("autodoc-process-signature", signature)
    app.connect("missing-reference", _class_as_object, priority=900)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
