"""The package under hostile use: every input ends in its documented error or in
bins that agree with the binner's own description of them."""

import contextlib
import os

import numpy as np
import pandas as pd
import pytest

import sorbinet_learn._schedule as routing_module
from sorbinet_learn import SupervisedBinner
from support import run_limited, skip_memory_budget_under_asan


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


# ------------------------------------------------------------ parameter ranges

SIZE_MAX = 2**64 - 1  # the module takes its sizes as 64-bit unsigned integers
X16 = np.linspace(-1.0, 1.0, 16).reshape(-1, 1)
Y16 = (np.sin(7 * X16[:, 0]) > 0).astype(int)

# (parameters, text in the message): each names the parameter and its range.
OUT_OF_RANGE = {
    "max_bins 2**64": ({"max_bins": 2**64},
                       r"'max_bins' parameter .* \[1, 18446744073709551615\]"),
    "max_depth 2**64": ({"max_depth": 2**64},
                        r"'max_depth' parameter .* \[1, 18446744073709551615\]"),
    "min_bin_size 2**64": ({"min_bin_size": 2**64},
                           r"'min_bin_size' parameter .* \[1, 18446744073709551615\] or a float"),
    "max_bins 0": ({"max_bins": 0}, r"'max_bins' parameter .* Got 0 instead"),
    "max_depth negative": ({"max_depth": -3}, r"'max_depth' parameter .* Got -3 instead"),
    "min_bin_size 0": ({"min_bin_size": 0}, r"'min_bin_size' parameter .* Got 0 instead"),
    "min_bin_size 1.0": ({"min_bin_size": 1.0}, r"'min_bin_size' parameter .* Got 1.0 instead"),
    "max_bins a float": ({"max_bins": 4.0}, r"'max_bins' parameter .* Got 4.0 instead"),
    "max_bins a bool": ({"max_bins": True}, r"'max_bins' parameter must be a number, not a bool"),
    "min_gain infinite": ({"min_gain": np.inf}, r"'min_gain' parameter .* Got inf instead"),
    "n_jobs a float": ({"n_jobs": 2.0}, r"'n_jobs' parameter .* Got 2.0 instead"),
}


def test_every_parameter_has_a_constraint():
    # A parameter without one would reach the module unchecked.
    assert set(SupervisedBinner._parameter_constraints) == set(
        SupervisedBinner._get_param_names())


@pytest.mark.parametrize("case", OUT_OF_RANGE, ids=list(OUT_OF_RANGE))
def test_parameters_out_of_range_are_refused_naming_them(case):
    params, text = OUT_OF_RANGE[case]
    binner = SupervisedBinner(**{"max_bins": None, "min_bin_size": 1, **params})
    with pytest.raises(ValueError, match=text):
        binner.fit(X16, Y16)
    with pytest.raises(ValueError, match=text):
        binner.fit_transform(X16, Y16)


@pytest.mark.parametrize("limits, same_as", [
    # The module's largest sizes are no limit at all.
    ({"max_bins": SIZE_MAX}, {"max_bins": None}),
    ({"max_depth": SIZE_MAX}, {"max_depth": None}),
    ({"max_bins": np.uint64(SIZE_MAX), "max_depth": np.int64(2**63 - 1)}, {}),
    # More rows per bin than there are rows: one interval bin, as with a bin
    # that takes all of them.
    ({"min_bin_size": SIZE_MAX}, {"min_bin_size": len(X16)}),
    ({"min_bin_size": len(X16) + 1}, {"min_bin_size": len(X16)}),
])
def test_the_largest_sizes_are_taken_as_the_module_takes_them(limits, same_as):
    base = {"max_bins": None, "min_bin_size": 1, "max_depth": None}
    got = SupervisedBinner(**{**base, **limits}).fit(X16, Y16)
    expected = SupervisedBinner(**{**base, **same_as}).fit(X16, Y16)
    for a, b in zip(got.bin_edges_, expected.bin_edges_, strict=True):
        np.testing.assert_array_equal(a, b)
    if "min_bin_size" in limits:
        assert got.n_bins_.tolist() == [2]  # one interval and the missing bin


# ------------------------------------------------------------ memory

# (rows, classes, decimals the values are rounded to, or None).
MANY_CLASSES = [
    pytest.param(10**6, 10**3, None, id="1e6 rows, 1e3 classes"),
    pytest.param(10**5, 10**4, None, id="1e5 rows, 1e4 classes"),
    # Measurements of three decimals: as many rows and classes as below, in a
    # fraction of the time (fewer distinct values to cut between).
    pytest.param(10**6, 10**4, 3, id="1e6 rows, 1e4 classes, 3 decimals"),
    pytest.param(10**6, 10**4, None, id="1e6 rows, 1e4 classes", marks=[
        pytest.mark.skipif(not os.environ.get("SORBINET_LONG_TESTS"),
                           reason="about 25 s; set SORBINET_LONG_TESTS=1")]),
]


