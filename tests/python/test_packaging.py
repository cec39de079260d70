"""The wheel: built as `make wheel` builds it, installed into a fresh virtual
environment, imported from outside the source tree, with its type stub.

One full compile (about a minute), in a build directory of its own.
"""

import filecmp
import os
import pathlib
import subprocess
import sys
import textwrap
import zipfile

import pytest

ROOT = pathlib.Path(__file__).parents[2]
STUB = ROOT / "Sorbinet.pyi"


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=900, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(wheel, python of a venv with the wheel installed, a directory outside the tree)."""
    pytest.importorskip("build")
    pytest.importorskip("scikit_build_core")
    work = tmp_path_factory.mktemp("packaging")
    # A plain environment: nothing of the test run (PYTHONPATH to a build tree,
    # a preloaded sanitizer runtime) may reach the build or the venv.
    env = {k: os.environ[k] for k in ("PATH", "HOME", "LANG", "TMPDIR") if k in os.environ}
    # The same command as `make wheel`, with a fresh build directory.
    run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--skip-dependency-check",
         "--outdir", str(work / "dist"), "-C", f"build-dir={work / 'build'}", str(ROOT)],
        env=env)
    [wheel] = (work / "dist").glob("*.whl")
    venv = work / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], env=env)
    python = venv / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--quiet", "--no-deps", "--no-index", str(wheel)],
        env=env)
    outside = work / "elsewhere"
    outside.mkdir()
    return wheel, python, outside, env


def test_wheel_holds_the_module_and_its_stub(installed):
    wheel = installed[0]
    names = zipfile.ZipFile(wheel).namelist()
    payload = sorted(n for n in names if ".dist-info/" not in n)
    [module] = [n for n in payload if n.endswith(".so")]
    assert module.startswith("Sorbinet.cpython-314")
    package = sorted(
        f"sorbinet_learn/{p.name}" for p in (ROOT / "python" / "sorbinet_learn").iterdir()
        if p.suffix == ".py" or p.name == "py.typed")
    assert "sorbinet_learn/__init__.py" in package
    assert sorted(set(payload) - {module}) == sorted(
        ["Sorbinet-stubs/__init__.pyi", "Sorbinet.pyi", *package])
    assert wheel.name.startswith("sorbinet-0.1.0-cp314-cp314-")


def test_installed_module_imports_and_trains_outside_the_tree(installed):
    _, python, outside, env = installed
    script = textwrap.dedent(
        """
        import os
        import numpy as np
        import Sorbinet
        X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]], dtype=np.float32)
        disc = Sorbinet.UnivariateClassificationDiscretizer()
        disc.Train(X, [0], np.array([0, 0, 1, 1, 1], dtype=np.uint64), 2)
        print(Sorbinet.__file__)
        print(disc.transform(np.array([[2.5], [2.6], [np.nan]], dtype=np.float32)).tolist())
        """
    )
    lines = run([str(python), "-c", script], cwd=outside, env=env).splitlines()
    module = pathlib.Path(lines[0])
    assert module.is_relative_to(python.parents[1]), "imported from outside the venv"
    assert lines[1] == "[0, 1, 2]"
    beside = module.parent / "Sorbinet.pyi"
    assert beside.is_file() and filecmp.cmp(beside, STUB, shallow=False)
    package = module.parent / "Sorbinet-stubs" / "__init__.pyi"
    assert package.is_file() and filecmp.cmp(package, STUB, shallow=False)


def test_installed_package_bins_a_dataframe_outside_the_tree(installed):
    _, python, outside, env = installed
    script = textwrap.dedent(
        """
        import json
        import numpy as np
        import pandas as pd
        import sorbinet_learn
        from sorbinet_learn import SupervisedBinner
        X = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, np.nan],
                          "c": pd.Categorical(["a", "a", "b", "b", None])})
        binner = SupervisedBinner().fit(X, [0, 0, 1, 1, 1])
        again = SupervisedBinner.from_dict(json.loads(json.dumps(binner.to_dict())))
        print(sorbinet_learn.__file__)
        print(again.transform(X).tolist())
        """
    )
    lines = run([str(python), "-c", script], cwd=outside, env=env).splitlines()
    assert pathlib.Path(lines[0]).is_relative_to(python.parents[1]), "imported from the venv"
    assert lines[1] == "[[0, 0], [0, 0], [1, 1], [1, 1], [2, 2]]"


def test_type_checker_finds_the_installed_stub(installed):
    pytest.importorskip("mypy")
    _, python, outside, env = installed
    script = outside / "use.py"
    script.write_text(textwrap.dedent(
        """
        import Sorbinet
        weights: list[float] = Sorbinet.CategoricalClassificationDiscretizer().getLeafNodeWeights()
        wrong: str = Sorbinet.UnivariateRegressionDiscretizer("mae").numLeaves
        """
    ))
    result = subprocess.run(
        [str(python), "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
         "--config-file", os.devnull, str(script)],
        cwd=outside, env=env, capture_output=True, text=True, timeout=300)
    # Exactly the one deliberate error: the stub was found and read.
    assert result.returncode == 1, result.stdout + result.stderr
    assert 'use.py:4: error: Incompatible types in assignment (expression has type "int", ' \
           'variable has type "str")' in result.stdout
    assert "Found 1 error" in result.stdout
