"""Fixed bins on new data: binning tables there, and the population stability index."""

import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import SupervisedBinner
from sorbinet_learn._stability import reading

PINNED = dict(max_bins=None, min_bin_size=1)


@pytest.fixture
def fitted():
    """Column a: one edge at 2.5, nothing missing in training; column c: three
    categories, all seen, so that training's no-category bin is empty."""
    X = pd.DataFrame({"a": [1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 4.0, 4.0],
                      "c": ["u", "u", "v", "v", "w", "w", "w", "w"]})
    y = np.array([0, 0, 0, 0, 1, 1, 1, 1])
    return SupervisedBinner(**PINNED).fit(X, y), X, y


def by_hand(p_weights, q_weights, p_rows, q_rows):
    """PSI with an empty bin given half an average row of its side."""
    p = np.asarray(p_weights, float)
    q = np.asarray(q_weights, float)
    both = (p == 0) & (q == 0)
    p = np.where(p == 0, 0.5 * p.sum() / p_rows, p)
    q = np.where(q == 0, 0.5 * q.sum() / q_rows, q)
    p, q = p[~both] / p[~both].sum(), q[~both] / q[~both].sum()
    return np.sum((q - p) * np.log(q / p))


def test_psi_against_a_hand_computation(fitted):
    binner, _, _ = fitted
    assert binner.bin_edges_[0].tolist() == [2.5]
    new = pd.DataFrame({"a": [1.0, 3.0, 3.0, 3.0, np.nan, np.inf],
                        "c": ["u", "u", "NEW", "v", None, "u"]})
    table = binner.stability(new)
    # a: training [4, 4, missing 0]; new [1, 3, missing 2].
    a = table.set_index("feature").loc["a"]
    assert a["psi"] == pytest.approx(by_hand([4, 4, 0], [1, 3, 2], 8, 6), rel=1e-12)
    # c: the groups' training weights from its table; "w" absent from new data, the
    # unseen category and None in the no-category bin, empty in training.
    c_train = binner.binning_table("c")["count"].to_numpy()[:-1]
    c_bins = binner.transform(new)[:, 1]
    assert c_bins[2] == c_bins[4] == binner.n_bins_[1] - 1
    c_new = np.bincount(c_bins, minlength=binner.n_bins_[1])
    assert c_train[-1] == 0 and (c_new == 0).any()
    c = table.set_index("feature").loc["c"]
    assert c["psi"] == pytest.approx(by_hand(c_train, c_new, 8, 6), rel=1e-12)
    assert table["rows_train"].tolist() == [8, 8]
    assert table["rows_new"].tolist() == [6, 6]
    assert table["n_bins"].tolist() == binner.n_bins_.tolist()
    assert table["reading"].tolist() == [reading(v) for v in table["psi"]]


def test_same_data_gives_zero_and_the_training_tables(fitted):
    binner, X, y = fitted
    table = binner.stability(X, y)
    assert table["psi"].tolist() == [0.0, 0.0]
    assert (table["reading"] == "stable").all()
    np.testing.assert_allclose(table["iv_new"], table["iv_train"], rtol=1e-12)
    assert table["max_event_rate_change"].tolist() == [0.0, 0.0]
    for feature in ("a", "c"):
        pd.testing.assert_frame_equal(binner.binning_table(feature, X, y),
                                      binner.binning_table(feature))


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_new_data_tables_equal_training_tables_with_weights(task):
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"x": rng.normal(size=200), "g": rng.choice(list("pqrs"), 200)})
    y = (X["x"] + rng.normal(size=200) > 0).astype(int) if task == "classification" \
        else X["x"] * 2 + rng.normal(size=200)
    w = rng.choice([0.0, 0.5, 1.0, 3.0], 200)
    binner = SupervisedBinner(max_bins=4, min_bin_size=10).fit(X, y, sample_weight=w)
    for feature in ("x", "g"):
        pd.testing.assert_frame_equal(binner.binning_table(feature, X, y, w),
                                      binner.binning_table(feature))
    table = binner.stability(X, y, sample_weight=w)
    assert table["psi"].tolist() == [0.0, 0.0]
    assert table["rows_new"].tolist() == [int((w > 0).sum())] * 2
    change = "max_event_rate_change" if task == "classification" else "max_mean_change"
    assert table[change].tolist() == [0.0, 0.0]
    # Shares do not change when every weight doubles.
    shifted = X.iloc[:80]
    np.testing.assert_allclose(binner.stability(shifted, sample_weight=2 * w[:80])["psi"],
                               binner.stability(shifted, sample_weight=w[:80])["psi"],
                               rtol=1e-12)


