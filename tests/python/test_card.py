"""Scorecard: scaling, points, reasons, selection and persistence against plain references."""

import functools
import json
import math
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, LogisticRegression, SGDClassifier
from sklearn.model_selection import GridSearchCV
from sklearn.svm import LinearSVC
from sklearn.utils.estimator_checks import parametrize_with_checks

from sorbinet_learn import Scorecard, SupervisedBinner


def small_binner(**kw):
    """Few, large bins, each holding both classes: WoE needs no adjustment."""
    return SupervisedBinner(encode="woe", max_bins=4, min_bin_size=0.1, **kw)


@pytest.fixture(scope="module")
def applicants():
    rng = np.random.default_rng(3)
    n = 600
    income = rng.lognormal(10, 0.5, n)
    income[rng.random(n) < 0.05] = np.nan
    debt = rng.uniform(0, 1, n)
    debt_copy = debt + rng.normal(0, 0.01, n)  # nearly the same variable
    region = rng.choice(["north", "south", "east"], n)
    noise = rng.normal(size=n)
    logit = -0.8 * (np.log(np.nan_to_num(income, nan=22000.0)) - 10) + 2 * debt \
        + 0.6 * (region == "south") - 1.2
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    X = pd.DataFrame({"income": income, "debt": debt, "debt_copy": debt_copy,
                      "region": pd.Categorical(region), "noise": noise})
    return X, y


@pytest.fixture(scope="module")
def card(applicants):
    X, y = applicants
    return Scorecard(binner=small_binner()).fit(X, y)


# ---------------------------------------------------------------- the scaling


@pytest.mark.parametrize(("pdo", "base_odds", "base_points"),
                         [(20.0, 50.0, 600.0), (50.0, 1.0, 0.0), (3.5, 0.2, -100.0)])
@pytest.mark.parametrize(("labels", "pos_label"),
                         [((0, 1), None), ((0, 1), 0), (("bad", "good"), "bad"),
                          (("bad", "good"), "good")])
def test_score_is_the_odds_in_points(applicants, pdo, base_odds, base_points, labels,
                                     pos_label):
    X, y01 = applicants
    y = np.asarray(labels)[y01]
    card = Scorecard(binner=small_binner(), pdo=pdo, base_odds=base_odds,
                     base_points=base_points, pos_label=pos_label).fit(X, y)
    event = labels[1] if pos_label is None else pos_label
    assert card.event_ == event
    proba = card.predict_proba(X)
    p_event = proba[:, list(card.classes_).index(event)]
    odds = (1 - p_event) / p_event  # of non-event to event
    # By hand: base_points at base_odds, pdo more for every doubling.
    expected = base_points + pdo * np.log2(odds / base_odds)
    np.testing.assert_allclose(card.score_points(X), expected, rtol=1e-9, atol=1e-9 * pdo)
    # And read back: the odds double from one score to that score + pdo.
    score = card.score_points(X)
    np.testing.assert_allclose(base_odds * 2 ** ((score - base_points) / pdo), odds,
                               rtol=1e-9)


def test_a_row_at_the_base_odds_scores_the_base_points():
    # One variable, a fitted intercept and slope: a row whose odds of non-event are
    # exactly base_odds is found by moving the scaling onto that row's odds.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 1))
    y = (X[:, 0] + rng.normal(size=400) > 0.3).astype(int)
    first = Scorecard(binner=small_binner()).fit(X, y)
    p = first.predict_proba(X[:1])[0, 1]
    odds = float((1 - p) / p)
    card = Scorecard(binner=small_binner(), base_odds=odds, base_points=700.0).fit(X, y)
    assert card.score_points(X[:1])[0] == pytest.approx(700.0, abs=1e-9)


def test_points_add_up_to_the_score_on_every_row(card, applicants):
    X, _ = applicants
    points = card.points(X)
    assert list(points.columns) == [c for c in X.columns
                                    if card.selection_.set_index("variable").loc[c, "selected"]]
    score = card.score_points(X)
    by_hand = functools.reduce(lambda a, b: a + b,
                               [points[c].to_numpy() for c in points.columns])
    np.testing.assert_array_equal(score, by_hand)
    # Within the bound of the docstring of the formula's score.
    state = card.binner_.transform(X)[:, card.selection_["selected"].to_numpy()]
    coef, intercept = card.estimator_.coef_.ravel(), card.estimator_.intercept_[0]
    sign = -1.0 if card.event_ == card.classes_[1] else 1.0
    formula = card.offset_ + card.factor_ * sign * card.decision_function(X)
    m = points.shape[1]
    T = abs(card.offset_) + card.factor_ * (abs(intercept) + np.abs(state * coef).sum(axis=1))
    assert np.all(np.abs(score - formula) <= (2 * m + 8) * 2.0**-53 * T)


