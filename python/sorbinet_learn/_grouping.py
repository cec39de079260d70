"""How the categories of a categorical column are grouped into bins.

Three groupings:

- "target": the categories in the order of their weighted event rate (binary
  target) or target mean (regression, one output), ties by their sorted
  order; that order is binned like a numeric column, on each category's rank.
- "order": the levels of an ordered categorical (or those the user listed),
  binned the same way on their rank.
- "chain": the module's categorical discretizers, on a one-hot matrix.

The first two train the one-feature module on one float32 rank column, so a
group is a contiguous run of categories in that order, with the limits of
numeric columns; the third needs 4 bytes per row and category.

The functions that choose a grouping and check the parameters run in the
process that fits; `fit_ranked` runs in the workers, which need no pandas.
"""

from __future__ import annotations

import dataclasses
import numbers
from typing import TYPE_CHECKING, Any

import numpy as np

from ._bins import CategoricalBins

if TYPE_CHECKING:
    from ._engine import Problem

GROUPINGS = ("auto", "target", "order", "chain")

# The largest one-hot matrix that "chain" builds, in bytes.
ONEHOT_LIMIT = 2 * 2**30


@dataclasses.dataclass(frozen=True)
class Grouping:
    """The grouping chosen for one categorical column, and its levels in order for
    "order" (from the column's ordered dtype or from `category_order`)."""

    kind: str
    levels: np.ndarray | None = None


def ordered_levels(values: Any) -> np.ndarray | None:
    """The levels of an ordered categorical column, in their order; None for any
    other column."""
    import pandas as pd

    if isinstance(values, pd.Series) and isinstance(values.dtype, pd.CategoricalDtype) \
            and values.dtype.ordered:
        return values.cat.categories.to_numpy()
    return None


def check_params(grouping: Any, category_order: Any) -> dict[Any, np.ndarray]:
    """The levels of `category_order` per column key, checked; raises ValueError
    naming the parameter."""
    import pandas as pd

    if not isinstance(grouping, str) or grouping not in GROUPINGS:
        raise ValueError(f"categorical_grouping must be one of {GROUPINGS}; got {grouping!r}")
    if category_order is None:
        return {}
    if not isinstance(category_order, dict):
        raise ValueError("category_order must be None or a dict {column: [levels, ...]}; "
                         f"got {type(category_order).__name__}")
    out: dict[Any, np.ndarray] = {}
    for key, levels in category_order.items():
        if not (isinstance(key, str)
                or (isinstance(key, numbers.Integral) and not isinstance(key, bool))):
            raise ValueError(f"category_order must be keyed by column names or indices; got "
                             f"{key!r}")
        where = f"category_order[{key!r}]"
        if isinstance(levels, (str, bytes, dict)) or not np.iterable(levels):
            raise ValueError(f"{where} must be a list of levels; got {levels!r}")
        items = list(levels)
        if not items:
            raise ValueError(f"{where} is empty: list the column's levels in their order")
        seen: set[Any] = set()
        for level in items:
            try:
                hash(level)
            except TypeError:
                raise ValueError(f"{where} holds {level!r}, which cannot be a category") \
                    from None
            missing = pd.isna(level)  # an array for a tuple: not a missing value
            if isinstance(missing, (bool, np.bool_)) and missing:
                raise ValueError(f"{where} holds a missing value ({level!r}): missing values "
                                 "always go to the last bin")
            if level in seen:
                raise ValueError(f"{where} lists {level!r} twice")
            seen.add(level)
        array = np.empty(len(items), dtype=object)
        array[:] = items
        out[key] = array
    return out


def target_applies(task: str, classes: list[np.ndarray] | None, n_outputs: int) -> bool:
    """Whether categories can be ordered by their risk: a binary target, or a
    regression target, with one output."""
    if n_outputs != 1:
        return False
    return task == "regression" or (classes is not None and len(classes[0]) == 2)


