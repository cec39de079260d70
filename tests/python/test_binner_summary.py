"""The summary of a fit and the validation columns of the binning table, against plain
references: direct counts over the training rows, scikit-learn's ROC tools, and the
chi-square and Welch tests written out by hand."""

import json
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.metrics import roc_auc_score, roc_curve

from sorbinet_learn import SupervisedBinner


def applications(seed, n=800):
    rng = np.random.default_rng(seed)
    income = rng.lognormal(0, 1, n)
    income[rng.random(n) < 0.1] = np.nan
    income[rng.random(n) < 0.05] = -999.0
    age = rng.integers(18, 80, n).astype(float)
    region = rng.choice(["north", "south", "east"], n)
    clean = np.nan_to_num(np.where(income == -999.0, 0.5, income), nan=3.0)
    logit = clean - 1.5 + 0.02 * (age - 50) + 0.5 * (region == "south")
    y = np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "bad", "good")
    weight = rng.choice([0.0, 0.5, 1.0, 2.5], n)  # exact in float32
    return pd.DataFrame({"income": income, "age": age, "region": region}), y, weight


def fitted(seed, pos_label, weighted, **kw):
    X, y, weight = applications(seed)
    params = dict(max_bins=5, min_bin_size=0.05, special_codes=[-999.0], pos_label=pos_label)
    binner = SupervisedBinner(**(params | kw)).fit(
        X, y, sample_weight=weight if weighted else None)
    w = weight if weighted else np.ones(len(y))
    return binner, X, y, w


CASES = [(seed, pos, weighted) for seed in (0, 1) for pos in ("bad", "good")
         for weighted in (False, True)]


@pytest.mark.parametrize(("seed", "pos_label", "weighted"), CASES)
def test_gini_and_ks_against_scikit_learn(seed, pos_label, weighted):
    binner, X, y, w = fitted(seed, pos_label, weighted)
    bins = binner.transform(X)
    summary = binner.summary()
    keep = w > 0
    for j, name in enumerate(X.columns):
        table = binner.binning_table(name)
        rate = table["event_rate"].to_numpy()[bins[:, j]][keep]
        event = (y == pos_label)[keep]
        auc = roc_auc_score(event, rate, sample_weight=w[keep])
        fpr, tpr, _ = roc_curve(event, rate, sample_weight=w[keep])
        totals = table.iloc[-1]
        assert totals["gini"] == pytest.approx(2 * auc - 1, abs=1e-12)
        assert totals["ks"] == pytest.approx(np.max(tpr - fpr), abs=1e-12)
        assert table["gini"].iloc[:-1].isna().all() and table["ks"].iloc[:-1].isna().all()
        row = summary.iloc[j]
        assert (row["gini"], row["ks"], row["iv"]) == (
            totals["gini"], totals["ks"], totals["iv"])


@pytest.mark.parametrize(("seed", "pos_label", "weighted"), CASES)
def test_event_counts_and_weights_per_bin_are_the_training_rows(seed, pos_label, weighted):
    binner, X, y, w = fitted(seed, pos_label, weighted)
    bins = binner.transform(X)
    for j, name in enumerate(X.columns):
        table = binner.binning_table(name)
        n_bins = binner.n_bins_[j]
        event, other, kept = y == pos_label, y != pos_label, w > 0
        for column, rows, weights in (
                ("event_count", event & kept, None), ("non_event_count", other & kept, None),
                ("event_weight", event, w), ("non_event_weight", other, w)):
            direct = np.bincount(bins[rows, j], weights=None if weights is None
                                 else weights[rows], minlength=n_bins)
            np.testing.assert_array_equal(table[column].to_numpy()[:-1], direct)
            assert table[column].iloc[-1] == direct.sum()
        np.testing.assert_array_equal(table["event_count"] + table["non_event_count"],
                                      table["count"])


def chi_square_by_hand(a, b):
    """Pearson's statistic of the 2 x 2 table [[a_events, a_others], [b_events, b_others]]."""
    table = np.array([a, b], dtype=float)
    expected = table.sum(axis=1, keepdims=True) * table.sum(axis=0) / table.sum()
    return stats.chi2.sf(((table - expected) ** 2 / expected).sum(), df=1)


def test_p_values_of_adjacent_interval_bins_chi_square_by_hand():
    binner, X, y, _ = fitted(4, "bad", False)
    table = binner.binning_table("income")
    k = len(binner.bin_edges_[0]) + 1
    counts = table[["event_count", "non_event_count"]].to_numpy(dtype=float)
    assert math.isnan(table["p_value"].iloc[0])
    for i in range(1, k):
        assert table["p_value"].iloc[i] == pytest.approx(
            chi_square_by_hand(counts[i - 1], counts[i]), rel=1e-9)
    assert table["p_value"].iloc[k:].isna().all()  # missing, special, totals
    # Categorical groups are not intervals: no p-values.
    assert binner.binning_table("region")["p_value"].isna().all()


