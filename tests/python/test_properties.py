"""Invariants of trained discretizers on random data, for every class and criterion.

Whatever the data and the growth limits, the bins partition the training
samples, routing the training matrix reproduces them, one-feature bins are
ordered intervals, categorical bins follow the chosen categories, and every
prediction is the one computed here independently from the bin's samples.
Weights are multiples of 1/4 so that every weight sum is exact in any order.
"""

import itertools

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import Sorbinet
from support import UNTRAINED, ZERO_WEIGHT_LEAF

CLASSIFICATION = ["gini", "entropy"]
REGRESSION = ["squared_error", "absolute_error"]

# ---------------------------------------------------------------- strategies

# Each kind of value: a strategy for small problems, and a pool that a seeded
# generator draws from for large ones (whose nodes take the splitters' long
# scans; drawing hundreds of values one by one would be slow).
NEXT_ABOVE_HALF = float(np.nextafter(np.float32(0.5), np.float32(1)))
KINDS = {
    "feature": (
        st.one_of(st.integers(-4, 4).map(float),  # many ties
                  st.floats(-100, 100, width=32),
                  st.sampled_from([np.nan, np.inf, -np.inf, 0.5, NEXT_ABOVE_HALF])),
        lambda rng: np.concatenate([np.arange(-4, 5), rng.uniform(-100, 100, 40),
                                    [np.nan, np.inf, -np.inf, 0.5, NEXT_ABOVE_HALF]]),
    ),
    "indicator": (  # around the test value >= 0.5
        st.one_of(st.sampled_from([0.0, 1.0]),
                  st.sampled_from([0.5, 0.49999997, np.nan, -1.0, 2.0, np.inf])),
        lambda rng: np.array([0.0, 1.0] * 6 + [0.5, 0.49999997, np.nan, -1.0, 2.0, np.inf]),
    ),
    "weight": (
        st.sampled_from([0.0, 0.25, 0.5, 1.0, 2.0, 3.0]),
        lambda rng: np.array([0.0, 0.25, 0.5, 1.0, 2.0, 3.0]),
    ),
    "target": (
        st.one_of(st.integers(-5, 5).map(float), st.floats(-100, 100, width=32)),
        lambda rng: np.concatenate([np.arange(-5, 6), rng.uniform(-100, 100, 20)]),
    ),
}
SMALL = 40

limits = st.fixed_dictionaries({
    "minLeafSize": st.integers(0, 6),
    "minGainSplit": st.sampled_from([0.0, 1e-7, 1e-3, 0.05, 0.3]),
    "maxDepth": st.integers(0, 5),
    "maxLeafNodes": st.integers(0, 10),
})


def column(draw, n, kind, dtype=np.float32, classes=None):
    if classes is not None:  # labels of one output
        small, pool = st.integers(0, classes - 1), (lambda rng: np.arange(classes))
    else:
        small, pool = KINDS[kind]
    if n <= SMALL:
        return np.array(draw(st.lists(small, min_size=n, max_size=n)), dtype=dtype)
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    return rng.choice(pool(rng), n).astype(dtype)


@st.composite
def problems(draw, categorical, classification):
    """X, features, y, extra Train arguments, and the growth limits."""
    n = draw(st.integers(1, SMALL) | st.integers(150, 400))
    width = draw(st.integers(1, 4))
    X = np.stack([column(draw, n, "indicator" if categorical else "feature")
                  for _ in range(width)], axis=1)
    if categorical:
        features = draw(st.lists(st.integers(0, width - 1), max_size=5))  # repeats, or none
    else:
        features = [draw(st.integers(0, width - 1))]
    outputs = draw(st.integers(1, 3))
    extra = {}
    if classification:
        counts = [draw(st.integers(2, 4)) for _ in range(outputs)]
        y = np.stack([column(draw, n, "label", np.uint64, classes=c) for c in counts], axis=1)
        extra["numClasses"] = counts[0] if len(set(counts)) == 1 and draw(st.booleans()) else counts
    else:
        y = np.stack([column(draw, n, "target") for _ in range(outputs)], axis=1)
    if outputs == 1 and draw(st.booleans()):
        y = y[:, 0]
    extra["sample_weight"] = column(draw, n, "weight") if draw(st.booleans()) else None
    return X, np.array(features, np.uint64), y, extra, draw(limits)


# ------------------------------------------------------ independent oracles

def unit_or(weights, n):
    return np.ones(n) if weights is None else weights.astype(np.float64)


def majority(labels, weights, classes):
    """Class of largest weight; np.argmax takes the lowest class on a tie."""
    return int(np.argmax(np.bincount(labels.astype(np.int64), weights=weights, minlength=classes)))


def weighted_mean(targets, weights):
    total = weights.sum()
    return 0.0 if total <= 0 else float((targets.astype(np.float64) * weights).sum() / total)


