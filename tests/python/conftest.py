import numpy as np
import pytest


@pytest.fixture
def worked_example():
    """Four finite values and one NaN; the labels split cleanly after 2."""
    X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]], dtype=np.float32)
    return X, np.array([0], dtype=np.uint64), np.array([0, 0, 1, 1, 1], dtype=np.uint64)


def snapshot(disc):
    """Every output of a trained discretizer, copied so later calls cannot alias it."""
    return {
        "numLeaves": disc.numLeaves,
        "weights": list(disc.getLeafNodeWeights()),
        "bins": [b.copy() for b in disc.getInSampleDiscretizations()],
        "predictions": disc.getBinPredictions().copy(),
        "routes": disc.transform(np.linspace(-5, 5, 41, dtype=np.float32).reshape(-1, 1)),
    }


def assert_same_snapshot(a, b):
    assert a["numLeaves"] == b["numLeaves"]
    assert a["weights"] == b["weights"]
    assert len(a["bins"]) == len(b["bins"])
    for x, y in zip(a["bins"], b["bins"]):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(a["predictions"], b["predictions"])
    np.testing.assert_array_equal(a["routes"], b["routes"])