def choose(
    grouping: str, category_order: dict[Any, np.ndarray], is_categorical: np.ndarray,
    names: np.ndarray | None, levels_of: Any, label_of: Any, applies: bool, target_kind: str,
) -> list[Grouping | None]:
    """The grouping of every column (None for numeric ones).

    `levels_of(j)` gives the ordered levels of column j's dtype (or None) and
    `label_of(j)` its name for messages; `applies` says whether "target" fits
    the target, described by `target_kind`.
    """
    n_features = len(is_categorical)
    listed: dict[int, np.ndarray] = {}
    for key, levels in category_order.items():
        if isinstance(key, str):
            found = [] if names is None else np.flatnonzero(names == key).tolist()
            if not found:
                raise ValueError(
                    f"category_order names column {key!r}, which is not a column of X"
                    + (" (X has no column names)" if names is None else ""))
            j = found[0]
        else:
            if not 0 <= key < n_features:
                raise ValueError(f"category_order names column {key}, which is not a column "
                                 f"of X (0 .. {n_features - 1})")
            j = int(key)
        if j in listed:
            raise ValueError(f"category_order names {label_of(j)} twice")
        if not is_categorical[j]:
            raise ValueError(f"category_order names {label_of(j)}, which is numeric: add it "
                             "to categorical_features to bin it by its levels")
        listed[j] = levels
    if grouping == "target" and not applies and is_categorical.any():
        raise ValueError(
            f"categorical_grouping='target' needs a binary target or a regression target "
            f"with one output; got {target_kind}: use 'chain', or 'order' for ordered columns")
    out: list[Grouping | None] = []
    for j in range(n_features):
        if not is_categorical[j]:
            out.append(None)
            continue
        ordered: np.ndarray | None = listed.get(j)
        if ordered is None and grouping in ("auto", "order"):
            ordered = levels_of(j)
        if grouping == "order" and ordered is None:
            raise ValueError(
                f"categorical_grouping='order' needs ordered levels, but {label_of(j)} is "
                "neither an ordered categorical nor in category_order")
        if grouping == "auto":
            kind = "order" if ordered is not None else "target" if applies else "chain"
        else:
            kind = grouping
        out.append(Grouping(kind, ordered if kind == "order" else None))
    return out


def plan(grouping: Grouping | None, categories: np.ndarray, n_rows: int,
         label: str) -> tuple[str, np.ndarray | None]:
    """What a worker needs to group one column: the kind, and for "order" the rank
    of every fitted category (0, 1, ... in level order). Refuses a one-hot matrix
    beyond `ONEHOT_LIMIT` for "chain", and fitted categories missing from the levels."""
    assert grouping is not None, "a categorical column has a grouping"
    if grouping.kind == "chain":
        check_onehot_size(n_rows, len(categories), label)
        return "chain", None
    if grouping.kind == "target":
        return "target", None
    import pandas as pd

    assert grouping.levels is not None
    position = pd.Index(grouping.levels).get_indexer(categories)
    if (position < 0).any():
        absent = categories[position < 0].tolist()
        raise ValueError(
            f"{label} holds {len(absent)} categor{'y' if len(absent) == 1 else 'ies'} not in "
            f"its category order, e.g. {absent[:5]!r}: list every level of the column")
    return "order", dense_ranks(position)


def check_onehot_size(n_rows: int, n_categories: int, label: str) -> None:
    """Raises ValueError when the one-hot matrix of "chain" would exceed `ONEHOT_LIMIT`."""
    size = 4 * n_rows * n_categories
    if size > ONEHOT_LIMIT:
        raise ValueError(
            f"{label}: categorical_grouping='chain' would build a one-hot matrix of "
            f"{size / 2**30:.1f} GiB ({n_rows} rows x {n_categories} categories x 4 bytes), "
            f"above the limit of {ONEHOT_LIMIT / 2**30:g} GiB; the groupings 'target' and "
            "'order' need none (one rank column)")


def dense_ranks(keys: np.ndarray) -> np.ndarray:
    """0, 1, ... in the ascending order of distinct `keys`."""
    rank = np.empty(len(keys), dtype=np.int64)
    rank[np.argsort(keys, kind="stable")] = np.arange(len(keys))
    return rank


