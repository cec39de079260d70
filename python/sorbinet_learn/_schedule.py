"""How the columns of a fit are split into joblib tasks and handed to the workers."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
from joblib import Parallel, delayed, effective_n_jobs

from ._bins import ColumnBins
from ._columns import category_block, column_label, numeric_block
from ._grouping import Grouping, plan


def task_groups(is_categorical: np.ndarray, n_workers: int) -> list[list[int]]:
    """The columns of each joblib task, in the order they are dispatched.

    Categorical columns come first, in one task per worker (every n-th column,
    since they often sit together): they cost the most to train and the least
    to prepare, so the workers start at once while this process converts the
    numeric columns. Numeric columns follow in runs of neighbouring columns,
    which share cache lines in a row-major table and so convert together
    cheaply; the runs shrink as the work left does, so that the workers run
    out of work at about the same time. With one worker, a few even runs.
    """
    categorical = np.flatnonzero(is_categorical)
    numeric = np.flatnonzero(~is_categorical)
    n_tasks = min(len(categorical), n_workers)
    groups = [categorical[t::n_tasks].tolist() for t in range(n_tasks)]
    if n_workers <= 1:
        runs = np.array_split(numeric, max(1, min(len(numeric), 4)))
        return [g for g in groups + [run.tolist() for run in runs] if g]
    smallest = max(1, math.ceil(len(numeric) / (8 * n_workers)))
    start = 0
    while start < len(numeric):
        size = max(smallest, math.ceil((len(numeric) - start) / (2 * n_workers)))
        if len(numeric) - start - size < smallest:
            size = len(numeric) - start  # no task smaller than the others at the end
        groups.append(numeric[start:start + size].tolist())
        start += size
    return groups


def runs(columns: list[int]) -> list[tuple[int, int, int]]:
    """(position, first column, length) of each run of consecutive column numbers."""
    out: list[tuple[int, int, int]] = []
    for k, j in enumerate(columns):
        if out and out[-1][1] + out[-1][2] == j:
            out[-1] = (out[-1][0], out[-1][1], out[-1][2] + 1)
        else:
            out.append((k, j, 1))
    return out


def fit_in_tasks(
    table: Any, is_categorical: np.ndarray, groupings: list[Grouping | None],
    keep: np.ndarray | None, problem: Any, fallback: np.ndarray, route: bool,
    n_jobs: int | None, share: Callable[[Any], Any], maps_files: bool,
    splits: dict[int, Any] | None = None,
    progress: Callable[[int], Any] | None = None,
) -> tuple[list[ColumnBins], np.ndarray]:
    """The bins of every column, trained in joblib tasks, categorical columns by
    their `groupings`; with `route`, also the bins of every row of the table (else
    an empty array). `progress` is called here, in this process, with the number
    of columns of each task as it comes back.

    `share` turns an array into what a worker receives (a file name where
    `maps_files`, the array itself otherwise); `splits` the user's edges or
    groups by column index.
    """
    from ._engine import fit_columns

    n_samples, n_features = table.shape
    n_rows = n_samples if keep is None else len(keep)
    groups = task_groups(is_categorical, effective_n_jobs(n_jobs))

    failed: list[BaseException] = []

    def tasks():
        # Columns are converted as their task is dispatched, so that the
        # workers train while this process converts the next ones. An error
        # here is kept and raised below: joblib may end the results early
        # instead of raising what the tasks' generator raised.
        try:
            for group in groups:
                numeric = [j for j in group if not is_categorical[j]]
                categorical = [j for j in group if is_categorical[j]]
                codes, categories = category_block(table, categorical, keep)
                plans = [plan(groupings[j], categories[k], n_rows, column_label(table, j))
                         for k, j in enumerate(categorical)]
                given = [splits.get(j) for j in numeric + categorical] if splits else None
                yield delayed(fit_columns)(share(numeric_block(table, numeric)), share(codes),
                                           categories, plans, keep, problem, fallback, route,
                                           given)
        except Exception as exc:
            failed.append(exc)

    bins = np.empty((n_samples, n_features) if route else (0, 0), dtype=np.int64, order="F")
    column_bins: list[ColumnBins] = [None] * n_features  # type: ignore[list-item]
    # The tasks are already groups of columns sized for the workers: joblib's
    # own batching would put two in one worker while the other idles. Local
    # worker processes get every task as soon as it is converted, here:
    # otherwise joblib converts the next ones in the thread that hands
    # tasks to the workers and takes back their results, and they wait.
    # Their arrays are in files by then, so this holds no more memory.
    results = Parallel(n_jobs=n_jobs, batch_size=1, return_as="generator",
                       pre_dispatch="all" if maps_files else "2*n_jobs")(tasks())
    done = 0
    for group, (fitted, routed) in zip(groups, results, strict=False):  # counted below
        for k, j in enumerate(group):
            column_bins[j] = fitted[k]
        if progress is not None:
            progress(len(group))
        if route:
            # A run of neighbouring columns is one copy.
            for k, j, width in runs(group):
                bins[:, j:j + width] = routed[:, k:k + width]
        done += 1
    if failed:
        raise failed[0]
    if done != len(groups):
        raise RuntimeError(f"joblib returned the results of {done} of {len(groups)} tasks")
    return column_bins, bins
