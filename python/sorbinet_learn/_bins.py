"""The fitted bins of one column and how values are routed to them.

Nothing here needs the compiled module: a fitted binner keeps only these
records, so that bins can be saved, loaded and applied anywhere NumPy runs.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt


def as_float32(
    values: npt.ArrayLike, out: npt.NDArray[np.float32] | None = None
) -> npt.NDArray[np.float32]:
    """Values cast as the module casts them; beyond float32's range they become ±inf.

    With `out`, the values are cast into it, with no array in between.
    """
    with np.errstate(over="ignore"):
        if out is None:
            return np.asarray(values).astype(np.float32, copy=False)
        np.copyto(out, values, casting="unsafe")
        return out


def threshold_between(cur: npt.NDArray[np.float32], nxt: npt.NDArray[np.float32]):
    """The cut between the largest value `cur` of one bin and the smallest `nxt` of the next.

    The module's own rule, reproduced operation for operation so that the
    thresholds are its thresholds to the last bit: the midpoint is a sum of
    halves (the plain sum of two large values overflows), and where the
    midpoint is not finite or rounds up to `nxt` the cut falls on `cur`.
    """
    cur64 = cur.astype(np.float64)
    nxt64 = nxt.astype(np.float64)
    mid = 0.5 * nxt64 + 0.5 * cur64
    return np.where(np.isfinite(mid) & (mid != nxt64), mid, cur64)


# Below this many thresholds, counting the thresholds under each value (one
# pass over the values per threshold) is faster than a binary search per value.
COUNTING_LIMIT = 64


@dataclass(frozen=True, eq=False)
class BinStatistics:
    """What training put in each bin of a column, the last bin included.

    Attributes
    ----------
    counts : ndarray of int64, shape (n_bins,)
        Training rows per bin (rows of zero weight are not counted).
    weights : ndarray of float64, shape (n_bins,)
        Training weight per bin.
    predictions : ndarray, shape (n_bins, n_outputs)
        Per bin and output, the encoded class (int64, an index into that
        output's ``classes_``) or the value (float64: weighted mean or median).
        A bin that holds no training row has the prediction of the whole
        training set.
    class_weights : ndarray of float64, shape (n_bins, n_classes) or None
        Classification: the training weight of each class per bin, the
        classes of every output one after the other. None when the record
        was described before targets were summarised per bin.
    summary : ndarray of float64, shape (n_bins, n_outputs, 5) or None
        Regression: per bin and output the weighted mean, median, standard
        deviation, minimum and maximum of the target (`SUMMARY`); NaN in a
        bin without training rows. None as for `class_weights`.
    class_counts : ndarray of int64, shape (n_bins, n_classes) or None
        Classification: the training rows of each class per bin, laid out as
        `class_weights`. None for descriptions of versions 1 and 2, which
        did not store them.
    """

    counts: np.ndarray
    weights: np.ndarray
    predictions: np.ndarray
    class_weights: np.ndarray | None = field(default=None, kw_only=True)
    summary: np.ndarray | None = field(default=None, kw_only=True)
    class_counts: np.ndarray | None = field(default=None, kw_only=True)

    @property
    def n_bins(self) -> int:
        return len(self.counts)

    def to_dict(self) -> dict[str, Any]:
        return {
            "counts": self.counts.tolist(),
            "weights": self.weights.tolist(),
            "predictions": self.predictions.tolist(),
            "class_weights": None if self.class_weights is None else self.class_weights.tolist(),
            "summary": None if self.summary is None else nan_as_none(self.summary),
            "class_counts": None if self.class_counts is None else self.class_counts.tolist(),
        }

    @staticmethod
    def arrays_from_dict(d: dict[str, Any]) -> dict[str, Any]:
        """The statistics of a column record checked by `_format.check_record`."""
        return {name: d[name] for name in
                ("counts", "weights", "predictions", "class_weights", "summary",
                 "class_counts")}


# The summary of a regression target in a bin, in the order of `BinStatistics.summary`.
SUMMARY = ("mean", "median", "std", "min", "max")


def nan_as_none(values: np.ndarray) -> list[Any]:
    """Nested lists of the values with None for NaN, which JSON cannot hold."""
    out = values.astype(object)
    out[np.isnan(values)] = None
    return out.tolist()


@dataclass(frozen=True, eq=False)
class NumericBins(BinStatistics):
    """Interval bins of a numeric column, then the missing bin.

    Attributes
    ----------
    edges : ndarray of float64, shape (n_intervals - 1,)
        The finite thresholds between the interval bins, strictly ascending.
        With v32 = float64(float32(v)), interval bin i holds
        ``edges[i-1] < v32 <= edges[i]``; the missing bin (number
        n_intervals) holds every v32 that is NaN or infinite.
    special_codes : ndarray of float64, shape (n_special,)
        Values kept apart, as given: v32 equal to float32(``special_codes[i]``)
        goes to bin n_intervals + 1 + i, after the missing bin, whatever the
        edges say.
    direction : str or None
        "increasing" or "decreasing" when the interval bins were merged to
        make the event rate (or mean) monotonic; None otherwise.
    """

    edges: np.ndarray
    special_codes: np.ndarray = field(
        default_factory=lambda: np.empty(0), kw_only=True)
    direction: str | None = field(default=None, kw_only=True)

    @property
    def missing_bin(self) -> int:
        return len(self.edges) + 1

    def route(self, values32: npt.NDArray[np.float32], out: np.ndarray) -> np.ndarray:
        """Writes the bins of values already cast to float32 into `out` (int64)."""
        if len(self.edges) < COUNTING_LIMIT:
            return self.route_by_counting(values32, out)
        return self.route_by_search(values32, out)

    def route_by_search(self, values32: npt.NDArray[np.float32], out: np.ndarray) -> np.ndarray:
        """The rule itself: a binary search of the thresholds per value."""
        out[:] = np.searchsorted(self.edges, values32.astype(np.float64), side="left")
        return self._route_apart(values32, out)

    def route_by_counting(self, values32: npt.NDArray[np.float32], out: np.ndarray) -> np.ndarray:
        """The bins of `route_by_search`, as the number of thresholds below each value."""
        # A float32 value v lies above a threshold t exactly when it lies above
        # the largest float32 not above t: the comparisons run in float32, one
        # vectorised pass per threshold, in bytes (fewer than 255 thresholds).
        below = self.edges.astype(np.float32)
        below = np.where(below.astype(np.float64) > self.edges,
                         np.nextafter(below, np.float32(-np.inf)), below)
        # Counted in `out` itself when it is of bytes.
        count = out if out.dtype == np.uint8 else np.empty(len(values32), dtype=np.uint8)
        count[:] = 0
        above = np.empty(len(values32), dtype=bool)
        for t in below:
            np.greater(values32, t, out=above)
            count += above.view(np.uint8)  # the bytes of True are 1: no cast to add them
        if count is not out:
            out[:] = count
        return self._route_apart(values32, out)

    def _route_apart(self, values32: npt.NDArray[np.float32], out: np.ndarray) -> np.ndarray:
        """Sends missing values, then special codes, to their own bins."""
        out[~np.isfinite(values32)] = self.missing_bin
        for i, code in enumerate(as_float32(self.special_codes)):
            out[values32 == code] = self.missing_bin + 1 + i
        return out

    def to_dict(self) -> dict[str, Any]:
        return {
            "kind": "numeric",
            "edges": self.edges.tolist(),
            "special_codes": self.special_codes.tolist(),
            "direction": self.direction,
            **super().to_dict(),
        }

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> NumericBins:
        """The bins of a column record checked by `_format.check_record`."""
        return cls(edges=d["edges"], special_codes=d["special_codes"],
                   direction=d["direction"], **BinStatistics.arrays_from_dict(d))


@dataclass(frozen=True, eq=False)
class CategoricalBins(BinStatistics):
    """Groups of categories of a categorical column, then the no-category bin.

    Attributes
    ----------
    categories : ndarray, shape (n_categories,)
        The categories seen in training (with positive weight), in the
        column's order: the dtype's order for a pandas categorical, sorted
        otherwise. For groups given in `user_splits`, the listed categories.
    category_bins : ndarray of int64, shape (n_categories,)
        The bin of each category. A category not listed, and a missing value,
        go to the no-category bin (the last).
    grouping : {"chain", "target", "order", "user"}
        How the groups were found: the module's chain of category questions,
        contiguous runs of the categories in `order` (by event rate or target
        mean, or by the column's levels), or given in `user_splits`.
    order : ndarray of int64, shape (n_categories,), or None
        For "target" and "order", the indices of `categories` in the order the
        groups run along: each group is a contiguous run of it, and the groups
        follow one another. None for "chain".
    direction : str or None
        "increasing" or "decreasing" when "order" groups were merged to make
        the event rate (or mean) monotonic; None otherwise.
    """

    categories: np.ndarray
    category_bins: np.ndarray
    grouping: str = field(default="chain", kw_only=True)
    order: np.ndarray | None = field(default=None, kw_only=True)
    direction: str | None = field(default=None, kw_only=True)

    def route(self, codes: npt.NDArray[np.integer], out: np.ndarray) -> np.ndarray:
        """Writes the bins of category codes (indices into `categories`, -1 for none of
        them) into `out` (int64)."""
        lookup = np.append(self.category_bins, self.n_bins - 1)
        out[:] = lookup[codes]  # -1 reads the last entry: the no-category bin
        return out

    def bin_categories(self) -> list[np.ndarray]:
        """The categories of every bin; along `order` where there is one."""
        order = np.arange(len(self.categories)) if self.order is None else self.order
        categories, bins = self.categories[order], self.category_bins[order]
        return [categories[bins == b] for b in range(self.n_bins)]

    def to_dict(self) -> dict[str, Any]:
        return {
            "kind": "categorical",
            "categories": plain_values(self.categories),
            "category_bins": self.category_bins.tolist(),
            "grouping": self.grouping,
            "order": None if self.order is None else self.order.tolist(),
            "direction": self.direction,
            **super().to_dict(),
        }

    @classmethod
    def from_dict(cls, d: dict[str, Any]) -> CategoricalBins:
        """The bins of a column record checked by `_format.check_record`."""
        return cls(categories=d["categories"], category_bins=d["category_bins"],
                   grouping=d["grouping"], order=d["order"], direction=d["direction"],
                   **BinStatistics.arrays_from_dict(d))


ColumnBins = NumericBins | CategoricalBins

_JSON_SCALARS = (str, int, float, bool)


def plain_values(values: np.ndarray) -> dict[str, Any]:
    """Labels or categories as JSON values, with the dtype that gives them back."""
    items = values.tolist()
    for item in items:
        if not isinstance(item, _JSON_SCALARS):
            raise TypeError(
                f"{item!r} of type {type(item).__name__} has no plain JSON form; only "
                "strings, numbers and booleans can be described"
            )
    return {"dtype": values.dtype.str if values.dtype != object else "object", "values": items}