def weighted_median(targets, weights):
    """The smallest target whose cumulative weight passes half the total; when
    exactly half the weight lies below it, the midpoint of it and the largest
    target below. 0 without positive weight."""
    total = weights.sum()
    if total <= 0:
        return 0.0
    distinct, inverse = np.unique(targets.astype(np.float64), return_inverse=True)
    per_value = np.bincount(inverse, weights=weights)
    cumulative = np.cumsum(per_value)
    half = 0.5 * total
    m = int(np.argmax(cumulative > half))
    below = cumulative[m] - per_value[m]
    if m > 0 and abs(below - half) <= 1e-12:
        return (distinct[m] + distinct[m - 1]) * 0.5
    return float(distinct[m])


def expected_prediction(criterion, y, w, members, numClasses):
    """One value per output for the samples of one bin."""
    y2 = y.reshape(len(y), -1)
    result = []
    for j in range(y2.shape[1]):
        targets, weights = y2[members, j], w[members]
        if criterion in CLASSIFICATION:
            classes = numClasses if np.isscalar(numClasses) else numClasses[j]
            result.append(majority(targets, weights, classes))
        elif criterion == "squared_error":
            result.append(weighted_mean(targets, weights))
        else:
            result.append(weighted_median(targets, weights))
    return result


def assert_prediction(criterion, got, expected, y, w, members):
    got = np.atleast_1d(got)
    if criterion in CLASSIFICATION or criterion == "absolute_error":
        np.testing.assert_array_equal(got, np.float32(expected) if got.dtype == np.float32
                                      else np.array(expected, np.uint64))
    else:  # a mean rounded to float32 after incremental sums
        y2 = y.reshape(len(y), -1)[members].astype(np.float64)
        scale = (np.abs(y2) * w[members, None]).sum(axis=0) / max(w[members].sum(), 1e-300)
        np.testing.assert_allclose(got, expected, rtol=2e-7, atol=1e-9 + 1e-9 * scale.max())


# ----------------------------------------------------------- shared checks

def assert_bins_partition(disc, n, w):
    bins = disc.getInSampleDiscretizations()
    weights = disc.getLeafNodeWeights()
    assert len(bins) == len(weights) == disc.numLeaves + 1
    assert all(b.dtype == np.uint64 and b.ndim == 1 for b in bins)
    everything = np.concatenate(bins)
    np.testing.assert_array_equal(np.sort(everything), np.arange(n))  # a partition of 0..N-1
    assert sum(len(b) for b in bins) == n
    for members, weight in zip(bins, weights, strict=True):
        assert weight == pytest.approx(w[members.astype(np.intp)].sum(), rel=1e-12, abs=1e-12)
    assert sum(weights) == pytest.approx(w.sum(), rel=1e-12, abs=1e-12)
    return [b.astype(np.intp) for b in bins]


def assert_routing_reproduces_bins(disc, X, bins):
    routed = disc.transform(X)
    assert routed.dtype == np.uint64 and routed.shape == (len(X),)
    for b, members in enumerate(bins):
        assert (routed[members] == b).all()


def prediction_rows(disc, entries):
    predictions = disc.getBinPredictions()
    assert predictions.shape[0] == entries
    return predictions


def train(cls, criterion, X, features, y, extra, grown):
    disc = cls(criterion)
    disc.Train(X, features, y, **extra, **grown)
    return disc


# ------------------------------------------------------------- one feature

def check_one_feature(cls, criterion, problem):
    X, features, y, extra, grown = problem
    n = len(X)
    w = unit_or(extra["sample_weight"], n)
    values = X[:, features[0]]
    finite = np.isfinite(values)
    try:
        disc = train(cls, criterion, X, features, y, extra, grown)
    except RuntimeError as error:
        # Squared error cannot predict a leaf without weight.
        assert criterion == "squared_error" and str(error) == ZERO_WEIGHT_LEAF
        assert (w[finite] == 0).any()
        return
    if not finite.any():  # nothing to grow: the object stays untrained
        assert disc.numLeaves == 0
        with pytest.raises(RuntimeError, match=UNTRAINED):
            disc.getLeafNodeWeights()
        return

    bins = assert_bins_partition(disc, n, w)
    leaves = disc.numLeaves
    np.testing.assert_array_equal(bins[-1], np.flatnonzero(~finite))  # non-finite: last bin
    assert_routing_reproduces_bins(disc, X, bins)

    tree_bins = bins[:-1]
    assert all(len(b) > 0 for b in tree_bins)
    for lower, upper in itertools.pairwise(tree_bins):  # ordered intervals
        assert values[lower].max() < values[upper].min()
    if leaves > 1:
        assert min(len(b) for b in tree_bins) >= max(grown["minLeafSize"], 1)
    if grown["maxLeafNodes"]:
        assert leaves <= grown["maxLeafNodes"]
    if grown["maxDepth"]:
        assert leaves <= 2 ** grown["maxDepth"]

    predictions = prediction_rows(disc, leaves)
    for b, members in enumerate(tree_bins):
        expected = expected_prediction(criterion, y, w, members, extra.get("numClasses"))
        assert_prediction(criterion, predictions[b], expected, y, w, members)

    # Training again on the same object gives the same bins.
    disc.Train(X, features, y, **extra, **grown)
    assert [b.tolist() for b in disc.getInSampleDiscretizations()] == [b.tolist() for b in bins]