def test_points_table_matches_the_bins(card, applicants):
    X, _ = applicants
    table = card.points_table()
    assert list(table.columns) == ["variable", "bin", "label", "weight", "woe",
                                   "coefficient", "points"]
    bins = card.binner_.set_params(encode="ordinal").transform(X)
    card.binner_.set_params(encode="woe")
    points = card.points(X)
    for name in points.columns:
        j = list(X.columns).index(name)
        rows = table[table["variable"] == name]
        assert rows["bin"].tolist() == list(range(card.binner_.n_bins_[j]))
        binning = card.binner_.binning_table(name).iloc[:-1]
        np.testing.assert_array_equal(rows["weight"], binning["weight"])
        np.testing.assert_array_equal(rows["woe"], binning["woe"])
        assert rows["label"].tolist() == binning["label"].tolist()
        np.testing.assert_array_equal(points[name], rows["points"].to_numpy()[bins[:, j]])


# ---------------------------------------------------------------- reason codes


def brute_force_reasons(card, X, k):
    table = card.points_table()
    points = card.points(X)
    best = {name: rows.loc[rows["weight"] > 0, "points"].max()
            for name, rows in table.groupby("variable", sort=False)}
    out = []
    for _, row in points.iterrows():
        short = [(best[name] - row[name], c, name) for c, name in enumerate(points.columns)]
        ranked = sorted((s for s in short if s[0] > 0), key=lambda s: (-s[0], s[1]))
        names = [name for _, _, name in ranked[:k]]
        out.append(names + [None] * (k - len(names)))
    return out


@pytest.mark.parametrize("k", [1, 3, 10])
def test_reason_codes_against_a_brute_force_ranking(card, applicants, k):
    X, _ = applicants
    reasons = card.reason_codes(X, k=k)
    assert list(reasons.columns) == [f"reason_{i + 1}" for i in range(k)]
    assert reasons.values.tolist() == brute_force_reasons(card, X, k)


def test_a_row_at_every_best_bin_has_no_reason():
    # Two binary variables; the row in both best bins falls short nowhere, and
    # variables tied in shortfall come in column order.
    rng = np.random.default_rng(5)
    a = rng.integers(0, 2, 2000).astype(float)
    y = (rng.random(2000) < np.where(a == 1, 0.6, 0.2)).astype(int)
    X = pd.DataFrame({"a": a, "b": a.copy()})  # same bins, same shortfall
    card = Scorecard(binner=small_binner()).fit(X, y)
    reasons = card.reason_codes(pd.DataFrame({"a": [0.0, 1.0], "b": [0.0, 1.0]}), k=2)
    best = 0.0 if card.points(pd.DataFrame({"a": [0.0, 1.0], "b": [0.0, 1.0]}))["a"].idxmax() \
        == 0 else 1.0
    worst_row = 1 if best == 0.0 else 0
    assert reasons.iloc[1 - worst_row].tolist() == [None, None]
    assert reasons.iloc[worst_row].tolist() == ["a", "b"]


# ---------------------------------------------------------------- selection


def direct_iv(x_bins, y, w, event):
    iv = 0.0
    E, N = w[y == event].sum(), w[y != event].sum()
    for b in np.unique(x_bins):
        e = w[(x_bins == b) & (y == event)].sum() / E
        n = w[(x_bins == b) & (y != event)].sum() / N
        iv += (n - e) * math.log(n / e)
    return iv


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize(("min_iv", "max_correlation"),
                         [(None, None), (0.05, None), (None, 0.5), (0.05, 0.5), (None, 0.0)])
