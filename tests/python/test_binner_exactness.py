"""SupervisedBinner against the module trained directly on each column.

For numeric columns the bins must be the module's at every value that could
tell them apart: the training values, the float32 values at and next to every
threshold, and float64 values next to those. Categorical columns must group
categories as the module does on their one-hot columns, in the stated order.
"""

from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import Sorbinet
from sorbinet_learn import SupervisedBinner


def f32(values):
    """float32(v) as the module casts: beyond float32's range, ±inf (no warning)."""
    with np.errstate(over="ignore"):
        return np.asarray(values).astype(np.float32)


# The binner's limits that the module's defaults mean: none.
UNLIMITED = {"max_bins": None, "min_bin_size": 1}
LIMITS = [
    {},  # no limit: depth-first until no gain
    {"max_bins": 5},  # best-first
    {"max_depth": 2, "min_bin_size": 7},
    {"min_bin_size": 0.1, "min_gain": 1e-3},
]


def module_limits(limits, n_rows):
    size = limits.get("min_bin_size", 1)
    if isinstance(size, float):
        size = int(np.ceil(size * n_rows))
    return {"minLeafSize": size, "minGainSplit": limits.get("min_gain", 1e-7),
            "maxDepth": limits.get("max_depth") or 0, "maxLeafNodes": limits.get("max_bins") or 0}


def train_module(kind, X32, y, weight, limits, criterion=None):
    """The module trained as the binner should train it, on the rows of positive weight."""
    keep = np.ones(len(y), bool) if weight is None else weight > 0
    cls = getattr(Sorbinet, kind)
    disc = cls(criterion) if criterion else cls()
    classes = ()
    if "Classification" in kind:
        labels = np.unique(y)
        y = np.searchsorted(labels, y).astype(np.uint64)
        classes = (max(len(labels), 2),)
    else:
        y = y.astype(np.float32)
    features = np.arange(X32.shape[1], dtype=np.uint64) if "Categorical" in kind else [0]
    disc.Train(np.ascontiguousarray(X32[keep]), features, y[keep], *classes,
               sample_weight=None if weight is None else weight[keep].astype(np.float32),
               **module_limits(limits, int(keep.sum())))
    return disc


def columns(rng, n):
    """Numeric columns that stress the cut rule: ties, non-finite values, extremes."""
    return {
        "normal": rng.normal(size=n),
        "ties": rng.integers(0, 6, n).astype(np.float64),
        "missing": np.where(rng.random(n) < 0.2, np.nan, rng.exponential(size=n)),
        "infinite": np.where(rng.random(n) < 0.1, np.inf * rng.choice([-1, 1], n),
                             rng.normal(size=n)),
        # Beyond float32's range a value is infinite after the cast: missing.
        "huge": rng.choice([-1e300, 1e39, -3e38, 3e38, 1.0, 2.0], n),
        "tiny": rng.choice([5e-45, 1e-45, 0.0, -1e-45, 1e-38], n),
        "big integers": (2**24 + rng.integers(0, 8, n)).astype(np.float64),
    }


def probes(edges, train32):
    """Values that tell thresholds apart: at and next to each edge, in float32 and float64."""
    e = np.asarray(edges, dtype=np.float64)
    e32 = f32(e)
    out = [train32.astype(np.float64), e, np.nextafter(e, -np.inf), np.nextafter(e, np.inf),
           e32.astype(np.float64),
           np.nextafter(e32, np.float32(-np.inf)).astype(np.float64),
           np.nextafter(e32, np.float32(np.inf)).astype(np.float64),
           [np.nan, np.inf, -np.inf, 1e300, -1e300, 3.5e38, 0.0, -0.0]]
    # float64 values next to the float32 neighbours of each edge round to them or away.
    for v in (np.nextafter(e32, np.float32(-np.inf)), np.nextafter(e32, np.float32(np.inf))):
        v = v.astype(np.float64)
        out += [np.nextafter(v, -np.inf), np.nextafter(v, np.inf)]
    return np.concatenate([np.asarray(o, dtype=np.float64) for o in out])