def sorted_positions(categories: np.ndarray) -> np.ndarray:
    """Each category's position in the sorted categories (their given order if
    they do not sort together)."""
    try:
        return dense_ranks(categories)
    except TypeError:
        return np.arange(len(categories))


def target_ranks(codes: np.ndarray, categories: np.ndarray, problem: Problem) -> np.ndarray:
    """The rank of every category by its weighted event rate (of the positive class)
    or target mean, ties by the categories' sorted order."""
    m = len(categories)
    if problem.class_counts is not None and problem.sample_weight is None:
        # Unit weights: the rows and those of the positive class per category,
        # counted in one pass (-1, no category, counts apart); counts are exact in
        # any order, and their quotient is the rate the weighted sums below give.
        key = codes.astype(np.min_scalar_type(-2 * (m + 1)))
        key += 1
        key <<= 1
        key |= problem.small_codes[:, 0] == problem.pos_index
        cells = np.bincount(key, minlength=2 * (m + 1)).reshape(m + 1, 2)[1:]
        rate = cells[:, 1] / cells.sum(axis=1).astype(np.float64)
        return _ranked_by(rate, categories)
    rows = np.flatnonzero(codes >= 0)
    c = codes[rows].astype(np.int64)
    w = problem.row_weights(rows)
    if problem.class_counts is not None:
        y = problem.y.reshape(len(problem.y), -1)[rows, 0]
        value = (y == problem.pos_index).astype(np.float64)
    else:
        assert problem.target is not None
        value = problem.target.reshape(len(problem.target), -1)[rows, 0]
    # Summed in an order that the values fix, not the rows: then the sums, and
    # so the ranks, are the same however the rows are shuffled. Counts of unit
    # weights are exact in any order: no sort needed.
    if problem.sample_weight is not None or problem.class_counts is None:
        o = np.lexsort((w, value, c))
        c, w, value = c[o], w[o], value[o]
    total = np.bincount(c, weights=w, minlength=m)
    rate = np.bincount(c, weights=w * value, minlength=m) / total
    return _ranked_by(rate, categories)


def _ranked_by(rate: np.ndarray, categories: np.ndarray) -> np.ndarray:
    """The rank of every category by `rate`, ties by the categories' sorted order."""
    rank = np.empty(len(categories), dtype=np.int64)
    rank[np.lexsort((sorted_positions(categories), rate))] = np.arange(len(categories))
    return rank


def fit_ranked(
    codes: np.ndarray, categories: np.ndarray, kind: str, rank: np.ndarray | None,
    problem: Problem, fallback: np.ndarray,
) -> CategoricalBins:
    """Groups of a categorical column from the one-feature module trained on the
    rank of each row's category (missing for none of them), with the limits of
    numeric columns. `monotonic` merges "order" groups as it merges intervals; the
    groups of "target" rise by construction and stay as they are."""
    from ._engine import fit_numeric

    if kind == "target":
        rank = target_ranks(codes, categories, problem)
    elif rank is None:  # "chain" of a column without categories
        rank = np.empty(0, dtype=np.int64)
    # Each row's rank, read from a table whose last entry, NaN, code -1 reads.
    x = np.append(rank.astype(np.float32), np.float32(np.nan)).take(codes)
    monotonic = problem.monotonic if kind == "order" else None
    ranked = problem
    if len(problem.special_codes) or problem.monotonic != monotonic:
        ranked = dataclasses.replace(problem, special_codes=np.empty(0), monotonic=monotonic)
    bins = fit_numeric(x, ranked, fallback)
    return CategoricalBins(
        categories=categories,
        category_bins=np.searchsorted(bins.edges, rank.astype(np.float64), side="left"),
        grouping=kind,
        order=None if kind == "chain" else np.argsort(rank, kind="stable"),
        direction=bins.direction,
        counts=bins.counts, weights=bins.weights, predictions=bins.predictions,
        class_weights=bins.class_weights, summary=bins.summary, class_counts=bins.class_counts)
