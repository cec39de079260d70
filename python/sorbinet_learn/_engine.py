"""Training of single columns through the compiled module.

This is the only part of the package that imports `Sorbinet`; the functions
below run in joblib workers and return plain records (`_bins`), never module
objects.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

import Sorbinet

from ._bins import SUMMARY, CategoricalBins, NumericBins, as_float32, threshold_between

# What the module says when a size it must allocate is beyond any allocation.
TOO_LARGE = "larger than max_size()"

_ENGINES: dict[tuple[str, bool], Any] = {
    ("classification", False): Sorbinet.UnivariateClassificationDiscretizer,
    ("regression", False): Sorbinet.UnivariateRegressionDiscretizer,
    ("classification", True): Sorbinet.CategoricalClassificationDiscretizer,
    ("regression", True): Sorbinet.CategoricalRegressionDiscretizer,
}


def check_criterion(task: str, criterion: str) -> None:
    """Raises ValueError unless the module knows `criterion` for `task`."""
    try:
        _ENGINES[(task, False)](criterion)
    except (ValueError, TypeError) as exc:
        raise ValueError(f"{exc} for task={task!r}") from None


@dataclass(frozen=True)
class Problem:
    """What every column of one fit shares: the target, the weights and the limits.

    Rows of zero weight are already gone. `y` is uint64 class codes for
    classification and float32 targets for regression, shape (n,) with one
    output and (n, n_outputs) with several. `target` is the regression target
    in float64 (for the per-bin summaries), `class_counts` the number of
    classes per output, `pos_index` the positive class of a binary target.
    Numeric columns keep rows equal to one of `special_codes` out of their
    trees, and with `monotonic` merge interval bins until the event rate (or
    mean) is monotonic.
    """

    task: str
    criterion: str
    y: np.ndarray
    n_classes: list[int] | None
    sample_weight: npt.NDArray[np.float32] | None
    min_leaf_size: int
    min_gain: float
    max_depth: int
    max_leaf_nodes: int
    class_counts: list[int] | None = None
    pos_index: int = 1
    target: np.ndarray | None = None
    special_codes: np.ndarray = field(default_factory=lambda: np.empty(0))
    monotonic: Literal["auto", "increasing", "decreasing"] | None = None

    @property
    def n_outputs(self) -> int:
        return 1 if self.y.ndim == 1 else self.y.shape[1]

    def train(self, categorical: bool, X: np.ndarray, rows: np.ndarray | None = None):
        """A module object of the column's kind trained on X (all rows, or `rows`)."""
        disc = _ENGINES[(self.task, categorical)](self.criterion)
        y, weight = self.y, self.sample_weight
        if rows is not None:
            y = y[rows]
            weight = None if weight is None else weight[rows]
        features = np.arange(X.shape[1] if categorical else 1, dtype=np.uint64)
        classes: tuple = ()
        if self.n_classes is not None:
            # One output's class count as a plain int lets the module read X and
            # y in place instead of copying them for the call.
            counts = self.n_classes
            classes = (counts[0] if len(counts) == 1 else counts,)
        # The module reads contiguous arrays in place; arrays that a cluster
        # deserialised into a frame of bytes may sit at any address, and a read
        # of an 8-byte label there is undefined: those are copied to aligned memory.
        X, y = _aligned(X), _aligned(y)
        weight = None if weight is None else _aligned(weight)
        try:
            disc.Train(X, features, y, *classes, minLeafSize=self.min_leaf_size,
                       minGainSplit=self.min_gain, maxDepth=self.max_depth,
                       maxLeafNodes=self.max_leaf_nodes, sample_weight=weight)
        except MemoryError:
            raise MemoryError(self.out_of_memory(len(y))) from None
        except ValueError as exc:
            if TOO_LARGE not in str(exc):
                raise
            raise MemoryError(self.out_of_memory(len(y))) from None
        return disc

    def out_of_memory(self, n_rows: int) -> str:
        """Why a tree could not be grown, and what limits its memory."""
        limit = "limit the tree with max_bins, min_bin_size or max_depth"
        if self.class_counts is None:
            return (f"out of memory growing a tree on {n_rows} rows (criterion "
                    f"{self.criterion!r}): {limit}, or train on fewer rows")
        return (f"out of memory growing a tree on {n_rows} rows of "
                f"{sum(self.class_counts)} classes: the module keeps class statistics per "
                f"leaf (about 16 bytes x leaves x classes); {limit}")

    def predictions(self, disc) -> np.ndarray:
        """The module's predictions per bin, as an (n_bins, n_outputs) array."""
        out = np.asarray(disc.getBinPredictions())
        out = out.reshape(len(out), self.n_outputs)
        return out.astype(np.int64 if self.n_classes is not None else np.float64)

    def single_bin_prediction(self, rows: np.ndarray | None = None) -> np.ndarray:
        """What one bin holding these rows (all rows by default) predicts.

        The same numbers as the module's prediction for a tree of one leaf over
        these rows (a column of one constant value), computed without training
        one: its sums run in row order in double precision, as the module's.
        """
        y = self.y if rows is None else self.y[rows]
        weight = self.sample_weight
        if weight is not None and rows is not None:
            weight = weight[rows]
        Y = y.reshape(len(y), -1)
        w = None if weight is None else weight.astype(np.float64)
        if self.n_classes is not None:
            codes = Y.view(np.int64)
            return majority(np.hstack([np.bincount(codes[:, k], weights=w, minlength=m)
                                       for k, m in enumerate(self.n_classes)]),
                            self.n_classes)[0]
        if self.criterion == "absolute_error":
            zeros = Y == 0
            if (zeros & np.signbit(Y)).any() and (zeros & ~np.signbit(Y)).any():
                # Which of -0.0 and 0.0 stands for both follows the module's sort:
                # the module says.
                n = len(y)
                disc = self.train(False, np.zeros((n, 1), dtype=np.float32), rows)
                return self.predictions(disc)[0]
            out = [_module_median(Y[:, k], w) for k in range(Y.shape[1])]
        else:
            total = float(len(y)) if w is None else _sequential_sum(w)
            out = [_sequential_sum(Y[:, k].astype(np.float64) if w is None
                                   else w * Y[:, k].astype(np.float64)) / total
                   for k in range(Y.shape[1])]
        return np.array(out, dtype=np.float32).astype(np.float64)

    def pooled_predictions(
        self, statistics: dict[str, np.ndarray], members: list[np.ndarray],
        bins: np.ndarray, fallback: np.ndarray,
    ) -> np.ndarray:
        """What each bin of `bins` predicts as one bin of its rows (`members`, whose
        `member_statistics` are `statistics`): `single_bin_prediction`, read from
        the class weights where there are some; `fallback` for a bin without rows."""
        if "class_weights" in statistics:
            assert self.class_counts is not None
            return majority(statistics["class_weights"][bins], self.class_counts)
        return np.array([self.single_bin_prediction(members[b]) if len(members[b])
                         else fallback for b in bins]).reshape(len(bins), -1)

    def row_weights(self, rows: np.ndarray | None = None) -> np.ndarray:
        """The weights of all rows (or `rows`) in float64."""
        n = len(self.y) if rows is None else len(rows)
        if self.sample_weight is None:
            return np.ones(n)
        w = self.sample_weight if rows is None else self.sample_weight[rows]
        return w.astype(np.float64)

    def member_statistics(self, members: list[np.ndarray]) -> dict[str, np.ndarray]:
        """`target_statistics` of the bins given as the rows of each, which take in
        every row once."""
        counts = np.array([len(m) for m in members], dtype=np.int64)
        if self.class_counts is None or self.sample_weight is not None:
            return self.target_statistics(_bin_of_rows(members, len(self.y)), len(members))
        if counts.sum() != len(self.y):
            raise RuntimeError("the module's bins leave out training rows")
        # Unit weights: counts, which come out the same in any order. Each bin's
        # class codes are read where its rows are (small codes: the reads stay
        # in cache) and counted, rather than writing the bin of every row first.
        n_bins = len(members)
        columns = []
        for k, m in enumerate(self.class_counts):
            codes = self.small_codes[:, k]
            per_bin = np.zeros((n_bins, m))
            if m == 1:
                per_bin[:, 0] = counts
            elif m == 2:
                # The largest bin's count of class 1 is what the other bins leave of
                # the total: one bin fewer to read.
                largest = int(np.argmax(counts))
                ones = [np.count_nonzero(codes.take(rows)) if b != largest else 0
                        for b, rows in enumerate(members)]
                ones[largest] = self._class_one_counts[k] - sum(ones)
                per_bin[:, 1] = ones
                per_bin[:, 0] = counts - per_bin[:, 1]
            else:
                order = np.concatenate(members) if members else np.empty(0, dtype=np.int64)
                keys = np.repeat(np.arange(n_bins, dtype=np.intp) * m, counts) + codes.take(order)
                per_bin[:] = np.bincount(keys, minlength=n_bins * m).reshape(n_bins, m)
            columns.append(per_bin)
        weights = columns[0] if len(columns) == 1 else np.hstack(columns)
        return {"class_counts": weights.astype(np.int64), "class_weights": weights}

    @functools.cached_property
    def _class_one_counts(self) -> list[int]:
        """The rows of class 1 per output."""
        return [int(np.count_nonzero(self.small_codes[:, k] == 1))
                for k in range(self.small_codes.shape[1])]

    @functools.cached_property
    def small_codes(self) -> np.ndarray:
        """The class codes, (n, n_outputs), in the narrowest unsigned type."""
        assert self.class_counts is not None
        Y = self.y.reshape(len(self.y), -1)
        return Y.astype(np.min_scalar_type(max(self.class_counts)))

    def target_statistics(self, bins: np.ndarray, n_bins: int) -> dict[str, np.ndarray]:
        """Class weights or target summaries per bin, given the bin of every row."""
        if self.class_counts is not None:
            # Class codes are far below 2**63: viewed as int64 they keep their values.
            Y = self.y.reshape(len(self.y), -1).view(np.int64)
            # Unit weights sum to exact counts, so counting gives the same floats.
            w = None if self.sample_weight is None else self.row_weights()
            cells = [bins * m + Y[:, k] for k, m in enumerate(self.class_counts)]
            counts = np.hstack([np.bincount(c, minlength=n_bins * m).reshape(n_bins, m)
                                for c, m in zip(cells, self.class_counts, strict=True)])
            return {"class_counts": counts.astype(np.int64),
                    "class_weights": counts.astype(np.float64) if w is None else np.hstack([
                        np.bincount(c, weights=w, minlength=n_bins * m).reshape(n_bins, m)
                        for c, m in zip(cells, self.class_counts, strict=True)])}
        w = self.row_weights()
        assert self.target is not None
        T = self.target.reshape(len(self.target), -1)
        summary = np.full((n_bins, T.shape[1], len(SUMMARY)), np.nan)
        for k in range(T.shape[1]):
            order = np.lexsort((T[:, k], bins))
            starts = np.searchsorted(bins[order], np.arange(n_bins + 1))
            for b in range(n_bins):
                rows = order[starts[b]:starts[b + 1]]
                if len(rows):
                    summary[b, k] = weighted_summary(T[rows, k], w[rows])
        return {"summary": summary}


