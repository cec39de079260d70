"""The package under hostile use: every input ends in its documented error or in
bins that agree with the binner's own description of them."""

import contextlib

import numpy as np
import pandas as pd
import pytest

import sorbinet_learn._schedule as routing_module
from sorbinet_learn import SupervisedBinner


@pytest.mark.parametrize("encode", ["ordinal", "onehot", "prediction"])
def test_a_refit_between_the_reads_of_a_transform_never_mixes_two_models(monkeypatch, encode):
    # The first model: a numeric and a categorical column. The second: three
    # numeric columns, other bins, other one-hot offsets.
    rng = np.random.default_rng(0)
    X_old = pd.DataFrame({"x": rng.normal(size=400),
                          "c": pd.Categorical(rng.choice(list("abcdef"), 400))})
    y_old = (X_old["x"] + (X_old["c"] == "b") > 0.3).astype(int)
    X_new = rng.normal(size=(300, 3))
    y_new = (X_new.sum(axis=1) > 0).astype(int)
    binner = SupervisedBinner(max_bins=4, encode=encode).fit(X_old, y_old)
    expected = binner.transform(X_old)

    # The hook refits the binner in the middle of its own transform: after the
    # numeric columns are routed, before the categorical ones are.
    real = routing_module.category_codes

    def refit_then_read(*args, **kwargs):
        binner.fit(X_new, y_new)
        return real(*args, **kwargs)

    monkeypatch.setattr(routing_module, "category_codes", refit_then_read)
    got = binner.transform(X_old)
    monkeypatch.setattr(routing_module, "category_codes", real)
    assert binner.n_features_in_ == 3  # the refit did land
    if encode == "onehot":
        assert got.shape == expected.shape
        got, expected = got.toarray(), expected.toarray()
    np.testing.assert_array_equal(got, expected)


def test_a_failed_fit_leaves_the_fitted_binner_whole():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(200, 2))
    y = (X[:, 0] > 0).astype(int)
    binner = SupervisedBinner(max_bins=3).fit(X, y)
    before = binner.to_dict()
    with pytest.raises(ValueError, match="sample_weight is negative"):
        binner.fit(X[:, :1], y, sample_weight=np.r_[-1.0, np.ones(199)])
    assert binner.to_dict() == before
    assert binner.n_features_in_ == 2


def _frame(**columns):
    return pd.DataFrame(columns)


Y8 = np.array([0, 1, 0, 1, 1, 0, 1, 0])
# (X, y, error type, text in the message)
REFUSED = {
    "complex column": (_frame(z=np.arange(8) + 1j), Y8, ValueError, "'z'.*complex"),
    "duplicate names": (pd.DataFrame(np.ones((8, 3)), columns=["a", "b", "a"]), Y8,
                        ValueError, r"duplicate column names \['a'\]"),
    "datetime array": (np.arange(8).astype("datetime64[D]").reshape(-1, 1), Y8, TypeError,
                       "times are not binned"),
    "timedelta array": (np.arange(8).astype("timedelta64[s]").reshape(-1, 1), Y8, TypeError,
                        "times are not binned"),
    "datetime column": (_frame(t=pd.date_range("2020-01-01", periods=8)), Y8, TypeError,
                        "'t'.*times are not binned"),
    "arrow timestamps": (_frame(t=pd.array(pd.date_range("2020-01-01", periods=8),
                                           dtype="timestamp[ns][pyarrow]")), Y8, TypeError,
                         "'t'.*times are not binned"),
    "booleans with numbers": (_frame(m=np.array([True, 1, False, 0, 2, True, 1, 0],
                                                dtype=object)), Y8, TypeError,
                              "'m'.*mixes booleans with numbers"),
    "text and float outputs": (np.arange(8.0).reshape(-1, 1),
                               np.array([["a", 1.5]] * 4 + [["b", 2.5]] * 4, dtype=object),
                               ValueError, "y mixes values of different kinds.*task="),
}


@pytest.mark.parametrize("case", REFUSED, ids=list(REFUSED))
def test_inputs_that_fit_but_should_not_are_refused(case):
    X, y, error, text = REFUSED[case]
    with pytest.raises(error, match=text):
        SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, y)


def test_duplicate_names_are_refused_at_transform_too():
    binner = SupervisedBinner(max_bins=2, min_bin_size=1).fit(pd.DataFrame({"a": Y8 * 1.0}), Y8)
    with pytest.raises(ValueError, match="duplicate column names"):
        binner.transform(pd.DataFrame(np.ones((2, 2)), columns=["a", "a"]))


@pytest.mark.parametrize("values", [
    [1, 1.0, 2.5, 2, 1, 2.5, 1.0, 2],                   # ints and floats that compare equal
    [np.int64(1), 1, 2, np.int64(2), 1, 2, 1, 2],        # NumPy and Python ints
    [np.str_("a"), "a", "b", "b", "a", "b", "a", "b"],   # NumPy and Python text
    [True, np.True_, False, False, True, False, True, False],
])
def test_no_mix_of_values_gives_row_order_dependent_categories(values):
    descriptions = set()
    for seed in range(6):
        rows = np.random.default_rng(seed).permutation(8)
        X = pd.DataFrame({"v": pd.Series(np.array(values, dtype=object)[rows], dtype=object)})
        binner = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, Y8[rows])
        column = binner.to_dict()["columns"][0]
        descriptions.add(repr((column["categories"], [
            [repr(v) for v in group] for group in binner.bin_categories_[0]])))
    assert len(descriptions) == 1, descriptions


PRICES = np.random.default_rng(5).integers(50_000, 400_000, 300) // 1000 * 1000


@pytest.mark.parametrize(("y", "task", "warns"), [
    (PRICES, "auto", True),                         # int64 prices: hundreds of "classes"
    (PRICES.astype(np.float64), "auto", True),      # whole floats: multiclass too
    (PRICES, "classification", False),              # an explicit task silences it
    (PRICES % 32, "auto", False),                   # 32 classes are classes
    (PRICES + 0.5, "auto", False),                  # not whole: regression already
])
def test_an_integer_target_with_many_values_warns(y, task, warns):
    X = np.arange(len(y), dtype=np.float64).reshape(-1, 1)
    expected = rf"{len(np.unique(y))} distinct whole numbers.*task='regression'"
    with pytest.warns(UserWarning, match=expected) if warns else contextlib.nullcontext():
        SupervisedBinner(task=task).fit(X, y)  # other warnings are errors in this suite


def test_monotonic_on_a_many_class_target_says_which_task_works():
    X = np.arange(len(PRICES), dtype=np.float64).reshape(-1, 1)
    with pytest.raises(ValueError, match="classes; if y is a quantity.*task='regression'"):
        SupervisedBinner(task="classification", monotonic="auto").fit(X, PRICES)
    SupervisedBinner(task="regression", monotonic="auto").fit(X, PRICES)


def test_woe_on_a_regression_target_says_which_task_works():
    with pytest.raises(ValueError, match="give task='classification'"):
        SupervisedBinner(task="regression", encode="woe").fit([[1.0], [2.0]], [0.0, 1.0])