def test_selection_against_direct_iv_and_correlation(applicants, weighted, min_iv,
                                                      max_correlation):
    X, y = applicants
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(y)) if weighted else np.ones(len(y))
    card = Scorecard(binner=small_binner(), min_iv=min_iv, max_correlation=max_correlation)
    card.fit(X, y, sample_weight=w if weighted else None)
    ordinal = clone(card.binner_).set_params(encode="ordinal").fit(
        X, y, sample_weight=w if weighted else None).transform(X)
    # The binner weighs rows in float32, as the module does.
    w32 = w.astype(np.float32).astype(np.float64)
    iv = np.array([direct_iv(ordinal[:, j], y, w32, 1) for j in range(X.shape[1])])
    np.testing.assert_allclose(card.selection_["iv"], iv, rtol=1e-10)
    W = card.binner_.transform(X)

    def r(i, j):
        if np.ptp(W[:, i]) == 0 or np.ptp(W[:, j]) == 0:
            return 0.0
        c = np.cov(W[:, i], W[:, j], aweights=w)
        return c[0, 1] / math.sqrt(c[0, 0] * c[1, 1])

    keep = [j for j in range(X.shape[1]) if min_iv is None or iv[j] >= min_iv]
    if max_correlation is not None:
        walked = []
        for j in sorted(keep, key=lambda j: (-iv[j], j)):
            if all(abs(r(i, j)) <= max_correlation + 1e-12 for i in walked):
                walked.append(j)
        keep = sorted(walked)
    assert np.flatnonzero(card.selection_["selected"]).tolist() == keep
    assert card.points(X).columns.tolist() == X.columns[keep].tolist()
    for j in np.flatnonzero(card.selection_["reason"] == "correlated"):
        partner = list(X.columns).index(card.selection_["correlated_with"].iloc[j])
        assert card.selection_["correlation"].iloc[j] == pytest.approx(r(partner, j))
    if min_iv is not None:
        assert (card.selection_["reason"] == "iv below min_iv").sum() == (iv < min_iv).sum()


def test_the_nearly_duplicated_column_is_dropped_for_its_twin(applicants):
    X, y = applicants
    card = Scorecard(binner=small_binner(), max_correlation=0.9).fit(X, y)
    sel = card.selection_.set_index("variable")
    assert {"debt", "debt_copy"} & set(sel.index[sel["selected"]]) != {"debt", "debt_copy"}
    dropped = "debt_copy" if sel.loc["debt", "selected"] else "debt"
    assert sel.loc[dropped, "correlated_with"] in ("debt", "debt_copy")


def test_constant_column_has_no_correlation():
    rng = np.random.default_rng(2)
    X = pd.DataFrame({"x": rng.normal(size=300), "const": np.ones(300)})
    y = (X["x"] + rng.normal(size=300) > 0).astype(int)
    card = Scorecard(binner=small_binner(), max_correlation=0.0).fit(X, y)
    assert card.selection_["selected"].tolist() == [True, True]


# ---------------------------------------------------------------- labels and errors


@pytest.mark.parametrize(("labels", "warns"), [
    ((0, 1), False), ((False, True), False), (("bad", "good"), True), ((1, 2), True),
    ((-1, 1), True)])
def test_warning_names_the_event_for_unusual_labels(applicants, labels, warns):
    X, y01 = applicants
    y = np.asarray(labels)[y01]
    card = Scorecard(binner=small_binner())
    if warns:
        with pytest.warns(UserWarning, match=repr(labels[1]).strip("'")) as caught:
            card.fit(X, y)
        assert caught[0].filename == __file__  # the caller's line
    else:
        card.fit(X, y)
    assert card.event_ == labels[1]
    # Naming the event, on the card or the binner, silences it.
    Scorecard(binner=small_binner(), pos_label=labels[1]).fit(X, y)
    Scorecard(binner=small_binner(pos_label=labels[0])).fit(X, y)


class _DoubledProba(LogisticRegression):
    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-2 * self.decision_function(X)))
        return np.column_stack([1 - p, p])


@pytest.mark.parametrize(("card", "y_kind", "message"), [
    (Scorecard(pdo=0), "binary", "pdo must be positive"),
    (Scorecard(pdo=float("nan")), "binary", "pdo must be a finite"),
    (Scorecard(base_odds=-1), "binary", "base_odds must be positive"),
    (Scorecard(min_iv=-0.1), "binary", "min_iv"),
    (Scorecard(max_correlation=1.5), "binary", "max_correlation"),
    (Scorecard(binner=LogisticRegression()), "binary", "binner must be a SupervisedBinner"),
    (Scorecard(), "multiclass", "Only binary classification is supported"),
    (Scorecard(), "one class", "two classes"),
    (Scorecard(min_iv=1e9), "binary", "no variable selected: every IV is below"),
    (Scorecard(pos_label=1, binner=SupervisedBinner(pos_label=0)), "binary", "disagree"),
    (Scorecard(pos_label=7), "binary", "pos_label=7 is not a class"),
    (Scorecard(estimator=LinearSVC()), "binary", "LinearSVC has no predict_proba"),
    (Scorecard(estimator=LinearRegression()), "binary", "has no classes_"),
    (Scorecard(estimator=_DoubledProba()), "binary", "not the log-odds"),
])
def test_bad_settings_are_refused_and_a_failed_fit_keeps_the_card(applicants, card, y_kind,
                                                                   message):
    X, y = applicants
    y = {"binary": y, "multiclass": np.arange(len(y)) % 3,
         "one class": np.zeros(len(y), dtype=int)}[y_kind]
    fitted = Scorecard(binner=small_binner()).fit(*applicants)
    before = fitted.score_points(X)
    with pytest.raises(ValueError, match=message):
        card.fit(X, y)
    with pytest.raises(ValueError, match=message):
        fitted.set_params(**card.get_params(deep=False)).fit(X, y)
    np.testing.assert_array_equal(fitted.score_points(X), before)


