"""Sorbinet.pyi agrees with the built module, so the stub cannot drift.

The module's methods carry no introspectable signature, only the one pybind11
writes at the top of each docstring; that line is Python syntax once "def" is
put in front, so it is parsed and compared with the stub parameter by
parameter. mypy's stubtest checks the rest (every name present on both sides,
methods against properties) and that the stub itself is valid.
"""

import ast
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import Sorbinet

STUB = pathlib.Path(__file__).parents[2] / "Sorbinet.pyi"
CLASSES = [name for name in vars(Sorbinet) if not name.startswith("_")]

# How each type name of the module's signatures is written in the stub.
STUB_TYPE = {
    "numpy.ndarray[numpy.float32]": "_Float32Like",
    "numpy.ndarray[numpy.uint64]": "_UInt64Like",
    "int": "int",
    "float": "float",
    "str": "str | bytes | bytearray",
}
STUB_OBJECT_PARAMETER = {
    "numClasses": "_Count | Iterable[_Count]",
    "sample_weight": "_Float32Like | None",
}
STUB_RESULT = {
    "None": {"None"},
    "list": {"list[float]", "list[npt.NDArray[np.uint64]]"},
    "numpy.ndarray[numpy.uint64]": {"npt.NDArray[np.uint64]"},
    "numpy.ndarray": {"npt.NDArray[np.uint64]", "npt.NDArray[np.float32]"},
    "int": {"int"},
}


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_methods(cls_node):
    """Methods by name; a property appears as its getter and its setter."""
    methods = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            kinds = [ast.unparse(d) for d in node.decorator_list]
            key = node.name + (".setter" if any(k.endswith(".setter") for k in kinds) else "")
            methods[key] = node
    return methods


def parameters(function):
    """(name, annotation, default) of every parameter after self, in order."""
    args = function.args
    assert not args.vararg and not args.kwarg and not args.kwonlyargs
    plain = args.posonlyargs + args.args
    defaults = [None] * (len(plain) - len(args.defaults)) + list(args.defaults)
    return [(a.arg, ast.unparse(a.annotation) if a.annotation else None,
             ast.literal_eval(d) if d is not None else "<required>")
            for a, d in zip(plain, defaults, strict=True)][1:]


def runtime_signature(function, name):
    """The pybind11 signature line of a method, parsed as a Python def."""
    line = function.__doc__.splitlines()[0]
    assert line.startswith(name + "("), line
    return ast.parse(f"def {name or 'accessor'}{line[len(name):]}: ...").body[0]


def test_stub_declares_exactly_the_module_classes():
    assert sorted(stub_classes()) == sorted(CLASSES)
    tree = ast.parse(STUB.read_text())
    public = {t.id for node in tree.body if isinstance(node, ast.AnnAssign | ast.Assign)
              for t in ([node.target] if isinstance(node, ast.AnnAssign) else node.targets)
              if isinstance(t, ast.Name) and not t.id.startswith("_")}
    assert not public, f"the stub declares names the module lacks: {public}"


@pytest.mark.parametrize("name", CLASSES)
def test_stub_methods_match_signatures(name):
    cls = getattr(Sorbinet, name)
    methods = stub_methods(stub_classes()[name])
    runtime = [n for n in vars(cls) if n == "__init__" or not n.startswith("_")]
    properties = [n for n in runtime if isinstance(vars(cls)[n], property)]
    expected = sorted(runtime + [p + ".setter" for p in properties])
    assert sorted(methods) == expected

    for method in runtime:
        if method in properties:
            continue
        declared = runtime_signature(getattr(cls, method), method)
        stub = methods[method]
        got = parameters(stub)
        want = parameters(declared)
        assert [(n, d) for n, _, d in got] == [(n, d) for n, _, d in want], method
        for (param, stub_type, _), (_, runtime_type, _) in zip(got, want, strict=True):
            expected_type = (STUB_OBJECT_PARAMETER[param] if runtime_type == "object"
                             else STUB_TYPE[runtime_type])
            assert stub_type == expected_type, (method, param)
        assert ast.unparse(stub.returns) in STUB_RESULT[ast.unparse(declared.returns)], method

    for prop in properties:
        getter = runtime_signature(vars(cls)[prop].fget, "")
        setter = runtime_signature(vars(cls)[prop].fset, "")
        assert ast.unparse(methods[prop].returns) == ast.unparse(getter.returns)
        [(_, stub_type, _)] = parameters(methods[prop + ".setter"])
        [(_, runtime_type, _)] = parameters(setter)
        assert stub_type == STUB_TYPE[runtime_type]


def tiny_training(cls):
    """A trained object of any class, on two categories that split cleanly."""
    X = np.array([[1, 0], [1, 0], [0, 1], [0, 1], [0, 0]], dtype=np.float32)
    labels = np.array([0, 0, 1, 1, 0], dtype=np.uint64)
    disc = cls()
    if "numClasses" in cls.Train.__doc__.splitlines()[0]:
        disc.Train(X, [0, 1], labels, 2)
    else:
        disc.Train(X, [0, 1], labels.astype(np.float32))
    return disc, X


@pytest.mark.parametrize("name", CLASSES)
def test_stub_results_match_what_the_methods_return(name):
    disc, X = tiny_training(getattr(Sorbinet, name))
    methods = stub_methods(stub_classes()[name])
    dtype_of = {"npt.NDArray[np.uint64]": np.uint64, "npt.NDArray[np.float32]": np.float32}

    def check(annotation, value):
        if annotation.startswith("list["):
            assert isinstance(value, list) and value
            for item in value:
                check(annotation[len("list["):-1], item)
        elif annotation == "float":
            assert type(value) is float
        elif annotation == "int":
            assert type(value) is int
        else:
            assert isinstance(value, np.ndarray) and value.dtype == dtype_of[annotation]

    results = {
        "getLeafNodeWeights": disc.getLeafNodeWeights(),
        "getInSampleDiscretizations": disc.getInSampleDiscretizations(),
        "getBinPredictions": disc.getBinPredictions(),
        "transform": disc.transform(X),
        "numLeaves": disc.numLeaves,
    }
    for method, value in results.items():
        check(ast.unparse(methods[method].returns), value)


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy.stubtest")
    shutil.copy(STUB, tmp_path / "Sorbinet.pyi")
    # pybind11 classes have their own metaclass, which the stub leaves out.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("".join(rf"Sorbinet\.{name}$" + "\n" for name in CLASSES))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(Sorbinet.__file__))
    env.pop("MYPYPATH", None)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allowlist),
         "--mypy-config-file", os.devnull, "Sorbinet"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_type_check_against_the_stub(tmp_path):
    """The stub accepts the calls real code makes (lists, ints, keywords).

    The package sorbinet_learn is checked with the examples, against the stub
    too; of the libraries without type information (scikit-learn, pandas)
    mypy checks only that they are there.
    """
    pytest.importorskip("mypy")
    shutil.copy(STUB, tmp_path / "Sorbinet.pyi")
    shutil.copytree(STUB.parent / "python" / "sorbinet_learn", tmp_path / "sorbinet_learn",
                    ignore=shutil.ignore_patterns("__pycache__"))
    examples = sorted(str(p) for p in (STUB.parent / "examples").glob("*.py"))
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
         "--config-file", os.devnull, "--check-untyped-defs",
         "--disable-error-code", "import-untyped", *examples],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
