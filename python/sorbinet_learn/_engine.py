"""Training of single columns through the compiled module.

This is the only part of the package that imports `Sorbinet`; the functions
below run in joblib workers and return plain records (`_bins`), never module
objects.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import Sorbinet

from ._bins import CategoricalBins, NumericBins, threshold_between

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
    output and (n, n_outputs) with several.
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
        classes = () if self.n_classes is None else (self.n_classes,)
        disc.Train(X, features, y, *classes, minLeafSize=self.min_leaf_size,
                   minGainSplit=self.min_gain, maxDepth=self.max_depth,
                   maxLeafNodes=self.max_leaf_nodes, sample_weight=weight)
        return disc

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


def _statistics(disc, predictions: np.ndarray, fallback: np.ndarray) -> dict[str, np.ndarray]:
    counts = np.array([len(m) for m in disc.getInSampleDiscretizations()], dtype=np.int64)
    predictions[counts == 0] = fallback
    return {
        "counts": counts,
        "weights": np.asarray(disc.getLeafNodeWeights(), dtype=np.float64),
        "predictions": predictions,
    }


def fit_numeric(x: npt.NDArray[np.float32], problem: Problem, fallback: np.ndarray) -> NumericBins:
    """The bins of a numeric column, from its training values in float32."""
    missing = np.flatnonzero(~np.isfinite(x))
    if len(missing) == len(x):
        # The module grows nothing without a finite value: one empty interval bin.
        weight = problem.sample_weight
        total = float(len(x)) if weight is None else float(weight.astype(np.float64).sum())
        return NumericBins(
            edges=np.empty(0),
            counts=np.array([0, len(x)], dtype=np.int64),
            weights=np.array([0.0, total]),
            predictions=np.stack([fallback, problem.single_bin_prediction(missing)]),
        )
    disc = problem.train(False, x.reshape(-1, 1))
    members = disc.getInSampleDiscretizations()
    n_leaves = disc.numLeaves
    # An interval bin lists its rows in ascending order of value: the cut lies
    # between the last row of one bin and the first of the next.
    edges = threshold_between(
        x[[m[-1] for m in members[: n_leaves - 1]]], x[[m[0] for m in members[1:n_leaves]]])
    # The module predicts nothing for the missing bin: it gets what one bin of
    # its rows would predict.
    missing_prediction = problem.single_bin_prediction(missing) if len(missing) else fallback
    predictions = np.vstack([problem.predictions(disc), missing_prediction])
    return NumericBins(edges=edges, **_statistics(disc, predictions, fallback))


def fit_categorical(
    codes: np.ndarray, categories: np.ndarray, problem: Problem, fallback: np.ndarray
) -> CategoricalBins:
    """The bins of a categorical column, from its training codes (-1 for none)."""
    m = len(categories)
    onehot = np.zeros((len(codes), m), dtype=np.float32)
    rows = np.flatnonzero(codes >= 0)
    onehot[rows, codes[rows]] = 1.0
    disc = problem.train(True, onehot)
    # The module's own routing of one sample per category gives each its bin.
    category_bins = (disc.transform(np.eye(m, dtype=np.float32)).astype(np.int64) if m
                     else np.empty(0, dtype=np.int64))
    return CategoricalBins(
        categories=categories,
        category_bins=category_bins,
        **_statistics(disc, problem.predictions(disc), fallback),
    )


def fit_columns(
    numeric: np.ndarray, codes: np.ndarray, categories: list[np.ndarray],
    keep: np.ndarray | None, problem: Problem, fallback: np.ndarray, route: bool,
) -> tuple[list[NumericBins | CategoricalBins], np.ndarray | None]:
    """The bins of a group of columns: numeric ones (float32, all rows), then
    categorical ones (codes, all rows); with `route`, also the bins of every row.

    One joblib task fits a group, so that the shared target and weights travel
    to a worker once per task, not once per column. Rows outside `keep` (of
    zero weight) are not trained on but are routed.
    """
    fitted: list[NumericBins | CategoricalBins] = []
    for k in range(numeric.shape[1]):
        x = numeric[:, k] if keep is None else numeric[keep, k]
        fitted.append(fit_numeric(np.ascontiguousarray(x), problem, fallback))
    for k in range(codes.shape[1]):
        fitted.append(fit_categorical(codes[:, k] if keep is None else codes[keep, k],
                                      categories[k], problem, fallback))
    if not route:
        return fitted, None
    # The bins travel back in the narrowest integer type that holds them.
    widest = max((b.n_bins for b in fitted), default=1)
    routed = np.empty((len(numeric), len(fitted)), dtype=np.min_scalar_type(widest), order="F")
    for k, values in enumerate([*numeric.T, *codes.T]):
        fitted[k].route(values, out=routed[:, k])
    return fitted, routed
