"""How the columns of a fit are split into joblib tasks and handed to the workers."""

from __future__ import annotations

import collections
import math
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
from joblib import Parallel, delayed, effective_n_jobs

from ._bins import CategoricalBins, ColumnBins, NumericBins
from ._columns import (
    ROUTE_COLUMNS,
    category_block,
    category_codes,
    column,
    column_label,
    numeric_block,
)
from ._grouping import Grouping, plan
from ._shared import SharedArrays


def task_groups(
    is_categorical: np.ndarray, n_workers: int, max_columns: int | None = None
) -> list[list[int]]:
    """The columns of each joblib task, in the order they are dispatched.

    Categorical columns come first, in one task per worker (every n-th column,
    since they often sit together): they cost the most to train and the least
    to prepare, so the workers start at once while this process converts the
    numeric columns. Numeric columns follow in runs of neighbouring columns,
    which share cache lines in a row-major table and so convert together
    cheaply; the runs shrink as the work left does, so that the workers run
    out of work at about the same time. With one worker, a few even runs.
    No numeric task holds more than `max_columns` columns.
    """
    categorical = np.flatnonzero(is_categorical)
    numeric = np.flatnonzero(~is_categorical)
    n_tasks = min(len(categorical), n_workers)
    groups = [categorical[t::n_tasks].tolist() for t in range(n_tasks)]
    if n_workers <= 1:
        runs = np.array_split(numeric, max(1, min(len(numeric), 4)))
        return _at_most(max_columns, [g for g in groups + [run.tolist() for run in runs] if g],
                        is_categorical)
    smallest = max(1, math.ceil(len(numeric) / (8 * n_workers)))
    start = 0
    while start < len(numeric):
        size = max(smallest, math.ceil((len(numeric) - start) / (2 * n_workers)))
        if len(numeric) - start - size < smallest:
            size = len(numeric) - start  # no task smaller than the others at the end
        groups.append(numeric[start:start + size].tolist())
        start += size
    return _at_most(max_columns, groups, is_categorical)


def _at_most(
    max_columns: int | None, groups: list[list[int]], is_categorical: np.ndarray
) -> list[list[int]]:
    """The numeric groups cut into even runs of at most `max_columns` columns."""
    if max_columns is None:
        return groups
    out: list[list[int]] = []
    for g in groups:
        if is_categorical[g[0]]:
            out.append(g)
        else:
            out += [part.tolist() for part in np.array_split(g, math.ceil(len(g) / max_columns))]
    return out


def runs(columns: list[int]) -> list[tuple[int, int, int]]:
    """(position, first column, length) of each run of consecutive column numbers."""
    out: list[tuple[int, int, int]] = []
    for k, j in enumerate(columns):
        if out and out[-1][1] + out[-1][2] == j:
            out[-1] = (out[-1][0], out[-1][1], out[-1][2] + 1)
        else:
            out.append((k, j, 1))
    return out


# The converted columns of one task for a worker process, in bytes at most: the
# tasks of a tall table are then small enough that the files of those in
# flight (two per worker) hold a small share of the table.
TASK_BYTES = 8 << 20

# Threads of this process that convert the columns for worker processes.
MAX_CONVERTERS = 8


def _shared_once(shared: SharedArrays | None, a: np.ndarray) -> Any:
    return a if shared is None else shared.share_once(a)


def _replicated(problem: Any) -> Any:
    """The problem as a Dask future held by every worker, when joblib runs on a
    Dask cluster (a lost worker then loses no copy that a task needs); else as
    it is."""
    from joblib.parallel import get_active_backend

    client = getattr(get_active_backend()[0], "client", None)
    if client is None or not hasattr(client, "scatter"):
        return problem
    return client.scatter(problem, broadcast=True, hash=False)


def _fit_packed(number: int, packed: tuple, problem: Any) -> tuple[int, tuple]:
    from ._engine import fit_columns

    values, codes, categories, plans, keep, fallback, route, given = packed
    return number, fit_columns(values, codes, categories, plans, keep, problem, fallback,
                               route, given)


