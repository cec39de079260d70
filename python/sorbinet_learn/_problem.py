"""What every column of a fit shares, from the target, the weights and the parameters.

Built where the target is: in this process for an in-memory table, on a worker
of a Dask cluster for a Dask DataFrame.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

from . import _validation as checks


@dataclass(frozen=True)
class TargetProblem:
    """The shared part of a fit: the module's problem, the rows trained on (None:
    all) of the table's `n_samples`, the prediction of a bin without rows, and
    the fit's record fields."""

    n_samples: int
    task: str
    criterion: str
    classes: list[np.ndarray] | None
    keep: np.ndarray | None
    problem: Any
    fallback: np.ndarray
    target_summary: np.ndarray | None


def target_problem(
    params: dict[str, Any], y: Any, sample_weight: Any, n_samples: int, name: str,
    share: Callable[[Any], Any] = lambda a: a,
) -> TargetProblem:
    """Checks the target, the weights and the parameters of `params` (a binner's
    get_params()) for a table of `n_samples` rows; `share` turns an array into
    what the workers receive."""
    from ._engine import Problem, check_criterion

    limits = checks.growth_limits(params)
    special_codes = checks.special_codes(params["special_codes"])
    task, y_model, classes = checks.targets(y, params["task"], n_samples, name)
    pos_index = checks.check_target_options(params, task, y_model, classes)
    criterion = (checks.DEFAULT_CRITERION[task] if params["criterion"] == "auto"
                 else params["criterion"])
    if not isinstance(criterion, str):
        raise ValueError(f"criterion must be a str; got {criterion!r}")
    check_criterion(task, criterion)
    weight = checks.sample_weight(sample_weight, n_samples)
    target = None
    if task == "regression":
        target = np.asarray(y, dtype=np.float64)
    keep = None
    if weight is not None:
        keep = share(np.flatnonzero(weight > 0))
        y_model, weight = y_model[keep], weight[keep]
        target = None if target is None else target[keep]
        if np.all(weight == 1.0):
            weight = None  # the module's unit weights, and its faster path
    n_rows = n_samples if keep is None else len(keep)
    problem = Problem(
        task=task, criterion=criterion, y=share(y_model),
        n_classes=None if classes is None else [max(len(c), 2) for c in classes],
        sample_weight=share(weight),
        min_leaf_size=checks.min_leaf_size(params["min_bin_size"], n_rows),
        class_counts=None if classes is None else [len(c) for c in classes],
        pos_index=pos_index, target=share(target), special_codes=special_codes,
        monotonic=params["monotonic"], **limits)
    fallback = problem.single_bin_prediction()
    target_summary = None
    if target is not None:
        target_summary = problem.target_statistics(
            np.zeros(n_rows, dtype=np.int64), 1)["summary"][0]
    return TargetProblem(n_samples, task, criterion, classes, keep, problem, fallback,
                         target_summary)