def reference_edges(disc, train32):
    """The module's thresholds from its bins: the exact midpoint of neighbouring values."""
    members = disc.getInSampleDiscretizations()[: disc.numLeaves]
    out = []
    for left, right in zip(members, members[1:], strict=False):
        cur, nxt = train32[left].max(), train32[right].min()
        assert cur < nxt
        # Halves of two float32 values are exact in float64, so is their sum.
        out.append(float((Fraction(float(cur)) + Fraction(float(nxt))) / 2))
    return np.array(out)


@pytest.mark.parametrize("limits", LIMITS, ids=lambda d: ",".join(d) or "none")
@pytest.mark.parametrize("task, criterion", [
    ("classification", "gini"), ("classification", "entropy"),
    ("regression", "squared_error"), ("regression", "absolute_error")])
@pytest.mark.parametrize("weighted", [False, True])
def test_numeric_bins_are_the_modules_at_every_edge(task, criterion, limits, weighted):
    rng = np.random.default_rng(7)
    n = 300
    data = columns(rng, n)
    X = np.column_stack(list(data.values()))
    base = np.nan_to_num(X[:, 0]) + 0.3 * rng.normal(size=n)
    y = (base > 0).astype(int) + (base > 1) if task == "classification" else base
    weight = None
    if weighted:
        weight = rng.choice([0.0, 0.5, 1.0, 3.0], n)
    binner = SupervisedBinner(task=task, criterion=criterion, **{**UNLIMITED, **limits})
    binner.fit(X, y, sample_weight=weight)
    kind = ("UnivariateClassificationDiscretizer" if task == "classification"
            else "UnivariateRegressionDiscretizer")
    for j, name in enumerate(data):
        x32 = f32(X[:, j])
        disc = train_module(kind, x32.reshape(-1, 1), y, weight, limits, criterion)
        edges = binner.bin_edges_[j]
        keep = np.ones(n, bool) if weight is None else weight > 0
        if np.isfinite(x32[keep]).any():
            np.testing.assert_array_equal(edges, reference_edges(disc, x32[keep]), err_msg=name)
            assert binner.n_bins_[j] == disc.numLeaves + 1
        values = probes(edges, x32)
        expected = (disc.transform(f32(values).reshape(-1, 1))
                    if np.isfinite(x32[keep]).any() else None)
        got = binner.transform(np.tile(values.reshape(-1, 1), (1, X.shape[1])))[:, j]
        if expected is not None:
            np.testing.assert_array_equal(got, expected, err_msg=f"{name}: {values!r}")
        assert edges.dtype == np.float64 and np.isfinite(edges).all()
        assert np.all(np.diff(edges) > 0)


@pytest.mark.parametrize("n_bins", [2, 9, 63, 64, 65, 200])
def test_counting_and_searching_route_alike_and_as_the_module(n_bins):
    # Labels that alternate along x give a tree of about n_bins leaves; below
    # 64 thresholds the binner counts, from 64 on it searches.
    rng = np.random.default_rng(n_bins)
    x = rng.uniform(-4e3, 4e3, size=6000)
    x[::97] = np.nan
    y = np.floor((np.nan_to_num(x) + 4e3) / 8e3 * n_bins).astype(int) % 2
    binner = SupervisedBinner(max_bins=n_bins, min_bin_size=1).fit(x.reshape(-1, 1), y)
    disc = train_module("UnivariateClassificationDiscretizer", f32(x).reshape(-1, 1), y, None,
                        {"max_bins": n_bins})
    [bins] = binner._state.column_bins
    values = f32(probes(bins.edges, f32(x)))
    by_count = bins.route_by_counting(values, np.empty(len(values), np.int64))
    by_search = bins.route_by_search(values, np.empty(len(values), np.int64))
    np.testing.assert_array_equal(by_count, by_search)
    # Into bytes, as fit_transform routes, the count runs in the output: whatever
    # it held before must not count.
    in_bytes = bins.route_by_counting(values, np.full(len(values), 7, np.uint8))
    np.testing.assert_array_equal(in_bytes, by_search)
    np.testing.assert_array_equal(by_search, disc.transform(values.reshape(-1, 1)))
    assert (len(bins.edges) >= 64) == (n_bins > 64), len(bins.edges)


