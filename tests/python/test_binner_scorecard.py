"""Credit-scoring tools of SupervisedBinner: binning tables, WoE and IV, special codes,
monotonic bins, pictures, and all of it saved and loaded.

The references are the module trained directly, plain NumPy sums over the
training rows, and brute-force searches on small cases.
"""

import itertools
import json
import math
import pickle

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import Sorbinet  # noqa: E402
from sorbinet_learn import SupervisedBinner  # noqa: E402


def f32(values):
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float64).astype(np.float32)


def credit(rng, n, codes=(-999.0,)):
    """A numeric column with missing values and special codes, a plain one, a categorical one,
    a binary target whose rate rises with the first column, and weights with some zeros."""
    income = rng.lognormal(0, 1, n)
    income[rng.random(n) < 0.1] = np.nan
    for code in codes:
        income[rng.random(n) < 0.05] = code
    age = rng.integers(18, 80, n).astype(float)
    region = rng.choice(["north", "south", "east"], n)
    clean = np.where(np.isin(income, codes), 0.5, np.nan_to_num(income, nan=3.0))
    logit = clean - 1.5 + 0.02 * (age - 50) + 0.5 * (region == "south")
    y = np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "bad", "good")
    weight = rng.choice([0.0, 0.5, 1.0, 2.5], n)
    X = pd.DataFrame({"income": income, "age": age, "region": region})
    return X, y, weight


def module_for(x32, y_codes, weight, n_classes, **limits):
    """The module trained on the rows of positive weight, as the binner trains a column."""
    disc = Sorbinet.UnivariateClassificationDiscretizer()
    disc.Train(x32.reshape(-1, 1), [0], y_codes.astype(np.uint64), n_classes,
               sample_weight=weight.astype(np.float32), **limits)
    return disc


# -- the table against the module and plain sums ------------------------------------


@pytest.mark.parametrize("codes", [[-999.0], [-999.0, -1.0, 7.5]], ids=["one code", "three"])
def test_special_codes_edges_counts_and_weights_are_the_modules(codes):
    rng = np.random.default_rng(3)
    n = 3000
    X, y, weight = credit(rng, n, codes=[-999.0, -1.0])
    binner = SupervisedBinner(max_bins=6, min_bin_size=40, special_codes=codes)
    ordinal = binner.fit_transform(X, y, sample_weight=weight)
    table = binner.binning_table("income")

    x32 = f32(X["income"])
    special = np.isin(x32, f32(codes))
    train = (weight > 0) & ~special
    y_codes = (y == "good").astype(np.uint64)  # classes_ = ["bad", "good"]
    disc = module_for(x32[train], y_codes[train], weight[train], 2,
                      maxLeafNodes=6, minLeafSize=40)
    members = disc.getInSampleDiscretizations()
    k = disc.numLeaves
    # The edges are the module's, trained without the special rows.
    assert len(binner.bin_edges_[0]) == k - 1
    expected_edges = [0.5 * float(x32[train][members[i]].max())
                      + 0.5 * float(x32[train][members[i + 1]].min()) for i in range(k - 1)]
    np.testing.assert_array_equal(binner.bin_edges_[0], expected_edges)
    # Counts and weights of interval and missing bins are the module's, then one bin per code.
    rows = table.iloc[:-1]
    assert rows["count"].tolist()[: k + 1] == [len(m) for m in members]
    assert rows["weight"].tolist()[: k + 1] == list(disc.getLeafNodeWeights())
    assert rows["label"].tolist()[k:] == ["Missing", *(f"Special: {c:g}" for c in codes)]
    for i, code in enumerate(codes):
        hit = (x32 == np.float32(code)) & (weight > 0)
        assert rows["count"].iloc[k + 1 + i] == hit.sum()
        assert rows["weight"].iloc[k + 1 + i] == pytest.approx(weight[hit].sum(), rel=1e-15)
        # Every special row, and only those, lands in its code's bin at fit and transform.
        for bins in (ordinal[:, 0], binner.transform(X)[:, 0]):
            np.testing.assert_array_equal(bins == k + 1 + i, x32 == np.float32(code))
    # Codes never reach an interval's statistics: the event weights add up without them.
    for b in range(binner.n_bins_[0]):
        in_bin = (ordinal[:, 0] == b) & (weight > 0)
        assert rows["count"].iloc[b] == in_bin.sum()
        events = weight[in_bin & (y == "good")].sum()
        if in_bin.any():
            assert rows["event_rate"].iloc[b] * rows["weight"].iloc[b] == pytest.approx(
                events, rel=1e-12, abs=1e-12)
        else:
            assert np.isnan(rows["event_rate"].iloc[b])
    totals = table.iloc[-1]
    assert totals["label"] == "Totals" and pd.isna(totals["bin"])
    assert totals["count"] == (weight > 0).sum()
    assert totals["weight"] == pytest.approx(weight.sum(), rel=1e-14)
    assert totals["share"] == 1.0
    np.testing.assert_allclose(rows["share"].sum(), 1.0, rtol=1e-14)


