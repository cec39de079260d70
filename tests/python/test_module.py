"""The module itself: what it exposes, how it refuses to load, class behaviour."""

import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import pytest

import Sorbinet

CLASSES = [
    "UnivariateClassificationDiscretizer",
    "UnivariateRegressionDiscretizer",
    "CategoricalClassificationDiscretizer",
    "CategoricalRegressionDiscretizer",
]


def test_module_exposes_only_the_classes():
    public = [name for name in vars(Sorbinet) if not name.startswith("__")]
    assert public == CLASSES
    assert Sorbinet.__doc__ is None
    for name in CLASSES:
        assert getattr(Sorbinet, name).__module__ == "Sorbinet"


def test_import_fails_clearly_without_numpy(tmp_path):
    # A stand-in numpy package without the native array interface.
    fake = tmp_path / "numpy"
    (fake / "_core").mkdir(parents=True)
    (fake / "__init__.py").write_text("")
    (fake / "_core" / "__init__.py").write_text("")
    module_dir = os.path.dirname(Sorbinet.__file__)
    script = textwrap.dedent(
        """
        try:
            import Sorbinet
        except ImportError as error:
            print(type(error).__name__, error)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), module_dir]))
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                            text=True, check=True)
    assert result.stdout.strip() == (
        "ImportError Sorbinet: numpy.core.multiarray failed to import; ensure numpy is "
        "installed and importable before importing this module"
    )


def test_signatures_declare_plain_types():
    doc = Sorbinet.UnivariateClassificationDiscretizer.Train.__doc__
    assert doc.startswith(
        "Train(self: Sorbinet.UnivariateClassificationDiscretizer, "
        "X: numpy.ndarray[numpy.float32], features: numpy.ndarray[numpy.uint64], "
        "y: numpy.ndarray[numpy.uint64], numClasses: object, minLeafSize: int = 1, "
        "minGainSplit: float = 1e-07, maxDepth: int = 0, maxLeafNodes: int = 0, "
        "sample_weight: object = None) -> None"
    )
    transform = Sorbinet.UnivariateClassificationDiscretizer.transform.__doc__
    assert "(self: Sorbinet.UnivariateClassificationDiscretizer, X: numpy.ndarray[numpy.float32])" \
           " -> numpy.ndarray[numpy.uint64]" in transform


@pytest.mark.parametrize("name", CLASSES)
def test_class_behaviour(name):
    cls = getattr(Sorbinet, name)

    class Custom(cls):
        pass

    obj = Custom()
    assert isinstance(obj, cls) and obj.numLeaves == 0
    with pytest.raises(AttributeError):
        cls().anything = 1  # no instance __dict__
    with pytest.raises(TypeError):
        pickle.dumps(cls())
    public = sorted(n for n in vars(cls) if not n.startswith("_"))
    assert public == sorted(["Train", "getLeafNodeWeights", "transform",
                             "getInSampleDiscretizations", "getBinPredictions", "numLeaves"])


def test_module_needs_no_linear_algebra_library():
    ldd = shutil.which("ldd")
    if ldd is None:
        pytest.skip("no ldd on this machine")
    linked = subprocess.run([ldd, Sorbinet.__file__], capture_output=True, text=True,
                            check=True).stdout
    for library in ("armadillo", "blas", "lapack"):
        assert library not in linked.lower(), linked
