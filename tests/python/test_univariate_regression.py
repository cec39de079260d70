"""UnivariateRegressionDiscretizer from Python: criteria, targets, predictions."""

import numpy as np
import pytest

import Sorbinet
from support import assert_same_snapshot, snapshot

URD = Sorbinet.UnivariateRegressionDiscretizer


def trained(X, y, criterion="squared_error", **kwargs):
    disc = URD(criterion)
    disc.Train(np.asarray(X, np.float32).reshape(len(y), -1), [0], y, **kwargs)
    return disc


ONE_LEAF = dict(minGainSplit=1e9)


@pytest.mark.parametrize(
    "criterion, targets, weights, expected",
    [
        ("squared_error", [1, 2, 3, 10], None, 4.0),  # the weighted mean
        ("absolute_error", [1, 2, 3, 10], None, 2.5),  # exactly half below 3: midpoint of 2 and 3
        ("squared_error", [2, 6], [3, 1], 3.0),
        ("absolute_error", [1, 2, 3], [1, 1, 5], 3.0),
        ("absolute_error", [5, 1, 3], None, 3.0),  # positions need not be sorted by target
    ],
)
def test_leaf_prediction(criterion, targets, weights, expected):
    X = np.arange(len(targets), dtype=np.float32)
    disc = trained(X, np.array(targets, np.float32), criterion, sample_weight=weights, **ONE_LEAF)
    assert disc.numLeaves == 1
    predictions = disc.getBinPredictions()
    assert predictions.dtype == np.float32 and predictions.tolist() == [expected]


def test_criterion_default_and_spellings():
    X = np.arange(10, dtype=np.float32)
    y = np.array([2, 8, 6, 0, 3, 8, 5, 0, 7, 7], np.float32)

    def outcome(*criterion):
        disc = URD(*criterion)
        disc.Train(X.reshape(-1, 1), [0], y, maxDepth=1)
        return [b.tolist() for b in disc.getInSampleDiscretizations()]

    squared, absolute = outcome("squared_error"), outcome("absolute_error")
    assert squared != absolute  # the probe tells the criteria apart
    assert outcome() == squared
    for spelling in ("mse", "MSE", "  squared_error\t", b"mse"):
        assert outcome(spelling) == squared
    for spelling in ("mae", "Absolute_Error", " mae\n"):
        assert outcome(spelling) == absolute


def test_unknown_criterion():
    with pytest.raises(ValueError) as info:
        URD(" L2 ")
    assert str(info.value) == "criterion must be 'squared_error' or 'absolute_error' (got 'l2')"


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_several_outputs(criterion):
    X = np.arange(8, dtype=np.float32).reshape(-1, 1)
    y = np.array([[0, 5], [0, 5], [0, 5], [0, 5], [9, -1], [9, -1], [9, -1], [9, -1]], np.float32)
    disc = URD(criterion)
    disc.Train(X, [0], y)
    predictions = disc.getBinPredictions()
    assert predictions.dtype == np.float32 and predictions.shape == (disc.numLeaves, 2)
    assert predictions.tolist() == [[0.0, 5.0], [9.0, -1.0]]


@pytest.mark.parametrize("y", [np.arange(5), list(np.arange(5.0))])
def test_targets_are_converted_to_float32(y):
    disc = trained(np.arange(5.0), y)
    reference = trained(np.arange(5.0), np.arange(5, dtype=np.float32))
    assert disc.getBinPredictions().tolist() == reference.getBinPredictions().tolist()


def test_argument_errors():
    X = np.arange(5, dtype=np.float32).reshape(-1, 1)
    with pytest.raises(ValueError, match=r"^y length must match X.shape\[0\]$"):
        URD().Train(X, [0], np.zeros(4))
    with pytest.raises(ValueError, match=r"^y must be a 1D"):
        URD().Train(X, [0], np.zeros((5, 1, 1)))
    with pytest.raises(TypeError):
        URD().Train(X, [0], np.zeros(5), numClasses=2)
    with pytest.raises(TypeError):
        URD().Train(X, [0], np.zeros(5), 1, 1e-7, 0, 0, None, "extra")


def test_zero_weight_leaf_fails_and_keeps_the_earlier_bins():
    X = np.arange(6, dtype=np.float32).reshape(-1, 1)
    disc = URD()
    disc.Train(X, [0], np.array([0, 0, 0, 5, 5, 5], np.float32))
    before = snapshot(disc)
    with pytest.raises(RuntimeError) as info:
        disc.Train(X, [0], np.arange(6, dtype=np.float32), sample_weight=np.zeros(6))
    assert str(info.value) == "Not possible to have a partition of weight 0 for a decision tree"
    assert_same_snapshot(before, snapshot(disc))


def test_absolute_error_weightless_leaf_predicts_zero():
    X = np.arange(4, dtype=np.float32).reshape(-1, 1)
    disc = URD("absolute_error")
    disc.Train(X, [0], np.array([3, 4, 5, 6], np.float32), sample_weight=np.zeros(4))
    assert disc.getBinPredictions().tolist() == [0.0]


def test_absolute_error_tiny_weights_keep_the_best_cut():
    # Weights of 1e-14 lie within the median's absolute tie tolerance, so the
    # median is a midpoint wherever the weight below is near half. In exact
    # fractions the best cut leaves 18 samples left and 2 right.
    y = np.array([0, 2, 2, 1, 1, 2, 2, 0, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 1, 0], np.float32)
    disc = trained(np.arange(20), y, "absolute_error", maxDepth=1,
                   sample_weight=np.full(20, 1e-14))
    bins = disc.getInSampleDiscretizations()[:disc.numLeaves]
    assert [b.tolist() for b in bins] == [list(range(18)), [18, 19]]


def test_missing_values_reach_only_the_missing_bin():
    X = np.array([[1.0], [np.nan], [2.0], [np.inf], [3.0], [4.0]], np.float32)
    y = np.array([0, 1000, 0, -1000, 10, 10], np.float32)
    for criterion in ("squared_error", "absolute_error"):
        disc = trained(X, y, criterion)
        assert disc.getInSampleDiscretizations()[-1].tolist() == [1, 3]
        assert disc.getBinPredictions().tolist() == [0.0, 10.0]
        assert disc.getLeafNodeWeights() == [2.0, 2.0, 2.0]