@skip_memory_budget_under_asan
@pytest.mark.parametrize("n_rows, n_classes, decimals", MANY_CLASSES)
def test_a_column_of_many_classes_fits_in_little_memory_with_the_default_limits(
        n_rows, n_classes, decimals):
    peak, n_bins, width = run_limited(f"""
        rng = np.random.default_rng(15)
        X = rng.normal(size=({n_rows}, 1))
        if {decimals!r} is not None:
            X = X.round({decimals!r})
        y = rng.integers(0, {n_classes}, {n_rows})
        binner = SupervisedBinner(task="classification", max_bins=8, min_bin_size=0.05).fit(X, y)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(json.dumps([peak, binner.n_bins_.tolist(),
                          len(binner.binning_table(0).filter(like="weight_").columns)]))
    """)
    assert peak < 1 << 30
    assert 2 <= n_bins[0] <= 9  # at most 8 intervals and the missing bin
    assert width == n_classes


# (target, parameters, text in the message): trees that need more memory than the
# child is left, with the data made before the limit.
OUT_OF_MEMORY = {
    "1e4 classes": ("rng.integers(0, 10**4, 10**6)", {"task": "classification"},
                    "growing a tree on 1000000 rows of 10000 classes: the module keeps class "
                    "statistics per leaf"),
    "absolute error": ("rng.normal(size=10**6)", {"criterion": "absolute_error"},
                       "growing a tree on 1000000 rows (criterion 'absolute_error')"),
}


@skip_memory_budget_under_asan
@pytest.mark.parametrize("case", OUT_OF_MEMORY, ids=list(OUT_OF_MEMORY))
def test_running_out_of_memory_is_a_memory_error_and_leaves_the_model_whole(case):
    target, params, text = OUT_OF_MEMORY[case]
    error, message, unchanged = run_limited(f"""
        try:
            binner.set_params(max_bins=None, min_bin_size=1, **{params!r}).fit(X, y)
            outcome = ["fitted", ""]
        except Exception as exc:
            outcome = [type(exc).__name__, str(exc)]
        after = {{k: v for k, v in binner.to_dict().items() if k != "params"}}
        print(json.dumps([*outcome, after == before]))
    """, above_baseline_mib=64, setup=f"""
        rng = np.random.default_rng(15)
        X = rng.normal(size=(10**6, 1))
        y = {target}
        binner = SupervisedBinner(max_bins=3, min_bin_size=1).fit(X[:100], y[:100])
        before = {{k: v for k, v in binner.to_dict().items() if k != "params"}}
    """)
    assert error == "MemoryError"
    # Where the budget runs out depends on what the fit holds by then: in the
    # module, the error says what limits the tree; before it, NumPy's own.
    if not message.startswith("Unable to allocate"):
        assert f"out of memory {text}" in message
        assert "limit the tree with max_bins, min_bin_size or max_depth" in message
    assert unchanged


def test_misaligned_arrays_from_a_cluster_train_as_aligned_ones():
    # A cluster's deserialised arrays can start at any byte of a frame: labels
    # of 8 bytes at an odd address, which the module must never read in place.
    from sorbinet_learn._engine import Problem

    rng = np.random.default_rng(7)
    n = 500
    x = rng.normal(size=n).astype(np.float32)
    y = (x + rng.normal(size=n) > 0).astype(np.uint64)

    def misaligned(a):
        frame = np.zeros(a.nbytes + 1, dtype=np.uint8)
        out = np.frombuffer(frame.data, dtype=a.dtype, count=len(a), offset=1)
        out = out.reshape(a.shape)
        np.copyto(out, a)
        return out

    assert not misaligned(y).flags.aligned
    problems = [Problem(task="classification", criterion="gini", y=labels, n_classes=[2],
                        sample_weight=None, min_leaf_size=1, min_gain=0.0, max_depth=0,
                        max_leaf_nodes=6) for labels in (y, misaligned(y))]
    X = x.reshape(-1, 1)
    a = problems[0].train(False, X)
    b = problems[1].train(False, misaligned(X.ravel()).reshape(-1, 1))
    assert a.numLeaves == b.numLeaves
    for left, right in zip(a.getInSampleDiscretizations(), b.getInSampleDiscretizations(),
                           strict=True):
        np.testing.assert_array_equal(left, right)
