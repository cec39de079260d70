"""The categorical discretizers from Python: the chain of category questions,
the no-category bin, routing, argument checks, and a plain reference of the
chain growth compared on random indicator data."""

import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import Sorbinet
from support import UNTRAINED, assert_same_snapshot, snapshot

CCD = Sorbinet.CategoricalClassificationDiscretizer
CRD = Sorbinet.CategoricalRegressionDiscretizer
NAN = np.nan


def indicators(rows):
    return np.array(rows, dtype=np.float32)


# Three categories K1, K2, K3 as indicator columns 0, 1, 2; samples 0 and 1
# have K1, sample 2 has K2, sample 3 has K3 and sample 4 has none.
WORKED_X = indicators([[1, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0]])
WORKED_Y = np.array([0, 0, 1, 1, 0], dtype=np.uint64)


def outputs_of(disc):
    return (
        disc.numLeaves,
        disc.getLeafNodeWeights(),
        [b.tolist() for b in disc.getInSampleDiscretizations()],
        disc.getBinPredictions().tolist(),
    )


def worked(features=(0, 1, 2), criterion="gini", **kwargs):
    disc = CCD(criterion)
    disc.Train(WORKED_X, np.array(features, dtype=np.uint64), WORKED_Y, 2, **kwargs)
    return disc


# ---------------------------------------------------------------------------
# Worked example and growth limits


@pytest.mark.parametrize("features", [(0, 1, 2), (0, 0, 1, 2, 1)], ids=["plain", "repeats"])
def test_worked_example(features):
    # Root: K1 gains 0.2133 over 0.18 for K2 and K3; then K2 and K3 tie at 1/9
    # and K2 comes first; then K3 gains 0.5 and sample 4 is left alone. Rows
    # listed twice are chosen once and change nothing.
    disc = worked(features)
    assert disc.numLeaves == 4
    bins = disc.getInSampleDiscretizations()
    assert [b.dtype for b in bins] == [np.uint64] * 5
    assert [b.tolist() for b in bins] == [[0, 1], [2], [3], [], [4]]
    assert disc.getLeafNodeWeights() == [2.0, 1.0, 1.0, 0.0, 1.0]
    predictions = disc.getBinPredictions()
    assert predictions.dtype == np.uint64 and predictions.shape == (5,)
    assert predictions.tolist() == [0, 1, 1, 0, 0]
    new = indicators([[0, 0, 1], [1, 0, 1], [0, 0, 0]])
    assert disc.transform(new).tolist() == [2, 0, 4]
    assert disc.transform(WORKED_X).tolist() == [0, 0, 1, 2, 4]


@pytest.mark.parametrize(
    "kwargs, bins, weights, predictions",
    [
        ({"maxLeafNodes": 1}, [[0, 1, 2, 3], [4]], [4.0, 1.0], [0, 0]),
        ({"minGainSplit": 0.3}, [[0, 1, 2, 3], [4]], [4.0, 1.0], [0, 0]),
        ({"maxLeafNodes": 2}, [[0, 1], [2, 3], [4]], [2.0, 2.0, 1.0], [0, 1, 0]),
        ({"maxDepth": 1}, [[0, 1], [2, 3], [4]], [2.0, 2.0, 1.0], [0, 1, 0]),
        # 0.2133 passes, the rest node's 1/9 does not: its 0.5 below is never reached.
        ({"minGainSplit": 0.2}, [[0, 1], [2, 3], [4]], [2.0, 2.0, 1.0], [0, 1, 0]),
        ({"maxLeafNodes": 3}, [[0, 1], [2], [3], [4]], [2.0, 1.0, 1.0, 1.0], [0, 1, 1, 0]),
        ({"maxDepth": 2}, [[0, 1], [2], [3], [4]], [2.0, 1.0, 1.0, 1.0], [0, 1, 1, 0]),
        ({"minLeafSize": 2}, [[0, 1], [2, 3], [4]], [2.0, 2.0, 1.0], [0, 1, 0]),
    ],
)
def test_growth_limits_cut_the_chain(kwargs, bins, weights, predictions):
    disc = worked(**kwargs)
    assert [b.tolist() for b in disc.getInSampleDiscretizations()] == bins
    assert disc.numLeaves == len(bins) - 1
    assert disc.getLeafNodeWeights() == weights
    assert disc.getBinPredictions().tolist() == predictions