def test_without_codes_the_column_is_the_modules_and_codes_in_categorical_columns_do_nothing():
    rng = np.random.default_rng(5)
    X, y, weight = credit(rng, 1500, codes=())
    X["region"] = X["region"].where(rng.random(1500) < 0.9, None)
    plain = SupervisedBinner(max_bins=5).fit(X, y, sample_weight=weight)
    coded = SupervisedBinner(max_bins=5, special_codes=[12345.0]).fit(X, y, sample_weight=weight)
    # A code no row holds adds one empty bin and changes nothing else.
    for j in range(3):
        a, b = plain.binning_table(j), coded.binning_table(j)
        if j < 2:
            assert len(b) == len(a) + 1
            assert b.iloc[-2]["label"] == "Special: 12345" and b.iloc[-2]["count"] == 0
            b = b.drop(index=len(b) - 2).reset_index(drop=True)
            b["bin"] = b["bin"].astype("Int64")
        pd.testing.assert_frame_equal(a, b)
    # Categorical table: groups and the no-category bin against the module's one-hot tree.
    table = plain.binning_table("region")
    assert table["label"].iloc[-2] == "No category"
    assert table["count"].iloc[:-1].tolist() == plain._state.column_bins[2].counts.tolist()
    groups = plain.bin_categories_[2]
    assert table["label"].iloc[:-2].tolist() == [", ".join(g.tolist()) for g in groups[:-1]]
    ordinal = plain.transform(X)[:, 2]
    for b in range(plain.n_bins_[2]):
        in_bin = (ordinal == b) & (weight > 0)
        assert table["count"].iloc[b] == in_bin.sum()
        assert table["weight"].iloc[b] == pytest.approx(weight[in_bin].sum(), rel=1e-14)


def reference_woe_iv(bins, y, weight, n_bins, event):
    """WoE and IV per bin from the rows, in plain Python sums."""
    events = [math.fsum(weight[(bins == b) & (y == event)]) for b in range(n_bins)]
    non_events = [math.fsum(weight[(bins == b) & (y != event)]) for b in range(n_bins)]
    E, N = sum(events), sum(non_events)
    half_row = 0.5 * (E + N) / np.count_nonzero(weight)
    woe, iv = [], []
    for e, n in zip(events, non_events, strict=True):
        if e + n == 0:
            woe.append(0.0)
            iv.append(0.0)
            continue
        if e == 0 or n == 0:
            e, n = e + half_row, n + half_row
        w = math.log((n / N) / (e / E))
        woe.append(w)
        iv.append((n / N - e / E) * w)
    return np.array(woe), np.array(iv)


