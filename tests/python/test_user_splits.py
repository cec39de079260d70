"""Bins given by hand (`user_splits`): routing at and next to every edge, the statistics of
the bins against plain sums, groups of categories, errors, and the adjusting round trip."""

import json
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import Scorecard, SupervisedBinner
from sorbinet_learn._float32 import largest_float32_at_most, upper_bound


def f32(values):
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float64).astype(np.float32).astype(np.float64)


def plain_bins(values, edges32, codes=()):
    """The rule written out: the count of edges below v32; missing, then codes, apart."""
    v32 = f32(values)
    out = (v32[:, None] > np.asarray(edges32)[None, :]).sum(axis=1)
    out[~np.isfinite(v32)] = len(edges32) + 1
    for i, code in enumerate(codes):
        out[v32 == f32(code)] = len(edges32) + 2 + i
    return out


EDGE_SETS = [
    [0.1, 1 / 3, 2.5],
    [-7.25, 0.0, 1e-30, 16777217.0, 3e38],
    [1e6 + 0.3],
    [],
]


@pytest.mark.parametrize("edges", EDGE_SETS, ids=lambda e: f"{len(e)} edges")
def test_routing_at_and_next_to_every_edge(edges):
    rng = np.random.default_rng(0)
    x = np.concatenate([rng.normal(0, 10, 300), [np.nan, -999.0, np.inf]])
    y = (rng.random(len(x)) < 0.4).astype(int)
    binner = SupervisedBinner(user_splits={0: edges}, special_codes=[-999.0])
    binner.fit(x.reshape(-1, 1), y)
    t = f32(edges)  # the nearest float32 of these edges (none is halfway)
    np.testing.assert_array_equal(binner.bin_edges_[0], t)
    assert binner.n_bins_[0] == len(edges) + 2 + 1
    bound = upper_bound(t) if len(t) else np.empty(0)
    probes = np.concatenate([
        np.asarray(edges, dtype=np.float64), t, bound, np.nextafter(bound, np.inf),
        np.nextafter(t, -np.inf), [np.nan, np.inf, -np.inf, -999.0, 1e300, -1e300]])
    got = binner.transform(probes.reshape(-1, 1))[:, 0]
    np.testing.assert_array_equal(got, plain_bins(probes, t, [-999.0]))
    # Each edge and the last double up to it fall below it; the next double above.
    for i in range(len(t)):
        assert binner.transform([[edges[i]], [bound[i]]])[:, 0].tolist() == [i, i]
        assert binner.transform([[np.nextafter(bound[i], np.inf)]])[0, 0] == i + 1
    # The training rows, counted by the plain rule.
    rows = plain_bins(x, t, [-999.0])
    table = binner.binning_table(0)
    np.testing.assert_array_equal(table["count"].to_numpy()[:-1],
                                  np.bincount(rows, minlength=binner.n_bins_[0]))
    np.testing.assert_array_equal(
        table["event_count"].to_numpy()[:-1],
        np.bincount(rows[y == 1], minlength=binner.n_bins_[0]))


def test_statistics_of_given_bins_are_plain_sums():
    rng = np.random.default_rng(1)
    x = rng.uniform(0, 10, 500)
    t = x**2 + rng.normal(0, 1, 500)
    w = rng.choice([0.0, 0.5, 1.0, 2.0], 500)
    edges = [2.5, 5.0, 7.5]
    binner = SupervisedBinner(user_splits={0: edges}).fit(x.reshape(-1, 1), t, sample_weight=w)
    table = binner.binning_table(0)
    bins = plain_bins(x, f32(edges))
    for b in range(4):
        rows = (bins == b) & (w > 0)
        assert table["count"].iloc[b] == rows.sum()
        assert table["weight"].iloc[b] == pytest.approx(w[rows].sum(), rel=1e-12)
        assert table["mean"].iloc[b] == pytest.approx(np.average(t[rows], weights=w[rows]),
                                                      rel=1e-12)
        assert (table["min"].iloc[b], table["max"].iloc[b]) == (t[rows].min(), t[rows].max())
    # The prediction of a bin is its weighted mean, as for a learned bin.
    preds = binner.set_params(encode="prediction").transform(x.reshape(-1, 1))[:, 0]
    np.testing.assert_allclose(preds, table["mean"].to_numpy()[bins], rtol=1e-6)


