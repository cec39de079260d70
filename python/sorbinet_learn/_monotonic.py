"""Merging adjacent interval bins so that their event rate (or mean) is monotonic.

The merge is the weighted isotonic least-squares fit of the bins' values, found
by pooling adjacent violators. The arithmetic is exact: every float is a
rational number, so sums of weights and of weighted values are kept as
fractions, and two pooled values are compared as the rationals they are. The
fit, and which direction "auto" keeps, therefore never depend on rounding or on
the order of the sums.

The values come in rounded, though: two bins whose true event rates are equal
may pool to rationals an ulp apart. Adjacent blocks whose pooled values round
to the same float are therefore one group. Pooling them moves the fit by at
most that rounding and keeps it monotonic, since the pooled value lies between
the two and its neighbours round to other floats.
"""

from __future__ import annotations

import itertools
from fractions import Fraction
from typing import Literal

import numpy as np
import numpy.typing as npt

type Direction = Literal["auto", "increasing", "decreasing"]

DIRECTIONS = ("auto", "increasing", "decreasing")


def monotonic_groups(
    values: npt.ArrayLike, weights: npt.ArrayLike, direction: Direction
) -> tuple[npt.NDArray[np.int64], Literal["increasing", "decreasing"]]:
    """Group adjacent bins so that their pooled values are monotonic, at least squared error.

    Parameters
    ----------
    values : array-like of float, shape (n_bins,)
        The value of each bin, in the order of the bins: its event rate, or
        the mean of its target. The value of a bin of zero weight is ignored
        and may be NaN.
    weights : array-like of float, shape (n_bins,)
        The weight of each bin; finite and not negative.
    direction : {"auto", "increasing", "decreasing"}
        The direction the pooled values must follow, non-strictly. "auto" fits
        both directions and keeps the one with the smaller weighted squared
        error; on a tie it keeps "increasing".

    Returns
    -------
    groups : ndarray of int64, shape (n_bins,)
        The group of each bin: 0 for the first, rising by one from one group
        to the next. A group is a run of adjacent bins that share one pooled
        value, the weighted mean of their values; this step function is the
        fit that minimises ``sum(weights * (values - fit) ** 2)`` among
        those monotonic in the direction kept. Adjacent groups have different
        pooled values: blocks of the fit whose pooled values are equal once
        rounded to float64 form one group.
    direction : {"increasing", "decreasing"}
        The direction kept: the one asked for, or the one "auto" chose.

    Notes
    -----
    Bins of zero weight carry no information and do not take part in the
    fit. Each joins the group of the nearest bin of positive weight before
    it; those before the first such bin join the first group. When no bin
    has positive weight, all bins form one group and "auto" keeps
    "increasing".

    Raises
    ------
    ValueError
        If `values` and `weights` are not 1-D arrays of the same length, a
        weight is negative or not finite, a bin of positive weight has a value
        that is not finite, or `direction` is not one of the three above.
    """
    if direction not in DIRECTIONS:
        raise ValueError(
            f"direction must be 'auto', 'increasing' or 'decreasing', got {direction!r}")
    v = np.asarray(values, dtype=np.float64)
    w = np.asarray(weights, dtype=np.float64)
    if v.ndim != 1 or w.ndim != 1 or v.shape != w.shape:
        raise ValueError(
            f"values and weights must be 1-D arrays of the same length, "
            f"got shapes {v.shape} and {w.shape}")
    if not np.all(np.isfinite(w) & (w >= 0)):
        raise ValueError("weights must be finite and not negative")
    informative = np.flatnonzero(w > 0)
    if not np.all(np.isfinite(v[informative])):
        raise ValueError("values must be finite in every bin of positive weight")

    # Exact sums per bin of positive weight: the weight, and the weighted value.
    bin_w = [Fraction(float(x)) for x in w[informative]]
    bin_s = [wi * Fraction(float(x)) for wi, x in zip(bin_w, v[informative], strict=True)]

    chosen: Literal["increasing", "decreasing"]
    if direction == "auto":
        up = _pool_increasing(bin_w, bin_s)
        down = _pool_increasing(bin_w, [-s for s in bin_s])
        # The fits share the term sum(w * v**2), so the errors compare through
        # what each subtracts from it: sum over blocks of S**2 / W.
        if _explained(down) > _explained(up):
            kept, chosen = down, "decreasing"
        else:
            kept, chosen = up, "increasing"
    else:
        sign = 1 if direction == "increasing" else -1
        kept = _pool_increasing(bin_w, [sign * s for s in bin_s])
        chosen = direction

    # Blocks whose pooled values round alike are one group. Then each bin of
    # zero weight takes the group of the nearest bin of positive weight before
    # it (the first group if none).
    pooled = [float(total / weight) for _, weight, total in kept]
    changes = [a != b for a, b in itertools.pairwise(pooled)]
    block_groups = np.cumsum([0, *changes], dtype=np.int64)[: len(kept)]
    informative_groups = np.repeat(block_groups, [size for size, _, _ in kept])
    groups = np.zeros(v.shape[0], dtype=np.int64)
    if informative.size:
        groups[informative] = informative_groups
        last_informative = np.maximum.accumulate(
            np.where(w > 0, np.arange(v.shape[0]), -1))
        groups = np.where(last_informative >= 0,
                          groups[np.maximum(last_informative, 0)], 0)
    return groups, chosen


type Block = tuple[int, Fraction, Fraction]  # bins pooled, their weight, their weighted sum


def _pool_increasing(bin_w: list[Fraction], bin_s: list[Fraction]) -> list[Block]:
    """Blocks of adjacent bins of the non-decreasing fit, with strictly rising pooled values.

    Pool adjacent violators: each bin enters as a block of its own, and while
    the block before it has a pooled value at least as large, the two become
    one. Pooling equal values as well leaves the fit unchanged and makes every
    block's pooled value strictly smaller than the next one's.
    """
    blocks: list[Block] = []
    for wi, si in zip(bin_w, bin_s, strict=True):
        size, weight, total = 1, wi, si
        # Pooled values S1/W1 >= S2/W2, compared without dividing (W > 0).
        while blocks and blocks[-1][2] * weight >= total * blocks[-1][1]:
            prev_size, prev_weight, prev_total = blocks.pop()
            size, weight, total = size + prev_size, weight + prev_weight, total + prev_total
        blocks.append((size, weight, total))
    return blocks


def _explained(blocks: list[Block]) -> Fraction:
    """sum(S**2 / W) over the blocks: the larger it is, the smaller the squared error."""
    return sum((total * total / weight for _, weight, total in blocks), Fraction(0))
