"""Hostile arguments for every method of every class.

Every call ends either in the documented exception with its documented message
or in a correct result, and a call that fails leaves every output of an already
trained object exactly as it was. A table of named cases pins the outcome of
each kind of abuse; hypothesis then checks, for arbitrary values, that any
argument behaves exactly like the array or number it converts to.
"""

import contextlib
import copy
import decimal
import fractions
import sys
import threading
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from support import (
    KINDS,
    PROBE_CAT,
    PROBE_ONE,
    UNTRAINED,
    ZERO_WEIGHT_LEAF,
    Kind,
    N,
    base_args,
    freeze,
    outcome,
    outcomes,
    prior,
    prior_args,
    untrained,
)

X_MSG = "X must be a 2D numpy array with shape (N_samples, N_features)"
FEATURES_MSG = "features must be a 1D numpy array"
Y_MSG = "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"
Y_LENGTH = "y length must match X.shape[0]"
W_MSG = "sample_weights must be a 1D numpy array"
W_LENGTH = "sample_weights length must match X.shape[0]"
OUT_OF_BOUNDS = "Mat::operator(): index out of bounds"
CAST = "Unable to cast Python instance of type {} to C++ type '?' " \
       "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"


ALL_CRITERIA = [Kind(k.cls, c, k.categorical, k.classification) for k in KINDS
                for c in (["gini", "entropy"] if k.classification
                          else ["squared_error", "absolute_error"])]


def assert_same_inputs(now, kept):
    """No input is modified by a call."""
    for name, value in kept.items():
        a, b = now[name], value
        if isinstance(b, np.ndarray):
            assert a.dtype == b.dtype and a.shape == b.shape
            assert repr(a.tolist()) == repr(b.tolist()) if b.dtype == object \
                else a.tobytes() == b.tobytes()
        else:
            assert repr(a) == repr(b)


def assert_raises(call, error, message):
    with pytest.raises(error) as info:
        call()
    text = str(info.value)
    if error is TypeError and message is None:  # pybind11's incompatible-arguments message
        assert "incompatible" in text, text
    else:
        assert text == message, text


def assert_valid(disc, X, kind):
    """The bins partition the training samples, routing reproduces them, and
    there is a prediction per tree leaf (per bin for categorical classes)."""
    X = np.asarray(X, np.float32)
    bins = disc.getInSampleDiscretizations()
    assert len(bins) == len(disc.getLeafNodeWeights()) == disc.numLeaves + 1
    assert len(disc.getBinPredictions()) == disc.numLeaves + kind.categorical
    np.testing.assert_array_equal(np.sort(np.concatenate(bins)), np.arange(len(X)))
    routed = disc.transform(X)
    for b, members in enumerate(bins):
        assert (routed[members.astype(np.intp)] == b).all()


# --------------------------------------------------------------- named cases

class Error:
    def __init__(self, error, message=None):
        self.error, self.message = error, message


class Like:
    """Trains exactly as the given plain arguments do."""
    def __init__(self, change):
        self.change = change


class Valid:
    """Succeeds with bins that partition the samples and routing that finds them."""
    def __init__(self, kind=None):
        pass


class Untrained:
    """Succeeds with nothing to grow: the object ends untrained."""
    def __init__(self, kind=None):
        pass


def arg(**changes):
    return lambda kind, a: {**a, **changes}


def replace(name, f):
    return lambda kind, a: {**a, name: f(a[name])}


def finite_ints(X):
    return np.nan_to_num(X, nan=6, posinf=10)


def int_x(dtype):
    return (f"x_{np.dtype(dtype).name}", replace("X", lambda X: finite_ints(X).astype(dtype)),
            lambda kind: Like(replace("X", lambda X: finite_ints(X).astype(dtype)
                                      .astype(np.float32))))


def for_kinds(one_feature, categorical):
    return lambda kind: categorical if kind.categorical else one_feature


def for_tasks(classification, regression):
    return lambda kind: classification if kind.classification else regression


SAME = lambda kind: Like(lambda kind, a: a)  # noqa: E731
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    NAN_LABEL = int(np.array(np.nan).astype(np.uint64))  # what NumPy makes of a NaN label
NON_FINITE = np.array([np.nan, np.inf, -np.inf] * 4, np.float32)