def test_halfway_edges_round_down_so_learned_edges_give_back_the_same_bins():
    rng = np.random.default_rng(2)
    X = pd.DataFrame({"a": rng.normal(size=2000), "b": rng.lognormal(size=2000)})
    y = (X["a"] + rng.normal(size=2000) > 0).astype(int)
    learned = SupervisedBinner(max_bins=6, min_bin_size=0.05).fit(X, y)
    again = SupervisedBinner(user_splits={n: learned.bin_edges_[j].tolist()
                                          for j, n in enumerate(X.columns)}).fit(X, y)
    np.testing.assert_array_equal(again.transform(X), learned.transform(X))
    # New values just by the edges too: a halfway edge rounded up would move the
    # float32 value above it down.
    for j in range(X.shape[1]):
        t = learned.bin_edges_[j]
        below = largest_float32_at_most(t)
        above = np.nextafter(below, np.float32(np.inf)).astype(np.float64)
        bound = upper_bound(t)
        probe = np.concatenate([below, above, bound, np.nextafter(bound, np.inf), t])
        frame = pd.DataFrame(dict.fromkeys(X.columns, probe))
        np.testing.assert_array_equal(again.transform(frame)[:, j],
                                      learned.transform(frame)[:, j])
        np.testing.assert_array_equal(learned.transform(frame)[:, j],
                                      plain_bins(probe, below))
    for j in range(2):
        pd.testing.assert_frame_equal(again.binning_table(j).drop(columns="label"),
                                      learned.binning_table(j).drop(columns="label"))


def test_merge_two_bins_and_move_an_edge_to_a_round_number():
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"income": rng.lognormal(10, 0.5, 3000)})
    y = (rng.random(3000) < 1 / (1 + X["income"] / 20000)).astype(int)
    learned = SupervisedBinner(max_bins=5, min_bin_size=0.05).fit(X, y)
    edges = learned.bin_edges_[0].tolist()
    adjusted = [round(e, -3) for e in np.delete(edges, 1)]  # bins 1 and 2 as one
    binner = SupervisedBinner(user_splits={"income": adjusted}).fit(X, y)
    np.testing.assert_array_equal(binner.bin_edges_[0], f32(adjusted))
    table, before = binner.binning_table(0), learned.binning_table(0)
    assert len(table) == len(before) - 1
    np.testing.assert_array_equal(table["count"].to_numpy()[:-1], np.bincount(
        plain_bins(X["income"], f32(adjusted)), minlength=len(adjusted) + 2))


def test_categorical_groups_route_listed_categories_and_the_rest_to_the_last_bin():
    rng = np.random.default_rng(4)
    grade = rng.choice(list("ABCDE"), 600).astype(object)
    grade[:20] = None
    X = pd.DataFrame({"grade": grade, "x": rng.normal(size=600)})
    y = (rng.random(600) < 0.3 + 0.1 * (grade == "A")).astype(int)
    groups = [["A", "B"], ["C", "Z"]]  # Z: not in training, still its group's
    binner = SupervisedBinner(user_splits={"grade": groups}).fit(X, y)
    assert [sorted(c.tolist()) for c in binner.bin_categories_[0]] == [
        ["A", "B"], ["C", "Z"], []]
    assert binner.categorical_grouping_ == ["user", None]
    probe = pd.DataFrame({"grade": ["A", "B", "C", "Z", "D", "E", "Q", None],
                          "x": np.zeros(8)})
    assert binner.transform(probe)[:, 0].tolist() == [0, 0, 1, 1, 2, 2, 2, 2]
    group_of = {"A": 0, "B": 0, "C": 1}
    plain = np.array([group_of.get(g, 2) for g in grade])
    table = binner.binning_table("grade")
    np.testing.assert_array_equal(table["count"].to_numpy()[:-1], np.bincount(plain))
    assert table["label"].tolist() == ["A, B", "C, Z", "No category", "Totals"]
    # A pandas categorical column takes the same groups.
    Xc = X.assign(grade=pd.Categorical(grade))
    np.testing.assert_array_equal(
        SupervisedBinner(user_splits={0: groups}).fit(Xc, y).transform(Xc),
        binner.transform(X))