def test_other_linear_classifiers_with_log_odds_are_accepted(applicants):
    X, y = applicants
    card = Scorecard(binner=small_binner(),
                     estimator=SGDClassifier(loss="log_loss", random_state=0)).fit(X, y)
    np.testing.assert_allclose(card.predict_proba(X), card.estimator_.predict_proba(
        card.binner_.transform(X)[:, card.selection_["selected"].to_numpy()]), rtol=1e-12)


def test_reason_codes_k_must_be_positive(card, applicants):
    for k in (0, -1, 1.5, True):
        with pytest.raises(ValueError, match="k must be an int"):
            card.reason_codes(applicants[0], k=k)


# ---------------------------------------------------------------- persistence


def assert_same_scoring(a, b, X):
    np.testing.assert_array_equal(a.score_points(X), b.score_points(X))
    np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    np.testing.assert_array_equal(a.decision_function(X), b.decision_function(X))
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    pd.testing.assert_frame_equal(a.points(X), b.points(X))
    pd.testing.assert_frame_equal(a.reason_codes(X), b.reason_codes(X))
    pd.testing.assert_frame_equal(a.points_table(), b.points_table())
    pd.testing.assert_frame_equal(a.selection_, b.selection_)


def test_pickle_and_json_round_trips_score_every_row_alike(applicants):
    X, y01 = applicants
    y = np.asarray(["good", "bad"], dtype=object)[y01]
    card = Scorecard(binner=small_binner(special_codes=[-999.0]), pdo=40, base_odds=20,
                     base_points=500, pos_label="bad", max_correlation=0.8).fit(X, y)
    X = X.copy()
    X.loc[X.index[:5], "income"] = -999.0
    assert_same_scoring(card, pickle.loads(pickle.dumps(card)), X)
    loaded = Scorecard.from_dict(json.loads(json.dumps(card.to_dict())))
    assert_same_scoring(card, loaded, X)
    assert loaded.event_ == "bad" and loaded.factor_ == card.factor_
    assert loaded.get_params()["pdo"] == 40 and loaded.get_params()["pos_label"] == "bad"
    for where in (["params"], ["binner", "params"]):
        d = json.loads(json.dumps(card.to_dict()))
        _edit([*where, "pos_label"], "good")(d)
        with pytest.raises(ValueError, match=r"pos_label is not the event, classes\[0\]"):
            Scorecard.from_dict(d)
    # A loaded card describes itself as it was described.
    assert json.dumps(loaded.to_dict()) == json.dumps(card.to_dict())


def _edit(path, value):
    def change(d):
        *keys, last = path
        for key in keys:
            d = d[key]
        if value is _DELETE:
            del d[last]
        else:
            d[last] = value(d[last]) if callable(value) else value
    return change


_DELETE = object()


