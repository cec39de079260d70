"""Cross-check against scikit-learn's CART trees.

For one feature, one output and finite values our growth rules are CART's:
midpoint thresholds, the 1e-7 feature tolerance, the weighted-impurity cut,
the 2^-52 tests, the weighted gain against the minimum gain, best-first growth
under a leaf budget and left-first depth-first growth otherwise. So the bins
must be scikit-learn's leaves, and their predictions its leaf classes.
"""

import numpy as np
import pytest

import Sorbinet

tree = pytest.importorskip("sklearn.tree")

LIMITS = [
    dict(minLeafSize=1, maxDepth=0, maxLeafNodes=0),
    dict(minLeafSize=20, maxDepth=0, maxLeafNodes=0),
    dict(minLeafSize=5, maxDepth=4, maxLeafNodes=0),
    dict(minLeafSize=5, maxDepth=0, maxLeafNodes=12),
    dict(minLeafSize=10, maxDepth=3, maxLeafNodes=6),
    dict(minLeafSize=2, maxDepth=0, maxLeafNodes=0, minGainSplit=0.002),
]


def problem(seed, n, classes, weighted):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n).astype(np.float32)
    # A stepwise signal with noise, so trees have something real to find.
    logits = np.sin(2.0 * x) + 0.6 * rng.normal(size=n)
    y = np.digitize(logits, np.quantile(logits, np.linspace(0, 1, classes + 1)[1:-1]))
    # Small integer weights keep every weight sum exact in both libraries.
    w = rng.integers(1, 5, size=n).astype(np.float32) if weighted else None
    return x, y.astype(np.uint64), w


def sklearn_leaves(x, y, w, criterion, minLeafSize, maxDepth, maxLeafNodes, minGainSplit=1e-7):
    model = tree.DecisionTreeClassifier(
        criterion=criterion,
        min_samples_leaf=max(minLeafSize, 1),
        max_depth=maxDepth or None,
        max_leaf_nodes=maxLeafNodes or None,
        min_impurity_decrease=minGainSplit,
        random_state=0,
    )
    model.fit(x.reshape(-1, 1), y, sample_weight=w)
    inner = model.tree_.feature >= 0
    thresholds = np.sort(model.tree_.threshold[inner])
    leaf_of = model.apply(x.reshape(-1, 1))
    # Leaves in ascending feature order, each as its set of samples.
    leaves = sorted(dict.fromkeys(leaf_of), key=lambda leaf: x[leaf_of == leaf].min())
    groups = [np.sort(np.flatnonzero(leaf_of == leaf)) for leaf in leaves]
    classes = [int(model.classes_[np.argmax(model.tree_.value[leaf][0])]) for leaf in leaves]
    return thresholds, groups, classes


@pytest.mark.parametrize("criterion", ["gini", "entropy"])
@pytest.mark.parametrize("limits", LIMITS, ids=lambda d: "-".join(f"{k}{v}" for k, v in d.items()))
@pytest.mark.parametrize("seed", range(4))
def test_bins_are_cart_leaves(criterion, limits, seed):
    weighted = seed % 2 == 1
    x, y, w = problem(seed, n=600 + 150 * seed, classes=2 + seed % 3, weighted=weighted)
    disc = Sorbinet.UnivariateClassificationDiscretizer(criterion)
    disc.Train(x.reshape(-1, 1), [0], y, int(y.max()) + 1, sample_weight=w, **limits)

    thresholds, groups, classes = sklearn_leaves(x, y, w, criterion, **limits)
    ours = disc.getInSampleDiscretizations()[:-1]
    assert disc.numLeaves == len(groups)
    for b, (mine, theirs) in enumerate(zip(ours, groups, strict=True)):
        np.testing.assert_array_equal(np.sort(mine), theirs, err_msg=f"bin {b}")
    assert disc.getBinPredictions().tolist() == classes

    # Their thresholds are doubles between two float32 values: the float at or
    # just below each goes to the lower bin, the next float up to the upper one.
    at = thresholds.astype(np.float32)
    at = np.where(at > thresholds, np.nextafter(at, np.float32(-np.inf)), at)
    above = np.nextafter(at, np.float32(np.inf))
    assert (at <= thresholds).all() and (above > thresholds).all()
    expected_at = list(range(len(thresholds)))
    routed_at = disc.transform(at.reshape(-1, 1)).tolist()
    assert routed_at == expected_at, [repr(t) for t in thresholds]
    routed_above = disc.transform(above.reshape(-1, 1)).tolist()
    assert routed_above == [b + 1 for b in expected_at], [repr(t) for t in thresholds]


REGRESSION_LIMITS = [
    dict(minLeafSize=5, maxDepth=0, maxLeafNodes=0),
    dict(minLeafSize=3, maxDepth=3, maxLeafNodes=0),
    dict(minLeafSize=10, maxDepth=0, maxLeafNodes=10),
    dict(minLeafSize=2, maxDepth=0, maxLeafNodes=0, minGainSplit=0.01),
]


def regression_problem(seed, n, weighted):
    rng = np.random.default_rng(100 + seed)
    x = rng.uniform(-3, 3, size=n).astype(np.float32)
    y = (np.floor(x) + 0.3 * np.sin(5 * x) + 0.5 * rng.normal(size=n)).astype(np.float32)
    w = rng.integers(1, 4, size=n).astype(np.float32) if weighted else None
    return x, y, w


@pytest.mark.parametrize("criterion", ["squared_error", "absolute_error"])
@pytest.mark.parametrize("limits", REGRESSION_LIMITS,
                         ids=lambda d: "-".join(f"{k}{v}" for k, v in d.items()))
@pytest.mark.parametrize("seed", range(3))
def test_regression_bins_are_cart_leaves(criterion, limits, seed):
    x, y, w = regression_problem(seed, n=300 + 100 * seed, weighted=seed == 1)
    disc = Sorbinet.UnivariateRegressionDiscretizer(criterion)
    disc.Train(x.reshape(-1, 1), [0], y, sample_weight=w, **limits)

    model = tree.DecisionTreeRegressor(
        criterion=criterion,
        min_samples_leaf=limits["minLeafSize"],
        max_depth=limits["maxDepth"] or None,
        max_leaf_nodes=limits["maxLeafNodes"] or None,
        min_impurity_decrease=limits.get("minGainSplit", 1e-7),
        random_state=0,
    )
    model.fit(x.reshape(-1, 1), y, sample_weight=w)
    leaf_of = model.apply(x.reshape(-1, 1))
    leaves = sorted(set(leaf_of), key=lambda leaf: x[leaf_of == leaf].min())
    assert disc.numLeaves == len(leaves)
    tree_bins = disc.getInSampleDiscretizations()[:-1]  # the last bin holds missing values
    for b, (mine, leaf) in enumerate(zip(tree_bins, leaves, strict=True)):
        np.testing.assert_array_equal(np.sort(mine), np.flatnonzero(leaf_of == leaf),
                                      err_msg=f"bin {b}")
    theirs = np.array([model.tree_.value[leaf][0][0] for leaf in leaves])
    ours = disc.getBinPredictions()
    if criterion == "absolute_error":
        # A median is one of the targets, or the midpoint of two: exact.
        np.testing.assert_array_equal(ours, theirs.astype(np.float32))
    else:
        # Our means come from running sums updated sample by sample.
        np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-6)
