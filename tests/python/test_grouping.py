"""Categorical columns grouped by risk ("target") or by their levels ("order"):
against the one-feature module trained on rank codes from a plain reference,
contiguity, invariance to row order and names, limits, missing categories,
memory, persistence, monotonic merges and parameter checks."""

import json
import os
import pickle
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import Sorbinet
from sorbinet_learn import SupervisedBinner
from support import skip_memory_budget_under_asan

GRADES = [f"{letter}{digit}" for letter in "ABCDEFG" for digit in range(1, 6)]
# Pinned so that the tests do not depend on the defaults.
NO_LIMIT = {"max_bins": None, "min_bin_size": 1}


def reference_ranks(values, y, weight, task, pos=1):
    """Rank of every category (dict) by weighted event rate or mean, exact in
    fractions, ties by the categories' sorted order; rows of weight 0 ignored."""
    sums, totals = {}, {}
    for v, t, w in zip(values, y, weight, strict=True):
        if v is None or w == 0:
            continue
        value = Fraction(int(t == pos)) if task == "classification" else Fraction(float(t))
        sums[v] = sums.get(v, 0) + Fraction(float(w)) * value
        totals[v] = totals.get(v, 0) + Fraction(float(w))
    order = sorted(sums, key=lambda c: (sums[c] / totals[c], c))
    return {c: r for r, c in enumerate(order)}


def module_bins(ranks_of_rows, y, weight, task, limits):
    """The one-feature module trained on the rank column (NaN: no category) of the
    rows of positive weight, with the binner's limits; its bins of every row."""
    keep = weight > 0
    x = np.asarray(ranks_of_rows, dtype=np.float32).reshape(-1, 1)
    size = limits.get("min_bin_size", 1)
    if isinstance(size, float):
        size = int(np.ceil(size * keep.sum()))
    kwargs = {"minLeafSize": size, "minGainSplit": limits.get("min_gain", 1e-7),
              "maxDepth": limits.get("max_depth") or 0,
              "maxLeafNodes": limits.get("max_bins") or 0}
    if task == "classification":
        disc = Sorbinet.UnivariateClassificationDiscretizer()
        labels = np.unique(y)  # the classes of every row, as the binner takes them
        disc.Train(np.ascontiguousarray(x[keep]), [0],
                   np.searchsorted(labels, y[keep]).astype(np.uint64), 2,
                   sample_weight=weight[keep].astype(np.float32), **kwargs)
    else:
        disc = Sorbinet.UnivariateRegressionDiscretizer()
        disc.Train(np.ascontiguousarray(x[keep]), [0], y[keep].astype(np.float32),
                   sample_weight=weight[keep].astype(np.float32), **kwargs)
    return disc, disc.transform(x)


def risky_categories(rng, n, n_categories=12, missing=0.08):
    """Text categories of different risks, with missing values and two pairs of
    categories of exactly equal risk (ties for the sorted order to break)."""
    names = np.array([f"c{k:02d}" for k in range(n_categories)], dtype=object)
    values = names[rng.integers(0, n_categories, n)]
    values[rng.random(n) < missing] = None
    risk = {c: (k * 7) % n_categories / n_categories for k, c in enumerate(names)}
    risk["c03"] = risk["c05"]
    if n_categories > 10:
        risk["c08"] = risk["c10"]
    return values, risk


def targets(rng, values, risk, task):
    base = np.array([0.5 if v is None else risk[v] for v in values])
    if task == "classification":
        return (rng.random(len(values)) < 0.1 + 0.8 * base).astype(int)
    return np.round((base + 0.3 * rng.normal(size=len(values))) * 8) / 8  # exact sums


LIMITS = [
    NO_LIMIT,
    {"max_bins": 4, "min_bin_size": 1},
    {"max_bins": None, "max_depth": 2, "min_bin_size": 9},
    {"max_bins": None, "min_bin_size": 0.1, "min_gain": 1e-3},
]


