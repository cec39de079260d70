"""Where a float32 threshold lies among doubles, and how to write it down.

The module casts every value to float32 before it compares it with a
threshold t: bin i holds the values v with ``t[i-1] < float64(float32(v)) <=
t[i]``. Databases, spreadsheets and readers compare doubles or decimals. This
module gives, for each threshold, the largest double that still goes at or
below it, and the shortest decimal that sits on the right side of it, so that
SQL, labels and user-given edges all follow the one rule.
"""

from __future__ import annotations

import decimal

import numpy as np
import numpy.typing as npt

# Doubles of this magnitude or more become ±inf in float32 (the midpoint between
# float32's largest value and 2**128 rounds to even, which is 2**128).
OVERFLOW = 2.0**128 - 2.0**103


def largest_float32_at_most(t: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """The largest float32 value not above each finite double t."""
    t = np.asarray(t, dtype=np.float64)
    with np.errstate(over="ignore"):
        f = t.astype(np.float32)
        return np.where(f.astype(np.float64) > t, np.nextafter(f, np.float32(-np.inf)), f)


def upper_bound(t: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The largest double u such that every double v <= u has float32(v) <= t.

    float32 rounding never decreases with its argument, so the doubles routed
    at or below t are exactly those up to u. With f the largest float32 not
    above t and g the next float32 (2**128 past the largest), doubles below
    the midpoint m of f and g round to f or lower; m itself rounds to the one
    of f and g whose last bit is 0. m needs 25 significant bits: it is a
    double, and so is its predecessor.
    """
    f = largest_float32_at_most(t)
    with np.errstate(over="ignore"):
        g = np.nextafter(f, np.float32(np.inf)).astype(np.float64)
    g = np.where(np.isinf(g), 2.0**128, g)
    m = 0.5 * f.astype(np.float64) + 0.5 * g
    even = (np.atleast_1d(f).view(np.uint32) & 1).reshape(np.shape(f)) == 0
    return np.where(even, m, np.nextafter(m, -np.inf))


def routes_at_or_below(v: npt.ArrayLike, t: npt.ArrayLike) -> npt.NDArray[np.bool_]:
    """Whether the module sends double v at or below threshold t (the plain rule)."""
    with np.errstate(over="ignore"):
        return np.asarray(v, np.float64).astype(np.float32).astype(np.float64) <= np.asarray(
            t, dtype=np.float64)


def shortest_decimal_between(lo: float, hi: float) -> str:
    """The decimal of fewest significant digits that reads back as a double in
    [lo, hi] (doubles, lo <= hi).

    At 17 digits lo itself reads back exactly, so there always is one.
    """
    if lo <= 0 <= hi:
        return "0"
    low, high = decimal.Decimal(lo), decimal.Decimal(hi)
    for digits in range(1, 18):
        with decimal.localcontext() as ctx:
            ctx.prec = digits
            candidates = []
            for value, rounding in ((low, decimal.ROUND_HALF_EVEN), (low, decimal.ROUND_CEILING),
                                    (high, decimal.ROUND_FLOOR)):
                ctx.rounding = rounding
                candidates.append(+value)
        for candidate in candidates:
            if lo <= float(candidate) <= hi:
                return _plain(candidate)
    raise AssertionError(f"no decimal reads back into [{lo!r}, {hi!r}]")


def _plain(value: decimal.Decimal) -> str:
    """Without an exponent for everyday magnitudes; 1e-05 style otherwise."""
    if value != 0 and not decimal.Decimal("1e-4") <= abs(value) < decimal.Decimal("1e15"):
        digits = len(value.as_tuple().digits)
        return f"{float(value):.{max(digits - 1, 0)}e}"
    text = format(value, "f")
    return text.rstrip("0").rstrip(".") if "." in text else text


def edge_text(t: float) -> str:
    """The shortest decimal that stands for threshold t in a label "(a, b]".

    It lies between the largest float32 not above t (so every value of the
    bin below, cast to float32, is at most it) and `upper_bound(t)` (so the
    number written is itself routed at or below t).
    """
    return shortest_decimal_between(float(largest_float32_at_most(t)), float(upper_bound(t)))