def test_p_values_of_adjacent_interval_bins_welch_by_hand():
    rng = np.random.default_rng(2)
    x = rng.uniform(0, 10, 600)
    t = np.sin(x) + 0.1 * x + rng.normal(0, 0.5, 600)
    binner = SupervisedBinner(max_bins=6, min_bin_size=0.05).fit(x.reshape(-1, 1), t)
    table = binner.binning_table(0)
    bins = binner.transform(x.reshape(-1, 1))[:, 0]
    k = len(binner.bin_edges_[0]) + 1
    for i in range(1, k):
        a, b = t[bins == i - 1], t[bins == i]
        va, vb = a.var(ddof=1) / len(a), b.var(ddof=1) / len(b)
        statistic = (a.mean() - b.mean()) / math.sqrt(va + vb)
        df = (va + vb) ** 2 / (va**2 / (len(a) - 1) + vb**2 / (len(b) - 1))
        assert table["p_value"].iloc[i] == pytest.approx(
            2 * stats.t.sf(abs(statistic), df), rel=1e-6)
    assert math.isnan(table["p_value"].iloc[0]) and table["p_value"].iloc[k:].isna().all()


def test_p_values_of_bins_apart_from_one_another():
    # Classes split cleanly: the chi-square test is defined, and small. Bins of
    # one row each have no deviation for Welch's test.
    X = np.array([[1.0], [2.0], [3.0], [4.0]])
    table = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, [0, 0, 1, 1]) \
        .binning_table(0)
    assert table["p_value"].iloc[1] == pytest.approx(chi_square_by_hand([0, 2], [2, 0]))
    table = SupervisedBinner(task="regression", max_bins=None, min_bin_size=1).fit(
        X[:3], [0.0, 5.0, 10.0]) \
        .binning_table(0)
    assert len(table) == 5 and table["p_value"].isna().all()


def test_multiclass_counts_per_class():
    X, y, w = applications(5)
    y3 = np.where(X["age"] > 60, "old", y)
    binner = SupervisedBinner(max_bins=4, min_bin_size=0.05).fit(X, y3, sample_weight=w)
    bins = binner.transform(X)
    table = binner.binning_table("age")
    for label in ("bad", "good", "old"):
        rows = (y3 == label) & (w > 0)
        direct = np.bincount(bins[rows, 1], minlength=binner.n_bins_[1])
        np.testing.assert_array_equal(table[f"count_{label}"].to_numpy()[:-1], direct)
    summary = binner.summary()
    assert "iv" not in summary and summary["trend"].isna().all()


def test_descriptions_of_version_2_load_without_class_counts():
    binner, X, y, w = fitted(6, "bad", True, categorical_grouping="chain")
    old = json.loads(json.dumps(binner.to_dict()))
    # What version 2 wrote: none of the fields and parameters of version 3.
    old["version"] = 2
    for name in ("categorical_grouping", "category_order", "user_splits"):
        del old["params"][name]
    for column in old["columns"]:
        del column["class_counts"]
        if column["kind"] == "categorical":
            for name in ("grouping", "order", "direction"):
                del column[name]
    loaded = SupervisedBinner.from_dict(old)
    for name in X.columns:
        new, was = binner.binning_table(name), loaded.binning_table(name)
        assert was["event_count"].isna().all() and was["non_event_count"].isna().all()
        assert was["p_value"].isna().all()
        same = [c for c in new.columns if c not in ("event_count", "non_event_count",
                                                    "p_value")]
        pd.testing.assert_frame_equal(new[same], was[same])
    pd.testing.assert_frame_equal(loaded.summary(), binner.summary())


# -- the summary ---------------------------------------------------------------------


def test_summary_rows_against_direct_computations():
    binner, X, y, w = fitted(7, "bad", True)
    summary = binner.summary()
    assert summary["variable"].tolist() == list(X.columns)
    assert summary["kind"].tolist() == ["numeric", "numeric", "categorical"]
    np.testing.assert_array_equal(summary["n_bins"], binner.n_bins_)
    kept = w > 0
    assert summary["missing_share"].iloc[0] == np.isnan(X["income"][kept]).mean()
    assert summary["missing_share"].iloc[1] == 0
    for j, name in enumerate(X.columns):
        assert summary["iv"].iloc[j] == binner.binning_table(name)["iv"].iloc[-1]


