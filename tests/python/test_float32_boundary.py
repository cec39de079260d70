"""Thresholds among doubles and decimals: the double bound of every threshold and
labels whose text falls on the side of the edge that the module routes it to."""

import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import SupervisedBinner
from sorbinet_learn._float32 import (
    OVERFLOW,
    edge_text,
    largest_float32_at_most,
    routes_at_or_below,
    shortest_decimal_between,
    upper_bound,
)

F32_MAX = float(np.finfo(np.float32).max)
TINY = 2.0**-149  # the least positive float32 (subnormal)


def awkward_thresholds(seed):
    """Float32 values, midpoints of neighbouring float32 values (ties that round to
    even), doubles next to both, and the ends of float32's range."""
    rng = np.random.default_rng(seed)
    a = (rng.standard_normal(20000) * 10.0 ** rng.integers(-40, 38, 20000)).astype(np.float32)
    a = a[np.isfinite(a)]
    b = np.nextafter(a, np.float32(np.inf)).astype(np.float64)
    mid = 0.5 * a.astype(np.float64) + 0.5 * b
    special = [0.0, -0.0, TINY, -TINY, 2.0**-150, F32_MAX, -F32_MAX, 1955.5, 0.5, 1.5, 2.5,
               16777217.0, -16777217.0, float(2**24 + 3)]
    t = np.concatenate([a.astype(np.float64), mid, np.nextafter(mid, np.inf),
                        np.nextafter(mid, -np.inf), special])
    return t[np.abs(t) <= F32_MAX]


@pytest.mark.parametrize("seed", [0, 1])
def test_upper_bound_is_the_last_double_routed_at_or_below(seed):
    t = awkward_thresholds(seed)
    u = upper_bound(t)
    assert routes_at_or_below(u, t).all()
    assert not routes_at_or_below(np.nextafter(u, np.inf), t).any()


def test_the_ends_of_float32s_range():
    # Just above float32's largest value a double still rounds down to it (finite);
    # from OVERFLOW on it is infinite.
    with np.errstate(over="ignore"):
        assert np.isfinite(np.float32(np.nextafter(OVERFLOW, 0.0)))
        assert np.isinf(np.float32(OVERFLOW)) and np.isinf(np.float32(-OVERFLOW))
    assert upper_bound(F32_MAX) == np.nextafter(OVERFLOW, 0.0)


@pytest.mark.parametrize(("lo", "hi", "text"), [
    (1955.5, 1955.5001, "1955.5"),      # not 1956, which lies above the edge
    (0.1, 0.1, "0.1"),
    (-2.5, -2.4, "-2.5"),              # rounding up toward zero
    (-0.5, 0.5, "0"),
    (123456.7, 123457.2, "123457"),
    (1e-30, 1.5e-30, "1e-30"),
    (3.4028234e38, 3.4028236e38, "3.4028234e+38"),
])
def test_shortest_decimal_between(lo, hi, text):
    assert shortest_decimal_between(lo, hi) == text
    assert lo <= float(text) <= hi


@pytest.mark.parametrize("seed", [0, 1])
def test_edge_texts_keep_their_promise(seed):
    t = awkward_thresholds(seed)[::7]
    below = largest_float32_at_most(t).astype(np.float64)
    for edge, low in zip(t.tolist(), below.tolist(), strict=True):
        written = float(edge_text(edge))
        # routed at or below the edge, and at least every float32 at or below it
        assert routes_at_or_below(written, edge), (edge.hex(), edge_text(edge))
        assert written >= low, (edge.hex(), edge_text(edge))


@pytest.mark.parametrize("values", [
    np.r_[np.arange(1900, 2011), np.arange(1900, 2011) + 0.5],    # years and halves
    np.random.default_rng(2).normal(size=3000) * 1e-3,             # small decimals
    (np.arange(3000) * 1_000_003).astype(np.float64),              # beyond 2**24
    np.random.default_rng(3).integers(0, 40, 3000) / 7,            # repeating fractions
])
def test_labels_route_to_their_own_bins(values):
    # Every edge of the table: its text, read back and routed like a value,
    # lands in the bin whose label ends with it; and every training value of a
    # bin, cast to float32, lies within the bin's label.
    rng = np.random.default_rng(4)
    y = (rng.random(len(values)) < 0.2 + 0.6 * (np.argsort(np.argsort(values)) % 3 == 0))
    X = pd.DataFrame({"x": values})
    binner = SupervisedBinner(max_bins=None, min_bin_size=1, min_gain=0.0).fit(X, y)
    labels = binner.binning_table("x")["label"].tolist()[: binner.n_bins_[0] - 1]
    bins = binner.transform(X)[:, 0]
    values32 = values.astype(np.float32).astype(np.float64)
    for b, label in enumerate(labels):
        low, high = (float(s) for s in label[1:-1].split(", "))
        if high != np.inf:
            assert binner.transform(pd.DataFrame({"x": [high]}))[0, 0] == b, label
        if low != -np.inf:
            assert binner.transform(pd.DataFrame({"x": [low]}))[0, 0] == b - 1, label
        inside = values32[bins == b]
        assert ((inside > low) & (inside <= high)).all(), label


def test_an_edge_between_integers_is_not_rounded_onto_the_next():
    X = pd.DataFrame({"year": [1950.0] * 5 + [1955.0] * 5 + [1956.0] * 5 + [1960.0] * 5})
    y = [0] * 10 + [1] * 10
    binner = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, y)
    assert binner.bin_edges_[0].tolist() == [1955.5]
    assert binner.binning_table("year")["label"].tolist()[:2] == ["(-inf, 1955.5]",
                                                                  "(1955.5, inf]"]