def _given(splits: dict[int, Any] | None, columns: list[int]) -> list[Any] | None:
    """The user's edges or groups of the columns (None: learned bins)."""
    return [splits.get(j) for j in columns] if splits else None


def _categorical_block(
    table: Any, columns: list[int], groupings: list[Grouping | None], keep: np.ndarray | None
) -> tuple[np.ndarray, list[np.ndarray], list[tuple[str, np.ndarray | None]]]:
    """The codes and categories of categorical columns, and how each is grouped."""
    codes, categories = category_block(table, columns, keep)
    n_rows = len(table) if keep is None else len(keep)
    plans = [plan(groupings[j], categories[k], n_rows, column_label(table, j))
             for k, j in enumerate(columns)]
    return codes, categories, plans


def runs_here(n_jobs: int | None) -> bool:
    """Whether the tasks of `n_jobs` run in this process: one job, or threads."""
    if effective_n_jobs(n_jobs) <= 1:
        return True
    from joblib.parallel import ThreadingBackend, get_active_backend

    return isinstance(get_active_backend()[0], ThreadingBackend)


class _Buffers:
    """Blocks of float32 columns, used again by the tasks of one fit.

    A block is as wide as the widest group of columns (at most ROUTE_COLUMNS):
    a table of one column takes one column of memory, not ROUTE_COLUMNS.
    """

    def __init__(self, n_rows: int, width: int = ROUTE_COLUMNS) -> None:
        self._n_rows = n_rows
        self._width = max(1, min(width, ROUTE_COLUMNS))
        self._free: list[np.ndarray] = []
        self._lock = threading.Lock()

    def take(self) -> np.ndarray:
        with self._lock:
            if self._free:
                return self._free.pop()
        return np.empty((self._n_rows, self._width), dtype=np.float32, order="F")

    def give(self, block: np.ndarray) -> None:
        with self._lock:
            self._free.append(block)


def _fit_here(
    table: Any, group: list[int], is_categorical: np.ndarray, groupings: list[Grouping | None],
    keep: np.ndarray | None, problem: Any, fallback: np.ndarray, bins: np.ndarray | None,
    buffers: _Buffers, splits: dict[int, Any] | None,
) -> list[ColumnBins]:
    """The bins of a group of columns, read from the table in this process (into
    a buffer, a few columns at a time); with `bins`, routes the columns there."""
    from ._engine import fit_columns

    fitted: list[ColumnBins] = []
    numeric = [j for j in group if not is_categorical[j]]
    block = buffers.take()
    try:
        for start in range(0, len(numeric), ROUTE_COLUMNS):
            chunk = numeric[start:start + ROUTE_COLUMNS]
            values = numeric_block(table, chunk, out=block)
            done, _ = fit_columns(values, np.empty((len(table), 0), dtype=np.int8), [], [],
                                  keep, problem, fallback, False, _given(splits, chunk))
            if bins is not None:
                for k, j in enumerate(chunk):
                    done[k].route(values[:, k], out=bins[:, j])
            fitted += done
    finally:
        buffers.give(block)
    categorical = [j for j in group if is_categorical[j]]
    if categorical:
        codes, categories, plans = _categorical_block(table, categorical, groupings, keep)
        done, _ = fit_columns(np.empty((len(table), 0), dtype=np.float32), codes, categories,
                              plans, keep, problem, fallback, False, _given(splits, categorical))
        if bins is not None:
            from ._splits import renumber

            for k, j in enumerate(categorical):
                values, col = codes[:, k], done[k]
                if splits and splits.get(j) is not None and isinstance(col, CategoricalBins):
                    # Given groups hold the listed categories, not those the codes index.
                    values = renumber(categories[k], col)[values]
                col.route(values, out=bins[:, j])
        fitted += done
    return fitted