def majority(class_weights: np.ndarray, n_classes: list[int]) -> np.ndarray:
    """What bins of these class weights predict, as an (n_bins, n_outputs) array.

    `class_weights` holds one row per bin and, output after output, the weight
    of each of its `n_classes` classes. A bin predicts per output its most
    weighted class, the lowest one of a tie (argmax's first), as the module's
    bins do.
    """
    W = np.atleast_2d(class_weights)
    if len(n_classes) == 1:
        return W.argmax(axis=1).astype(np.int64).reshape(-1, 1)
    starts = np.cumsum([0, *n_classes])
    return np.column_stack([W[:, a:b].argmax(axis=1) for a, b in
                            zip(starts[:-1], starts[1:], strict=True)]).astype(np.int64)


def _sequential_sum(v: np.ndarray) -> float:
    """The sum of v added from first to last to 0.0 (NumPy's own sum pairs its terms;
    the last + 0.0 makes a sum of negative zeros 0.0, as when adding to 0.0 first)."""
    return float(np.cumsum(v)[-1]) + 0.0 if len(v) else 0.0


def _module_median(t: np.ndarray, w: np.ndarray | None) -> float:
    """The module's weighted median of targets t (float32) with weights w (float64).

    The module reads it from a tree over the ranks of the distinct values: each
    node halves its interval of ranks and keeps its elements in row order, and
    the sums it compares are those of its nodes, added in row order. With the
    same sums here, in the same order, the result is the same double: the
    smallest value at which the cumulative weight exceeds half the total, or
    the midpoint of it and the value below when the weight below is half.
    """
    w = np.ones(len(t)) if w is None else w
    values = np.unique(t)
    rank = np.searchsorted(values, t)
    half = 0.5 * _sequential_sum(w)

    def node_weight(members: np.ndarray, lo: int, hi: int, k: int) -> float:
        # The weight of the node's elements of rank at most k (its children's sums
        # added right then left, a node within the bound as one sum).
        if len(members) == 0 or lo > k:
            return 0.0
        if hi <= k or lo == hi:
            return _sequential_sum(w[members])
        mid = lo + (hi - lo) // 2
        left = members[rank[members] <= mid]
        right = members[rank[members] > mid]
        return node_weight(right, mid + 1, hi, k) + node_weight(left, lo, mid, k)

    members, lo, hi, target = np.arange(len(t)), 0, len(values) - 1, half
    while lo < hi:
        mid = lo + (hi - lo) // 2
        goes_left = rank[members] <= mid
        below_mid = _sequential_sum(w[members[goes_left]])
        if below_mid > target:
            members, hi = members[goes_left], mid
        else:
            members, lo, target = members[~goes_left], mid + 1, target - below_mid
        if len(members) == 0:
            return 0.0
    median = float(values[lo])
    if lo > 0 and abs(node_weight(np.arange(len(t)), 0, len(values) - 1, lo - 1) - half) <= 1e-12:
        median = (median + float(values[lo - 1])) * 0.5
    return median