@pytest.mark.parametrize("limits", LIMITS, ids=lambda d: ",".join(f"{k}={v}" for k, v in d.items()))
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_target_groups_are_the_module_on_reference_ranks(task, limits):
    rng = np.random.default_rng(11)
    n = 500
    values, risk = risky_categories(rng, n)
    y = targets(rng, values, risk, task)
    weight = rng.choice([0.0, 1.0, 2.0, 3.0], n)
    X = pd.DataFrame({"cat": values})
    binner = SupervisedBinner(task=task, categorical_grouping="target", **limits).fit(
        X, y, sample_weight=weight)
    assert binner.categorical_grouping_ == ["target"]
    ranks = reference_ranks(values, y, weight, task)
    rows = np.array([np.nan if v is None or v not in ranks else ranks[v] for v in values])
    disc, expected = module_bins(rows, y, weight, task, limits)
    np.testing.assert_array_equal(binner.transform(X)[:, 0], expected)
    assert binner.n_bins_[0] == disc.numLeaves + 1
    table = binner.binning_table("cat")
    np.testing.assert_allclose(table["weight"].iloc[:-1], disc.getLeafNodeWeights())
    # The claimed order is the reference order, and each group a run of it.
    claimed = [c for group in binner.bin_categories_[0] for c in group.tolist()]
    assert claimed == sorted(ranks, key=ranks.get)
    routed = binner.transform(pd.DataFrame({"cat": claimed}))[:, 0]
    assert routed.tolist() == sorted(routed.tolist())
    assert set(routed.tolist()) == set(range(binner.n_bins_[0] - 1))
    if task == "classification":
        rates = table["event_rate"].iloc[:-2].to_numpy()
    else:
        rates = table["mean"].iloc[:-2].to_numpy()
    assert np.all(np.diff(rates) >= 0)


def ordered_frame(rng, n, levels):
    codes = rng.integers(0, len(levels), n)
    values = np.array(levels, dtype=object)[codes]
    values[rng.random(n) < 0.05] = None
    return values, codes


@pytest.mark.parametrize("source", ["ordered dtype", "category_order", "category_order index"])
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_order_groups_are_the_module_on_level_ranks(task, source):
    # Levels whose sorted order is not their order, and one level never seen.
    levels = ["low", "mid", "high", "top", "never"]
    rng = np.random.default_rng(5)
    n = 400
    values, codes = ordered_frame(rng, n, levels[:4])
    risk = dict(zip(levels, [0.1, 0.4, 0.3, 0.9, 0.0], strict=True))
    y = targets(rng, values, risk, task)
    weight = np.ones(n)
    params = {"task": task, **NO_LIMIT}
    if source == "ordered dtype":
        X = pd.DataFrame({"g": pd.Categorical(values, categories=levels, ordered=True)})
    else:
        X = pd.DataFrame({"g": values})
        params["category_order"] = {("g" if source == "category_order" else 0): levels}
    binner = SupervisedBinner(**params).fit(X, y)
    assert binner.categorical_grouping_ == ["order"]
    rank = {level: r for r, level in enumerate(levels)}
    rows = np.array([np.nan if v is None else rank[v] for v in values])
    disc, expected = module_bins(rows, y, weight, task, NO_LIMIT)
    np.testing.assert_array_equal(binner.transform(X)[:, 0], expected)
    claimed = [c for group in binner.bin_categories_[0] for c in group.tolist()]
    assert claimed == levels[:4]
    # The unseen level, a value outside the list and a missing value: last bin.
    new = pd.DataFrame({"g": ["never", "elsewhere", None, "top"]})
    if source == "ordered dtype":
        new = pd.DataFrame({"g": pd.Categorical(["never", None, None, "top"], categories=levels,
                                                ordered=True)})
    got = binner.transform(new)[:, 0]
    assert got[:3].tolist() == [binner.n_bins_[0] - 1] * 3
    assert got[3] == expected[np.flatnonzero(values == "top")[0]]


