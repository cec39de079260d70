"""What one bin predicts (the missing bin, a special code's bin, a merged bin),
computed without training: the oracle is the module itself, trained on a
column of one constant value over the same rows."""

import numpy as np
import pytest

import Sorbinet
from sorbinet_learn._engine import Problem

FEATURE0 = np.array([0], dtype=np.uint64)


def problem(task, criterion, y, weight, n_classes=None):
    return Problem(task=task, criterion=criterion, y=y, n_classes=n_classes,
                   sample_weight=weight, min_leaf_size=1, min_gain=0.0, max_depth=0,
                   max_leaf_nodes=0)


def module_prediction(task, criterion, y, weight, n_classes):
    """The module's prediction for a tree of one leaf over all rows."""
    X = np.zeros((len(y), 1), dtype=np.float32)
    if task == "classification":
        disc = Sorbinet.UnivariateClassificationDiscretizer(criterion)
        disc.Train(X, FEATURE0, y, n_classes if len(n_classes) > 1 else n_classes[0],
                   sample_weight=weight)
    else:
        disc = Sorbinet.UnivariateRegressionDiscretizer(criterion)
        disc.Train(X, FEATURE0, y, sample_weight=weight)
    assert disc.numLeaves == 1
    return np.asarray(disc.getBinPredictions()).reshape(1, -1)[0]


def weights_of(kind, rng, n):
    """Unit weights, small integers (exact sums, so exact ties), halves and
    quarters (a weight below the median of exactly half the total), or floats."""
    if kind == "none":
        return None
    if kind == "integers":
        return rng.integers(1, 4, n).astype(np.float32)
    if kind == "halves":
        return rng.choice([0.25, 0.5, 1.0, 2.0], n).astype(np.float32)
    return rng.uniform(0.01, 3.0, n).astype(np.float32)


WEIGHTS = ["none", "integers", "halves", "floats"]


@pytest.mark.parametrize("weights", WEIGHTS)
@pytest.mark.parametrize("n_outputs", [1, 3])
def test_classes_as_the_module_predicts_them_ties_included(weights, n_outputs):
    rng = np.random.default_rng([1, WEIGHTS.index(weights), n_outputs])
    for _ in range(150):
        n = int(rng.integers(1, 12))
        n_classes = [int(rng.integers(2, 5)) for _ in range(n_outputs)]
        # Few rows over few classes: ties between the top classes are common.
        y = np.column_stack([rng.integers(0, m, n) for m in n_classes]).astype(np.uint64)
        y = y[:, 0].copy() if n_outputs == 1 else y
        w = weights_of(weights, rng, n)
        ours = problem("classification", "gini", y, w, n_classes).single_bin_prediction()
        expected = module_prediction("classification", "gini", y, w, n_classes)
        np.testing.assert_array_equal(ours, expected.astype(np.int64))


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
@pytest.mark.parametrize("weights", WEIGHTS)
@pytest.mark.parametrize("values", ["few", "many"])
def test_values_as_the_module_predicts_them_bit_for_bit(criterion, weights, values):
    rng = np.random.default_rng([2, len(criterion), WEIGHTS.index(weights), len(values)])
    for _ in range(120):
        n = int(rng.integers(1, 40 if values == "few" else 400))
        n_outputs = int(rng.integers(1, 3))
        if values == "few":
            # Repeated values, signed zeros and even counts: the midpoint rule.
            y = rng.choice(np.float32([-0.0, 0.0, 1.0, 2.5, -3.0, 7.0]), (n, n_outputs))
        else:
            y = (rng.normal(size=(n, n_outputs)) * 10.0 ** rng.integers(-3, 4)).astype(np.float32)
        y = y[:, 0].copy() if n_outputs == 1 else y
        w = weights_of(weights, rng, n)
        ours = problem("regression", criterion, y, w).single_bin_prediction()
        expected = module_prediction("regression", criterion, y, w, None)
        # Compared as bits: equal floats of different bit patterns (signed zeros) fail.
        np.testing.assert_array_equal(ours.astype(np.float32).view(np.uint32),
                                      expected.astype(np.float32).view(np.uint32))


def test_rows_select_the_bin_the_prediction_is_of():
    y = np.array([0, 0, 1, 1, 1, 0], dtype=np.uint64)
    p = problem("classification", "gini", y, None, [2])
    assert p.single_bin_prediction(np.array([0, 1, 2]))[0] == 0
    assert p.single_bin_prediction(np.array([2, 3, 5]))[0] == 1
    t = np.array([1.0, 2.0, 3.0, 10.0, 100.0], dtype=np.float32)
    for criterion, expected in [("squared_error", 4.0), ("absolute_error", 2.5)]:
        rows = np.array([0, 1, 2, 3])
        got = problem("regression", criterion, t, None).single_bin_prediction(rows)[0]
        assert got == expected


@pytest.mark.parametrize("weights", WEIGHTS)
@pytest.mark.parametrize("n_classes", [2, 3])
def test_the_missing_and_special_bins_predict_as_the_module_on_their_rows(weights, n_classes):
    from sorbinet_learn import SupervisedBinner

    rng = np.random.default_rng([2, WEIGHTS.index(weights), n_classes])
    for _ in range(40):
        n = int(rng.integers(20, 60))
        x = rng.normal(size=n)
        # A few rows each: ties between the top classes are common.
        x[rng.choice(n, int(rng.integers(1, 6)), replace=False)] = np.nan
        x[rng.choice(np.flatnonzero(~np.isnan(x)), int(rng.integers(1, 6)), replace=False)] = -1.0
        y = rng.integers(0, n_classes, n)
        y[:n_classes] = np.arange(n_classes)  # every class occurs
        w = weights_of(weights, rng, n)
        binner = SupervisedBinner(task="classification", encode="prediction", max_bins=3,
                                  min_bin_size=1, special_codes=[-1.0])
        got = binner.fit(x.reshape(-1, 1), y, sample_weight=w).transform([[np.nan], [-1.0]])
        for value, rows in ((got[0, 0], np.isnan(x)), (got[1, 0], x == -1.0)):
            expected = module_prediction("classification", "gini", y[rows].astype(np.uint64),
                                         None if w is None else w[rows], [n_classes])
            assert value == expected[0]