def _aligned(a: np.ndarray) -> np.ndarray:
    """`a` itself where its elements are aligned, else an aligned copy."""
    return a if a.flags.aligned else np.require(a, requirements="A")


def weighted_summary(t: np.ndarray, w: np.ndarray) -> list[float]:
    """Weighted mean, median, standard deviation, minimum and maximum of sorted values.

    The standard deviation is that of the population (weights as
    frequencies). The median is the smallest value at which the cumulative
    weight reaches half the total, or the midpoint of it and the next value
    when the cumulative weight there is exactly half: with unit weights, the
    usual median.
    """
    total = w.sum()
    mean = float(np.dot(w, t) / total)
    std = float(np.sqrt(np.dot(w, (t - mean) ** 2) / total))
    cumulative = np.cumsum(w)
    i = int(np.searchsorted(cumulative, 0.5 * total, side="left"))
    i = min(i, len(t) - 1)
    median = float(t[i])
    if cumulative[i] == 0.5 * total and i + 1 < len(t):
        median = 0.5 * float(t[i]) + 0.5 * float(t[i + 1])
    return [mean, median, std, float(t[0]), float(t[-1])]


def _as_int64(rows: Any) -> np.ndarray:
    """Row numbers as int64, without a copy where they are the module's uint64
    (row numbers lie far below 2**63, so the view keeps their values)."""
    rows = np.asarray(rows)
    return rows.view(np.int64) if rows.dtype == np.uint64 else rows.astype(np.int64)