@pytest.mark.parametrize("grouping", ["target", "order", "chain"])
def test_shuffled_rows_and_renamed_categories_change_only_the_names(grouping):
    rng = np.random.default_rng(8)
    n = 600
    values, risk = risky_categories(rng, n)
    y = targets(rng, values, risk, "classification")
    weight = rng.choice([0.5, 1.0, 1.5], n)
    names = sorted(set(values.tolist()) - {None})
    params = {"categorical_grouping": grouping, "max_bins": 5, "min_bin_size": 10}
    order_levels = names[::-1]
    if grouping == "order":
        params["category_order"] = {"cat": order_levels}
    base = SupervisedBinner(**params).fit(pd.DataFrame({"cat": values}), y, sample_weight=weight)
    # A renaming that keeps the sorted order.
    rename = {c: f"k_{c}" for c in names}
    renamed_values = np.array([None if v is None else rename[v] for v in values], dtype=object)
    renamed_params = dict(params)
    if grouping == "order":
        renamed_params["category_order"] = {"cat": [rename[c] for c in order_levels]}
    for k in range(4):
        perm = rng.permutation(n) if k else np.arange(n)
        renamed = SupervisedBinner(**renamed_params).fit(
            pd.DataFrame({"cat": renamed_values[perm]}), y[perm], sample_weight=weight[perm])
        assert [[rename[c] for c in g.tolist()] for g in base.bin_categories_[0]] == \
            [g.tolist() for g in renamed.bin_categories_[0]]
        np.testing.assert_array_equal(
            base.transform(pd.DataFrame({"cat": values}))[:, 0],
            renamed.transform(pd.DataFrame({"cat": renamed_values}))[:, 0])
        assert base.binning_table(0).drop(columns="label").equals(
            renamed.binning_table(0).drop(columns="label"))


def test_ties_in_the_rate_are_broken_by_the_sorted_order():
    # "b" and "a" have the same rate; "a" comes first whatever the rows say,
    # and a renaming that reverses the sorted order swaps them.
    values = np.array(["b", "b", "a", "a", "c", "c"], dtype=object)
    y = np.array([1, 0, 1, 0, 1, 1])
    for names, first in ((("a", "b"), "a"), (("z", "y"), "y")):
        mapped = np.where(values == "a", names[0], np.where(values == "b", names[1], values))
        binner = SupervisedBinner(categorical_grouping="target", **NO_LIMIT).fit(
            pd.DataFrame({"x": mapped[::-1]}), y[::-1])
        claimed = [c for group in binner.bin_categories_[0] for c in group.tolist()]
        assert claimed[0] == first and claimed[2] == "c"


def test_equal_means_summed_in_another_row_order_are_still_a_tie():
    # The same targets in another order: 0.1 + 0.2 + 0.3 and 0.3 + 0.2 + 0.1
    # differ in float64, the means do not. The tie goes to the sorted order.
    values = np.array(["a", "a", "a", "b", "b", "b", "c", "c"], dtype=object)
    y = np.array([0.1, 0.2, 0.3, 0.3, 0.2, 0.1, 5.0, 6.0])
    for perm in (np.arange(8), np.array([5, 4, 3, 2, 1, 0, 7, 6])):
        binner = SupervisedBinner(categorical_grouping="target", **NO_LIMIT).fit(
            pd.DataFrame({"x": values[perm]}), y[perm])
        claimed = [c for group in binner.bin_categories_[0] for c in group.tolist()]
        assert claimed == ["a", "b", "c"]


def grade_loans(rng, n):
    """Loans with 35 grades A1 ... G5 whose bad rates rise from 0.3% to 50%,
    the worse grades rarer."""
    share = np.geomspace(1.0, 0.1, len(GRADES))
    codes = rng.choice(len(GRADES), n, p=share / share.sum())
    bad_rate = np.geomspace(0.003, 0.5, len(GRADES))
    y = (rng.random(n) < bad_rate[codes]).astype(int)
    return np.array(GRADES, dtype=object)[codes], y, bad_rate


@pytest.mark.parametrize("source", ["ordered dtype", "category_order"])
def test_ordered_grades_give_ranges_and_no_catch_all(source):
    rng = np.random.default_rng(2)
    values, y, bad_rate = grade_loans(rng, 20000)
    limits = {"max_bins": 6, "min_bin_size": 0.05}
    if source == "ordered dtype":
        X = pd.DataFrame({"grade": pd.Categorical(values, categories=GRADES, ordered=True)})
        params = limits
    else:
        X = pd.DataFrame({"grade": values})
        params = {**limits, "category_order": {"grade": GRADES}}
    binner = SupervisedBinner(**params).fit(X, y)
    groups = [g.tolist() for g in binner.bin_categories_[0][:-1]]
    assert 2 <= len(groups) <= 6
    # Contiguous ranges, in order, covering every grade seen.
    assert [c for g in groups for c in g] == GRADES
    table = binner.binning_table("grade")
    assert (table["count"].iloc[:-2] >= 0.05 * len(y)).all()
    # No group pools safe grades with the riskiest.
    def spread(group):
        rates = bad_rate[[GRADES.index(c) for c in group]]
        return rates.max() / rates.min()

    assert max(spread(g) for g in groups) < 20
    # The chain, by contrast, pools them in a catch-all.
    chain = SupervisedBinner(categorical_grouping="chain", **limits).fit(X, y)
    assert max(spread(g.tolist()) for g in chain.bin_categories_[0][:-1]) > 20