def test_new_samples_route_through_the_chain():
    disc = worked(maxDepth=1)  # only K1 is chosen: bins {0, 1}, {2, 3}, {4}
    new = indicators([[0, 0, 1], [0, 1, 0], [1, 1, 1], [0, 0, 0], [NAN, NAN, NAN]])
    # K3 and K2 were never chosen: last rest leaf; K1 wins over everything.
    assert disc.transform(new).tolist() == [1, 1, 0, 2, 2]


@pytest.mark.parametrize(
    "row, expected",
    [
        ([0.5, 0, 0], 0),  # exactly 0.5 has the category
        ([0.49999997, 0, 0], 4),
        ([NAN, 0, 1], 2),
        ([-1, 2, 0], 1),
        ([0, 1, 1], 1),  # K2 was chosen before K3
        ([NAN, NAN, NAN], 4),
        ([0, 0, 0, 1], 4),  # a category outside the trained rows
    ],
)
def test_indicator_test_when_routing(row, expected):
    disc = worked()
    X = indicators([row + [0] * (4 - len(row))])
    assert disc.transform(X).tolist() == [expected]


def test_training_indicators_that_are_nan_or_small():
    # Sample 1 has K1 only as NaN and sample 2 only as 0.4, so both have no
    # category; sample 3 has only a category outside the listed rows.
    X = indicators([[1, 0, 0], [NAN, 0, 0], [0.4, 0, 0], [0, 0, 1], [0.5, 0, 0], [0, 1, 0]])
    y = np.array([0, 1, 1, 1, 0, 1], dtype=np.uint64)
    disc = CCD()
    disc.Train(X, np.array([0, 1], dtype=np.uint64), y, 2)
    assert [b.tolist() for b in disc.getInSampleDiscretizations()] == [[0, 4], [5], [1, 2, 3]]
    assert disc.transform(X).tolist() == [0, 2, 2, 2, 0, 1]


def test_empty_features_keep_one_empty_leaf():
    disc = CCD()
    disc.Train(WORKED_X, np.array([], dtype=np.uint64), WORKED_Y, 2)
    assert disc.numLeaves == 1
    assert [b.tolist() for b in disc.getInSampleDiscretizations()] == [[], [0, 1, 2, 3, 4]]
    assert disc.getLeafNodeWeights() == [0.0, 5.0]
    assert disc.getBinPredictions().tolist() == [0, 0]
    assert disc.transform(indicators([[1, 1, 1], [0, 0, 0]])).tolist() == [1, 1]


@pytest.mark.parametrize("features, first", [((0, 1), [0, 1]), ((1, 0), [2, 3])])
def test_equal_gains_go_to_the_earlier_feature(features, first):
    # K1 and K2 hold two class-1 samples each; the others are class 0.
    X = indicators([[1, 0], [1, 0], [0, 1], [0, 1], [0, 0], [0, 0], [0, 0], [0, 0]])
    y = np.array([1, 1, 1, 1, 0, 0, 0, 0], dtype=np.uint64)
    disc = CCD()
    disc.Train(X, np.array(features, dtype=np.uint64), y, 2, maxDepth=1)
    assert disc.getInSampleDiscretizations()[0].tolist() == first


@pytest.mark.parametrize(
    "minLeafSize, bins",
    [(0, [[0, 1, 2, 3], [], []]), (1, [[0, 1, 2, 3], []])],
)
def test_category_that_every_sample_has(minLeafSize, bins):
    # Its rest side is empty: allowed only with minLeafSize 0, and then the
    # zero gain passes minGainSplit 0.
    X = indicators([[1], [1], [1], [1]])
    y = np.array([0, 0, 1, 1], dtype=np.uint64)
    disc = CCD()
    disc.Train(X, np.array([0], dtype=np.uint64), y, 2, minLeafSize=minLeafSize, minGainSplit=0.0)
    assert [b.tolist() for b in disc.getInSampleDiscretizations()] == bins
    assert disc.numLeaves == len(bins) - 1
    assert disc.getBinPredictions().tolist() == [0] * len(bins)