def fit_in_tasks(
    table: Any, is_categorical: np.ndarray, groupings: list[Grouping | None],
    keep: np.ndarray | None, problem: Any, fallback: np.ndarray, route: bool,
    n_jobs: int | None, shared: SharedArrays | None, splits: dict[int, Any] | None = None,
    progress: Callable[[int], Any] | None = None,
) -> tuple[list[ColumnBins], np.ndarray]:
    """The bins of every column, trained in joblib tasks, categorical columns by
    their `groupings`; with `route`, also the bins of every row of the table (else
    an empty array). `progress` is called here, in this process, with the number
    of columns of each task as it comes back.

    `splits` holds the user's edges or groups by column index. Tasks that run in
    this process read their columns from the table themselves. For local worker
    processes (`shared`, the folder of the fit's files) threads of this process
    convert the columns of the next tasks and write them to files while the
    workers train, and each file is removed once its task is done; remote
    workers receive the converted columns.
    """
    n_samples, n_features = table.shape
    n_workers = effective_n_jobs(n_jobs)
    bins = np.empty((n_samples, n_features) if route else (0, 0), dtype=np.int64, order="F")
    column_bins: list[ColumnBins] = [None] * n_features  # type: ignore[list-item]
    if runs_here(n_jobs):
        groups = task_groups(is_categorical, n_workers)
        buffers = _Buffers(n_samples, int(np.count_nonzero(~is_categorical)))
        results = Parallel(n_jobs=n_jobs, batch_size=1, return_as="generator")(
            delayed(_fit_here)(table, group, is_categorical, groupings, keep, problem, fallback,
                               bins if route else None, buffers, splits) for group in groups)
        for group, fitted in zip(groups, results, strict=True):
            for k, j in enumerate(group):
                column_bins[j] = fitted[k]
            if progress is not None:
                progress(len(group))
        return column_bins, bins
    from ._engine import fit_numbered

    max_columns = max(1, TASK_BYTES // (4 * n_samples)) if shared is not None else None
    groups = task_groups(is_categorical, n_workers, max_columns)

    # Neighbouring numeric tasks are converted together, up to ROUTE_COLUMNS
    # columns: a row-major table's rows are read once for them all.
    batches: list[list[int]] = []
    for t, group in enumerate(groups):
        last = batches[-1] if batches else None
        if (last is not None and not is_categorical[group[0]]
                and not is_categorical[groups[last[0]][0]]
                and sum(len(groups[u]) for u in last) + len(group) <= ROUTE_COLUMNS):
            last.append(t)
        else:
            batches.append([t])
    buffers = _Buffers(n_samples, int(np.count_nonzero(~is_categorical)))

    def convert(batch: list[int]) -> list[tuple]:
        first = groups[batch[0]]
        if is_categorical[first[0]]:
            codes, categories, plans = _categorical_block(table, first, groupings, keep)
            no_values = np.empty((n_samples, 0), dtype=np.float32)
            return [(no_values, _shared_once(shared, codes), categories, plans, first)]
        no_codes = np.empty((n_samples, 0), dtype=np.int8)
        columns = [j for t in batch for j in groups[t]]
        # A buffer where the columns fit in one (tasks of a short table may not).
        fits = shared is not None and len(columns) <= ROUTE_COLUMNS
        block = buffers.take() if fits else None  # given back, whatever happens
        try:
            values = numeric_block(table, columns, out=block)
            out: list[tuple] = []
            start = 0
            for t in batch:
                part = values[:, start:start + len(groups[t])]
                start += len(groups[t])
                out.append((_shared_once(shared, part) if shared is not None else part.copy(),
                            no_codes, [], [], groups[t]))
            return out
        finally:
            if block is not None:
                buffers.give(block)

    n_converters = min(n_workers, MAX_CONVERTERS)
    converters = ThreadPoolExecutor(n_converters)
    # Files are given back, and removed once nothing more is written (freeing
    # their pages takes a while), in a thread of their own: not in the one that
    # hands out the tasks, nor behind the conversions.
    releaser = ThreadPoolExecutor(1)
    # Converted a few tasks ahead of those in flight, in order, with every
    # converter at work: fewer would convert slower than the workers train.
    ahead = max(n_converters, math.ceil(2 * n_workers * len(batches) / len(groups)))
    pending = collections.deque(converters.submit(convert, b) for b in batches[:ahead])
    sent: list[tuple] = []

    shared_problem = problem if shared is not None else _replicated(problem)

    failed: list[BaseException] = []

    def tasks():
        # An error converting a column is kept and raised below: joblib may end
        # the results early instead of raising what the tasks' generator raised.
        try:
            for b in range(len(batches)):
                converted = pending.popleft().result()
                if b + ahead < len(batches):
                    pending.append(converters.submit(convert, batches[b + ahead]))
                for values, codes, categories, plans, columns in converted:
                    number = len(sent)
                    sent.append((values, codes))
                    given = _given(splits, columns)
                    if shared is not None:
                        yield delayed(fit_numbered)(number, values, codes, categories, plans,
                                                    keep, problem, fallback, route, given)
                    else:
                        # In a tuple, the task's own data travels inside the task (a
                        # remote backend would store it on one worker, and lose it
                        # with that worker); the problem is on every worker.
                        yield delayed(_fit_packed)(
                            number,
                            (values, codes, categories, plans, keep, fallback, route, given),
                            shared_problem)
            if shared is not None:
                releaser.submit(shared.written)
        except Exception as exc:
            failed.append(exc)

    # The tasks are already groups of columns sized for the workers: joblib's
    # own batching would put two in one worker while the other idles. Results
    # are taken as they come, so that a task's files are given back (and
    # written again for a later task) as soon as it is done.
    try:
        results = Parallel(n_jobs=n_jobs, batch_size=1, return_as="generator_unordered",
                           pre_dispatch="2*n_jobs")(tasks())
        done = 0
        for t, (fitted, routed) in results:
            group = groups[t]
            if shared is not None:
                for a in sent[t]:
                    releaser.submit(shared.release, a)
            sent[t] = ()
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
    finally:
        for future in pending:
            future.cancel()
        converters.shutdown(wait=True)
        releaser.shutdown(wait=True)
    return column_bins, bins


def route_in_threads(
    table: Any, column_bins: tuple[ColumnBins, ...], bins: np.ndarray, n_jobs: int | None
) -> None:
    """Writes the bins of every column of the table into `bins`, in threads of
    this process (NumPy's conversions and comparisons run outside the
    interpreter lock; whatever the joblib backend, the table stays here)."""
    numeric = [j for j, col in enumerate(column_bins) if isinstance(col, NumericBins)]
    # Converted a group of columns at a time, as fit converts them: a row-major
    # table's columns are strided, and a group shares its rows' cache lines.
    groups: list[list[int]] = [numeric[start:start + ROUTE_COLUMNS]
                               for start in range(0, len(numeric), ROUTE_COLUMNS)]
    groups += [[j] for j, col in enumerate(column_bins) if not isinstance(col, NumericBins)]
    buffers = _Buffers(len(table), len(numeric))

    def route(group: list[int]) -> None:
        col = column_bins[group[0]]
        if isinstance(col, CategoricalBins):
            col.route(category_codes(column(table, group[0]), col.categories),
                      out=bins[:, group[0]])
            return
        block = buffers.take()
        try:
            values = numeric_block(table, group, out=block)
            for k, j in enumerate(group):
                column_bins[j].route(values[:, k], out=bins[:, j])
        finally:
            buffers.give(block)

    n_threads = min(len(groups), max(1, effective_n_jobs(n_jobs)))
    if n_threads <= 1:
        for group in groups:
            route(group)
        return
    Parallel(n_jobs=n_threads, backend="threading")(delayed(route)(g) for g in groups)