@pytest.mark.parametrize("criterion", CLASSIFICATION)
@given(problem=problems(categorical=False, classification=True))
def test_univariate_classification_invariants(criterion, problem):
    check_one_feature(Sorbinet.UnivariateClassificationDiscretizer, criterion, problem)


@pytest.mark.parametrize("criterion", REGRESSION)
@given(problem=problems(categorical=False, classification=False))
def test_univariate_regression_invariants(criterion, problem):
    check_one_feature(Sorbinet.UnivariateRegressionDiscretizer, criterion, problem)


# ------------------------------------------------------------- categorical

def check_categorical(cls, criterion, problem):
    X, features, y, extra, grown = problem
    n, width = X.shape
    w = unit_or(extra["sample_weight"], n)
    disc = train(cls, criterion, X, features, y, extra, grown)
    bins = assert_bins_partition(disc, n, w)
    leaves = disc.numLeaves
    assert_routing_reproduces_bins(disc, X, bins)

    has = X[:, features.astype(np.intp)] >= 0.5  # NaN has no category
    np.testing.assert_array_equal(bins[-1], np.flatnonzero(~has.any(axis=1)))

    # Probe each category alone: a chosen one routes to its own category bin
    # (0 .. leaves-2, in the order chosen), any other to the last rest leaf.
    probes = np.zeros((width, width), np.float32)
    np.fill_diagonal(probes, 1.0)
    bin_of_row = disc.transform(probes).astype(np.intp)
    chosen = {int(f): int(bin_of_row[f]) for f in features}
    assert all(b <= leaves - 1 for b in chosen.values())
    assert sorted(b for b in chosen.values() if b < leaves - 1) == list(range(leaves - 1))
    # A sample with several categories lands in the bin of the first chosen.
    rows = features.astype(np.intp)
    for s in np.flatnonzero(has.any(axis=1)):
        expected = min(chosen[int(f)] for f in rows[has[s]])
        assert s in bins[expected]

    if grown["maxLeafNodes"]:
        assert leaves <= grown["maxLeafNodes"]
    if grown["maxDepth"]:
        assert leaves - 1 <= grown["maxDepth"]  # one split per level of the chain
    for members in bins[:-2]:  # category leaves
        assert len(members) >= grown["minLeafSize"]

    predictions = prediction_rows(disc, leaves + 1)
    for b, members in enumerate(bins):
        expected = expected_prediction(criterion, y, w, members, extra.get("numClasses"))
        assert_prediction(criterion, predictions[b], expected, y, w, members)


@pytest.mark.parametrize("criterion", CLASSIFICATION)
@given(problem=problems(categorical=True, classification=True))
def test_categorical_classification_invariants(criterion, problem):
    check_categorical(Sorbinet.CategoricalClassificationDiscretizer, criterion, problem)


@pytest.mark.parametrize("criterion", REGRESSION)
@given(problem=problems(categorical=True, classification=False))
def test_categorical_regression_invariants(criterion, problem):
    check_categorical(Sorbinet.CategoricalRegressionDiscretizer, criterion, problem)


@pytest.mark.parametrize("cls", [Sorbinet.UnivariateRegressionDiscretizer,
                                 Sorbinet.CategoricalRegressionDiscretizer])
@pytest.mark.parametrize("weights, expected", [
    # Exactly half the weight lies below 3: the midpoint of 1 and 3, whatever
    # the order of the weightless 3 among the samples.
    ([1, 0, 1], 2.0),
    ([1, 1, 0], 2.0),
    ([0, 1, 1], 3.0),  # the weightless 1 leaves no weight below 3
])
def test_weighted_median_with_weightless_ties(cls, weights, expected):
    # One finite value, and no category: every sample in one bin, the last
    # prediction (the tree leaf, or the no-category bin).
    X = np.zeros((3, 1), np.float32)
    disc = cls("absolute_error")
    disc.Train(X, np.array([0], np.uint64), np.array([1, 3, 3], np.float32),
               sample_weight=np.array(weights, np.float32))
    assert disc.getInSampleDiscretizations()[-1 if cls.__name__.startswith("Cat") else 0].size == 3
    assert disc.getBinPredictions()[-1] == expected == weighted_median(
        np.array([1.0, 3.0, 3.0]), np.array(weights, np.float64))