def test_ordered_levels_beat_the_target_order_only_when_asked():
    # "auto" takes "order" for an ordered column; asked for "target", the same
    # column is ordered by its rates and its groups need not be ranges.
    rng = np.random.default_rng(4)
    values, y, _ = grade_loans(rng, 3000)
    X = pd.DataFrame({"grade": pd.Categorical(values, categories=GRADES, ordered=True)})
    by_target = SupervisedBinner(categorical_grouping="target", **NO_LIMIT).fit(X, y)
    assert by_target.categorical_grouping_ == ["target"]
    claimed = [c for g in by_target.bin_categories_[0] for c in g.tolist()]
    assert claimed != GRADES and sorted(claimed) == sorted(set(values.tolist()))


@pytest.mark.parametrize("params, y_kind, column, expected", [
    ({}, "binary", "text", "target"),
    ({}, "regression", "text", "target"),
    ({}, "multiclass", "text", "chain"),
    ({}, "two outputs", "text", "chain"),
    ({}, "binary", "ordered", "order"),
    ({}, "multiclass", "ordered", "order"),
    ({"category_order": {"x": ["a", "b", "c"]}}, "binary", "text", "order"),
    ({"categorical_grouping": "chain"}, "binary", "ordered", "chain"),
    ({"categorical_grouping": "target"}, "binary", "ordered", "target"),
    ({"categorical_grouping": "chain", "category_order": {"x": ["a", "b", "c"]}}, "binary",
     "text", "chain"),
    ({"categorical_grouping": "order"}, "multiclass", "ordered", "order"),
])
def test_auto_chooses_by_column_and_target(params, y_kind, column, expected):
    rng = np.random.default_rng(0)
    n = 60
    values = rng.choice(["a", "b", "c"], n)
    x = pd.Categorical(values, categories=["c", "a", "b"], ordered=True) if column == "ordered" \
        else values
    X = pd.DataFrame({"x": x, "num": rng.normal(size=n)})
    y = {"binary": rng.integers(0, 2, n), "regression": rng.normal(size=n),
         "multiclass": rng.integers(0, 3, n),
         "two outputs": rng.integers(0, 2, (n, 2))}[y_kind]
    binner = SupervisedBinner(**NO_LIMIT, **params).fit(X, y)
    assert binner.categorical_grouping_ == [expected, None]


ALL_MISSING = {
    "object None": lambda n: pd.Series([None] * n, dtype=object),
    "string NA": lambda n: pd.Series([pd.NA] * n, dtype="string"),
    "boolean NA": lambda n: pd.Series([pd.NA] * n, dtype="boolean"),
    "Arrow string nulls": lambda n: pd.Series(pd.array([None] * n,
                                                      dtype=pd.ArrowDtype(pa.string()))),
    "categorical NaN": lambda n: pd.Series(pd.Categorical([None] * n, categories=["a", "b"])),
}


@pytest.mark.parametrize("grouping", ["auto", "target", "chain"])
@pytest.mark.parametrize("kind", list(ALL_MISSING))
@pytest.mark.parametrize("task", ["classification", "regression"])
def test_a_column_without_categories_gets_one_empty_group_and_the_last_bin(kind, grouping, task):
    n = 8
    y = np.array([0, 1] * 4) if task == "classification" else np.arange(n, dtype=float)
    X = pd.DataFrame({"empty": ALL_MISSING[kind](n), "num": np.arange(n, dtype=float)})
    binner = SupervisedBinner(task=task, categorical_grouping=grouping, **NO_LIMIT).fit(X, y)
    assert binner.is_categorical_.tolist() == [True, False]
    assert binner.n_bins_[0] == 2
    assert [len(g) for g in binner.bin_categories_[0]] == [0, 0]
    assert binner.transform(X)[:, 0].tolist() == [1] * n
    table = binner.binning_table("empty")
    assert table["label"].iloc[:2].tolist() == ["(no rows)", "No category"]
    assert table["count"].iloc[:2].tolist() == [0, n]