@pytest.mark.parametrize(("slope", "trend"), [(1, "increasing"), (-1, "decreasing")])
def test_trend_of_monotonic_bins(slope, trend):
    rng = np.random.default_rng(8)
    x = rng.uniform(0, 1, 2000)
    y = (rng.random(2000) < 0.5 + 0.4 * slope * (x - 0.5)).astype(int)
    t = slope * x + rng.normal(0, 0.1, 2000)
    X = x.reshape(-1, 1)
    params = dict(max_bins=6, min_bin_size=0.05, monotonic="auto")
    assert SupervisedBinner(**params).fit(X, y).summary()["trend"].iloc[0] == trend
    assert SupervisedBinner(**params).fit(X, t).summary()["trend"].iloc[0] == trend
    # A U shape is neither.
    u = (rng.random(2000) < 0.2 + 2.0 * (x - 0.5) ** 2).astype(int)
    assert SupervisedBinner(max_bins=6, min_bin_size=0.05).fit(X, u).summary()[
        "trend"].iloc[0] == "none"


def test_explained_variance_against_sums_of_squares():
    rng = np.random.default_rng(9)
    X = pd.DataFrame({"a": rng.uniform(0, 1, 900), "b": rng.normal(size=900)})
    X.loc[X.index[:50], "a"] = np.nan
    t = np.nan_to_num(X["a"].to_numpy(), nan=0.7) ** 2 + rng.normal(0, 0.1, 900)
    w = rng.choice([0.5, 1.0, 2.0], 900)
    binner = SupervisedBinner(max_bins=5, min_bin_size=0.05).fit(X, t, sample_weight=w)
    bins = binner.transform(X)
    summary = binner.summary()
    total = np.sum(w * (t - np.average(t, weights=w)) ** 2)
    for j in range(2):
        within = sum(np.sum(w[bins[:, j] == b] * (t[bins[:, j] == b] - np.average(
            t[bins[:, j] == b], weights=w[bins[:, j] == b])) ** 2)
            for b in np.unique(bins[:, j]))
        assert summary["explained_variance"].iloc[j] == pytest.approx(1 - within / total,
                                                                      rel=1e-9)
    assert "iv" not in summary


@pytest.mark.parametrize(("change", "message"), [
    (lambda c: c["class_counts"][0].__setitem__(0, c["class_counts"][0][0] + 1),
     r"class_counts\[0\] must add up to the bin's \d+ rows over the classes of output 0"),
    (lambda c: c["class_counts"][0].__setitem__(0, -1), r"class_counts\[0\]\[0\] must be an "
                                                        r"int in \[0, "),
    (lambda c: c["class_counts"].pop(), r"class_counts must hold \d+ entries"),
    (lambda c: c["class_counts"][0].append(0), r"class_counts\[0\] must hold 2 entries"),
])
def test_descriptions_with_class_counts_that_do_not_fit_are_refused(change, message):
    binner, *_ = fitted(6, "bad", True)
    d = json.loads(json.dumps(binner.to_dict()))
    change(d["columns"][0])
    with pytest.raises(ValueError, match=message):
        SupervisedBinner.from_dict(d)


@pytest.mark.parametrize("n_classes", [1, 2, 3])
@pytest.mark.parametrize("weighted", [False, True])
def test_class_counts_of_any_partition_are_direct_counts(n_classes, weighted):
    # The bins' statistics as member_statistics gives them from the rows of each
    # bin (in any order, some bins empty, the largest anywhere).
    from sorbinet_learn._engine import Problem

    rng = np.random.default_rng([n_classes, weighted])
    for _ in range(60):
        n = int(rng.integers(1, 40))
        y = rng.integers(0, n_classes, n).astype(np.uint64)
        w = rng.choice([0.5, 1.0, 0.1, 3.0], n).astype(np.float32) if weighted else None
        bin_of = rng.integers(0, int(rng.integers(1, 6)), n)
        members = [rng.permutation(np.flatnonzero(bin_of == b)) for b in range(bin_of.max() + 2)]
        problem = Problem(task="classification", criterion="gini", y=y,
                          n_classes=[max(n_classes, 2)], sample_weight=w, min_leaf_size=1,
                          min_gain=0.0, max_depth=0, max_leaf_nodes=0, class_counts=[n_classes])
        got = problem.member_statistics(members)
        weight = np.ones(n) if w is None else w.astype(np.float64)
        for b, rows in enumerate(members):
            for c in range(n_classes):
                of_class = np.sort(rows[y[rows] == c])
                assert got["class_counts"][b, c] == len(of_class)
                total = 0.0
                for r in of_class:  # added in row order, as the module adds
                    total += weight[r]
                assert got["class_weights"][b, c] == total
