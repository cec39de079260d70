"""A fitted SupervisedBinner saved and loaded: pickle, joblib and plain JSON, the
last one applied without the compiled module."""

import dataclasses
import json
import os
import pickle
import subprocess
import sys
import textwrap
from decimal import Decimal

import joblib
import numpy as np
import pandas as pd
import pytest

import Sorbinet
from sorbinet_learn import SupervisedBinner

ENCODINGS = ["ordinal", "onehot", "prediction"]


def frame(rng, n):
    x = rng.normal(size=n)
    x[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({
        "x": x,
        "count": rng.integers(0, 50, n),
        "kind": pd.Categorical(rng.choice(["b", "a", "c", "d"], n), categories=list("dcba")),
        "flag": rng.random(n) < 0.3,
    })


@pytest.fixture(params=["classification", "regression", "two outputs"])
def fitted(request):
    rng = np.random.default_rng(12)
    n = 500
    X = frame(rng, n)
    signal = np.nan_to_num(X["x"].to_numpy()) + (X["kind"] == "a") + X["count"] / 50
    if request.param == "classification":
        y = np.where(signal > 0.5, "bad", "good")
    elif request.param == "regression":
        y = signal + rng.normal(size=n)
    else:
        y = np.column_stack([signal > 0.5, signal > 1.0])
    binner = SupervisedBinner(max_bins=5).fit(X, y, sample_weight=rng.choice([0.0, 1.0, 2.0], n))
    probe = frame(np.random.default_rng(99), 200)
    probe.loc[:4, "kind"] = None
    return binner, probe


def transforms(binner, X):
    out = {}
    for encode in ENCODINGS:
        t = binner.set_params(encode=encode).transform(X)
        out[encode] = t.toarray() if encode == "onehot" else t
    binner.set_params(encode="ordinal")
    return out


def assert_same_transforms(a, b, X):
    ta, tb = transforms(a, X), transforms(b, X)
    for encode in ENCODINGS:
        assert ta[encode].dtype == tb[encode].dtype, encode
        np.testing.assert_array_equal(ta[encode], tb[encode], err_msg=encode)


def test_pickle_and_joblib_round_trips(fitted, tmp_path):
    binner, probe = fitted
    assert_same_transforms(binner, pickle.loads(pickle.dumps(binner)), probe)
    joblib.dump(binner, tmp_path / "binner.joblib")
    assert_same_transforms(binner, joblib.load(tmp_path / "binner.joblib"), probe)


def test_plain_json_description_round_trip(fitted):
    binner, probe = fitted
    description = binner.to_dict()
    text = json.dumps(description, allow_nan=False)
    loaded = SupervisedBinner.from_dict(json.loads(text))
    assert_same_transforms(binner, loaded, probe)
    assert loaded.to_dict() == description
    assert loaded.get_params() == binner.get_params()
    for name in ("n_features_in_", "task_", "criterion_", "n_outputs_"):
        assert getattr(loaded, name) == getattr(binner, name)
    np.testing.assert_array_equal(loaded.feature_names_in_, binner.feature_names_in_)
    for a, b in zip(loaded.bin_edges_, binner.bin_edges_, strict=True):
        assert (a is None and b is None) or a.tobytes() == b.tobytes()


def walk(value, seen=None):
    """Every object reachable from a binner's attributes."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return
    seen.add(id(value))
    yield value
    if isinstance(value, dict):
        children = list(value.values())
    elif isinstance(value, (list, tuple)):
        children = list(value)
    elif dataclasses.is_dataclass(value):
        children = [getattr(value, f.name) for f in dataclasses.fields(value)]
    elif isinstance(value, np.ndarray) and value.dtype == object:
        children = list(value.ravel())
    else:
        children = []
    for child in children:
        yield from walk(child, seen)


def test_a_fitted_binner_holds_no_module_object_and_no_training_data(fitted):
    binner, _ = fitted
    module_types = tuple(getattr(Sorbinet, n) for n in dir(Sorbinet) if n.endswith("izer"))
    reachable = list(walk(vars(binner)))
    assert not [v for v in reachable if isinstance(v, module_types)]
    # Nothing as long as the training data: only per-bin and per-category records.
    assert max(len(v) for v in reachable if isinstance(v, np.ndarray)) < 20
    assert len(pickle.dumps(binner)) < 10_000


def test_stored_edges_route_as_the_module_without_it(tmp_path):
    rng = np.random.default_rng(21)
    n = 2000
    X = np.column_stack([rng.normal(size=n), rng.exponential(size=n) * 1e30,
                         rng.integers(-3, 3, n).astype(float)])
    y = (X[:, 0] + rng.normal(size=n) > 0).astype(int)
    binner = SupervisedBinner(max_bins=12, min_bin_size=1).fit(X, y)
    path = tmp_path / "bins.json"
    path.write_text(json.dumps(binner.to_dict()))
    # Probes: every float32 threshold neighbour and float64 values around them.
    values = [np.array([np.nan, np.inf, -np.inf, 1e300, -1e300, 0.0])]
    for edges in binner.bin_edges_:
        e32 = edges.astype(np.float32)
        for v in (edges, e32, np.nextafter(e32, np.float32(np.inf)),
                  np.nextafter(e32, np.float32(-np.inf))):
            v = v.astype(np.float64)
            values += [v, np.nextafter(v, np.inf), np.nextafter(v, -np.inf)]
    probe = np.concatenate(values)
    with np.errstate(over="ignore"):
        probe32 = probe.astype(np.float32).reshape(-1, 1)
    expected = []
    for j in range(X.shape[1]):
        disc = Sorbinet.UnivariateClassificationDiscretizer()
        disc.Train(X[:, [j]].astype(np.float32), [0], y.astype(np.uint64), 2, maxLeafNodes=12)
        expected.append(disc.transform(probe32).tolist())
    np.save(tmp_path / "probe.npy", probe)
    script = textwrap.dedent(f"""
        import json, sys
        sys.modules["Sorbinet"] = None  # the compiled module cannot be imported
        import numpy as np
        from sorbinet_learn import SupervisedBinner
        description = json.load(open({str(path)!r}))
        probe = np.load({str(tmp_path / "probe.npy")!r})
        binner = SupervisedBinner.from_dict(description)
        by_binner = binner.transform(np.tile(probe[:, None], (1, 3))).T.tolist()
        # The plain rule, from the JSON alone.
        with np.errstate(over="ignore"):
            v32 = probe.astype(np.float32).astype(np.float64)
        by_hand = []
        for column in description["columns"]:
            edges = np.array(column["edges"])
            bins = np.searchsorted(edges, v32, side="left")
            bins[~np.isfinite(v32)] = len(edges) + 1
            by_hand.append(bins.tolist())
        try:
            binner.fit(np.ones((2, 3)), [0, 1])
        except ImportError:
            fit = "needs the module"
        print(json.dumps([by_binner, by_hand, fit]))
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(Sorbinet.__file__))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    by_binner, by_hand, fit = json.loads(result.stdout)
    assert by_binner == expected
    assert by_hand == expected
    assert fit == "needs the module"