TRAIN_CASES = [
    # X: dtypes, layouts and values NumPy converts
    ("x_float64", replace("X", lambda X: X.astype(np.float64)), SAME),
    ("x_float16", replace("X", lambda X: X.astype(np.float16)), SAME),
    ("x_big_endian", replace("X", lambda X: X.astype(">f4")), SAME),
    ("x_big_endian_float64", replace("X", lambda X: X.astype(">f8")), SAME),
    *[int_x(t) for t in (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                         np.uint64)],
    ("x_bool", replace("X", lambda X: X > 2),
     lambda kind: Like(replace("X", lambda X: (X > 2).astype(np.float32)))),
    ("x_object_numbers", replace("X", lambda X: X.astype(object)), SAME),
    ("x_numeric_strings", replace("X", lambda X: X.astype(str)), SAME),
    ("x_nested_lists", replace("X", lambda X: X.tolist()), SAME),
    ("x_fortran", replace("X", np.asfortranarray), SAME),
    ("x_strided", replace("X", lambda X: np.repeat(X, 2, axis=1)[:, ::2]), SAME),
    ("x_read_only", replace("X", lambda X: np.lib.stride_tricks.as_strided(X, writeable=False)),
     SAME),
    ("x_wider", replace("X", lambda X: np.hstack([X, np.full_like(X, 7)])), SAME),
    ("x_float32_extremes", replace("X", lambda X: X * np.float32(3e37)), Valid),
    # X that is refused or holds nothing to grow
    ("x_object_strings", replace("X", lambda X: np.where(np.arange(N)[:, None] == 4, "a",
                                                         X.astype(object))),
     lambda kind: Error(TypeError)),
    ("x_words", arg(X=np.full((N, 3), "ab")), lambda kind: Error(TypeError)),
    ("x_none", arg(X=None), lambda kind: Error(ValueError, X_MSG)),
    ("x_scalar", arg(X=np.float32(1)), lambda kind: Error(ValueError, X_MSG)),
    ("x_1d", replace("X", lambda X: X[:, 0]), lambda kind: Error(ValueError, X_MSG)),
    ("x_3d", replace("X", lambda X: X[:, :, None]), lambda kind: Error(ValueError, X_MSG)),
    ("x_transposed", replace("X", lambda X: X.T), lambda kind: Error(ValueError, Y_LENGTH)),
    ("x_zero_width", replace("X", lambda X: X[:, :0]),
     lambda kind: Error(ValueError, kind.feature_range_message)),
    ("x_no_samples", lambda kind, a: {**a, "X": a["X"][:0], "y": a["y"][:0]},
     for_kinds(Untrained, Valid)),
    ("x_only_non_finite", replace("X", lambda X: np.tile(NON_FINITE[:, None], X.shape[1])),
     for_kinds(Untrained, Valid)),
    # features
    ("features_list", arg(features=[0]), lambda kind: Like(arg(features=np.array([0], np.uint64)))),
    ("features_float", arg(features=np.array([0.9])),
     lambda kind: Like(arg(features=np.array([0], np.uint64)))),
    ("features_bool", arg(features=np.array([True])),
     lambda kind: Like(arg(features=np.array([1], np.uint64)))),
    ("features_repeated", arg(features=np.array([0, 0, 1, 0], np.int8)), Valid),
    ("features_empty", arg(features=np.array([], np.uint64)),
     for_kinds(Error(IndexError, OUT_OF_BOUNDS), Valid)),
    ("features_scalar", arg(features=0), lambda kind: Error(ValueError, FEATURES_MSG)),
    ("features_2d", arg(features=np.zeros((1, 1), np.uint64)),
     lambda kind: Error(ValueError, FEATURES_MSG)),
    ("features_out_of_range", arg(features=np.array([3], np.uint64)),
     lambda kind: Error(ValueError, kind.feature_range_message)),
    ("features_largest", arg(features=np.array([2**64 - 1], np.uint64)),
     lambda kind: Error(ValueError, kind.feature_range_message)),
    ("features_negative_array", arg(features=np.array([-1])),  # wraps to 2**64 - 1
     lambda kind: Error(ValueError, kind.feature_range_message)),
    ("features_negative_list", arg(features=[-1]), lambda kind: Error(TypeError)),
    ("features_words", arg(features=["a"]), lambda kind: Error(TypeError)),
    # y
    ("y_column", replace("y", lambda y: y[:, None]), SAME),
    ("y_object", replace("y", lambda y: y.astype(object)), SAME),
    ("y_float64", replace("y", lambda y: y.astype(np.float64)), SAME),
    ("y_big_endian", replace("y", lambda y: y.astype(y.dtype.newbyteorder(">"))), SAME),
    ("y_reversed_view", lambda kind, a: {**a, "X": a["X"][::-1], "y": a["y"][::-1]},
     lambda kind: Like(lambda kind, a: {**a, "X": a["X"][::-1].copy(), "y": a["y"][::-1].copy()})),
    ("y_scalar", arg(y=1), lambda kind: Error(ValueError, Y_MSG)),
    ("y_3d", replace("y", lambda y: y[:, None, None]), lambda kind: Error(ValueError, Y_MSG)),
    ("y_too_long", replace("y", lambda y: np.r_[y, y[:1]]),
     lambda kind: Error(ValueError, Y_LENGTH)),
    ("y_row", replace("y", lambda y: y[None, :]), lambda kind: Error(ValueError, Y_LENGTH)),
    ("y_words", arg(y=["a"] * N), lambda kind: Error(TypeError)),
    ("y_no_outputs", replace("y", lambda y: y[:, :0] if y.ndim == 2 else y[:, None][:, :0]),
     Valid),
    ("y_label_at_count", replace("y", lambda y: np.where(np.arange(N) == 4, 3, y)),
     for_tasks(Error(ValueError, "label 3 of output 0 is not below its numClasses (3)"), Valid)),
    ("y_label_largest", replace("y", lambda y: np.where(np.arange(N) == 2, 2**64 - 1, y)
                                .astype(np.uint64)),
     for_tasks(Error(ValueError, f"label {2**64 - 1} of output 0 is not below its numClasses (3)"),
               None)),
    ("y_second_output_label", replace("y", lambda y: np.stack([y, y + 1], axis=1)),
     for_tasks(Error(ValueError, "label 3 of output 1 is not below its numClasses (3)"), Valid)),
    ("y_non_finite_targets",
     replace("y", lambda y: np.where(np.arange(N) % 4 == 1, NON_FINITE, y).astype(np.float32)),
     for_tasks(None, Valid)),  # as labels: y_nan_label
    # numClasses
    ("numClasses_bool", arg(numClasses=True), lambda kind: Error(ValueError,
                                                                 "numClasses cannot be bool")),
    ("numClasses_none", arg(numClasses=None),
     lambda kind: Error(ValueError, "numClasses must be an int or a sequence of ints")),
    ("numClasses_float", arg(numClasses=3.0),
     lambda kind: Error(ValueError, "numClasses must be an int or a sequence of ints")),
    ("numClasses_negative", arg(numClasses=-3),
     lambda kind: Error(RuntimeError, CAST.format("<class 'int'>"))),
    ("numClasses_above_64_bits", arg(numClasses=2**64),
     lambda kind: Error(RuntimeError, CAST.format("<class 'int'>"))),
    ("numClasses_word", arg(numClasses="3"),
     lambda kind: Error(RuntimeError, CAST.format("<class 'str'>"))),
    ("numClasses_too_many", arg(numClasses=[3, 3]), lambda kind: Error(
        ValueError, "numClasses sequence length must match the number of outputs (y.shape[1])")),
    ("numClasses_numpy", arg(numClasses=np.uint8(3)), SAME),
    ("numClasses_array", arg(numClasses=np.array([3])), SAME),
    ("numClasses_one", arg(numClasses=1), lambda kind: Error(
        ValueError, "numClasses must be >= 2" if kind.categorical
        else "label 1 of output 0 is not below its numClasses (1)")),
    # sample_weight
    ("weights_list", arg(sample_weight=[1] * N), SAME),
    ("weights_bool", arg(sample_weight=np.arange(N) % 3 > 0),
     lambda kind: Like(arg(sample_weight=(np.arange(N) % 3 > 0).astype(np.float32)))),
    ("weights_big_endian", arg(sample_weight=np.arange(1, N + 1, dtype=">f8")),
     lambda kind: Like(arg(sample_weight=np.arange(1, N + 1, dtype=np.float32)))),
    ("weights_negative", arg(sample_weight=np.where(np.arange(N) % 3, 1.0, -2.0)),
     lambda kind: Error(RuntimeError, ZERO_WEIGHT_LEAF)  # a leaf of negative weight
     if kind.criterion == "squared_error" and not kind.categorical else Valid()),
    ("weights_non_finite", arg(sample_weight=np.r_[NON_FINITE[:3], np.ones(N - 3)]), Valid),
    ("weights_all_zero", arg(sample_weight=np.zeros(N)),
     lambda kind: Error(RuntimeError, ZERO_WEIGHT_LEAF)
     if kind.criterion == "squared_error" and not kind.categorical else Valid()),
    ("weights_scalar", arg(sample_weight=1.0), lambda kind: Error(ValueError, W_MSG)),
    ("weights_2d", arg(sample_weight=np.ones((N, 1))), lambda kind: Error(ValueError, W_MSG)),
    ("weights_words", arg(sample_weight=["a"] * N), lambda kind: Error(ValueError, W_MSG)),
    ("weights_short", arg(sample_weight=np.ones(N - 1)), lambda kind: Error(ValueError, W_LENGTH)),
    # growth limits
    ("minLeafSize_largest", arg(minLeafSize=2**64 - 1),
     lambda kind: Like(arg(minGainSplit=float("inf")))),  # nothing can be split
    ("maxDepth_largest", arg(maxDepth=2**64 - 1), SAME),
    ("maxLeafNodes_largest", arg(maxLeafNodes=2**64 - 1), SAME),
    ("minGainSplit_infinite", arg(minGainSplit=float("inf")),
     lambda kind: Like(arg(maxLeafNodes=1))),
    ("minGainSplit_nan", arg(minGainSplit=float("nan")), Valid),
    ("minGainSplit_minus_infinity", arg(minGainSplit=-float("inf")), Valid),
    ("limit_bools", arg(minLeafSize=True, maxDepth=True, minGainSplit=False),
     lambda kind: Like(arg(minLeafSize=1, maxDepth=1, minGainSplit=0.0))),
    ("limit_numbers", arg(maxDepth=decimal.Decimal("1.9"), minLeafSize=fractions.Fraction(4, 2),
                          minGainSplit=decimal.Decimal("0.25")),
     lambda kind: Like(arg(maxDepth=1, minLeafSize=2, minGainSplit=0.25))),
    ("minLeafSize_negative", arg(minLeafSize=-1), lambda kind: Error(TypeError)),
    ("maxDepth_above_64_bits", arg(maxDepth=2**64), lambda kind: Error(TypeError)),
    ("maxLeafNodes_float", arg(maxLeafNodes=2.0), lambda kind: Error(TypeError)),
    ("maxDepth_numpy_float", arg(maxDepth=np.float64(2)), lambda kind: Error(TypeError)),
    ("minGainSplit_word", arg(minGainSplit="0.1"), lambda kind: Error(TypeError)),
    ("minGainSplit_huge_int", arg(minGainSplit=10**400), lambda kind: Error(TypeError)),
]