# K1 (samples 0-2), K2 (3-5), K3 (6-9) with class counts {0: 0, 1: 3},
# {0: 1, 1: 2}, {0: 3, 1: 1}. Root gains: gini 0.137, 0.004, 0.163 (K3 first);
# entropy 0.281, 0.006, 0.256 (K1 first).
CRITERION_X = np.repeat(np.eye(3, dtype=np.float32), [3, 3, 4], axis=0)
CRITERION_Y = np.array([1, 1, 1, 0, 1, 1, 0, 0, 0, 1], dtype=np.uint64)
FIRST_BIN = {"gini": list(range(6, 10)), "entropy": [0, 1, 2]}


def first_bin(*criterion):
    disc = CCD(*criterion)
    disc.Train(CRITERION_X, np.arange(3, dtype=np.uint64), CRITERION_Y, 2, maxDepth=1)
    return disc.getInSampleDiscretizations()[0].tolist()


@pytest.mark.parametrize(
    "spelling, meaning",
    [
        ((), "gini"),
        (("gini",), "gini"),
        (("ENTROPY",), "entropy"),
        ((" log_loss\n",), "entropy"),
        ((b"entropy",), "entropy"),
        (("\tGini ",), "gini"),
    ],
)
def test_classification_criterion_spellings(spelling, meaning):
    assert first_bin(*spelling) == FIRST_BIN[meaning]


# Targets 0, 0, 9 in the only category: mean 3, median 0.
def category_prediction(*criterion):
    disc = CRD(*criterion)
    X = indicators([[1], [1], [1]])
    disc.Train(X, np.array([0], dtype=np.uint64), np.array([0, 0, 9], dtype=np.float32))
    return disc.getBinPredictions().tolist()[0]


@pytest.mark.parametrize(
    "spelling, expected",
    [
        ((), 3.0),
        (("mse",), 3.0),
        ((" Squared_Error ",), 3.0),
        (("MAE",), 0.0),
        (("absolute_error",), 0.0),
    ],
)
def test_regression_criterion_spellings(spelling, expected):
    assert category_prediction(*spelling) == expected


@pytest.mark.parametrize(
    "cls, spelling, shown",
    [
        (CCD, " Gini Index ", "gini index"),
        (CCD, "mse", "mse"),
        (CRD, " L2", "l2"),
        (CRD, "gini", "gini"),
    ],
)
def test_unknown_criterion(cls, spelling, shown):
    if cls is CCD:
        accepted = "'gini', 'entropy', or 'log_loss'"
    else:
        accepted = "'squared_error' or 'absolute_error'"
    with pytest.raises(ValueError) as info:
        cls(spelling)
    assert str(info.value) == f"criterion must be {accepted} (got '{shown}')"


# ---------------------------------------------------------------------------
# Predictions of every bin, the no-category bin included


# Every sample has K1 or K2, so the no-category bin stays empty.
PURE_X = indicators([[1, 0], [1, 0], [0, 1], [0, 1], [0, 1]])