def _bin_of_rows(members: list[np.ndarray], n_rows: int) -> np.ndarray:
    """The bin of every row, from the rows of every bin (which take in all rows)."""
    bins = np.full(n_rows, -1, dtype=np.int64)
    for b, m in enumerate(members):
        bins[m] = b
    if (bins < 0).any():
        raise RuntimeError("the module's bins leave out training rows")
    return bins


def _rate_or_mean(problem: Problem, statistics: dict[str, np.ndarray], weights: np.ndarray):
    """The event rate (of the positive class, as the binning table gives it) or the mean
    of the target in the first bins, those of `weights`."""
    if "class_weights" in statistics:
        class_weights = statistics["class_weights"][: len(weights)]
        return class_weights[:, problem.pos_index] / class_weights.sum(axis=1)
    return statistics["summary"][: len(weights), 0, 0]


def _monotonic_groups(
    problem: Problem, members: list[np.ndarray], special_rows: list[np.ndarray],
    weights: np.ndarray,
) -> tuple[np.ndarray, str]:
    """The runs of interval bins (all bins in `members` but the last, the missing bin)
    whose pooled event rate or mean is monotonic, and the direction kept."""
    from ._monotonic import monotonic_groups

    every = [*members, *special_rows]
    statistics = problem.member_statistics(every)
    intervals = weights[: len(members) - 1]
    assert problem.monotonic is not None
    groups, direction = monotonic_groups(_rate_or_mean(problem, statistics, intervals),
                                         intervals, problem.monotonic)
    return np.asarray(groups, dtype=np.int64), direction