WARNING_CASES = [  # NumPy converts with a warning; the value it produces is used
    ("x_complex", replace("X", lambda X: X.astype(np.complex64) + 2j), np.exceptions.ComplexWarning,
     SAME),
    ("x_float64_overflow",
     replace("X", lambda X: np.where(np.arange(N)[:, None] == 3, 1e300, X.astype(np.float64))),
     RuntimeWarning, lambda kind: Like(replace(
         "X", lambda X: np.where(np.arange(N)[:, None] == 3, np.inf, X).astype(np.float32)))),
    ("y_complex", replace("y", lambda y: y.astype(np.complex128) - 1j),
     np.exceptions.ComplexWarning, SAME),
    ("y_nan_label", replace("y", lambda y: np.where(np.arange(N) == 0, np.nan, y)),
     RuntimeWarning,
     for_tasks(Error(ValueError, f"label {NAN_LABEL} of output 0 is not below its numClasses (3)"),
               None)),
    ("weights_complex", arg(sample_weight=np.ones(N, np.complex64) * (2 + 1j)),
     np.exceptions.ComplexWarning,
     lambda kind: Like(arg(sample_weight=np.full(N, 2.0, np.float32)))),
]
if NAN_LABEL < 3:  # where NaN casts to a valid label
    WARNING_CASES = [c for c in WARNING_CASES if c[0] != "y_nan_label"]