def test_empty_no_category_bin_predicts_class_zero():
    y = np.array([[1, 2], [1, 2], [2, 1], [2, 1], [2, 1]], dtype=np.uint64)
    disc = CCD()
    disc.Train(PURE_X, np.array([0, 1], dtype=np.uint64), y, [3, 3])
    assert disc.numLeaves == 2
    assert [b.tolist() for b in disc.getInSampleDiscretizations()] == [[0, 1], [2, 3, 4], []]
    predictions = disc.getBinPredictions()
    assert predictions.dtype == np.uint64
    assert predictions.tolist() == [[1, 2], [2, 1], [0, 0]]


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
def test_regression_with_two_outputs(criterion):
    y = np.array([[5, -1], [5, -1], [7, 4], [7, 4], [7, 4]], dtype=np.float32)
    disc = CRD(criterion)
    disc.Train(PURE_X, np.array([0, 1], dtype=np.uint64), y)
    assert disc.numLeaves == 2
    predictions = disc.getBinPredictions()
    assert predictions.dtype == np.float32 and predictions.shape == (3, 2)
    assert predictions.tolist() == [[5.0, -1.0], [7.0, 4.0], [0.0, 0.0]]
    assert disc.getLeafNodeWeights() == [2.0, 3.0, 0.0]


# ---------------------------------------------------------------------------
# Errors, and rejected calls that leave a trained object as it was


# A trained chain over the four indicator rows of ERROR_X (row 3 is never
# used), and a probe of every combination of those rows plus NaN rows.
ERROR_X = indicators(
    [
        [1, 0, 0, 0],
        [1, 0, 0, 1],
        [0, 1, 0, 0],
        [0, 1, 0, 0],
        [0, 0, 1, 0],
        [0, 0, 0, 1],
        [0, 0, 0, 0],
    ]
)
ERROR_Y = np.array([0, 0, 1, 1, 2, 1, 2], dtype=np.uint64)
ERROR_FEATURES = np.array([0, 1, 2], dtype=np.uint64)
PROBE = np.vstack(
    [
        (np.arange(16)[:, None] >> np.arange(4) & 1).astype(np.float32),
        np.full((1, 4), np.nan, dtype=np.float32),
    ]
)


def trained_for_errors(task):
    if task == "classification":
        disc = CCD()
        disc.Train(ERROR_X, ERROR_FEATURES, ERROR_Y, 3)
    else:
        disc = CRD()
        disc.Train(ERROR_X, ERROR_FEATURES, ERROR_Y.astype(np.float32))
    assert disc.numLeaves >= 2
    return disc


X_MESSAGE = "X must be a 2D numpy array with shape (N_samples, N_features)"
Y_MESSAGE = "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"
FEATURE_3 = np.array([3], dtype=np.uint64)

CLASSIFICATION_ERRORS = [
    ({"X": ERROR_X[:, 0]}, ValueError, X_MESSAGE),
    ({"features": [[0, 1]]}, ValueError, "features must be a 1D numpy array"),
    ({"y": ERROR_Y[:, None, None]}, ValueError, Y_MESSAGE),
    ({"y": ERROR_Y[:-1]}, ValueError, "y length must match X.shape[0]"),
    ({"numClasses": True}, ValueError, "numClasses cannot be bool"),
    ({"numClasses": None}, ValueError, "numClasses must be an int or a sequence of ints"),
    (
        {"numClasses": [3, 3]},
        ValueError,
        "numClasses sequence length must match the number of outputs (y.shape[1])",
    ),
    ({"sample_weight": np.ones(6)}, ValueError, "sample_weights length must match X.shape[0]"),
    ({"sample_weight": np.ones((7, 1))}, ValueError, "sample_weights must be a 1D numpy array"),
    # Checked by the discretizer, with a feature list that would reroute PROBE.
    ({"features": FEATURE_3, "numClasses": 1}, ValueError, "numClasses must be >= 2"),
    (
        {"features": FEATURE_3, "y": np.c_[ERROR_Y, ERROR_Y], "numClasses": [3, 1]},
        ValueError,
        "numClasses must be >= 2",
    ),
    ({"features": [3, 4]}, ValueError, "feature index out of range for X"),
    (
        {"features": FEATURE_3, "numClasses": 2},
        ValueError,
        "label 2 of output 0 is not below its numClasses (2)",
    ),
    (
        {"features": FEATURE_3, "y": np.c_[ERROR_Y, ERROR_Y + 1], "numClasses": [3, 3]},
        ValueError,
        "label 3 of output 1 is not below its numClasses (3)",
    ),
]