@pytest.mark.parametrize(("change", "message"), [
    (_edit(["format"], "x"), "not a description of a fitted Scorecard"),
    (_edit(["version"], 2), "description of version 2"),
    (_edit(["params", "pdo"], 21.0), r"scaling.pdo does not follow from the parameters"),
    (_edit(["params", "pdo"], -1.0), r"params.pdo must be a finite number above 0"),
    (_edit(["params", "pdo"], "20"), r"params.pdo must be a finite number"),
    (_edit(["params", "max_correlation"], 2.0), r"params.max_correlation must be a finite "
                                                r"number in \[0.0, 1.0\] or null"),
    (_edit(["params", "extra"], 1), r"description.params holds fields"),
    (_edit(["scaling", "offset"], lambda v: v + 1), r"scaling.offset does not follow"),
    (_edit(["scaling", "sign"], lambda v: -v), r"scaling.sign disagrees with event"),
    (_edit(["scaling", "sign"], 0.5), r"scaling.sign must be -1 or 1"),
    (_edit(["scaling"], _DELETE), "misses the field 'scaling'"),
    (_edit(["intercept"], float("inf")), "intercept must be a finite number"),
    (_edit(["intercept"], lambda v: v + 0.5), r"points do not follow"),
    (_edit(["variables", 0, "coefficient"], lambda v: v * 2), "points do not follow"),
    (_edit(["variables", 0, "points", 0], lambda v: v + 1e-9), "points do not follow"),
    (_edit(["variables", 0, "points"], lambda v: v[:-1]), "points do not follow"),
    (_edit(["variables", 0, "points", 0], None), r"points\[0\] must be a number"),
    (_edit(["variables", 0, "woe", 0], lambda v: v + 1), "woe is not the WoE"),
    (_edit(["variables", 0, "woe"], lambda v: v[:-1]), "woe is not the WoE"),
    (_edit(["variables", 0, "index"], 99), "index must be"),
    (_edit(["variables", 0, "index"], -1), r"index must be an int in \[0, "),
    (_edit(["variables"], lambda v: v[:-1]), "variables must list"),
    (_edit(["variables"], {}), r"description.variables must be a list"),
    (_edit(["selection"], lambda v: v[:-1]), "selection must hold one entry per column"),
    (_edit(["selection", 0, "reason"], "because"), r"reason must be one of"),
    (_edit(["selection", 0, "variable"], "other"), r"selection\[0\].variable must be"),
    (_edit(["selection", 0, "correlation"], 3.0), r"correlation must be a finite number in"),
    (_edit(["event"], 2), r"event must be an int in \[0, 1\]"),
    (_edit(["event"], 0), "scaling.sign disagrees with event"),
    (_edit(["params", "pos_label"], [1]), r"params.pos_label must be a class label"),
    (_edit(["classes", "values"], [5, 6]), "classes are not the binner's"),
    (_edit(["classes", "values"], [0]), "classes must hold two classes"),
    (_edit(["binner", "format"], "x"), "binner is not a binner's description: not a "
                                       "description"),
    (_edit(["binner", "columns"], _DELETE), "binner is not a binner's description"),
    (_edit(["binner", "params", "encode"], "ordinal"), "not the binner of a scorecard"),
])
def test_from_dict_refuses_malformed_descriptions(card, change, message):
    d = json.loads(json.dumps(card.to_dict()))
    change(d)
    with pytest.raises(ValueError, match=message):
        Scorecard.from_dict(d)


def test_from_dict_of_something_else():
    for d in (None, [], {"format": "sorbinet_learn.SupervisedBinner"}):
        with pytest.raises(ValueError, match="not a description"):
            Scorecard.from_dict(d)


# ---------------------------------------------------------------- scikit-learn


_CHECKS = parametrize_with_checks(
    [Scorecard()],
    expected_failed_checks=lambda est: {
        "check_sample_weight_equivalence_on_dense_data":
            "min_bin_size counts rows, and WoE adds half an average row to one-sided "
            "bins: a weight of 2 is not a duplicated row"})


# scikit-learn's checks use labels such as 1 and 2, for which a scorecard warns
# that it takes 2 as the event.
@pytest.mark.filterwarnings("ignore:no pos_label given:UserWarning")
@pytest.mark.parametrize(_CHECKS.args[0], list(_CHECKS.args[1]), **_CHECKS.kwargs)
def test_scikit_learn_conformance(estimator, check):
    check(estimator)


def test_clone_and_grid_search(applicants):
    X, y = applicants
    card = Scorecard(binner=small_binner(), pdo=30)
    copy = clone(card)
    assert copy.get_params()["pdo"] == 30 and not hasattr(copy, "selection_")
    search = GridSearchCV(card, {"pdo": [10, 20], "binner__max_bins": [2, 4]}, cv=3,
                          scoring="roc_auc").fit(X, y)
    best = search.best_estimator_
    assert best.binner_.max_bins == search.best_params_["binner__max_bins"]
    assert (best.binner_.n_bins_[~best.binner_.is_categorical_]
            <= search.best_params_["binner__max_bins"] + 1).all()
    # AUC does not depend on the scaling: both pdo tie for each max_bins.
    results = pd.DataFrame(search.cv_results_)
    for _, same_bins in results.groupby("param_binner__max_bins"):
        assert same_bins["mean_test_score"].nunique() == 1