def test_monotonic_leaves_given_bins_alone_and_says_so():
    rng = np.random.default_rng(5)
    X = pd.DataFrame({"a": rng.uniform(0, 1, 1000), "b": rng.uniform(0, 1, 1000)})
    u = (rng.random(1000) < 0.2 + 2 * (X["a"] - 0.5) ** 2).astype(int)  # a U shape
    with pytest.warns(UserWarning, match=r"does not merge the bins given in user_splits "
                                         r"\(columns \['a'\]\)"):
        binner = SupervisedBinner(monotonic="auto", user_splits={"a": [0.25, 0.5, 0.75]}) \
            .fit(X, u)
    np.testing.assert_array_equal(binner.bin_edges_[0], f32([0.25, 0.5, 0.75]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        SupervisedBinner(user_splits={"a": [0.5]}).fit(X, u)


@pytest.mark.parametrize(("splits", "message"), [
    ({"x": [2.0, 1.0]}, r"user_splits\['x'\]: edges must be sorted ascending; 2.0 comes "
                        r"before 1.0"),
    ({"x": [1.0, 1.0]}, r"user_splits\['x'\]: edge 1.0 is given twice"),
    ({"x": [1.0, 1.0 + 1e-12]}, r"user_splits\['x'\]: edges 1.0 and 1.000000000001 are "
                                r"the same float32 value 1.0"),
    ({"x": [0.0, float("nan")]}, r"user_splits\['x'\]: an edge is NaN"),
    ({"x": [float("inf")]}, r"user_splits\['x'\]: edge inf is not finite in float32"),
    ({"x": [1e39]}, r"user_splits\['x'\]: edge 1e\+39 is not finite in float32"),
    ({"x": ["1"]}, r"user_splits\['x'\]: edges must be numbers"),
    ({"x": 1.0}, r"user_splits\['x'\]: the column is numeric, so give a sorted list"),
    ({"x": [["a"]]}, r"user_splits\['x'\]: the column is numeric"),
    ({"g": ["a", "b"]}, r"user_splits\['g'\]: the column is categorical, so give a list of "
                        r"groups"),
    ({"g": [["a"], ["b", "a"]]}, r"user_splits\['g'\]: category 'a' is in group 0 and in "
                                 r"group 1"),
    ({"g": [["a", "a"]]}, r"user_splits\['g'\]: category 'a' is twice in group 0"),
    ({"g": [["a"], []]}, r"user_splits\['g'\]: group 1 is empty"),
    ({"g": [["a", None]]}, r"user_splits\['g'\]: group 0 holds a missing value"),
    ({"nope": [1.0]}, r"user_splits names an unknown column 'nope': the columns are"),
    ({5: [1.0]}, r"user_splits names an unknown column 5: give a column name or an index "
                 r"in \[0, 2\)"),
    ({True: [1.0]}, r"user_splits names an unknown column True"),
    ({"x": [1.0], 0: [2.0]}, r"user_splits\[0\]: the column is given twice"),
    ([1.0], r"user_splits must be None or a dict"),
])
def test_bad_splits_are_refused_naming_the_column(splits, message):
    X = pd.DataFrame({"x": np.arange(20.0), "g": ["a", "b"] * 10})
    y = np.arange(20) % 2
    binner = SupervisedBinner().fit(X, y)
    before = binner.transform(X)
    with pytest.raises(ValueError, match=message):
        binner.set_params(user_splits=splits).fit(X, y)
    np.testing.assert_array_equal(binner.transform(X), before)


def test_given_bins_persist_and_feed_a_scorecard():
    rng = np.random.default_rng(6)
    X = pd.DataFrame({"x": rng.normal(size=800), "g": rng.choice(list("pqrs"), 800)})
    y = (X["x"] + (X["g"] == "p") + rng.normal(size=800) > 0.5).astype(int)
    splits = {0: [-1, 0, 1], "g": [["p"], ["q", "r"]]}
    binner = SupervisedBinner(encode="woe", user_splits=splits).fit(X, y)
    text = json.dumps(binner.to_dict(), allow_nan=False)
    loaded = SupervisedBinner.from_dict(json.loads(text))
    assert loaded.get_params()["user_splits"] == splits  # int keys come back as ints
    np.testing.assert_array_equal(loaded.transform(X), binner.transform(X))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(binner)).transform(X),
                                  binner.transform(X))
    card = Scorecard(binner=SupervisedBinner(user_splits=splits)).fit(X, y)
    table = card.points_table()
    assert table[table["variable"] == "x"]["label"].tolist() == [
        "(-inf, -1]", "(-1, 0]", "(0, 1]", "(1, inf]", "Missing"]
    assert table[table["variable"] == "g"]["label"].tolist() == [
        "p", "q, r", "No category"]
    summary = card.binner_.summary()
    assert summary["n_bins"].tolist() == [5, 3]