@pytest.mark.parametrize("change, pattern", [
    ({"format": "something else"}, "not a description of a fitted SupervisedBinner"),
    ({"version": 4},
     r"description of version 4; this version of sorbinet_learn reads versions \[1, 2, 3\]"),
])
def test_descriptions_of_another_format_are_refused(change, pattern):
    binner = SupervisedBinner().fit([[1.0], [2.0]], [0, 1])
    with pytest.raises(ValueError, match=pattern):
        SupervisedBinner.from_dict({**binner.to_dict(), **change})


def test_categories_of_other_types():
    days = pd.to_datetime(["2026-01-01", "2026-01-02", "2026-01-01", "2026-01-03"])
    X = pd.DataFrame({"day": pd.Categorical(days)})
    binner = SupervisedBinner().fit(X, [0, 1, 0, 1])
    # Dates keep their dtype in the description.
    loaded = SupervisedBinner.from_dict(json.loads(json.dumps(binner.to_dict())))
    assert_same_transforms(binner, loaded, X)
    assert loaded.bin_categories_[0][0].dtype == binner.bin_categories_[0][0].dtype
    # Arbitrary objects have no JSON form, but pickle.
    X = pd.DataFrame({"amount": [Decimal("1.5"), Decimal("2.5"), Decimal("1.5"), None]})
    binner = SupervisedBinner().fit(X, [0, 1, 0, 1])
    with pytest.raises(TypeError, match="Decimal has no plain JSON form"):
        binner.to_dict()
    assert_same_transforms(binner, pickle.loads(pickle.dumps(binner)), X)
