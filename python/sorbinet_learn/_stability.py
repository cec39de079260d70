"""Fixed bins on new data: their statistics there, and how far the data moved.

Everything here takes the bins already routed (`SupervisedBinner._route`)
and the fitted records; nothing is fitted again.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import pandas as pd

from ._bins import ColumnBins
from ._fitted import FittedBins

# The usual reading of the population stability index.
STABLE, SHIFT = 0.1, 0.25


def new_targets(state: FittedBins, y: Any, n_rows: int) -> np.ndarray:
    """y as the fit's class codes (int64, one column per output) or float64 targets."""
    Y = np.asarray(y)
    if Y.ndim not in (1, 2) or len(Y) != n_rows:
        raise ValueError(f"y must have one value (or one row of outputs) per row of X "
                         f"({n_rows}); got shape {Y.shape}")
    Y = Y.reshape(n_rows, -1)
    if Y.shape[1] != state.n_outputs:
        raise ValueError(f"y has {Y.shape[1]} outputs; the binner was fitted on "
                         f"{state.n_outputs}")
    if state.classes is None:
        try:
            T = Y.astype(np.float64)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"regression needs numeric targets: {exc}") from None
        if not np.isfinite(T).all():
            raise ValueError("y holds a value that is missing or not finite")
        return T
    codes = np.empty(Y.shape, dtype=np.int64)
    for k, labels in enumerate(state.classes):
        try:
            found = pd.Index(labels).get_indexer(Y[:, k])
        except TypeError:
            found = np.full(n_rows, -1)
        if (found < 0).any():
            bad = Y[np.flatnonzero(found < 0)[0], k]
            raise ValueError(f"y holds {bad!r}, which is not a class of the fit; the classes "
                             f"are {labels.tolist()}")
        codes[:, k] = found
    return codes


def statistics_on(
    state: FittedBins, col: ColumnBins, bins: np.ndarray, weight: np.ndarray | None,
    targets: np.ndarray | None,
) -> ColumnBins:
    """The column's record with counts, weights and (with targets) target statistics of
    the given rows in place of training's; rows of zero weight are left out."""
    n_bins = col.n_bins
    if weight is not None:
        keep = weight > 0
        bins, weight = bins[keep], weight[keep]
        targets = None if targets is None else targets[keep]
    counts = np.bincount(bins, minlength=n_bins).astype(np.int64)
    weights = np.bincount(bins, weights=weight, minlength=n_bins).astype(np.float64)
    class_weights = summary = class_counts = None
    classes = state.classes
    if targets is not None and classes is not None:
        def per_class(w):
            return np.hstack([
                np.bincount(bins * len(labels) + targets[:, k], weights=w,
                            minlength=n_bins * len(labels)).reshape(n_bins, len(labels))
                for k, labels in enumerate(classes)])

        class_weights = per_class(weight).astype(np.float64)
        class_counts = per_class(None).astype(np.int64)
    elif targets is not None:
        from ._bins import SUMMARY
        from ._engine import weighted_summary

        w = np.ones(len(bins)) if weight is None else weight
        summary = np.full((n_bins, targets.shape[1], len(SUMMARY)), np.nan)
        for k in range(targets.shape[1]):
            for b in range(n_bins):
                rows = np.flatnonzero(bins == b)
                if len(rows):
                    order = rows[np.argsort(targets[rows, k], kind="stable")]
                    summary[b, k] = weighted_summary(targets[order, k], w[order])
    return dataclasses.replace(col, counts=counts, weights=weights, class_weights=class_weights,
                               summary=summary, class_counts=class_counts)


def smoothed_shares(weights: np.ndarray, rows: int, empty_elsewhere: np.ndarray) -> np.ndarray:
    """Each bin's share of the weight, an empty bin given half an average row."""
    total = weights.sum()
    filled = np.where(weights > 0, weights, 0.5 * total / rows)
    filled = np.where(empty_elsewhere & (weights == 0), 0.0, filled)
    return filled / filled.sum()


def psi(train: ColumnBins, new: ColumnBins) -> float:
    """The population stability index of the bins' weight shares."""
    return psi_of_weights(train.weights, int(train.counts.sum()), new.weights,
                          int(new.counts.sum()))


def psi_of_weights(train: np.ndarray, train_rows: int, new: np.ndarray, new_rows: int) -> float:
    """The population stability index of two sides' weights per bin (or band)."""
    both_empty = (train == 0) & (new == 0)
    p = smoothed_shares(train, train_rows, both_empty)
    q = smoothed_shares(new, new_rows, both_empty)
    used = ~both_empty
    return float(np.sum((q[used] - p[used]) * np.log(q[used] / p[used])))


def reading(value: float) -> str:
    if value < STABLE:
        return "stable"
    return "shift" if value <= SHIFT else "large shift"


def largest_change(train_rate: np.ndarray, new_rate: np.ndarray,
                   train: ColumnBins, new: ColumnBins) -> tuple[float, int | None]:
    """(largest absolute change, its bin) over the bins with weight on both sides."""
    both = (train.weights > 0) & (new.weights > 0)
    if not both.any():
        return np.nan, None
    change = np.where(both, np.abs(new_rate - train_rate), -np.inf)
    b = int(np.argmax(change))
    return float(change[b]), b