REGRESSION_ERRORS = [
    ({"X": ERROR_X[None]}, ValueError, X_MESSAGE),
    ({"y": ERROR_Y[:, None, None]}, ValueError, Y_MESSAGE),
    ({"y": ERROR_Y[1:]}, ValueError, "y length must match X.shape[0]"),
    ({"sample_weight": np.ones(8)}, ValueError, "sample_weights length must match X.shape[0]"),
    ({"features": [3, 4]}, ValueError, "feature index out of range for X"),
    ({"numClasses": 3}, TypeError, None),
]


@pytest.mark.parametrize(
    "task, change, error, message",
    [("classification", *case) for case in CLASSIFICATION_ERRORS]
    + [("regression", *case) for case in REGRESSION_ERRORS],
)
def test_rejected_train_keeps_the_trained_object(task, change, error, message):
    disc = trained_for_errors(task)
    before = snapshot(disc, PROBE)
    arguments = {"X": ERROR_X, "features": FEATURE_3, "y": ERROR_Y}
    if task == "classification":
        arguments["numClasses"] = 3
    else:
        arguments["y"] = ERROR_Y.astype(np.float32)
    arguments.update(change)
    with pytest.raises(error) as info:
        disc.Train(**arguments)
    if message is not None:
        assert str(info.value) == message
    assert_same_snapshot(before, snapshot(disc, PROBE))


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_accepted_train_replaces_the_trained_object(task):
    # The counterpart of the rejected calls above: the same base arguments do
    # train, like on a fresh object, and then PROBE routes by row 3 alone.
    disc = trained_for_errors(task)
    fresh = CCD() if task == "classification" else CRD()
    y = ERROR_Y if task == "classification" else ERROR_Y.astype(np.float32)
    extra = (3,) if task == "classification" else ()
    for target in (disc, fresh):
        target.Train(ERROR_X, FEATURE_3, y, *extra)
    assert outputs_of(disc) == outputs_of(fresh)
    assert [b.tolist() for b in disc.getInSampleDiscretizations()] == [[1, 5], [], [0, 2, 3, 4, 6]]
    has_row_3 = PROBE[:, 3] >= 0.5
    assert disc.transform(PROBE).tolist() == np.where(has_row_3, 0, 2).tolist()


@pytest.mark.parametrize("cls", [CCD, CRD])
def test_untrained_outputs(cls):
    disc = cls()
    assert disc.numLeaves == 0
    for call in (
        disc.getLeafNodeWeights,
        disc.getInSampleDiscretizations,
        disc.getBinPredictions,
        lambda: disc.transform(WORKED_X),
    ):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == UNTRAINED
    with pytest.raises(ValueError) as info:
        disc.transform(WORKED_X[0])
    assert str(info.value) == X_MESSAGE


def test_transform_needs_the_trained_rows():
    disc = worked()
    # A sample without K1 and K2 reaches row 2, which this X lacks.
    with pytest.raises(IndexError) as info:
        disc.transform(indicators([[0, 0]]))
    assert str(info.value) == "Mat::operator(): index out of bounds"
    assert disc.transform(np.zeros((0, 3), dtype=np.float32)).tolist() == []


# ---------------------------------------------------------------------------
# A plain reference of chain growth, leaf processing and routing

EPSILON = 2.0**-52