def test_thresholds_of_the_worked_example_and_float32_sharing():
    X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]])
    binner = SupervisedBinner().fit(X, [0, 0, 1, 1, 1])
    assert binner.bin_edges_[0].tolist() == [2.5]
    assert binner.transform([[0.5], [2.5], [2.6], [np.nan], [np.inf], [-np.inf], [1e300]]
                            ).ravel().tolist() == [0, 0, 1, 2, 2, 2, 2]
    # Above 2**24 float32 has no odd integers: 2**24 and 2**24 + 1 share a bin,
    # however the labels differ.
    X = np.array([[2**24], [2**24 + 1], [2**24 + 2], [2**24 + 3]], dtype=np.int64)
    binner = SupervisedBinner().fit(X, [0, 1, 1, 1])
    bins = binner.transform(X).ravel()
    assert bins[0] == bins[1]


def test_a_column_without_finite_values_has_one_empty_interval_bin():
    X = np.column_stack([[np.nan, np.inf, -np.inf, np.nan], [1.0, 2.0, 3.0, 4.0]])
    binner = SupervisedBinner(encode="prediction").fit(X, [0, 1, 1, 1])
    assert binner.n_bins_.tolist() == [2, 3]
    assert binner.bin_edges_[0].size == 0
    assert binner.transform([[5.0, 1.0], [np.nan, 1.0]])[:, 0].tolist() == [1, 1]
    binner.set_params(encode="ordinal")
    assert binner.transform([[5.0, 1.0], [np.nan, 1.0]])[:, 0].tolist() == [0, 1]


@pytest.mark.parametrize("finite", [[], [0], [63], [64], [65], [199], [70, 71, 90], [3, 150]])
def test_a_column_is_trained_when_any_value_is_finite(finite):
    # Where the few finite values lie decides nothing: before, at or past the
    # first rows of the column.
    n = 200
    x = np.full(n, np.nan)
    x[finite] = np.arange(len(finite)) % 2
    y = np.arange(n) % 2
    binner = SupervisedBinner(**UNLIMITED).fit(x.reshape(-1, 1), y)
    counts = binner.binning_table(0)["count"].to_numpy()
    assert counts[-2] == n - len(finite)  # the missing bin, before the totals row
    if not finite:
        assert binner.n_bins_.tolist() == [2] and binner.bin_edges_[0].size == 0
        return
    disc = train_module("UnivariateClassificationDiscretizer", f32(x).reshape(-1, 1), y, None,
                        UNLIMITED)
    assert binner.n_bins_[0] == disc.numLeaves + 1
    np.testing.assert_array_equal(counts[:-2], [len(m) for m in
                                                disc.getInSampleDiscretizations()[:-1]])
    np.testing.assert_array_equal(binner.bin_edges_[0], reference_edges(disc, f32(x)))


def categorical_frame(rng, n):
    levels = ["z", "a", "m", "q", "b"]
    codes = rng.integers(0, len(levels), n)
    missing = rng.random(n) < 0.1
    values = np.array(levels, dtype=object)[codes]
    values[missing] = None
    return pd.DataFrame({
        "ordered": pd.Categorical(values, categories=levels + ["never seen"]),
        "text": values,
    })


def module_on_categories(values, categories, y, weight, limits, task):
    kind = ("CategoricalClassificationDiscretizer" if task == "classification"
            else "CategoricalRegressionDiscretizer")
    onehot = np.column_stack([values == c for c in categories]).astype(np.float32)
    return train_module(kind, onehot, y, weight, limits), onehot