@pytest.mark.parametrize("pos_label", [None, "good", "bad"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_woe_and_iv_against_numpy(seed, pos_label):
    rng = np.random.default_rng(seed)
    X, y, weight = credit(rng, 2000)
    # A small code whose rows are all of one class: the smoothed case.
    one_sided = rng.random(len(y)) < 0.01
    X.loc[one_sided, "age"] = -1.0
    y[one_sided] = "good"
    binner = SupervisedBinner(max_bins=8, special_codes=[-999, -1], pos_label=pos_label)
    ordinal = binner.fit_transform(X, y, sample_weight=weight)
    event = "good" if pos_label is None else pos_label
    woe_columns = binner.set_params(encode="woe").transform(X)
    for j, name in enumerate(X.columns):
        table = binner.binning_table(name)
        woe, iv = reference_woe_iv(ordinal[:, j], y, weight, binner.n_bins_[j], event)
        np.testing.assert_allclose(table["woe"].iloc[:-1], woe, rtol=1e-12, atol=0)
        np.testing.assert_allclose(table["iv"].iloc[:-1], iv, rtol=1e-12, atol=0)
        np.testing.assert_allclose(table["iv"].iloc[-1], iv.sum(), rtol=1e-12)
        assert np.isfinite(table["woe"].iloc[:-1]).all()
        # The encoding is the table's WoE of each row's bin.
        np.testing.assert_array_equal(woe_columns[:, j], table["woe"].to_numpy()[ordinal[:, j]])
    # The missing bin of "age" is empty: WoE 0, IV 0, rate NaN.
    age = binner.binning_table("age")
    missing = age[age["label"] == "Missing"].iloc[0]
    assert missing["count"] == 0 and missing["woe"] == 0 and missing["iv"] == 0
    assert np.isnan(missing["event_rate"])
    special = age[age["label"] == "Special: -1"].iloc[0]
    assert special["event_rate"] == (1.0 if event == "good" else 0.0)


def test_woe_encoding_in_pipelines_and_pandas_output():
    rng = np.random.default_rng(9)
    X, y, weight = credit(rng, 800)
    binner = SupervisedBinner(encode="woe", max_bins=4, special_codes=[-999])
    binner.set_output(transform="pandas")
    out = binner.fit_transform(X, y)
    assert list(out.columns) == ["income", "age", "region"] == \
        binner.get_feature_names_out().tolist()
    assert out.dtypes.tolist() == [np.float64] * 3
    np.testing.assert_array_equal(out.to_numpy(), binner.transform(X).to_numpy())


def test_multiclass_and_regression_tables_against_plain_sums():
    rng = np.random.default_rng(4)
    n = 1200
    X, _, weight = credit(rng, n)
    grade = rng.choice(["A", "B", "C"], n)
    binner = SupervisedBinner(max_bins=5, special_codes=[-999])
    bins = binner.fit_transform(X, grade, sample_weight=weight)
    for j in range(3):
        table = binner.binning_table(j)
        assert "woe" not in table and "event_rate" not in table
        for c in "ABC":
            expected = [weight[(bins[:, j] == b) & (grade == c)].sum()
                        for b in range(binner.n_bins_[j])]
            np.testing.assert_allclose(table[f"weight_{c}"].iloc[:-1], expected, rtol=1e-14)
            total = weight[grade == c].sum()
            assert table[f"weight_{c}"].iloc[-1] == pytest.approx(total, rel=1e-14)
            assert table[f"rate_{c}"].iloc[-1] == pytest.approx(total / weight.sum(), rel=1e-14)

    # Regression, unit weights: the usual statistics of each bin's rows.
    amount = np.exp(rng.normal(size=n)) * 100
    binner = SupervisedBinner(max_bins=5, special_codes=[-999])
    bins = binner.fit_transform(X, amount)
    for j in range(3):
        table = binner.binning_table(j)
        for b in range(binner.n_bins_[j] + 1):
            rows = amount[bins[:, j] == b] if b < binner.n_bins_[j] else amount
            got = table.iloc[b]
            if not len(rows):
                assert np.isnan(got[["mean", "median", "std", "min", "max"]].astype(float)).all()
                continue
            np.testing.assert_allclose(
                got[["mean", "median", "std", "min", "max"]].astype(float),
                [rows.mean(), np.median(rows), rows.std(), rows.min(), rows.max()], rtol=1e-12)

    # Weighted: mean and std with weights as frequencies, the median where half the weight lies.
    weight = rng.choice([0.0, 1.0, 2.0, 3.0], n)
    bins = binner.fit_transform(X, amount, sample_weight=weight)
    repeated = np.repeat(np.arange(n), weight.astype(int))
    table = binner.binning_table("income")
    for b in range(binner.n_bins_[0]):
        rows = amount[repeated][bins[repeated, 0] == b]
        if len(rows):
            np.testing.assert_allclose(
                table.iloc[b][["mean", "median", "std", "min", "max"]].astype(float),
                [rows.mean(), np.median(rows), rows.std(), rows.min(), rows.max()], rtol=1e-12)


def test_labels():
    X = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 16777216.0, 16777218.0, -5.0, np.nan],
                      "c": ["b", "a", "b", "a", "c", "c", "a", "b"]})
    y = [0, 0, 1, 1, 0, 1, 0, 1]
    binner = SupervisedBinner(special_codes=[-5, 0.25], categorical_features=["c"]).fit(X, y)
    labels = binner.binning_table("x")["label"].tolist()
    assert labels[0].startswith("(-inf, ") and labels[-5].endswith(", inf]")
    # Neighbouring labels share their edge, shown with the digits that tell edges apart.
    bounds = [label[1:-1].split(", ") for label in labels[:-4]]
    assert all(a[1] == b[0] for a, b in itertools.pairwise(bounds))
    assert len({b for pair in bounds for b in pair}) == len(bounds) + 1
    assert labels[-4:] == ["Missing", "Special: -5", "Special: 0.25", "Totals"]
    categories = binner.binning_table("c")["label"].tolist()
    assert categories[-2:] == ["No category", "Totals"]
    assert sorted(", ".join(categories[:-2]).split(", ")) == ["a", "b", "c"]


