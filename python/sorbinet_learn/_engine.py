"""Training of single columns through the compiled module.

This is the only part of the package that imports `Sorbinet`; the functions
below run in joblib workers and return plain records (`_bins`), never module
objects.
"""

from __future__ import annotations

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
        """What one bin holding these rows (all rows by default) predicts."""
        n = len(self.y) if rows is None else len(rows)
        # One constant finite value leaves nothing to cut: a single bin.
        disc = self.train(False, np.zeros((n, 1), dtype=np.float32), rows)
        return self.predictions(disc)[0]

    def row_weights(self, rows: np.ndarray | None = None) -> np.ndarray:
        """The weights of all rows (or `rows`) in float64."""
        n = len(self.y) if rows is None else len(rows)
        if self.sample_weight is None:
            return np.ones(n)
        w = self.sample_weight if rows is None else self.sample_weight[rows]
        return w.astype(np.float64)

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
    n_rows = sum(len(m) for m in every)
    statistics = problem.target_statistics(_bin_of_rows(every, n_rows), len(every))
    intervals = weights[: len(members) - 1]
    assert problem.monotonic is not None
    groups, direction = monotonic_groups(_rate_or_mean(problem, statistics, intervals),
                                         intervals, problem.monotonic)
    return np.asarray(groups, dtype=np.int64), direction


def _merged(
    problem: Problem, groups: np.ndarray, members: list[np.ndarray], weights: np.ndarray,
    predictions: np.ndarray,
) -> tuple[list[np.ndarray], np.ndarray, np.ndarray]:
    """Rows, weights and predictions of the interval bins merged into `groups`, then
    the missing bin as it was. A merged bin predicts what one bin of its rows does."""
    n_groups = int(groups[-1]) + 1
    merged = [np.concatenate([members[b] for b in np.flatnonzero(groups == g)])
              for g in range(n_groups)]
    merged_predictions = [
        predictions[np.flatnonzero(groups == g)[0]] if np.count_nonzero(groups == g) == 1
        else problem.single_bin_prediction(np.sort(merged[g])) for g in range(n_groups)]
    return ([*merged, members[-1]],
            np.append(np.bincount(groups, weights=weights[: len(groups)]), weights[-1]),
            np.vstack([*merged_predictions, predictions[-1]]))


def fit_numeric(x: npt.NDArray[np.float32], problem: Problem, fallback: np.ndarray) -> NumericBins:
    """The bins of a numeric column, from its training values in float32."""
    # Rows of a special code are kept out of the tree: it is trained on the others.
    special_rows = [np.flatnonzero(x == code) for code in as_float32(problem.special_codes)]
    rows = None
    if any(len(r) for r in special_rows):
        special = np.zeros(len(x), dtype=bool)
        for r in special_rows:
            special[r] = True
        rows = np.flatnonzero(~special)
    trained = x if rows is None else x[rows]

    def of_column(members):  # positions among the trained rows -> rows of the column
        return [np.asarray(m, dtype=np.int64) if rows is None else rows[np.asarray(m, np.int64)]
                for m in members]

    missing = np.flatnonzero(~np.isfinite(trained))
    direction: str | None = None
    if len(missing) == len(trained):
        # The module grows nothing without a finite value: one empty interval bin.
        edges = np.empty(0)
        members = [np.empty(0, dtype=np.int64), *of_column([missing])]
        weights = np.array([0.0, problem.row_weights(members[1]).sum()])
        predictions = np.stack([fallback, problem.single_bin_prediction(members[1])
                                if len(missing) else fallback])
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
        # The module predicts nothing for the missing bin: it gets what one bin of
        # its rows would predict.
        predictions = np.vstack([
            problem.predictions(disc),
            problem.single_bin_prediction(members[-1]) if len(members[-1]) else fallback])
        if problem.monotonic is not None and n_leaves > 1:
            groups, direction = _monotonic_groups(problem, members, special_rows, weights)
            edges = edges[groups[1:] != groups[:-1]]
            members, weights, predictions = _merged(problem, groups, members, weights,
                                                    predictions)
    special_weights = [problem.row_weights(r).sum() for r in special_rows]
    special_predictions = [problem.single_bin_prediction(r) if len(r) else fallback
                           for r in special_rows]
    members = [*members, *special_rows]
    counts = np.array([len(m) for m in members], dtype=np.int64)
    predictions = np.vstack([predictions, *special_predictions]).astype(predictions.dtype)
    predictions[counts == 0] = fallback
    return NumericBins(
        edges=edges, special_codes=problem.special_codes, direction=direction,
        counts=counts, weights=np.append(weights, special_weights), predictions=predictions,
        **problem.target_statistics(_bin_of_rows(members, len(x)), len(members)))


def fit_categorical(
    codes: np.ndarray, categories: np.ndarray, problem: Problem, fallback: np.ndarray,
    kind: str = "chain", rank: np.ndarray | None = None,
) -> CategoricalBins:
    """The bins of a categorical column, from its training codes (-1 for none), by
    the grouping `kind` ("order" with the `rank` of every category)."""
    m = len(categories)
    if kind != "chain" or m == 0:
        # The ranked groupings train on one rank column; so does a column without
        # any category, which has nothing to ask about and gets, like an
        # all-missing numeric column, one empty group and the last bin.
        from ._grouping import fit_ranked

        return fit_ranked(codes, categories, kind, rank, problem, fallback)
    onehot = np.zeros((len(codes), m), dtype=np.float32)
    rows = np.flatnonzero(codes >= 0)
    onehot[rows, codes[rows]] = 1.0
    disc = problem.train(True, onehot)
    # The module's own routing of one sample per category gives each its bin.
    category_bins = (disc.transform(np.eye(m, dtype=np.float32)).astype(np.int64) if m
                     else np.empty(0, dtype=np.int64))
    members = [np.asarray(b, dtype=np.int64) for b in disc.getInSampleDiscretizations()]
    counts = np.array([len(b) for b in members], dtype=np.int64)
    predictions = problem.predictions(disc)
    predictions[counts == 0] = fallback
    statistics = problem.target_statistics(_bin_of_rows(members, len(codes)), len(members))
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
    for k in range(codes.shape[1]):
        c = codes[:, k] if keep is None else codes[keep, k]
        given = splits[numeric.shape[1] + k]
        fitted.append(fit_categorical(c, categories[k], problem, fallback, *plans[k])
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