@pytest.mark.parametrize("limits", LIMITS, ids=lambda d: ",".join(d) or "none")
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_categorical_bins_are_the_modules_in_dtype_or_sorted_order(task, limits):
    rng = np.random.default_rng(3)
    n = 400
    frame = categorical_frame(rng, n)
    text = frame["text"].to_numpy()
    effect = {"z": 0.0, "a": 1.0, "m": 1.0, "q": 2.0, "b": 0.5, None: 1.5}
    base = np.array([effect[v] for v in text]) + 0.5 * rng.normal(size=n)
    y = (base > 1).astype(int) if task == "classification" else base
    weight = rng.choice([0.0, 1.0, 2.0], n)
    binner = SupervisedBinner(task=task, categorical_grouping="chain",
                              **{**UNLIMITED, **limits}).fit(frame, y, sample_weight=weight)
    seen = sorted({v for v, w in zip(text, weight, strict=True) if v is not None and w > 0})
    orders = {"ordered": [c for c in ["z", "a", "m", "q", "b"] if c in seen], "text": seen}
    for j, name in enumerate(frame):
        disc, onehot = module_on_categories(text, orders[name], y, weight, limits, task)
        expected = disc.transform(onehot)
        np.testing.assert_array_equal(binner.transform(frame)[:, j], expected, err_msg=name)
        # Category by category, as the module routes a single one.
        routed = disc.transform(np.eye(len(orders[name]), dtype=np.float32))
        for b, members in enumerate(binner.bin_categories_[j]):
            assert sorted(members) == sorted(np.array(orders[name])[routed == b]), name
        assert binner.n_bins_[j] == disc.numLeaves + 1
        # Unseen categories and missing values go to the no-category bin.
        unseen = frame.iloc[:3].copy()
        unseen["ordered"] = pd.Categorical(["never seen", None, "z"],
                                           categories=frame["ordered"].cat.categories)
        unseen["text"] = ["elsewhere", np.nan, "z"]
        got = binner.transform(unseen)[:, j]
        assert got[:2].tolist() == [disc.numLeaves] * 2
        assert got[2] == expected[np.flatnonzero(text == "z")[0]]


def test_the_order_of_categories_decides_ties_and_rows_do_not():
    # Taking "a" or "b" out gains the same (the rest has a third, resp. two
    # thirds, of ones): the first in column order is chosen, so the dtype's
    # order and the sorted order give different bins.
    values = np.array(["b", "b", "a", "a", "c", "c", "c", "c"], dtype=object)
    y = np.array([1, 1, 0, 0, 1, 1, 0, 0])
    as_dtype = pd.DataFrame({"x": pd.Categorical(values, categories=["b", "a", "c"])})
    ordered = SupervisedBinner(max_bins=2, categorical_grouping="chain").fit(as_dtype, y)
    by_text = SupervisedBinner(max_bins=2, categorical_grouping="chain").fit(
        pd.DataFrame({"x": values}), y)
    for binner, order in ((ordered, ["b", "a", "c"]), (by_text, ["a", "b", "c"])):
        disc, _ = module_on_categories(values, order, y, None, {"max_bins": 2}, "classification")
        routed = disc.transform(np.eye(3, dtype=np.float32))
        got = binner.transform(pd.DataFrame({"x": order}).astype(as_dtype.dtypes)
                               if binner is ordered else pd.DataFrame({"x": order}))
        np.testing.assert_array_equal(got.ravel(), routed)
    assert [b.tolist() for b in ordered.bin_categories_[0]] != \
        [b.tolist() for b in by_text.bin_categories_[0]]
    # Shuffled rows: the same bins for every category.
    rng = np.random.default_rng(0)
    for _ in range(5):
        order = rng.permutation(len(values))
        shuffled = SupervisedBinner(max_bins=2, categorical_grouping="chain").fit(
            pd.DataFrame({"x": values[order]}), y[order])
        assert [b.tolist() for b in shuffled.bin_categories_[0]] == \
            [b.tolist() for b in by_text.bin_categories_[0]]