def test_largest_change_of_a_bins_rate_and_new_iv(fitted):
    binner, _, _ = fitted
    new = pd.DataFrame({"a": [1.0, 1.0, 3.0, 3.0], "c": ["u", "u", "w", "w"]})
    y_new = np.array([1, 0, 1, 1])
    a = binner.stability(new, y_new).set_index("feature").loc["a"]
    train_rates = np.array([0.0, 1.0])  # bins of a: {1, 1, 2, 2}, {3, 3, 4, 4}
    new_rates = np.array([1 / 2, 2 / 2])
    changes = np.abs(new_rates - train_rates)
    assert a["max_event_rate_change"] == pytest.approx(changes.max())
    assert a["max_change_bin"] == int(np.argmax(changes))
    table = binner.binning_table("a", new, y_new)
    assert a["iv_new"] == pytest.approx(table["iv"].iloc[-1])
    assert table["event_rate"].tolist()[:2] == new_rates.tolist()
    assert table["count"].tolist() == [2, 2, 0, 4]


def test_regression_mean_change():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]})
    binner = SupervisedBinner(**PINNED, task="regression").fit(X, [0.0, 0.0, 10.0, 10.0])
    table = binner.stability(pd.DataFrame({"a": [1.0, 4.0, 4.0]}), [3.0, 9.0, 10.0])
    assert table["max_mean_change"].iloc[0] == pytest.approx(3.0)
    assert table["max_change_bin"].iloc[0] == 0


def test_table_of_new_data_without_target_has_no_target_columns(fitted):
    binner, _, _ = fitted
    table = binner.binning_table("a", pd.DataFrame({"a": [1.0, 9.0, 9.0], "c": ["u"] * 3}))
    assert table.columns.tolist() == ["bin", "label", "count", "weight", "share"]
    assert table["count"].tolist() == [1, 2, 0, 3]
    assert table["label"].tolist() == binner.binning_table("a")["label"].tolist()


@pytest.mark.parametrize(("value", "expected"), [
    (0.0, "stable"), (0.0999, "stable"), (0.1, "shift"), (0.25, "shift"),
    (0.2501, "large shift"), (3.0, "large shift")])
def test_reading(value, expected):
    assert reading(value) == expected


def test_errors_leave_the_binner_as_it_was(fitted):
    binner, X, y = fitted
    before = binner.to_dict()
    cases = [
        (lambda: binner.stability(X, np.array([0, 1, 2, 0, 1, 2, 0, 1])), "not a class"),
        (lambda: binner.stability(X, y[:3]), "one value"),
        (lambda: binner.stability(X[["a"]]), "feature"),
        (lambda: binner.binning_table("a", y=y), "pass X too"),
        (lambda: binner.stability(X, sample_weight=np.zeros(8)), "zero for every row"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    three = SupervisedBinner(**PINNED).fit(X, [0, 1, 2, 0, 1, 2, 0, 1])
    with pytest.raises(ValueError, match="binary target"):
        three.stability(X, [0, 1, 2, 0, 1, 2, 0, 1])
    assert three.stability(X)["psi"].tolist() == [0.0, 0.0]
    assert binner.to_dict() == before