@pytest.mark.parametrize(("splits", "message"), [
    (5, r"user_splits must be null or a list of \[column, edges or groups\] pairs"),
    ("x", r"user_splits must be null or a list of \[column, edges or groups\] pairs"),
    ([[1]], r"user_splits\[0\] must be a \[column, edges or groups\] pair"),
    ([[1, 2, 3]], r"user_splits\[0\] must be a \[column, edges or groups\] pair"),
    ([["x", [1.0]], ["x", [2.0]]], r"user_splits\[1\]\[0\] must be a column name or index, "
                                   r"given once"),
])
def test_descriptions_with_malformed_user_splits_are_refused(splits, message):
    X = pd.DataFrame({"x": np.arange(20.0)})
    d = SupervisedBinner(user_splits={"x": [5.0]}).fit(X, np.arange(20) % 2).to_dict()
    d["params"]["user_splits"] = splits
    with pytest.raises(ValueError, match=r"description.params." + message):
        SupervisedBinner.from_dict(json.loads(json.dumps(d)))


def test_the_warning_points_at_the_callers_line():
    X = np.arange(40.0).reshape(-1, 1)
    with pytest.warns(UserWarning, match="does not merge") as caught:
        SupervisedBinner(monotonic="auto", user_splits={0: [10.0]}).fit(X, np.arange(40) % 2)
    assert caught[0].filename == __file__


@pytest.mark.parametrize("n_jobs", [None, 2])
def test_fit_transform_and_workers_bin_given_columns_as_transform_does(n_jobs):
    rng = np.random.default_rng(7)
    X = pd.DataFrame({"a": rng.normal(size=500), "b": rng.normal(size=500),
                      "g": rng.choice(list("abcdef"), 500), "h": rng.choice(list("pq"), 500)})
    y = (X["a"] + (X["g"] == "a") + rng.normal(size=500) > 0).astype(int)
    splits = {"a": [-1, 0, 1], "g": [["f", "b"], ["c"]], 3: [["q"]]}
    binner = SupervisedBinner(user_splits=splits, n_jobs=n_jobs)
    fitted_and_binned = binner.fit_transform(X, y)
    np.testing.assert_array_equal(fitted_and_binned, binner.transform(X))
    group_of = {"f": 0, "b": 0, "c": 1}
    np.testing.assert_array_equal(fitted_and_binned[:, 2], [group_of.get(g, 2) for g in X["g"]])
    np.testing.assert_array_equal(fitted_and_binned[:, 3], np.where(X["h"] == "q", 0, 1))