def applies(kind, change):
    a = change(kind, base_args(kind))
    return kind.classification or "numClasses" not in a


def run_train_case(kind, change, expected, warning=None):
    if isinstance(expected, type):
        expected = expected()
    args = change(kind, base_args(kind))
    kept = copy.deepcopy(args)
    disc = prior(kind)
    before = outcomes(disc)

    def attempt():
        if warning is None:
            disc.Train(**args)
        else:
            with pytest.warns(warning):
                disc.Train(**args)

    if isinstance(expected, Error):
        assert_raises(attempt, expected.error, expected.message)
        assert outcomes(disc) == before  # a failed call changes nothing
    else:
        attempt()
        if isinstance(expected, Untrained):
            assert untrained(disc) and disc.numLeaves == 0
        elif isinstance(expected, Valid):
            assert_valid(disc, args["X"], kind)
        else:
            reference = kind.cls(kind.criterion)
            reference.Train(**expected.change(kind, base_args(kind)))
            assert outcomes(disc) == outcomes(reference)
    assert_same_inputs(args, kept)


def cases_for(table):
    """(kind, case...) for the classes that take the arguments the case changes."""
    return [pytest.param(kind, *case, id=f"{case[0]}-{kind}") for kind in KINDS for case in table
            if case[-1](kind) is not None and applies(kind, case[1])]


@pytest.mark.parametrize("kind, name, change, expected", cases_for(TRAIN_CASES))
def test_train_named_cases(kind, name, change, expected):
    run_train_case(kind, change, expected(kind))


@pytest.mark.parametrize("kind, name, change, warning, expected", cases_for(WARNING_CASES))
def test_train_conversions_that_warn(kind, name, change, warning, expected):
    run_train_case(kind, change, expected(kind), warning)


# ------------------------------------------------- other methods, named cases