# -- monotonic bins against brute force --------------------------------------------


def brute_force_groups(values, weights, direction):
    """Over all step functions constant on runs of adjacent bins and monotonic in the
    direction: the least weighted squared error, and the coarsest runs that reach it."""
    k = len(values)
    best = None
    for cuts in itertools.product([0, 1], repeat=k - 1):
        groups = np.concatenate([[0], np.cumsum(cuts)])
        means = np.array([np.average(values[groups == g], weights=weights[groups == g])
                          for g in range(groups[-1] + 1)])
        steps = np.diff(means)
        if direction == "increasing" and (steps < 0).any():
            continue
        if direction == "decreasing" and (steps > 0).any():
            continue
        error = float(np.sum(weights * (values - means[groups]) ** 2))
        key = (error, len(means))
        if best is None or error < best[0][0] - 1e-12 * (1 + best[0][0]) or (
                abs(error - best[0][0]) <= 1e-12 * (1 + best[0][0]) and len(means) < best[0][1]):
            best = (key, groups)
    assert best is not None
    return best[0][0], best[1]


@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize("monotonic", ["increasing", "decreasing", "auto"])
@pytest.mark.parametrize("seed", range(6))
def test_monotonic_bins_against_brute_force(seed, monotonic, task):
    rng = np.random.default_rng(seed)
    n = 150
    x = rng.normal(size=n)
    x[rng.random(n) < 0.1] = -999.0
    x[rng.random(n) < 0.1] = np.nan
    clean = np.nan_to_num(x)
    wave = np.sin(3 * clean) + (0.5 if seed % 2 else -0.5) * clean
    if task == "classification":
        y = (wave + rng.normal(size=n) > 0).astype(int)
    else:
        y = wave + 0.3 * rng.normal(size=n)
    weight = rng.choice([0.0, 1.0, 2.0], n)
    X = np.column_stack([x])
    params = {"max_bins": 7, "min_bin_size": 5, "special_codes": [-999]}
    free = SupervisedBinner(**params).fit(X, y, sample_weight=weight)
    tied = SupervisedBinner(monotonic=monotonic, **params)
    bins = tied.fit_transform(X, y, sample_weight=weight)

    table = free.binning_table(0)
    k = len(free.bin_edges_[0]) + 1
    rate = table["event_rate" if task == "classification" else "mean"].to_numpy()[:k]
    weights = table["weight"].to_numpy()[:k]
    directions = ["increasing", "decreasing"] if monotonic == "auto" else [monotonic]
    found = [brute_force_groups(rate, weights, d) for d in directions]
    error, groups = found[0]
    if len(found) == 2 and found[1][0] < error - 1e-12 * (1 + error):
        error, groups = found[1]
    # The edges are those of the unconstrained bins between different runs.
    np.testing.assert_array_equal(tied.bin_edges_[0],
                                  free.bin_edges_[0][np.diff(groups) != 0])
    # Merged statistics are recomputed from the rows; missing and special bins stay.
    merged = tied.binning_table(0)
    k_tied = len(tied.bin_edges_[0]) + 1
    assert merged["count"].iloc[:k_tied].tolist() == [
        int(table["count"].iloc[:k][groups == g].sum()) for g in range(k_tied)]
    after = ["count", "weight"] + (["event_rate"] if task == "classification" else
                                   ["mean", "median", "std", "min", "max"])
    pd.testing.assert_frame_equal(merged[after].iloc[k_tied:].reset_index(drop=True),
                                  table[after].iloc[k:].reset_index(drop=True))
    steps = np.diff(merged["event_rate" if task == "classification" else "mean"]
                    .to_numpy()[:k_tied])
    assert (steps >= 0).all() or (steps <= 0).all()
    if task == "regression":
        for b in range(k_tied):
            rows = np.repeat(y[bins[:, 0] == b], weight[bins[:, 0] == b].astype(int))
            assert merged["median"].iloc[b] == np.median(rows)


