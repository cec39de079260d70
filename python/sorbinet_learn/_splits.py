"""Bins given by the user: edges of numeric columns, groups of categories.

The checks run in the fitting process and name the column; the fitting runs
in the workers with the other columns, routes the training rows by the same
rule as learned bins and keeps the same per-bin statistics, so that tables,
WoE, scorecards and descriptions cannot tell these bins from learned ones.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

from ._bins import CategoricalBins, NumericBins, as_float32
from ._float32 import OVERFLOW, largest_float32_at_most

# What a checked entry of user_splits becomes: float32 edges as float64, or groups.
Edges = np.ndarray
Groups = list[list[Any]]


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _listlike(value: Any) -> bool:
    return isinstance(value, (list, tuple, np.ndarray))


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


def check_user_splits(
    user_splits: Any, names: np.ndarray | None, is_categorical: np.ndarray
) -> dict[int, Edges | Groups]:
    """The splits by column index, checked; ValueError naming the column otherwise."""
    if user_splits is None:
        return {}
    if not isinstance(user_splits, dict):
        raise ValueError("user_splits must be None or a dict {column: edges or groups}; got "
                         f"{type(user_splits).__name__}")
    n = len(is_categorical)
    out: dict[int, Edges | Groups] = {}
    for key, value in user_splits.items():
        if isinstance(key, str):
            found = [] if names is None else np.flatnonzero(names == key).tolist()
            if not found:
                raise ValueError(f"user_splits names an unknown column {key!r}: "
                                 + ("fit saw no column names" if names is None
                                    else f"the columns are {names.tolist()}"))
            j = found[0]
        elif isinstance(key, numbers.Integral) and not isinstance(key, (bool, np.bool_)) \
                and 0 <= int(key) < n:
            j = int(key)
        else:
            raise ValueError(f"user_splits names an unknown column {key!r}: give a column "
                             f"name or an index in [0, {n})")
        where = f"user_splits[{key!r}]"
        if j in out:
            raise ValueError(f"{where}: the column is given twice (by name and by index)")
        out[j] = (check_groups(value, where) if is_categorical[j]
                  else check_edges(value, where))
    return out


def check_edges(value: Any, where: str) -> Edges:
    """Sorted finite edges, rounded to the nearest float32, none coinciding."""
    if not _listlike(value) or (len(value) and any(_listlike(v) for v in value)):
        raise ValueError(f"{where}: the column is numeric, so give a sorted list of edges; "
                         f"got {value!r}")
    edges = []
    for v in value:
        if not _is_real(v):
            raise ValueError(f"{where}: edges must be numbers; got {v!r}")
        v = float(v)
        if math.isnan(v):
            raise ValueError(f"{where}: an edge is NaN")
        if math.isinf(v) or abs(v) >= OVERFLOW:
            raise ValueError(f"{where}: edge {v!r} is not finite in float32, where values "
                             "are compared")
        edges.append(v)
    given = np.asarray(edges, dtype=np.float64)
    steps = np.diff(given)
    if np.any(steps < 0):
        i = int(np.flatnonzero(steps < 0)[0])
        raise ValueError(f"{where}: edges must be sorted ascending; {edges[i]!r} comes "
                         f"before {edges[i + 1]!r}")
    if np.any(steps == 0):
        i = int(np.flatnonzero(steps == 0)[0])
        raise ValueError(f"{where}: edge {edges[i]!r} is given twice")
    rounded = nearest_float32(given)
    same = np.flatnonzero(np.diff(rounded) == 0)
    if len(same):
        i = int(same[0])
        raise ValueError(f"{where}: edges {edges[i]!r} and {edges[i + 1]!r} are the same "
                         f"float32 value {float(rounded[i])!r}, where values are compared")
    return rounded


def nearest_float32(edges: np.ndarray) -> np.ndarray:
    """Each edge rounded to the nearest float32 (as float64); halfway, to the lower one.

    An edge halfway between two float32 values, as a learned edge between two
    training values is, goes to the lower one: values are routed at or below
    an edge, so both edges then put every float32 value in the same bin, and
    `bin_edges_` given back as edges bins exactly as learned.
    """
    lower = largest_float32_at_most(edges).astype(np.float64)
    with np.errstate(over="ignore"):
        upper = np.nextafter(lower.astype(np.float32), np.float32(np.inf)).astype(np.float64)
    nearest = as_float32(edges).astype(np.float64)
    # Both gaps are exact: the edge lies within a factor 2 of either neighbour.
    return np.where(edges - lower == upper - edges, lower, nearest)


def check_groups(value: Any, where: str) -> Groups:
    """Non-empty groups of categories, no category in two of them."""
    if not _listlike(value) or not all(_listlike(g) for g in value):
        raise ValueError(f"{where}: the column is categorical, so give a list of groups "
                         f"(lists of categories); got {value!r}")
    groups: Groups = []
    seen: dict[Any, int] = {}
    for g, group in enumerate(value):
        if not len(group):
            raise ValueError(f"{where}: group {g} is empty")
        members = []
        for category in group:
            category = _plain(category)
            if category is None or (isinstance(category, float) and math.isnan(category)):
                raise ValueError(f"{where}: group {g} holds a missing value; missing values "
                                 "go to the last bin")
            try:
                before = seen.get(category)
            except TypeError:
                raise ValueError(f"{where}: {category!r} cannot be a category") from None
            if before is not None:
                raise ValueError(f"{where}: category {category!r} is in group {before} and "
                                 f"in group {g}" if before != g else
                                 f"{where}: category {category!r} is twice in group {g}")
            seen[category] = g
            members.append(category)
        groups.append(members)
    return groups


def plain_pairs(mapping: dict[Any, Any]) -> list[list[Any]]:
    """A parameter keyed by column as JSON keeps it: [column, values] pairs (JSON
    object keys are text), NumPy scalars as Python ones, at any depth of lists."""
    def plain(value: Any) -> Any:
        if _listlike(value):
            return [plain(v) for v in value]
        return _plain(value)

    return [[_plain(key), plain(value)] for key, value in mapping.items()]


# -- fitting (in the workers) -------------------------------------------------------


def _bins_of_rows(bins: np.ndarray, n_bins: int, problem: Any, fallback: np.ndarray):
    """Counts, weights, predictions and target statistics of routed training rows."""
    order = np.argsort(bins, kind="stable")
    starts = np.searchsorted(bins[order], np.arange(n_bins + 1))
    members = [order[starts[b]:starts[b + 1]] for b in range(n_bins)]
    w = problem.row_weights()
    return {
        "counts": np.array([len(m) for m in members], dtype=np.int64),
        "weights": np.array([w[m].sum() for m in members]),
        "predictions": np.vstack([problem.single_bin_prediction(m) if len(m) else fallback
                                  for m in members]),
        **problem.target_statistics(bins, n_bins),
    }


def fit_user_numeric(x: np.ndarray, edges: Edges, problem: Any,
                     fallback: np.ndarray) -> NumericBins:
    """The bins of a numeric column whose edges the user gave (x: training values, float32)."""
    bins = NumericBins(edges=edges, special_codes=problem.special_codes,
                       counts=np.zeros(len(edges) + 2 + len(problem.special_codes),
                                       dtype=np.int64),
                       weights=np.empty(0), predictions=np.empty((0, 1)))
    routed = bins.route(x, out=np.empty(len(x), dtype=np.int64))
    return NumericBins(edges=edges, special_codes=problem.special_codes,
                       **_bins_of_rows(routed, bins.n_bins, problem, fallback))


def renumber(seen: np.ndarray, bins: CategoricalBins) -> np.ndarray:
    """Codes into the categories `seen` in training (-1: none) as codes into the
    bins' categories: index with ``codes``; -1 reads the last entry, -1."""
    import pandas as pd

    index = pd.Index(bins.categories)
    found = index.get_indexer(pd.Index(seen)) if len(seen) else np.empty(0, dtype=np.int64)
    return np.append(found, -1)