def test_docstring_examples_run():
    import doctest

    import sorbinet_learn._card

    result = doctest.testmod(sorbinet_learn._card, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted >= 3 and result.failed == 0


def test_arrow_frames_text_labels_and_rows_of_zero_weight(applicants):
    X, y01 = applicants
    w = np.random.default_rng(4).choice([0.0, 1.0], len(y01), p=[0.3, 0.7])
    labels = pd.Series(np.where(y01 == 1, "bad", "good"), dtype="string[pyarrow]")
    arrow = X.drop(columns="region").astype("double[pyarrow]").assign(region=X["region"])
    card = Scorecard(binner=small_binner(), pos_label="bad").fit(arrow, labels,
                                                                 sample_weight=w)
    kept = w > 0
    # Rows of zero weight are absent: the card of the other rows alone.
    alone = Scorecard(binner=small_binner(), pos_label="bad").fit(
        arrow[kept].reset_index(drop=True), labels[kept].reset_index(drop=True))
    pd.testing.assert_frame_equal(card.selection_, alone.selection_)
    np.testing.assert_allclose(card.score_points(arrow), alone.score_points(arrow),
                               rtol=1e-5)
    assert card.event_ == "bad" and list(card.classes_) == ["bad", "good"]


def test_a_binner_set_to_give_data_frames_scores_alike(card, applicants):
    X, y = applicants
    framed = Scorecard(binner=small_binner().set_output(transform="pandas")).fit(X, y)
    np.testing.assert_array_equal(framed.score_points(X), card.score_points(X))
    pd.testing.assert_frame_equal(framed.reason_codes(X), card.reason_codes(X))


# ---------------------------------------------------------------- stability of the score


def test_score_stability_over_training_deciles(card, applicants):
    X, y = applicants
    scores = card.score_points(X)
    same = card.stability(X, y)
    # One row per selected variable, then the score; the same data has not moved.
    assert same["feature"].tolist() == [*card.selection_["variable"][card.selection_["selected"]],
                                        "score"]
    assert same["psi"].iloc[-1] == 0.0 and same["reading"].iloc[-1] == "stable"
    # Bands at the deciles of the training scores (a score on an edge in the band
    # below), counted by hand on shifted data.
    edges = np.unique(np.quantile(scores, np.arange(1, 10) / 10, method="inverted_cdf"))
    edges = edges[edges < scores.max()]
    assert same["n_bins"].iloc[-1] == len(edges) + 1
    assert same["n_bins"].dtype.kind == same["rows_new"].dtype.kind == "i"
    later = X.assign(debt=np.clip(X["debt"] + 0.3, 0, 1))
    moved = card.score_points(later)
    p = np.bincount(np.searchsorted(edges, scores, side="left"), minlength=len(edges) + 1)
    q = np.bincount(np.searchsorted(edges, moved, side="left"), minlength=len(edges) + 1)
    expected = by_hand_psi(p, q, len(scores), len(moved))
    got = card.stability(later)
    np.testing.assert_allclose(got["psi"].iloc[-1], expected, rtol=1e-12)
    assert got["psi"].iloc[-1] > 0.1
    # The bands travel with the card.
    loaded = Scorecard.from_dict(json.loads(json.dumps(card.to_dict())))
    pd.testing.assert_frame_equal(loaded.stability(later), got)


def by_hand_psi(p, q, p_rows, q_rows):
    p, q = np.asarray(p, float), np.asarray(q, float)
    both = (p == 0) & (q == 0)
    p = np.where(p == 0, 0.5 * p.sum() / p_rows, p)[~both]
    q = np.where(q == 0, 0.5 * q.sum() / q_rows, q)[~both]
    p, q = p / p.sum(), q / q.sum()
    return float(np.sum((q - p) * np.log(q / p)))


def test_a_card_described_without_score_bands_says_so(card, applicants):
    d = json.loads(json.dumps(card.to_dict()))
    d["score_bands"] = None
    with pytest.raises(ValueError, match="without score bands"):
        Scorecard.from_dict(d).stability(applicants[0])
    d["score_bands"] = {"edges": [3.0, 1.0], "weights": [1, 1, 1], "rows": 3}
    with pytest.raises(ValueError, match="score_bands.edges"):
        Scorecard.from_dict(d)