def test_the_one_hot_of_a_chain_is_refused_above_2_gib_before_it_is_built():
    # 32768 rows of 16385 categories: 4 * 32768 * 16385 bytes, just above 2 GiB.
    n = 2**15
    values = np.array([f"c{k:05d}" for k in np.arange(n) % (2**14 + 1)], dtype=object)
    y = np.arange(n) % 2
    X = pd.DataFrame({"id": values})
    fitted = SupervisedBinner(categorical_grouping="chain").fit(
        pd.DataFrame({"id": ["a", "b"]}), [0, 1])
    before = fitted.to_dict()
    with pytest.raises(ValueError, match=r"column 'id'.*2\.0 GiB \(32768 rows x 16385 categories"
                                         r".*'target' and 'order' need none"):
        fitted.fit(X, y)
    assert fitted.to_dict() == before
    # One row fewer per category fits in 2 GiB exactly: the limit is inclusive.
    from sorbinet_learn._grouping import check_onehot_size

    check_onehot_size(2**15, 2**14, "column 'id'")
    with pytest.raises(ValueError, match="2.0 GiB"):
        check_onehot_size(2**15 + 1, 2**14, "column 'id'")
    # The rank groupings fit the same column.
    grouped = SupervisedBinner(categorical_grouping="target", max_bins=8, min_bin_size=0.05)
    assert grouped.fit(X, y).categorical_grouping_ == ["target"]


@skip_memory_budget_under_asan
def test_the_rank_groupings_fit_100000_categories_in_little_memory():
    # The one-hot matrix would take 37 GiB; under an address-space limit of
    # 3 GiB building it would fail.
    script = textwrap.dedent("""
        import resource
        import numpy as np, pandas as pd
        from sorbinet_learn import SupervisedBinner
        n = 100_000
        rng = np.random.default_rng(0)
        X = pd.DataFrame({"id": np.array([f"c{k}" for k in range(n)], dtype=object)})
        y = rng.integers(0, 2, n)
        limit = 3 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        binner = SupervisedBinner(categorical_grouping="target", max_bins=8,
                                  min_bin_size=0.05).fit(X, y)
        print(binner.n_bins_[0], sum(len(g) for g in binner.bin_categories_[0]))
    """)
    import Sorbinet as module

    env = dict(os.environ, PYTHONPATH=os.path.dirname(module.__file__))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    n_bins, n_categories = map(int, result.stdout.split())
    assert 2 <= n_bins <= 9 and n_categories == 100_000


def fitted_groupings(rng):
    n = 300
    values, risk = risky_categories(rng, n, n_categories=6)
    y = targets(rng, values, risk, "classification")
    grades = np.array(GRADES[:5], dtype=object)[rng.integers(0, 5, n)]
    X = pd.DataFrame({
        "risk": values,
        "grade": pd.Categorical(grades, categories=GRADES[:5], ordered=True),
        "listed": grades,
        "text": values,
        "num": rng.normal(size=n),
    })
    binner = SupervisedBinner(
        categorical_features=["risk", "grade", "listed", "text"], max_bins=4, min_bin_size=5,
        category_order={"listed": GRADES[:5][::-1]}, monotonic="auto").fit(X, y)
    return binner, X, y


def test_round_trips_keep_every_grouping():
    binner, X, y = fitted_groupings(np.random.default_rng(3))
    # Levels keyed by index survive JSON, whose object keys are strings.
    chain = SupervisedBinner(categorical_grouping="chain", max_bins=4, min_bin_size=5,
                             category_order={0: ["x"]}).fit(X[["text"]], y)
    for fitted, frame in ((binner, X), (chain, X[["text"]])):
        text = json.dumps(fitted.to_dict())
        for loaded in (SupervisedBinner.from_dict(json.loads(text)),
                       pickle.loads(pickle.dumps(fitted))):
            assert loaded.get_params() == fitted.get_params()
            assert loaded.categorical_grouping_ == fitted.categorical_grouping_
            np.testing.assert_array_equal(loaded.transform(frame), fitted.transform(frame))
            for a, b in zip(loaded.bin_categories_, fitted.bin_categories_, strict=True):
                assert (a is None) == (b is None)
                if a is not None:
                    assert [g.tolist() for g in a] == [g.tolist() for g in b]
            for j in range(frame.shape[1]):
                assert loaded.binning_table(j).equals(fitted.binning_table(j))
            assert json.dumps(loaded.to_dict()) == text
    assert binner.categorical_grouping_ == ["target", "order", "order", "target", None]