def test_a_wide_table_routes_every_column_as_that_column_alone():
    # Numeric columns are converted a group at a time: 37 of them, with
    # categorical ones among them and NaN in some, span several groups.
    rng = np.random.default_rng(12)
    n = 600
    X = pd.DataFrame(rng.normal(size=(n, 37)), columns=[f"x{j}" for j in range(37)])
    X.iloc[::7, 15] = np.nan
    X.iloc[::5, 16] = np.inf
    X.insert(3, "level", rng.choice(list("abcd"), n))
    X.insert(20, "code", pd.Categorical(rng.choice(["p", "q"], n)))
    y = (X["x0"] + X["x16"].clip(-3, 3) + (X["level"] == "b") + rng.normal(size=n) > 0).to_numpy()
    new = pd.DataFrame(rng.normal(size=(n, X.shape[1])), columns=X.columns).astype(X.dtypes)
    new["level"] = rng.choice(list("abcde"), n)
    new["code"] = pd.Categorical(rng.choice(["p", "q"], n))
    whole = SupervisedBinner(max_bins=6).fit(X, y)
    got = whole.transform(new)
    for j, name in enumerate(X.columns):
        alone = SupervisedBinner(max_bins=6).fit(X[[name]], y)
        np.testing.assert_array_equal(got[:, j], alone.transform(new[[name]]).ravel(), name)


def test_zero_weight_rows_are_absent():
    rng = np.random.default_rng(5)
    n = 200
    X = pd.DataFrame({"x": rng.normal(size=n), "c": rng.choice(["u", "v", "w"], n)})
    y = (X["x"] + rng.normal(size=n) > 0).astype(int)
    weight = rng.choice([0.0, 1.0, 2.5], n)
    keep = weight > 0
    # A category held only by zero-weight rows is unseen.
    X.loc[~keep, "c"] = np.where(rng.random((~keep).sum()) < 0.5, "only absent", "u")
    full = SupervisedBinner(encode="prediction").fit(X, y, sample_weight=weight)
    part = SupervisedBinner(encode="prediction").fit(X[keep], y[keep], sample_weight=weight[keep])
    assert full.to_dict() == part.to_dict()
    assert "only absent" not in np.concatenate(full.bin_categories_[1])


def test_prediction_encoding_follows_the_module():
    rng = np.random.default_rng(11)
    n = 300
    x = np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n))
    y = np.round(np.nan_to_num(x, nan=3.0) * 2 + rng.normal(size=n), 1)
    labels = np.where(y > 0, "high", "low")
    for task, target, kind in (
            ("regression", y, "UnivariateRegressionDiscretizer"),
            ("classification", labels, "UnivariateClassificationDiscretizer")):
        binner = SupervisedBinner(task=task, max_bins=4, encode="prediction")
        got = binner.fit(x.reshape(-1, 1), target).transform(x.reshape(-1, 1)).ravel()
        disc = train_module(kind, x.astype(np.float32).reshape(-1, 1), target, None,
                            {"max_bins": 4})
        bins = disc.transform(x.astype(np.float32).reshape(-1, 1))
        per_bin = disc.getBinPredictions()
        finite = np.isfinite(x)
        if task == "classification":
            per_bin = np.unique(labels)[per_bin]
        np.testing.assert_array_equal(got[finite], per_bin[bins[finite]])
        # The missing bin predicts what one bin of the missing rows would.
        one = train_module(kind, np.zeros((int((~finite).sum()), 1), np.float32),
                           target[~finite], None, {})
        alone = one.getBinPredictions()[0]
        if task == "classification":
            alone = np.unique(labels)[alone]
        assert set(got[~finite].tolist()) == {alone.item()}