def test_monotonic_leaves_categorical_columns_alone_and_workers_agree():
    rng = np.random.default_rng(2)
    X, y, weight = credit(rng, 1000)
    free = SupervisedBinner(max_bins=6, special_codes=[-999]).fit(X, y, sample_weight=weight)
    params = {"max_bins": 6, "monotonic": "auto", "special_codes": [-999]}
    tied = SupervisedBinner(**params).fit(X, y, sample_weight=weight)
    pd.testing.assert_frame_equal(free.binning_table("region"), tied.binning_table("region"))
    assert set(tied.bin_edges_[0]) <= set(free.bin_edges_[0])
    # Columns trained in worker processes give the same bins and statistics.
    parallel = SupervisedBinner(n_jobs=2, **params).fit(X, y, sample_weight=weight)
    assert {**parallel.to_dict(), "params": None} == {**tied.to_dict(), "params": None}


# -- pictures and persistence ---------------------------------------------------------


@pytest.mark.parametrize("target", ["binary", "multiclass", "regression"])
def test_plot_binning_draws_a_bar_per_non_empty_bin(target, tmp_path):
    rng = np.random.default_rng(6)
    X, y, weight = credit(rng, 1000)
    if target == "multiclass":
        y = rng.choice(["A", "B", "C"], len(y))
    elif target == "regression":
        y = rng.normal(size=len(y))
    binner = SupervisedBinner(max_bins=5, special_codes=[-999, -1]).fit(X, y)
    for feature in ("income", 2):
        ax = binner.plot_binning(feature)
        path = tmp_path / f"{feature}.png"
        ax.figure.savefig(path)
        assert path.stat().st_size > 1000
        table = binner.binning_table(feature)
        assert len(ax.patches) == (table["count"].iloc[:-1] > 0).sum()
        plt.close(ax.figure)
    # Onto given axes.
    fig, axes = plt.subplots(1, 2)
    assert binner.plot_binning("age", ax=axes[1]) is axes[1]
    plt.close(fig)


@pytest.mark.parametrize(("y_of", "params", "axis", "line"), [
    # The rate axis names the event; on good/bad labels pos_label picks "bad".
    (lambda x: np.where(x > 0.5, "bad", "good"), {"pos_label": "bad"}, "event rate (bad)",
     "event_rate"),
    (lambda x: (x > 0.5).astype(int), {}, "event rate (1)", "event_rate"),
    # Absolute-error bins predict their median: the line is the median.
    (lambda x: 3 * x + np.random.default_rng(1).standard_t(2, len(x)),
     {"criterion": "absolute_error"}, "median", "median"),
    (lambda x: 3 * x, {}, "mean", "mean"),
])
def test_the_plot_says_what_its_line_is(y_of, params, axis, line):
    rng = np.random.default_rng(2)
    x = rng.normal(size=600)
    X = pd.DataFrame({"x": x})
    binner = SupervisedBinner(max_bins=5, **params).fit(X, y_of(x))
    ax = binner.plot_binning("x")
    twin = ax.figure.axes[1]
    assert twin.get_ylabel() == axis
    table = binner.binning_table("x").iloc[:-1]
    filled = (table["count"] > 0).to_numpy()
    drawn = twin.lines[0].get_ydata()
    np.testing.assert_allclose(drawn, table[line].to_numpy()[filled][: len(drawn)])
    plt.close(ax.figure)