def test_descriptions_before_the_groupings_load_as_chains():
    rng = np.random.default_rng(1)
    values = rng.choice(["a", "b", "c", "d"], 200)
    y = (rng.random(200) < np.where(values == "b", 0.8, 0.2)).astype(int)
    X = pd.DataFrame({"x": values})
    chain = SupervisedBinner(categorical_grouping="chain", **NO_LIMIT).fit(X, y)
    old = chain.to_dict()
    old["version"] = 2
    for key in ("categorical_grouping", "category_order"):
        del old["params"][key]
    for column in old["columns"]:
        for key in ("grouping", "order", "direction", "class_counts"):
            del column[key]
    loaded = SupervisedBinner.from_dict(json.loads(json.dumps(old)))
    assert loaded.get_params()["categorical_grouping"] == "chain"
    assert loaded.categorical_grouping_ == ["chain"]
    np.testing.assert_array_equal(loaded.transform(X), chain.transform(X))
    # A refit of the loaded binner groups as the old one did.
    assert [g.tolist() for g in loaded.fit(X, y).bin_categories_[0]] == \
        [g.tolist() for g in chain.bin_categories_[0]]


def pool_adjacent_violators(rates, weights):
    """Blocks (lists of group indices) of the non-decreasing weighted fit, plain."""
    blocks = []
    for i, (r, w) in enumerate(zip(rates, weights, strict=True)):
        blocks.append([[i], r * w, w])
        while len(blocks) > 1 and blocks[-2][1] / blocks[-2][2] >= blocks[-1][1] / blocks[-1][2]:
            last = blocks.pop()
            blocks[-1] = [blocks[-1][0] + last[0], blocks[-1][1] + last[1],
                          blocks[-1][2] + last[2]]
    return [b[0] for b in blocks]


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_monotonic_merges_adjacent_order_groups_and_leaves_target_groups(task):
    # Risk rises along the levels but dips in the middle.
    levels = [f"L{k}" for k in range(8)]
    risk = dict(zip(levels, [0.1, 0.2, 0.6, 0.3, 0.35, 0.7, 0.5, 0.9], strict=True))
    rng = np.random.default_rng(9)
    n = 4000
    values = np.array(levels, dtype=object)[rng.integers(0, 8, n)]
    y = targets(rng, values, risk, task)
    X = pd.DataFrame({"g": pd.Categorical(values, categories=levels, ordered=True)})
    params = {"task": task, "max_bins": None, "min_bin_size": 50}
    free = SupervisedBinner(**params).fit(X, y)
    tied = SupervisedBinner(monotonic="increasing", **params).fit(X, y)
    table = free.binning_table("g").iloc[:-2]
    rate = table["event_rate" if task == "classification" else "mean"].to_numpy()
    assert np.any(np.diff(rate) < 0)  # something to merge
    free_groups = [g.tolist() for g in free.bin_categories_[0][:-1]]
    expected = [sum((free_groups[i] for i in block), [])
                for block in pool_adjacent_violators(rate, table["weight"].to_numpy())]
    assert [g.tolist() for g in tied.bin_categories_[0][:-1]] == expected
    tied_table = tied.binning_table("g").iloc[:-2]
    assert np.all(np.diff(tied_table["event_rate" if task == "classification"
                                      else "mean"].to_numpy()) >= 0)
    assert tied.to_dict()["columns"][0]["direction"] == "increasing"
    # "target" groups already rise: monotonic changes nothing.
    plain = pd.DataFrame({"g": values})
    target_free = SupervisedBinner(**params).fit(plain, y)
    target_tied = SupervisedBinner(monotonic="decreasing", **params).fit(plain, y)
    np.testing.assert_array_equal(target_free.transform(plain), target_tied.transform(plain))