def fit_user_categorical(codes: np.ndarray, categories: np.ndarray, groups: Groups,
                         problem: Any, fallback: np.ndarray) -> CategoricalBins:
    """The bins of a categorical column whose groups the user gave: one bin per group,
    then the last bin for the other categories and missing values.

    The bins' categories are the listed ones, seen in training or not, so that
    each goes to its group when it comes; every other category goes to the
    last bin as an unseen one does.
    """
    listed = [c for group in groups for c in group]
    values = np.empty(len(listed), dtype=object)
    values[:] = listed
    if categories.dtype != object:
        # In the dtype of the column's categories where it holds them as given.
        try:
            typed = np.asarray(listed, dtype=categories.dtype)
            if typed.tolist() == listed:
                values = typed
        except (TypeError, ValueError, OverflowError):
            pass
    category_bins = np.repeat(np.arange(len(groups), dtype=np.int64),
                              [len(group) for group in groups])
    bins = CategoricalBins(categories=values, category_bins=category_bins,
                           counts=np.zeros(len(groups) + 1, dtype=np.int64),
                           weights=np.empty(0), predictions=np.empty((0, 1)))
    routed = bins.route(renumber(categories, bins)[codes],
                        out=np.empty(len(codes), dtype=np.int64))
    return CategoricalBins(categories=values, category_bins=category_bins, grouping="user",
                           **_bins_of_rows(routed, bins.n_bins, problem, fallback))
