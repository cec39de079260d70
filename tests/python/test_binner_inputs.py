"""What SupervisedBinner accepts (NumPy dtypes, mixed DataFrames, several outputs)
and how it refuses the rest: clear errors that name the column, and nothing
half-fitted left behind."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.utils.multiclass import type_of_target

import Sorbinet
from sorbinet_learn import SupervisedBinner


@pytest.fixture
def data():
    rng = np.random.default_rng(2)
    n = 120
    x = rng.normal(size=n)
    y = (x + 0.5 * rng.normal(size=n) > 0).astype(int)
    return x, y


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8,
                                   np.uint64, np.float16, np.float32, np.float64])
def test_every_numeric_dtype_is_binned_as_its_float32_values(dtype, data):
    x, y = data
    X = np.column_stack([x * 20, x * 3 + 40]).astype(dtype)
    binner = SupervisedBinner().fit(X, y)
    same = SupervisedBinner().fit(X.astype(np.float32), y)
    assert binner.to_dict() == same.to_dict()
    np.testing.assert_array_equal(binner.transform(X), same.transform(X.astype(np.float32)))


def mixed_frame(x):
    n = len(x)
    level = np.where(x > 0.5, "high", np.where(x < -0.5, "low", "mid")).astype(object)
    gaps = np.arange(n) % 7 == 0
    level_missing = level.copy()
    level_missing[gaps] = None
    number = np.round(x * 10)
    number_missing = np.where(gaps, np.nan, number)
    return pd.DataFrame({
        "float": np.where(gaps, np.nan, x),
        "int": number.astype(np.int64),
        "nullable int": pd.array(np.where(gaps, None, number).tolist(), dtype="Int64"),
        "float64 with nan": number_missing,
        "category": pd.Categorical(level_missing, categories=["low", "mid", "high"]),
        "object": level_missing,
        "string": pd.array(level_missing.tolist(), dtype="string"),
        "bool": x > 0,
        "nullable bool": pd.array(np.where(gaps, None, x > 0).tolist(), dtype="boolean"),
    })


def test_mixed_dataframe_columns(data):
    x, y = data
    frame = mixed_frame(x)
    binner = SupervisedBinner().fit(frame, y)
    assert binner.is_categorical_.tolist() == [False, False, False, False,
                                               True, True, True, True, True]
    assert binner.feature_names_in_.tolist() == list(frame.columns)
    bins = pd.DataFrame(binner.transform(frame), columns=frame.columns)
    # pd.NA is a missing value like NaN; a string dtype is text like object.
    pd.testing.assert_series_equal(bins["nullable int"], bins["float64 with nan"],
                                   check_names=False)
    pd.testing.assert_series_equal(bins["string"], bins["object"], check_names=False)
    assert (bins.loc[frame["object"].isna(), "object"] == binner.n_bins_[5] - 1).all()
    assert [c.tolist() for c in binner.bin_categories_[7] if len(c)] != []
    # Rows in another order and a slice: the same bins row by row.
    subset = frame.iloc[::-3]
    np.testing.assert_array_equal(binner.transform(subset), bins.iloc[::-3].to_numpy())
    # pandas output keeps the names and the index.
    out = binner.set_output(transform="pandas").transform(subset)
    assert list(out.columns) == list(frame.columns)
    assert out.index.equals(subset.index)


def test_object_arrays_are_numeric_where_they_can_be(data):
    x, y = data
    X = np.empty((len(x), 3), dtype=object)
    X[:, 0] = x
    X[:, 1] = np.where(x > 0, "yes", "no")
    X[:, 2] = [None if i % 5 == 0 else v for i, v in enumerate(np.round(x, 1))]
    binner = SupervisedBinner().fit(X, y)
    assert binner.is_categorical_.tolist() == [False, True, False]
    numeric = SupervisedBinner().fit(np.column_stack([x, np.zeros_like(x), X[:, 2]])
                                     .astype(float), y)
    for j in (0, 2):
        np.testing.assert_array_equal(binner.bin_edges_[j], numeric.bin_edges_[j])


@pytest.mark.parametrize("selection, expected", [
    (["c", "a"], [True, False, True]),
    ([2], [False, False, True]),
    ([True, False, False], [True, False, False]),
    (None, [False, False, False]),
    ([], [False, False, False]),
])
def test_categorical_features_by_name_index_or_mask(selection, expected, data):
    x, y = data
    frame = pd.DataFrame({"a": np.round(x), "b": x, "c": (x > 0).astype(int)})
    binner = SupervisedBinner(categorical_features=selection).fit(frame, y)
    assert binner.is_categorical_.tolist() == expected
    for j, categorical in enumerate(expected):
        assert (binner.bin_categories_[j] is not None) == categorical
        assert (binner.bin_edges_[j] is None) == categorical


@pytest.mark.parametrize("labels", [
    np.array(["yes", "no"], dtype=object), np.array([True, False]), np.array([3.5, -1.0]),
    np.array([7, 2]),
])
def test_class_labels_of_any_type(labels, data):
    x, y = data
    target = labels[y]
    binner = SupervisedBinner(task="classification", encode="prediction")
    binner.fit(x.reshape(-1, 1), target)
    np.testing.assert_array_equal(binner.classes_, np.unique(target))
    predicted = binner.transform(x.reshape(-1, 1)).ravel()
    assert set(predicted.tolist()) <= set(target.tolist())
    # Two classes score alike in either order: the labels' type changes no edge.
    codes = SupervisedBinner().fit(x.reshape(-1, 1), y)
    np.testing.assert_array_equal(binner.bin_edges_[0], codes.bin_edges_[0])


@pytest.mark.parametrize("dtype, values", [
    (np.int8, [-128, 127, 0]), (np.uint8, [255, 0]), (np.int16, [-5, 300, 7]),
    (np.int64, [-2**63, -2**63 + 2, -2**63 + 1]), (np.int64, [-2**63, 2**63 - 1]),
    (np.uint64, [2**64 - 1, 2**64 - 3]), (np.uint64, [0, 2**64 - 1]), (np.int32, [4, 4]),
    (bool, [True, False]), (np.int64, list(range(0, 200_000, 1000))),
    (object, ["no", "yes", "", "Yes", "é", "e\u0301", "a\x00", "a"]), ("U", ["b", "a", "c"]),
])
def test_class_labels_of_any_width_and_range(dtype, values, data):
    # np.unique and scikit-learn's type_of_target are the oracles: the classes,
    # each row's class and the kind of target (two labels or more, or one).
    # Text that differs after a NUL character, or only in its normal form, is
    # two classes.
    x, _ = data
    rng = np.random.default_rng(len(values))
    target = np.array(values, dtype=dtype)[rng.integers(0, len(values), len(x))]
    labels, codes = np.unique(target, return_inverse=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # many whole numbers: a quantity?
        binner = SupervisedBinner(max_bins=4, encode="prediction").fit(x.reshape(-1, 1), target)
    assert binner.task_ == "classification"
    assert type_of_target(target) in ("binary", "multiclass")
    assert binner.classes_.dtype == labels.dtype
    np.testing.assert_array_equal(binner.classes_, labels)
    by_codes = SupervisedBinner(max_bins=4, task="classification").fit(x.reshape(-1, 1), codes)
    np.testing.assert_array_equal(binner.bin_edges_[0], by_codes.bin_edges_[0])
    np.testing.assert_array_equal(
        binner.transform(x.reshape(-1, 1)).ravel(),
        labels[by_codes.set_params(encode="prediction").transform(x.reshape(-1, 1)).ravel()])


def test_a_target_of_no_known_kind_is_shown_as_given(data):
    x, _ = data
    y = np.array([3, 1] * (len(x) // 2), dtype=object)
    with pytest.raises(ValueError, match=r"Unknown label type for y: array\(\[3, 1, 3, 1"):
        SupervisedBinner().fit(x[:len(y)].reshape(-1, 1), y)


def test_several_outputs_are_trained_together(data):
    x, y = data
    rng = np.random.default_rng(4)
    second = np.where(x + rng.normal(size=len(x)) > 1, "b", "a")
    Y = np.empty((len(y), 2), dtype=object)
    Y[:, 0], Y[:, 1] = y, second
    binner = SupervisedBinner(task="classification", max_bins=6, min_bin_size=1).fit(
        x.reshape(-1, 1), Y)
    assert [c.tolist() for c in binner.classes_] == [[0, 1], ["a", "b"]]
    disc = Sorbinet.UnivariateClassificationDiscretizer()
    codes = np.column_stack([y, second == "b"]).astype(np.uint64)
    disc.Train(x.astype(np.float32).reshape(-1, 1), [0], codes, [2, 2], maxLeafNodes=6)
    np.testing.assert_array_equal(binner.transform(x.reshape(-1, 1)).ravel(),
                                  disc.transform(x.astype(np.float32).reshape(-1, 1)))
    binner.set_params(encode="prediction")
    assert binner.get_feature_names_out().tolist() == ["x0_output0", "x0_output1"]
    assert binner.transform(x[:3].reshape(-1, 1)).shape == (3, 2)

    targets = np.column_stack([x * 2, x ** 2])
    regression = SupervisedBinner(max_bins=4, min_bin_size=1).fit(x.reshape(-1, 1), targets)
    disc = Sorbinet.UnivariateRegressionDiscretizer()
    disc.Train(x.astype(np.float32).reshape(-1, 1), [0], targets.astype(np.float32),
               maxLeafNodes=4)
    assert regression.task_ == "regression" and regression.n_outputs_ == 2
    np.testing.assert_array_equal(regression.transform(x.reshape(-1, 1)).ravel(),
                                  disc.transform(x.astype(np.float32).reshape(-1, 1)))


def frame_and_target():
    frame = pd.DataFrame({"age": [30.0, 40.0, 50.0, 60.0], "city": ["a", "b", "a", "c"]})
    return frame, np.array([0, 0, 1, 1])


def fit_with(X=None, y=None, sample_weight=None, **params):
    """A fit of the small frame with one thing changed."""
    frame, target = frame_and_target()
    X = frame if X is None else X
    y = target if y is None else y

    def run(binner):
        return binner.set_params(**params).fit(X, None if y is NO_Y else y,
                                               sample_weight=sample_weight)
    return run


NO_Y = object()

FIT_ERRORS = [
    # (id, fit, exception, message pattern)
    ("text in a numeric column",
     fit_with(X=pd.DataFrame({"age": [1.0, 2.0, "x", 4.0], "city": list("abab")}),
              categorical_features=["city"]),
     ValueError, r"column 'age' \(index 0\) is numeric but holds a value that is not a number"),
    ("NaN label", fit_with(y=np.array([0, 1, np.nan, 1])), ValueError,
     r"y holds nan at row 2 \(output 0\): every row needs a class label or a finite target"),
    ("None label", fit_with(y=np.array(["a", None, "b", "a"], dtype=object)), ValueError,
     r"y holds None at row 1 \(output 0\)"),
    ("NaN label, classification asked",
     fit_with(y=np.array([0.0, np.nan, 1.0, 1.0]), task="classification"), ValueError,
     r"y holds nan at row 1 \(output 0\)"),
    ("infinite regression target", fit_with(y=np.array([0.5, np.inf, 1.5, 2.5])), ValueError,
     r"y holds inf at row 1 \(output 0\)"),
    ("regression target beyond float32",
     fit_with(y=np.array([0.5, 1e39, 1.5, 2.5]), task="regression"), ValueError,
     r"y holds 1e\+39 at row 1 \(output 0\), beyond float32's range"),
    ("negative weight", fit_with(sample_weight=[1.0, -1.0, 1.0, 1.0]), ValueError,
     r"sample_weight is negative at row 1: -1\.0"),
    ("NaN weight", fit_with(sample_weight=[1.0, 1.0, np.nan, 1.0]), ValueError,
     "sample_weight is NaN or infinite at row 2"),
    ("infinite weight", fit_with(sample_weight=[np.inf, 1.0, 1.0, 1.0]), ValueError,
     "sample_weight is NaN or infinite at row 0"),
    ("weight beyond float32", fit_with(sample_weight=[1.0, 1e39, 1.0, 1.0]), ValueError,
     "beyond float32's range at row 1"),
    ("all-zero weights", fit_with(sample_weight=[0.0, 0.0, 0.0, 0.0]), ValueError,
     "zero for every row"),
    ("weights of another length", fit_with(sample_weight=[1.0, 1.0]), ValueError,
     r"sample_weight.shape == \(2,\), expected \(4,\)"),
    ("y of another length", fit_with(y=[0, 1]), ValueError, "X has 4 rows but y has 2"),
    ("y missing", fit_with(y=NO_Y), ValueError, "requires y to be passed"),
    ("unknown encode", fit_with(encode="bits"), ValueError,
     r"The 'encode' parameter of SupervisedBinner must be a str among .*'woe'.*Got 'bits'"),
    ("unknown task", fit_with(task="ranking"), ValueError,
     r"The 'task' parameter of SupervisedBinner must be a str among .*Got 'ranking'"),
    ("criterion of the other task", fit_with(criterion="squared_error"), ValueError,
     "criterion must be 'gini', 'entropy', or 'log_loss' .* for task='classification'"),
    ("max_bins zero", fit_with(max_bins=0), ValueError,
     r"The 'max_bins' parameter .* must be an int in the range \[1, 18446744073709551615\] "
     "or None. Got 0"),
    ("min_bin_size 1.5", fit_with(min_bin_size=1.5), ValueError,
     r"The 'min_bin_size' parameter .* must be an int in the range \[1, 18446744073709551615\] "
     r"or a float in the range \(0.0, 1.0\). Got 1.5"),
    ("min_gain NaN", fit_with(min_gain=float("nan")), ValueError,
     r"The 'min_gain' parameter .* must be a float in the range \(-inf, inf\). Got nan"),
    ("unknown column", fit_with(categorical_features=["town"]), ValueError,
     r"names \['town'\], which are not columns of X"),
    ("index out of range", fit_with(categorical_features=[5]), ValueError,
     r"indices \[5\] that are not columns of X"),
    ("mixed category types",
     fit_with(X=pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0], "city": ["a", 1, "b", 2]})),
     TypeError, r"column 'city' \(index 1\) mixes categories of types \['int', 'str'\]"),
    ("mixed column name types",
     fit_with(X=pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0], 7: [1.0, 2.0, 3.0, 4.0]})),
     TypeError, "Feature names are only supported if all input features have string names"),
    ("empty X", fit_with(X=pd.DataFrame({"age": [], "city": []})), ValueError,
     r"0 sample\(s\)"),
    ("WoE of a multiclass target", fit_with(y=[0, 1, 2, 1], encode="woe"), ValueError,
     "encode='woe' needs a binary target with one output; got a target of 3 classes"),
    ("WoE of two outputs", fit_with(y=[[0, 1], [1, 0], [0, 0], [1, 1]], encode="woe"),
     ValueError, "encode='woe' needs a binary target with one output; got a target of 2 outputs"),
    ("WoE of a regression target", fit_with(y=[0.5, 1.5, 2.5, 3.5], encode="woe"), ValueError,
     "encode='woe' needs a binary target with one output; got a regression target"),
    ("pos_label not a class", fit_with(pos_label=2), ValueError,
     r"pos_label=2 is not a class; the classes are \[0, 1\]"),
    ("pos_label of another type", fit_with(pos_label="bad"), ValueError,
     "pos_label='bad' is not a class"),
    ("NaN special code", fit_with(special_codes=[-999, np.nan]), ValueError,
     "special_codes holds NaN: missing values have their own bin"),
    ("text special code", fit_with(special_codes=["none"]), ValueError,
     "special_codes must hold numbers; got 'none'"),
    ("special code twice", fit_with(special_codes=[-999, -999.00001]), ValueError,
     r"special_codes \[-999.0, -999.00001\] holds a code twice \(compared in float32\)"),
    ("special codes not a list", fit_with(special_codes=-999), ValueError,
     "The 'special_codes' parameter .* must be an array-like or None. Got -999"),
    ("unknown monotonic", fit_with(monotonic="up"), ValueError,
     r"The 'monotonic' parameter .* must be a str among .*'increasing'.* or None. Got 'up'"),
    ("monotonic multiclass", fit_with(y=[0, 1, 2, 1], monotonic="auto"), ValueError,
     "monotonic='auto' needs a binary target or a regression target with one output; got a "
     "target of 3 classes"),
]


def fitted_state(binner):
    return {k: v for k, v in binner.to_dict().items() if k != "params"}


@pytest.mark.parametrize("fit, exception, pattern", [e[1:] for e in FIT_ERRORS],
                         ids=[e[0] for e in FIT_ERRORS])
def test_a_fit_that_raises_leaves_the_binner_as_it_was(fit, exception, pattern):
    fresh = SupervisedBinner()
    with pytest.raises(exception, match=pattern):
        fit(fresh)
    assert not [a for a in vars(fresh) if a.endswith("_")]
    with pytest.raises(NotFittedError):
        fresh.transform(frame_and_target()[0])

    frame, y = frame_and_target()
    fitted = SupervisedBinner().fit(frame * 2, 1 - y)
    before = fitted_state(fitted)
    with pytest.raises(exception, match=pattern):
        fit(fitted)
    assert fitted_state(fitted) == before


@pytest.mark.parametrize("call, exception, pattern", [
    (lambda b: b.transform([[1.0, "a"]]), NotFittedError, "not fitted"),
    (lambda b: b.get_feature_names_out(), NotFittedError, "not fitted"),
    (lambda b: b.to_dict(), NotFittedError, "not fitted"),
    (lambda b: b.fit(frame_and_target()[0].to_numpy(), frame_and_target()[1]).transform(
        np.ones((2, 3))),
     ValueError, "X has 3 features, but SupervisedBinner is expecting 2 features"),
    (lambda b: b.fit(*frame_and_target()).transform(
        pd.DataFrame({"age": [1.0], "town": ["a"]})),
     ValueError, "feature names should match"),
    (lambda b: b.fit(*frame_and_target()).transform(
        pd.DataFrame({"age": ["old"], "city": ["a"]})),
     ValueError, r"column 'age' \(index 0\) is numeric but holds a value that is not a number"),
    (lambda b: b.fit(frame_and_target()[0].to_numpy(), frame_and_target()[1]).transform(
        np.array([[1.0, "a"], ["old", "b"]], dtype=object)),
     ValueError, r"column 0 is numeric but holds a value that is not a number"),
    (lambda b: b.fit(*frame_and_target()).set_params(encode="bits").transform(
        frame_and_target()[0]),
     ValueError, "encode must be one of .*; got 'bits'"),
    (lambda b: b.binning_table("age"), NotFittedError, "not fitted"),
    (lambda b: b.fit(*frame_and_target()).binning_table("town"), ValueError,
     r"unknown feature 'town': the features are \['age', 'city'\]"),
    (lambda b: b.fit(frame_and_target()[0].to_numpy(), frame_and_target()[1]).binning_table(
        "age"), ValueError, "unknown feature 'age': fit saw no column names"),
    (lambda b: b.fit(*frame_and_target()).binning_table(2), ValueError,
     r"feature must be a column name or an index in \[0, 2\); got 2"),
    (lambda b: b.fit(frame_and_target()[0], [0, 1, 2, 1]).set_params(encode="woe").transform(
        frame_and_target()[0]),
     ValueError, "encode='woe' needs a binary target with one output; got a target of 3 classes"),
    (lambda b: b.fit(*frame_and_target()).set_params(pos_label=3).binning_table(0),
     ValueError, r"pos_label=3 is not a class; the classes are \[0, 1\]"),
], ids=["transform before fit", "names before fit", "to_dict before fit", "too few columns",
        "other names", "text in a numeric column", "text in a numeric array column",
        "unknown encode after fit", "table before fit", "unknown feature name",
        "feature name without names", "feature index out of range", "WoE set after fit",
        "pos_label set after fit"])
def test_errors_outside_fit(call, exception, pattern):
    with pytest.raises(exception, match=pattern):
        call(SupervisedBinner())