def test_woe_and_pictures_of_groups():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    binner, X, y = fitted_groupings(np.random.default_rng(6))
    woe = binner.set_params(encode="woe").transform(X)
    ordinal = binner.set_params(encode="ordinal").transform(X)
    for j, name in enumerate(X):
        table = binner.binning_table(name)
        np.testing.assert_array_equal(woe[:, j], table["woe"].to_numpy()[ordinal[:, j]])
        assert "" not in table["label"].tolist()
        ax = binner.plot_binning(name)
        assert len(ax.patches) == (table["count"].iloc[:-1] > 0).sum()
        plt.close(ax.figure)


def test_labels_are_never_empty_and_long_ones_stay_whole():
    # A chain whose rest node keeps no category: an empty group.
    X = pd.DataFrame({"x": ["k1", "k1", "k2", "k3", None]})
    y = [0, 0, 1, 1, 0]
    chain = SupervisedBinner(categorical_grouping="chain", **NO_LIMIT).fit(X, y)
    labels = chain.binning_table("x")["label"].tolist()
    counts = chain.binning_table("x")["count"].tolist()
    assert [lab for lab, c in zip(labels[:-2], counts, strict=False) if c == 0] == ["(no rows)"]
    # An empty text is shown as such; a long group keeps every name.
    names = [f"a category with a rather long name number {k:02d}" for k in range(30)]
    values = np.array(["", *names], dtype=object)[np.arange(310) % 31]
    binner = SupervisedBinner(categorical_grouping="target", max_bins=1, min_bin_size=1).fit(
        pd.DataFrame({"x": values}), np.arange(310) % 2)
    # Every category has the event rate 1/2: the sorted order, "" first.
    assert binner.binning_table("x")["label"].iloc[0] == ", ".join(["''", *names])


@pytest.mark.parametrize("params, pattern", [
    ({"categorical_grouping": "risk"}, "'categorical_grouping' parameter .* must be a str among"),
    ({"categorical_grouping": None}, "'categorical_grouping' parameter .* must be a str among"),
    ({"category_order": ["A1", "A2"]}, r"'category_order' parameter .* must be an instance of "
                                       "'dict' or None"),
    ({"category_order": {"grade": "A1 A2"}}, r"category_order\['grade'\] must be a list"),
    ({"category_order": {"grade": []}}, r"category_order\['grade'\] is empty"),
    ({"category_order": {"grade": ["A1", "A2", "A1"]}}, r"category_order\['grade'\] lists 'A1' "
                                                        "twice"),
    ({"category_order": {"grade": ["A1", None]}}, r"holds a missing value"),
    ({"category_order": {"grade": [["A1"]]}}, r"cannot be a category"),
    ({"category_order": {"grade": [("A1", "x"), "A2", "A3"]}}, r"holds 1 category not in its "
                                                               r"category order, e.g. \['A1'\]"),
    ({"category_order": {1.5: ["A1"]}}, r"keyed by column names or indices"),
    ({"category_order": {"level": ["A1"]}}, r"names column 'level', which is not a column"),
    ({"category_order": {7: ["A1"]}}, r"names column 7, which is not a column of X \(0 \.\. 2\)"),
    ({"category_order": {"grade": GRADES[:3], 0: GRADES[:3]}}, r"names column 'grade' .* twice"),
    ({"category_order": {"amount": [1.0, 2.0]}}, r"'amount' \(index 2\), which is numeric"),
    ({"category_order": {"grade": ["A1", "A2"]}}, r"'grade' \(index 0\) holds 1 category not in "
                                                  r"its category order, e.g. \['A3'\]"),
    ({"categorical_grouping": "order"}, r"'order' needs ordered levels, but column 'grade'"),
])
def test_bad_grouping_parameters_are_refused_and_leave_the_binner_as_it_was(params, pattern):
    X = pd.DataFrame({"grade": ["A1", "A2", "A3", "A1"], "purpose": ["car", "car", "home", "tv"],
                      "amount": [1.0, 2.0, 3.0, 4.0]})
    y = [0, 1, 1, 0]
    binner = SupervisedBinner(**NO_LIMIT).fit(X, y)
    before = binner.to_dict()
    binner.set_params(**params)
    with pytest.raises(ValueError, match=pattern):
        binner.fit(X, y)
    assert binner.to_dict()["columns"] == before["columns"]