def _merged(
    problem: Problem, groups: np.ndarray, members: list[np.ndarray], weights: np.ndarray,
    predictions: np.ndarray,
) -> tuple[list[np.ndarray], np.ndarray, np.ndarray]:
    """Rows and weights of the interval bins merged into `groups`, then the missing
    bin as it was, and the predictions of the merged interval bins (those of the
    interval bins given): a merged bin predicts what one bin of its rows does."""
    n_groups = int(groups[-1]) + 1
    merged = [np.concatenate([members[b] for b in np.flatnonzero(groups == g)])
              for g in range(n_groups)]
    merged_predictions = [
        predictions[np.flatnonzero(groups == g)[0]] if np.count_nonzero(groups == g) == 1
        else problem.single_bin_prediction(np.sort(merged[g])) for g in range(n_groups)]
    return ([*merged, members[-1]],
            np.append(np.bincount(groups, weights=weights[: len(groups)]), weights[-1]),
            np.vstack(merged_predictions))


def fit_numeric(x: npt.NDArray[np.float32], problem: Problem, fallback: np.ndarray) -> NumericBins:
    """The bins of a numeric column, from its training values in float32."""
    # Rows of a special code are kept out of the tree: it is trained on the others.
    special_rows = ([np.flatnonzero(x == code) for code in as_float32(problem.special_codes)]
                    if len(problem.special_codes) else [])
    rows = None
    if any(len(r) for r in special_rows):
        special = np.zeros(len(x), dtype=bool)
        for r in special_rows:
            special[r] = True
        rows = np.flatnonzero(~special)
    trained = x if rows is None else x[rows]

    def of_column(members):  # positions among the trained rows -> rows of the column
        return [_as_int64(m) if rows is None else rows[_as_int64(m)] for m in members]

    direction: str | None = None
    if not _any_finite(trained):
        # The module grows nothing without a finite value: one empty interval bin.
        edges = np.empty(0)
        members = [np.empty(0, dtype=np.int64), *of_column([np.arange(len(trained))])]
        weights = np.array([0.0, problem.row_weights(members[1]).sum()])
        predictions = fallback.reshape(1, -1)  # of the interval bins
    else:
        disc = problem.train(False, trained.reshape(-1, 1), rows)
        found = disc.getInSampleDiscretizations()
        n_leaves = disc.numLeaves
        # An interval bin lists its rows in ascending order of value: the cut lies
        # between the last row of one bin and the first of the next.
        edges = threshold_between(
            trained[[m[-1] for m in found[: n_leaves - 1]]],
            trained[[m[0] for m in found[1:n_leaves]]])
        members = of_column(found)
        weights = np.asarray(disc.getLeafNodeWeights(), dtype=np.float64)
        # Those of the interval bins; the missing bin's follows, with the special bins'.
        predictions = problem.predictions(disc)
        if problem.monotonic is not None and n_leaves > 1:
            groups, direction = _monotonic_groups(problem, members, special_rows, weights)
            edges = edges[groups[1:] != groups[:-1]]
            members, weights, predictions = _merged(problem, groups, members, weights,
                                                    predictions)
    special_weights = [problem.row_weights(r).sum() for r in special_rows]
    tree_bins = len(members)
    members = [*members, *special_rows]
    counts = np.array([len(m) for m in members], dtype=np.int64)
    statistics = problem.member_statistics(members)
    # The module predicts nothing for the missing bin, and special rows are not in
    # its tree: these bins get what one bin of their rows predicts.
    own = np.arange(tree_bins - 1, len(members))
    predictions = np.vstack([predictions,
                             problem.pooled_predictions(statistics, members, own, fallback)])
    predictions[counts == 0] = fallback
    return NumericBins(
        edges=edges, special_codes=problem.special_codes, direction=direction,
        counts=counts, weights=np.append(weights, special_weights), predictions=predictions,
        **statistics)


def _any_finite(x: np.ndarray) -> bool:
    """Whether x holds a finite value (the first few values mostly tell)."""
    return bool(np.isfinite(x[:64]).any() or np.isfinite(x[64:]).any())