class Reference:
    """Chain growth written out step by step; sums run in sample order."""

    def __init__(self, X, features, y, weights, criterion, numClasses=None):
        self.has = X >= np.float32(0.5)  # NaN compares false
        self.features = [int(f) for f in features]
        self.y = y.reshape(len(X), -1)
        self.w = [float(v) for v in weights]
        self.criterion = criterion
        self.numClasses = numClasses

    def weight(self, samples):
        total = 0.0
        for s in samples:
            total += self.w[s]
        return total

    def histograms(self, samples):
        result = []
        for j, classes in enumerate(self.numClasses):
            counts = [0.0] * classes
            for s in samples:
                counts[int(self.y[s, j])] += self.w[s]
            result.append(counts)
        return result

    def sorted_output(self, j, samples):
        # Targets are distinct in these tests, so the order is unique.
        order = sorted(samples, key=lambda s: self.y[s, j])
        return [float(self.y[s, j]) for s in order], [self.w[s] for s in order]

    def absolute_error(self, j, samples):
        ys, ws = self.sorted_output(j, samples)
        total_weight = 0.0
        for w in ws:
            total_weight += w
        if total_weight <= 0:
            return 0.0, 0.0
        total = 0.0
        for y, w in zip(ys, ws, strict=True):
            total += y * w
        half = 0.5 * total_weight
        below = moment = 0.0
        k = len(ys) - 1
        for i, (y, w) in enumerate(zip(ys, ws, strict=True)):
            if below + w > half:
                k = i
                break
            below += w
            moment += y * w
        median = ys[k]
        if k >= 1 and abs(below - half) <= 1e-12:
            median = (ys[k] + ys[k - 1]) * 0.5
        mae = (
            (below * median - moment) + ((total - moment) - (total_weight - below) * median)
        ) / total_weight
        return median, mae

    def moments(self, samples):
        result = []
        for j in range(self.y.shape[1]):
            s = q = 0.0
            for i in samples:
                y, w = float(self.y[i, j]), self.w[i]
                s += y * w
                q += y * (w * y)
            result.append((s, q))
        return result

    def score(self, samples):
        if not samples:
            return 0.0
        W = self.weight(samples)
        if W <= 0:
            return 0.0
        result = 0.0
        if self.criterion in ("gini", "entropy"):
            for counts in self.histograms(samples):
                T = 0.0
                for c in counts:
                    T += c
                if T <= 0:
                    continue
                acc = 0.0
                for c in counts:
                    if self.criterion == "gini":
                        acc += (c / T) * (c / T)
                    elif c > 0:
                        acc += (c / T) * math.log2(c / T)
                result += 1.0 - acc if self.criterion == "gini" else -acc
        elif self.criterion == "squared_error":
            for s, q in self.moments(samples):
                m = s / W
                result += ((m * W) * m + ((m * -2.0) * s + q)) / W
        else:
            for j in range(self.y.shape[1]):
                result += self.absolute_error(j, samples)[1]
        return result

    def predict(self, samples):
        if self.criterion in ("gini", "entropy"):
            return [int(np.argmax(counts)) for counts in self.histograms(samples)]
        W = self.weight(samples)
        if self.criterion == "squared_error":
            return [float(np.float32(s / W)) if W > 0 else 0.0 for s, _ in self.moments(samples)]
        medians = [self.absolute_error(j, samples)[0] for j in range(self.y.shape[1])]
        return [float(np.float32(m)) for m in medians]

    def best_split(self, samples, features, minLeafSize):
        parent = self.score(samples)
        W = self.weight(samples)
        if not samples or W <= 0 or not features:
            return None
        best = None
        for f in features:
            inside = [s for s in samples if self.has[s, f]]
            outside = [s for s in samples if not self.has[s, f]]
            if len(inside) < minLeafSize or len(outside) < minLeafSize:
                continue
            w_in, w_out = self.weight(inside), self.weight(outside)
            s_out = self.score(outside)
            s_in = self.score(inside)
            gain = parent - (w_out * s_out + w_in * s_in) / W
            if best is None or gain > best[0]:
                best = (gain, f, inside, outside)
        return best

    def grow(self, minLeafSize=1, minGainSplit=1e-7, maxDepth=0, maxLeafNodes=0):
        """Returns the chosen categories and the tree's leaves in bin order."""
        samples = list(range(len(self.w)))
        features = list(self.features)
        depth = 0
        score = self.score(samples)
        chosen, leaves = [], []
        split = self.best_split(samples, features, minLeafSize) if score > EPSILON else None
        leaf_count = 1
        while split is not None:
            # The one pending node is popped unless the leaf budget is spent,
            # and split only when its gain and depth allow.
            if maxLeafNodes and leaf_count >= maxLeafNodes:
                break
            gain, f, inside, outside = split
            if minGainSplit > EPSILON + gain or (maxDepth and depth > maxDepth - 1):
                break
            chosen.append(f)
            leaves.append(inside)
            samples, depth = outside, depth + 1
            features = [g for g in features if g != f]
            score = self.score(samples)
            split = None
            if score > EPSILON and (not maxDepth or depth <= maxDepth - 1):
                split = self.best_split(samples, features, minLeafSize)
            leaf_count += 1
        leaves.append(samples)
        return chosen, leaves

    def train(self, **limits):
        self.chosen, leaves = self.grow(**limits)
        bins, pool = [], []
        for leaf in leaves:
            kept = [s for s in leaf if self.has[s, self.features].any()]
            pool += [s for s in leaf if not self.has[s, self.features].any()]
            bins.append(kept)
        bins.append(pool)
        self.bins = bins
        return {
            "numLeaves": len(leaves),
            "bins": bins,
            "weights": [self.weight(b) for b in bins],
            "predictions": [self.predict(b) for b in bins],
        }

    def route(self, X):
        has = X >= np.float32(0.5)
        result = []
        for row in has:
            if not row[self.features].any():
                result.append(len(self.bins) - 1)
            else:
                hits = [b for b, f in enumerate(self.chosen) if row[f]]
                result.append(hits[0] if hits else len(self.chosen))
        return result