@pytest.mark.parametrize("y", [[0, 1, 2, 0], [[0, 1], [1, 0], [1, 1], [0, 0]]],
                         ids=["multiclass", "two outputs"])
def test_target_grouping_needs_one_binary_or_regression_output(y):
    X = pd.DataFrame({"x": ["a", "b", "a", "c"]})
    with pytest.raises(ValueError, match=r"'target' needs a binary target or a regression "
                                         r"target with one output; got a target of .* use 'chain'"):
        SupervisedBinner(categorical_grouping="target").fit(X, y)


def test_worker_processes_and_fit_transform_group_as_one_fit():
    binner, X, y = fitted_groupings(np.random.default_rng(12))
    params = binner.get_params()
    parallel = SupervisedBinner(**{**params, "n_jobs": 2}).fit(X, y)
    assert {**parallel.to_dict(), "params": None} == {**binner.to_dict(), "params": None}
    routed = SupervisedBinner(**params).fit_transform(X, y)
    np.testing.assert_array_equal(routed, binner.transform(X))


def test_target_order_follows_pos_label():
    rng = np.random.default_rng(21)
    n = 400
    values, risk = risky_categories(rng, n, n_categories=8)
    labels = np.array(["bad", "good"])[targets(rng, values, risk, "classification")]
    X = pd.DataFrame({"cat": values})
    weight = np.ones(n)
    for pos in ("bad", "good"):
        binner = SupervisedBinner(categorical_grouping="target", pos_label=pos, **NO_LIMIT).fit(
            X, labels)
        ranks = reference_ranks(values, labels, weight, "classification", pos=pos)
        claimed = [c for group in binner.bin_categories_[0] for c in group.tolist()]
        assert claimed == sorted(ranks, key=ranks.get), pos
        rates = binner.binning_table("cat")["event_rate"].iloc[:-2].to_numpy()
        assert np.all(np.diff(rates) >= 0), pos


@st.composite
def small_columns(draw):
    """A few categories (None among them) in few rows, with ties in their rates
    likely, both classes present and some weight."""
    n = draw(st.integers(4, 40))
    values = draw(st.lists(st.sampled_from(["a", "b", "c", "d", "e", None]), min_size=n,
                           max_size=n))
    y = draw(st.lists(st.integers(0, 1), min_size=n, max_size=n).filter(lambda v: len(set(v)) == 2))
    weight = draw(st.lists(st.sampled_from([0.0, 1.0, 2.0]), min_size=n, max_size=n)
                  .filter(any))
    limits = draw(st.sampled_from(LIMITS))
    task = draw(st.sampled_from(["classification", "regression"]))
    return np.array(values, dtype=object), np.array(y), np.array(weight), limits, task


@settings(max_examples=120)
@given(small_columns(), st.randoms(use_true_random=False))
def test_any_small_column_is_grouped_as_the_module_bins_its_reference_ranks(column, random):
    values, y, weight, limits, task = column
    target = y if task == "classification" else y * 2.5 - weight / 4  # exact sums
    binner = SupervisedBinner(task=task, categorical_grouping="target", **limits).fit(
        pd.DataFrame({"x": values}), target, sample_weight=weight)
    ranks = reference_ranks(values, target, weight, task)
    rows = np.array([ranks.get(v, np.nan) if v is not None else np.nan for v in values])
    if ranks:
        _, expected = module_bins(rows, target, weight, task, limits)
    else:  # no category among the rows of weight: one empty group and the last bin
        expected = np.ones(len(values))
    np.testing.assert_array_equal(binner.transform(pd.DataFrame({"x": values}))[:, 0], expected)
    claimed = [c for group in binner.bin_categories_[0] for c in group.tolist()]
    assert claimed == sorted(ranks, key=ranks.get)
    # The rows in another order: the same bins.
    perm = list(range(len(values)))
    random.shuffle(perm)
    shuffled = SupervisedBinner(task=task, categorical_grouping="target", **limits).fit(
        pd.DataFrame({"x": values[perm]}), target[perm], sample_weight=weight[perm])
    assert [g.tolist() for g in shuffled.bin_categories_[0]] == \
        [g.tolist() for g in binner.bin_categories_[0]]