@pytest.mark.parametrize("kind", KINDS, ids=str)
@pytest.mark.parametrize("criterion, error, shown", [
    (None, TypeError, None),
    (3, TypeError, None),
    ("\ud800", TypeError, None),  # no UTF-8 form
    (b"\xffgini", ValueError, "\\xffgini"),  # bytes that are not UTF-8 are shown escaped
    ("gini\x00entropy", ValueError, "gini\x00entropy"),  # a NUL does not cut the message
    (" " * 3, ValueError, ""),
    ("x" * 10000, ValueError, "x" * 10000),
])
def test_constructor_arguments(kind, criterion, error, shown):
    names = "'gini', 'entropy', or 'log_loss'" if kind.classification \
        else "'squared_error' or 'absolute_error'"
    message = None if shown is None else f"criterion must be {names} (got '{shown}')"
    assert_raises(lambda: kind.cls(criterion), error, message)


@pytest.mark.parametrize("kind", KINDS, ids=str)
def test_transform_named_cases(kind):
    disc = prior(kind)
    before = outcomes(disc)
    width = base_args(kind)["X"].shape[1]
    X = (PROBE_CAT if kind.categorical else PROBE_ONE)[:, :width]
    reference = disc.transform(X)
    same = [X.astype(np.float64), X.astype(">f4"), np.asfortranarray(X), X.tolist(),
            X.astype(object), np.repeat(X, 2, axis=1)[:, ::2], np.hstack([X, X])]
    for converted in same:
        np.testing.assert_array_equal(disc.transform(converted), reference)
    with pytest.warns(np.exceptions.ComplexWarning):
        np.testing.assert_array_equal(disc.transform(X.astype(np.complex64) + 1j), reference)
    empty = disc.transform(np.zeros((0, width), np.float32))
    assert empty.dtype == np.uint64 and empty.shape == (0,)
    narrow = (IndexError, OUT_OF_BOUNDS) if kind.categorical \
        else (ValueError, "Trained feature must be an index < X.n_rows")
    for bad, error, message in [(X[:, 0], ValueError, X_MSG), (X[:, :, None], ValueError, X_MSG),
                                (np.float32(0), ValueError, X_MSG), (None, ValueError, X_MSG),
                                (X[:, :0], *narrow), (np.full((2, width), "a"), TypeError, None)]:
        assert_raises(lambda bad=bad: disc.transform(bad), error, message)
    assert_raises(lambda: disc.transform(), TypeError, None)
    assert_raises(lambda: disc.transform(X, X), TypeError, None)
    assert outcomes(disc) == before


@pytest.mark.parametrize("kind", KINDS, ids=str)
def test_output_methods_named_cases(kind):
    fresh = kind.cls(kind.criterion)
    for method in ("getLeafNodeWeights", "getInSampleDiscretizations", "getBinPredictions"):
        assert_raises(getattr(fresh, method), RuntimeError, UNTRAINED)
        assert_raises(lambda method=method: getattr(fresh, method)(1), TypeError, None)
        other = next(k for k in KINDS if k.cls is not kind.cls)
        assert_raises(lambda method=method, other=other: getattr(kind.cls, method)(other.cls()),
                      TypeError, None)
    assert_raises(lambda: fresh.transform(base_args(kind)["X"]), RuntimeError, UNTRAINED)
    disc = prior(kind)
    first = disc.getInSampleDiscretizations()
    first[0][:] = 99  # results are new objects, owned by the caller
    disc.getBinPredictions()[...] = 7
    disc.getLeafNodeWeights().append(1.0)
    assert outcomes(disc) == outcomes(prior(kind))


@pytest.mark.parametrize("kind", KINDS, ids=str)
def test_num_leaves_setter(kind):
    disc = prior(kind)
    before = outcomes(disc)
    for value, stored in [(True, 1), (np.uint64(2**64 - 1), 2**64 - 1), (0, 0),
                          (decimal.Decimal("7.5"), 7), (np.float32(2.5), 2)]:
        disc.numLeaves = value
        assert disc.numLeaves == stored
    for value in [-1, 2**64, 1.5, np.float64(2), None, "3"]:
        assert_raises(lambda value=value: setattr(disc, "numLeaves", value), TypeError, None)
    with pytest.raises(AttributeError):
        del disc.numLeaves
    disc.numLeaves = before["numLeaves"]
    assert outcomes(disc) == before


# ------------------------------------------------------- subclasses, threads

@pytest.mark.parametrize("kind", KINDS, ids=str)
def test_subclasses(kind):
    class Logged(kind.cls):
        def __init__(self, criterion):
            super().__init__(criterion)
            self.calls = []

        def Train(self, *args, **kwargs):
            self.calls.append("Train")
            return super().Train(*args, **kwargs)

    class Forgetful(kind.cls):
        def __init__(self):
            pass

    sub = Logged(kind.criterion)
    sub.Train(**base_args(kind))
    plain = kind.cls(kind.criterion)
    plain.Train(**base_args(kind))
    assert sub.calls == ["Train"] and outcomes(sub) == outcomes(plain)
    assert_raises(lambda: sub.Train(**{**base_args(kind), "y": np.zeros(3)}), ValueError, Y_LENGTH)
    assert outcomes(sub) == outcomes(plain)
    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        Forgetful()