def random_problem(seed, layout, task):
    """Indicator rows 0..F-1 of which the listed features are a shuffled
    subset (all of them in order for "wide") with a repeat; some samples have
    no category, some indicators are NaN or lie near 0.5, the weights include
    zeros, and the targets follow the categories more or less closely."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 60))
    # "wide": more rows than one 64-bit mask holds, listed in order.
    rows = 70 if layout == "wide" else int(rng.integers(4, 10))
    if layout == "one-hot":
        codes = rng.integers(-1, rows, size=n)  # -1: no category
        X = (codes[:, None] == np.arange(rows)).astype(np.float32)
    else:
        X = (rng.random((n, rows)) < (0.3 if layout == "multi-hot" else 0.03)).astype(np.float32)
        codes = np.argmax(X, axis=1) - (X.sum(axis=1) == 0)
    ones, zeros = X == 1, X == 0
    X[ones] = rng.choice(np.float32([1, 0.5, 2, NAN]), ones.sum(), p=[0.7, 0.1, 0.1, 0.1])
    X[zeros] = rng.choice(np.float32([0, 0.49, -1, NAN]), zeros.sum(), p=[0.85, 0.05, 0.05, 0.05])
    features = np.arange(rows) if layout == "wide" else rng.permutation(rows)[: max(1, rows - 1)]
    features = np.append(features, features[0]).astype(np.uint64)
    outputs = 1 + seed % 2
    strength = [0.8, 0.3, 0.0][seed % 3]
    if task == "classification":
        numClasses = [int(c) for c in rng.integers(2, 4, size=outputs)]
        base = (codes[:, None] + np.arange(outputs)) % 3
        noise = rng.integers(0, 3, size=(n, outputs))
        y = np.where(rng.random((n, outputs)) < strength, base, noise) % np.array(numClasses)
        y = y.astype(np.uint64)
    else:
        numClasses = None
        signal = strength * codes[:, None] * (1.0 + np.arange(outputs))
        y = (signal + rng.normal(size=(n, outputs))).astype(np.float32)
        assert all(len(np.unique(column)) == n for column in y.T)
    if outputs == 1:
        y = y[:, 0]
    weights = rng.choice(np.float32([0, 0.5, 1, 2, 3.25]), size=n)
    probe = (rng.random((40, rows)) < 0.3).astype(np.float32)
    probe[rng.random(probe.shape) < 0.05] = NAN
    return X, features, y, numClasses, weights, probe


LIMITS = [
    {},
    {"minLeafSize": 0, "minGainSplit": 0.0},
    {"minLeafSize": 4},
    {"minGainSplit": 0.02},
    {"maxDepth": 1},
    {"maxDepth": 3},
    {"maxLeafNodes": 1},
    {"maxLeafNodes": 3},
    {"maxDepth": 4, "maxLeafNodes": 3, "minLeafSize": 2},
]


def limits_id(limits):
    return ",".join(f"{name}={value}" for name, value in limits.items()) or "defaults"


@pytest.mark.parametrize("criterion", ["gini", "entropy", "squared_error", "absolute_error"])
@pytest.mark.parametrize("limits", LIMITS, ids=limits_id)
@pytest.mark.parametrize("layout", ["one-hot", "multi-hot", "wide"])
def test_matches_the_reference_chain(criterion, limits, layout):
    task = "classification" if criterion in ("gini", "entropy") else "regression"
    for seed in range(6):
        X, features, y, numClasses, weights, probe = random_problem(seed, layout, task)
        reference = Reference(X, features, y, weights, criterion, numClasses)
        expected = reference.train(**limits)
        if task == "classification":
            disc = CCD(criterion)
            disc.Train(X, features, y, numClasses, sample_weight=weights, **limits)
        else:
            disc = CRD(criterion)
            disc.Train(X, features, y, sample_weight=weights, **limits)
        context = f"seed {seed}"
        assert disc.numLeaves == expected["numLeaves"], context
        assert [b.tolist() for b in disc.getInSampleDiscretizations()] == expected["bins"], context
        assert disc.getLeafNodeWeights() == expected["weights"], context
        predictions = disc.getBinPredictions().tolist()
        if y.ndim == 1:
            predictions = [[p] for p in predictions]
        assert predictions == expected["predictions"], context
        assert disc.transform(X).tolist() == reference.route(X), context
        assert disc.transform(probe).tolist() == reference.route(probe), context


# ---------------------------------------------------------------------------
# Memory with many classes

# Trains on 200 samples of 2000 one-hot categories with labels drawn from a
# million classes, then prints the peak resident memory of the training alone
# (VmHWM, reset first through clear_refs) and the outputs, which must be those
# of the same labels given as their ranks among the classes that occur.
MANY_CLASSES_SCRIPT = textwrap.dedent("""
    import json
    import numpy as np
    import Sorbinet

    def peak():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

    rng = np.random.default_rng(11)
    n, categories, classes = 200, 2000, 10**6
    X = np.zeros((n, categories), np.float32)
    X[np.arange(n), rng.integers(0, categories, n)] = 1
    y = rng.integers(0, classes, n).astype(np.uint64)
    features = np.arange(categories, dtype=np.uint64)
    disc = Sorbinet.CategoricalClassificationDiscretizer()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = peak()
    disc.Train(X, features, y, classes, maxLeafNodes=2)
    grown = peak() - before

    occurring, ranks = np.unique(y, return_inverse=True)
    ranked = Sorbinet.CategoricalClassificationDiscretizer()
    ranked.Train(X, features, ranks.astype(np.uint64), len(occurring), maxLeafNodes=2)

    def outputs(d, predictions):
        return [d.numLeaves, d.getLeafNodeWeights(),
                [b.tolist() for b in d.getInSampleDiscretizations()], predictions,
                d.transform(X[:50]).tolist()]

    bins = disc.getInSampleDiscretizations()
    filled = [b for b, members in enumerate(bins) if len(members)]
    print(json.dumps({
        "grown": grown,
        "outputs": outputs(disc, disc.getBinPredictions()[filled].tolist()),
        "ranked": outputs(ranked, occurring[ranked.getBinPredictions()[filled]].tolist()),
    }))
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux /proc")
def test_many_classes_keep_memory_to_the_samples():
    # Per-category histograms over every class would take 2000 x 10^6 doubles
    # (16 GB); what the training needs follows the 200 labels instead. The
    # peak is measured rather than capped: an address-space limit would stop
    # AddressSanitizer from starting.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(Sorbinet.__file__), os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", MANY_CLASSES_SCRIPT], env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["grown"] < 2**30
    assert report["outputs"] == report["ranked"]
    assert report["outputs"][0] == 2