def fit_categorical(
    codes: np.ndarray, categories: np.ndarray, problem: Problem, fallback: np.ndarray,
    kind: str = "chain", rank: np.ndarray | None = None, zeros: np.ndarray | None = None,
) -> CategoricalBins:
    """The bins of a categorical column, from its training codes (-1 for none), by
    the grouping `kind` ("order" with the `rank` of every category).

    `zeros`, float32 zeros of at least len(codes) * len(categories) entries,
    holds the one-hot columns (and is all zeros again on return): the memory of
    one table of them, used again, rather than fresh pages per column.
    """
    m = len(categories)
    if kind != "chain" or m == 0:
        # The ranked groupings train on one rank column; so does a column without
        # any category, which has nothing to ask about and gets, like an
        # all-missing numeric column, one empty group and the last bin.
        from ._grouping import fit_ranked

        return fit_ranked(codes, categories, kind, rank, problem, fallback)
    if zeros is None:
        zeros = np.zeros(len(codes) * m, dtype=np.float32)
    onehot = zeros[:len(codes) * m].reshape(len(codes), m)
    rows = np.flatnonzero(codes >= 0)
    ones = rows * m + codes[rows]  # positions in the row-major one-hot table
    zeros[ones] = 1.0
    try:
        disc = problem.train(True, onehot)
    finally:
        zeros[ones] = 0.0
    # The module's own routing of one sample per category gives each its bin.
    category_bins = (disc.transform(np.eye(m, dtype=np.float32)).astype(np.int64) if m
                     else np.empty(0, dtype=np.int64))
    members = [_as_int64(b) for b in disc.getInSampleDiscretizations()]
    counts = np.array([len(b) for b in members], dtype=np.int64)
    predictions = problem.predictions(disc)
    predictions[counts == 0] = fallback
    statistics = problem.member_statistics(members)
    return CategoricalBins(
        categories=categories,
        category_bins=category_bins,
        counts=counts,
        weights=np.asarray(disc.getLeafNodeWeights(), dtype=np.float64),
        predictions=predictions,
        class_weights=statistics.get("class_weights"),
        summary=statistics.get("summary"),
        class_counts=statistics.get("class_counts"),
    )


def fit_columns(
    numeric: np.ndarray, codes: np.ndarray, categories: list[np.ndarray],
    plans: list[tuple[str, np.ndarray | None]],
    keep: np.ndarray | None, problem: Problem, fallback: np.ndarray, route: bool,
    splits: list[Any] | None = None,
) -> tuple[list[NumericBins | CategoricalBins], np.ndarray | None]:
    """The bins of a group of columns: numeric ones (float32, all rows), then
    categorical ones (codes, all rows; grouped by their `plans`, (kind, rank) as
    `fit_categorical` takes them); with `route`, also the bins of every row.

    One joblib task fits a group, so that the shared target and weights travel
    to a worker once per task, not once per column. Rows outside `keep` (of
    zero weight) are not trained on but are routed. `splits` holds, per column
    in that order, the user's edges or groups (None: learned bins).
    """
    from ._splits import fit_user_categorical, fit_user_numeric, renumber

    splits = splits or [None] * (numeric.shape[1] + codes.shape[1])
    fitted: list[NumericBins | CategoricalBins] = []
    for k in range(numeric.shape[1]):
        x = np.ascontiguousarray(numeric[:, k] if keep is None else numeric[keep, k])
        fitted.append(fit_numeric(x, problem, fallback) if splits[k] is None
                      else fit_user_numeric(x, splits[k], problem, fallback))
    n_rows = len(codes) if keep is None else len(keep)
    # One-hot columns for the columns grouped by a chain of questions (the others
    # train on one rank column).
    widest = max((len(c) for c, p in zip(categories, plans, strict=True) if p[0] == "chain"),
                 default=0)
    zeros = np.zeros(n_rows * widest, dtype=np.float32)
    for k in range(codes.shape[1]):
        c = codes[:, k] if keep is None else codes[keep, k]
        given = splits[numeric.shape[1] + k]
        fitted.append(fit_categorical(c, categories[k], problem, fallback, *plans[k], zeros)
                      if given is None
                      else fit_user_categorical(c, categories[k], given, problem, fallback))
    if not route:
        return fitted, None
    # The bins travel back in the narrowest integer type that holds them.
    widest = max((b.n_bins for b in fitted), default=1)
    routed = np.empty((len(numeric), len(fitted)), dtype=np.min_scalar_type(widest), order="F")
    for k, values in enumerate([*numeric.T, *codes.T]):
        col = fitted[k]
        if isinstance(col, CategoricalBins) and splits[k] is not None:
            # Given groups hold the listed categories, not those the codes index.
            values = renumber(categories[k - numeric.shape[1]], col)[values]
        col.route(values, out=routed[:, k])
    return fitted, routed