@pytest.mark.parametrize("kind", KINDS, ids=str)
def test_two_threads_on_one_object(kind):
    # Every call holds the interpreter lock from start to end, so each result
    # belongs wholly to one of the two trainings, never to a mixture.
    first, second = base_args(kind), prior_args(kind)
    expected = []
    for args in (first, second):
        ref = kind.cls(kind.criterion)
        ref.Train(**args)
        expected.append(outcomes(ref))
    shared = kind.cls(kind.criterion)
    seen, failures = [], []

    def work(args):
        try:
            for _ in range(40):
                shared.Train(**args)
                seen.append(outcomes(shared))
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(a,)) for a in (first, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not failures
    for snap in seen:
        for key in ("weights", "bins", "predictions", "routes"):
            assert snap[key] in (expected[0][key], expected[1][key])
    assert outcomes(shared) in expected


@pytest.mark.parametrize("kind", KINDS, ids=str)
def test_reentrant_calls_from_argument_conversion(kind):
    """Python code run while a call converts its arguments may use the same
    object; the outer call then proceeds with its own arguments."""
    disc = kind.cls(kind.criterion)
    nested = kind.cls(kind.criterion)
    nested.Train(**prior_args(kind))
    outer = kind.cls(kind.criterion)
    outer.Train(**base_args(kind))

    class ArrayThatTrains:
        def __init__(self, array):
            self.array = array

        def __array__(self, dtype=None, copy=None):
            disc.Train(**prior_args(kind))
            assert outcomes(disc) == outcomes(nested)
            return self.array if dtype is None else self.array.astype(dtype)

    args = base_args(kind)
    disc.Train(**{**args, "X": ArrayThatTrains(args["X"])})
    assert outcomes(disc) == outcomes(outer)
    disc.Train(**{**args, "sample_weight": ArrayThatTrains(np.ones(N, np.float32))})
    assert outcomes(disc) == outcomes(outer)
    np.testing.assert_array_equal(disc.transform(ArrayThatTrains(args["X"])),
                                  nested.transform(args["X"]))

    # A callback that changes X and y in place: both were taken first, as
    # they were passed, whatever their layout (NumPy does not copy a float32
    # C-ordered X, nor a contiguous y of the converted type).
    def change_x_and_y():
        args["X"][:] = 0
        args["y"][:] = args["y"][::-1].copy()

    class WeightsThatChangeX:
        def __array__(self, dtype=None, copy=None):
            change_x_and_y()
            return np.ones(N, np.float32)

    args = base_args(kind)
    disc.Train(**{**args, "sample_weight": WeightsThatChangeX()})
    assert outcomes(disc) == outcomes(outer)

    # The same from inside a plain ndarray of objects, converted element by element.
    class WeightThatChangesX:
        def __float__(self):
            change_x_and_y()
            return 1.0

    args = base_args(kind)
    weights = np.empty(N, dtype=object)
    weights[:] = [WeightThatChangesX() for _ in range(N)]
    disc.Train(**{**args, "sample_weight": weights})
    assert outcomes(disc) == outcomes(outer)
    if kind.classification:
        def counts_that_change_x():
            change_x_and_y()
            yield 3

        args = base_args(kind)
        disc.Train(**{**args, "numClasses": counts_that_change_x()})
        assert outcomes(disc) == outcomes(outer)

    if kind.classification:
        def counts_that_train():
            disc.Train(**prior_args(kind))
            yield 3
            yield 3  # one count too many: the outer call fails after the nested one
        disc.Train(**base_args(kind))
        with pytest.raises(ValueError, match="^numClasses sequence length"):
            disc.Train(**{**args, "numClasses": counts_that_train()})
        assert outcomes(disc) == outcomes(nested)

        def counts_that_raise():
            yield 1 // 0
        with pytest.raises(ZeroDivisionError):
            disc.Train(**{**args, "numClasses": counts_that_raise()})
        assert outcomes(disc) == outcomes(nested)


class WeightsSubclass(np.ndarray):
    """An ndarray subclass: converting it may run Python code."""


# The reproduction for the one-feature classes: weight 1e300 (float64) on the
# sample whose value is NaN, outside the tree, overflows float32 with a
# RuntimeWarning. The categorical classes take complex weights, whose
# conversion drops the imaginary part with a ComplexWarning.
REPRO_X = np.array([[1], [2], [3], [4], [np.nan]], np.float32)
WARNING_CASES = [
    (kind, trigger, layout) for kind in KINDS
    for trigger in (["complex", "complex subclass"] if kind.categorical
                    else ["overflow", "overflow subclass"])
    for layout in ["contiguous", "strided"]]


def warning_case(kind, trigger, layout):
    if kind.categorical:
        args = base_args(kind)
        weights = np.arange(1, N + 1) + 0j
    else:
        args = dict(X=REPRO_X.copy(), features=np.array([0], np.uint64),
                    y=np.array([0, 0, 1, 1, 1], np.uint64 if kind.classification
                               else np.float32))
        if kind.classification:
            args["numClasses"] = 2
        weights = np.array([1, 1, 1, 1, 1e300])
    if trigger.endswith("subclass"):
        weights = weights.view(WeightsSubclass)
    if layout == "strided":  # X is copied at its step whatever the rest; y is not
        args["X"] = np.repeat(args["X"], 2, axis=1)[:, ::2]
    return {**args, "sample_weight": weights}


@pytest.mark.parametrize("kind, trigger, layout", WARNING_CASES,
                         ids=[f"{k}-{t}-{lay}" for k, t, lay in WARNING_CASES])
def test_warning_hook_cannot_change_what_is_trained(kind, trigger, layout):
    """Python code run by the warning that converting sample_weight emits
    (here a showwarning hook that zeroes X and y in place) comes after the
    steps that take X and y: training sees them as they were passed."""
    args = warning_case(kind, trigger, layout)
    original = copy.deepcopy(args)
    seen = []

    def hook(message, category, *rest):
        seen.append(category)
        args["X"][...] = 0
        args["y"][...] = 0

    disc = kind.cls(kind.criterion)
    with warnings.catch_warnings():
        # Whatever the test-wide filter, every warning reaches the hook.
        warnings.simplefilter("always")
        warnings.showwarning = hook
        disc.Train(**args)
    assert seen and not args["X"].any() and not args["y"].any()

    expected, zeroed = kind.cls(kind.criterion), kind.cls(kind.criterion)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected.Train(**copy.deepcopy(original))
        zeroed.Train(**{**original, "X": args["X"], "y": args["y"]})
    assert outcomes(disc) == outcomes(expected)
    assert outcomes(zeroed) != outcomes(expected)  # the hook could have mattered


# --------------------------------------- any value acts like its conversion

def shapes_for(name):
    return {
        "X": [(N, 2), (N, 3), (N, 1), (0, 2), (N, 0), (N,), (), (N, 2, 1), (N + 1, 2), (2, N)],
        "features": [(1,), (3,), (0,), (), (1, 1)],
        "y": [(N,), (N, 1), (N, 2), (N, 0), (N + 1,), (), (N, 1, 1)],
        "sample_weight": [(N,), (N - 1,), (N, 1), ()],
        "transform": [(5, 3), (5, 2), (0, 3), (5, 1), (5,), (5, 3, 1)],
    }[name]


DTYPES = ["f2", "f4", "f8", ">f4", ">f8", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "?",
          "c8", "c16", "U3", "O"]


def element_strategy(dtype, name):
    if dtype == "O":
        return st.one_of(st.floats(), st.integers(-3, 2**70), st.text(max_size=2), st.none())
    if dtype == "U3":
        return st.text(alphabet="0123456789.-nafi", max_size=3)
    if np.dtype(dtype).kind == "f" and name in ("features", "y"):
        return st.floats(-1, 5, width=np.dtype(dtype).itemsize * 8)  # mostly valid indices
    if np.dtype(dtype).kind in "iu" and name in ("features", "y"):
        return st.integers(0, 3)
    return None


@st.composite
def hostile_arrays(draw, name):
    dtype = draw(st.sampled_from(DTYPES))
    shape = draw(st.sampled_from(shapes_for(name)))
    array = draw(hnp.arrays(np.dtype(dtype), shape, elements=element_strategy(dtype, name)))
    layout = draw(st.sampled_from(["c", "fortran", "read-only", "list"]))
    if layout == "fortran":
        array = np.asfortranarray(array)
    elif layout == "read-only":
        array = array.copy()
        array.setflags(write=False)
    elif layout == "list" and dtype != "O":
        return array.tolist()
    return array


COUNT_VALUES = st.one_of(st.integers(0, 4), st.sampled_from(
    [2**64 - 1, 2**64, -1, True, False, 1.0, np.float64(2), np.int64(3), np.uint64(2**64 - 1),
     "2", None, decimal.Decimal("2.7"), fractions.Fraction(7, 2)]))
REAL_VALUES = st.one_of(st.floats(), st.sampled_from(
    [True, 0, 10**400, "0.1", None, np.float32(0.25), decimal.Decimal("0.5")]))
NUM_CLASSES = st.one_of(st.integers(-2, 5),
                        st.sampled_from([2**64, True, None, 2.5, "3", [3], [3, 3]]),
                        st.lists(st.integers(0, 5), max_size=3))


def as_count(value):
    """The unsigned-integer rule: None where the argument is refused."""
    if isinstance(value, float):
        return None
    try:
        number = int(value) if not isinstance(value, str) else None
    except (TypeError, ValueError, OverflowError):
        return None
    return number if number is not None and 0 <= number < 2**64 else None


def as_real(value):
    if isinstance(value, str) or value is None:
        return None
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        return None


def canonical(kind, args):
    """The plain arguments that pybind11 and NumPy make of the given ones, or
    None when a declared argument cannot be converted."""
    result = dict(args)
    declared = {"X": np.float32, "features": np.uint64,
                "y": np.uint64 if kind.classification else np.float32}
    for name, dtype in declared.items():
        try:
            result[name] = np.array(args[name], dtype=dtype)
        except Exception:  # noqa: BLE001 - any refusal makes the call a TypeError
            return None
    for name, convert in [("minLeafSize", as_count), ("maxDepth", as_count),
                          ("maxLeafNodes", as_count), ("minGainSplit", as_real)]:
        if name in args:
            result[name] = convert(args[name])
            if result[name] is None:
                return None
    if args.get("sample_weight") is not None:
        # One that does not convert is left to the method, which refuses it alike.
        with contextlib.suppress(Exception):
            result["sample_weight"] = np.array(args["sample_weight"], dtype=np.float32)
    return result


@given(kind=st.sampled_from(ALL_CRITERIA), data=st.data())
@settings(max_examples=300)
def test_any_argument_acts_like_its_conversion(kind, data):
    args = base_args(kind)
    names = ["X", "features", "y", "sample_weight", "minLeafSize", "minGainSplit", "maxDepth",
             "maxLeafNodes", "transform"] + (["numClasses"] if kind.classification else [])
    for name in data.draw(st.lists(st.sampled_from(names), min_size=1, max_size=3, unique=True)):
        if name in ("X", "features", "y", "sample_weight", "transform"):
            args[name] = data.draw(hostile_arrays(name), label=name)
        elif name == "numClasses":
            args[name] = data.draw(NUM_CLASSES, label=name)
        else:
            args[name] = data.draw(REAL_VALUES if name == "minGainSplit" else COUNT_VALUES,
                                   label=name)
    probe = args.pop("transform", None)
    kept = copy.deepcopy(args)

    disc = prior(kind)
    before = outcomes(disc)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a conversion that warns is refused, here and by NumPy
        plain = canonical(kind, args)
        got = outcome(lambda: disc.Train(**args))
        if plain is None:
            assert got[:2] == ("raises", "TypeError")
            expected_state = before
        else:
            reference = kind.cls(kind.criterion)
            assert got == outcome(lambda: reference.Train(**plain))
            expected_state = outcomes(reference) if got[0] == "ok" else before
        assert outcomes(disc) == expected_state
        if probe is not None and got[0] == "ok":
            routed = outcome(lambda: disc.transform(probe))
            try:
                plain_probe = np.array(probe, dtype=np.float32)
            except Exception:  # noqa: BLE001
                assert routed[:2] == ("raises", "TypeError")
            else:
                assert routed == outcome(lambda: disc.transform(plain_probe))
    assert_same_inputs(args, kept)


def misaligned(a):
    """A copy of `a` one byte past an aligned address, as a cluster deserialises
    arrays into a frame of bytes: contiguous, but not aligned."""
    frame = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(frame.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    np.copyto(out, a)
    return out


@pytest.mark.parametrize("kind", KINDS, ids=str)
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_misaligned_arrays_train_and_transform_as_aligned_ones(kind, weighted):
    # Every array argument is read wherever it lies: a misaligned one gives
    # the outputs of its aligned copy (and no misaligned read, which the
    # sanitizers would stop at).
    args = base_args(kind)
    if weighted:
        args["sample_weight"] = np.linspace(0.5, 2.0, N, dtype=np.float32)
    odd = {name: misaligned(value) if isinstance(value, np.ndarray) else value
           for name, value in args.items()}
    assert all(not odd[name].flags.aligned and odd[name].flags.c_contiguous
               for name in ("X", "y", "features"))
    probe = PROBE_CAT if kind.categorical else PROBE_ONE
    results = []
    for arguments in (args, odd):
        disc = kind.cls(kind.criterion)
        disc.Train(**arguments)
        results.append((outcomes(disc), freeze(disc.transform(misaligned(probe)))))
    assert results[0] == results[1]
    assert results[0][0]["bins"][0] == "ok"
    assert results[0][1] == results[0][0]["routes"][1]