def test_long_group_labels_are_cut_in_the_plot_and_kept_in_the_table():
    rng = np.random.default_rng(3)
    names = np.array([f"a rather long category name number {i:02d}" for i in range(12)])
    X = pd.DataFrame({"c": rng.choice(names, 2000)})
    y = rng.random(2000) < 0.1 + 0.05 * (X["c"].str[-2:].astype(int) % 4)
    binner = SupervisedBinner(max_bins=4, min_bin_size=0.05).fit(X, y)
    ax = binner.plot_binning("c")
    ticks = [t.get_text() for t in ax.get_xticklabels()]
    labels = binner.binning_table("c")["label"].iloc[:-1].tolist()
    assert max(len(t) for t in ticks) <= 28
    assert any(len(label) > 28 for label in labels)
    for tick, label in zip(ticks, labels, strict=True):
        assert label.startswith(tick.rstrip("\u2026"))
    # The axes keep most of the figure's height (matplotlib warns, an error here,
    # when a layout cannot fit the labels).
    ax.figure.canvas.draw()
    assert ax.get_position().height > 0.3
    plt.close(ax.figure)


@pytest.fixture(params=["binary", "regression", "multiclass"])
def scorecard(request):
    rng = np.random.default_rng(10)
    X, y, weight = credit(rng, 1000)
    params = {"max_bins": 6, "special_codes": [-999, 0.5], "monotonic": "auto"}
    if request.param == "binary":
        params["encode"] = "woe"
        params["pos_label"] = "bad"
    elif request.param == "regression":
        y = rng.normal(size=len(y)) + np.nan_to_num(X["income"].to_numpy())
    else:
        y = rng.choice(["A", "B", "C"], len(y))
        del params["monotonic"]
    return SupervisedBinner(**params).fit(X, y, sample_weight=weight), X


def assert_same_scorecard(a, b, X):
    for j in range(3):
        pd.testing.assert_frame_equal(a.binning_table(j), b.binning_table(j), check_exact=True)
    ta, tb = a.transform(X), b.transform(X)
    assert ta.dtype == tb.dtype
    np.testing.assert_array_equal(ta, tb)
    for encode in ("ordinal", "prediction"):
        np.testing.assert_array_equal(a.set_params(encode=encode).transform(X),
                                      b.set_params(encode=encode).transform(X))


def test_json_and_pickle_round_trips_keep_everything(scorecard):
    binner, X = scorecard
    encode = binner.encode
    text = json.dumps(binner.to_dict(), allow_nan=False)
    loaded = SupervisedBinner.from_dict(json.loads(text))
    assert loaded.get_params() == binner.get_params()
    assert loaded.to_dict() == binner.to_dict()
    assert_same_scorecard(binner, loaded, X)
    binner.set_params(encode=encode)
    assert_same_scorecard(binner, pickle.loads(pickle.dumps(binner)), X)


def test_descriptions_of_the_first_version_still_load():
    rng = np.random.default_rng(11)
    X, y, _ = credit(rng, 500, codes=())
    binner = SupervisedBinner(max_bins=4, categorical_grouping="chain").fit(X, y)
    old = binner.to_dict()
    # What the first version wrote: no new parameters, no per-bin target statistics,
    # chains only.
    old["version"] = 1
    for name in ("special_codes", "monotonic", "pos_label", "categorical_grouping",
                 "category_order", "user_splits"):
        del old["params"][name]
    del old["target_summary"]
    for column in old["columns"]:
        for name in ("class_weights", "summary", "special_codes", "direction", "grouping",
                     "order", "class_counts"):
            column.pop(name, None)
    loaded = SupervisedBinner.from_dict(json.loads(json.dumps(old)))
    np.testing.assert_array_equal(loaded.transform(X), binner.transform(X))
    with pytest.raises(ValueError, match="without per-bin target statistics"):
        loaded.binning_table(0)
    with pytest.raises(ValueError, match="without per-bin class weights"):
        loaded.set_params(encode="woe").transform(X)
