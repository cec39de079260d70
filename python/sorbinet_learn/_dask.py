"""Fitting and binning Dask DataFrames, column by column on the cluster's workers.

A fit builds one graph: a task that gathers the target (and the weights) and
checks them, as an in-memory fit does, and one task per column that gathers
that column's partitions and trains it, given the first task's result. Only
the bins come back. Every task's inputs are tasks of the graph (reads of a
Parquet dataset, partitions of a frame), so the scheduler recomputes whatever
a lost worker held. Partitions are pandas frames, read by the package's one
column reader.
"""

from __future__ import annotations

import sys
import warnings
from typing import Any

import numpy as np
import pandas as pd

# Debian's Dask DataFrame (without the query planner) warns at import that it
# lacks it; that one warning is not the user's business, any other is.
_PLANNER_WARNING = "Dask dataframe query planning is disabled"


def import_dask_dataframe() -> Any:
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=_PLANNER_WARNING, category=FutureWarning)
        import dask.dataframe as dd
    return dd


def is_dask(X: Any) -> bool:
    """Whether X is a Dask DataFrame or Series (Dask is not imported to tell)."""
    if "dask.dataframe" not in sys.modules and "dask_expr" not in sys.modules:
        return False
    dd = import_dask_dataframe()
    return isinstance(X, (dd.DataFrame, dd.Series))


def refuse_onehot(encode: str) -> None:
    if encode == "onehot":
        raise ValueError(
            "encode='onehot' gives a sparse matrix, which a Dask DataFrame cannot hold: "
            "use encode='ordinal', 'woe' or 'prediction' with Dask input, or compute "
            "the frame first")


def _named_column(X: Any, value: Any, what: str) -> Any:
    """A Dask Series given as itself or as the name of a column of X."""
    if isinstance(value, str):
        if value not in X.columns:
            raise ValueError(f"{what}={value!r} names no column of X")
        return X[value]
    dd = import_dask_dataframe()
    if value is not None and not isinstance(value, (dd.Series, dd.DataFrame)):
        raise TypeError(
            f"with a Dask DataFrame X, {what} must be a Dask Series (partitioned as X) or "
            f"the name of a column of X; got {type(value).__name__}")
    if value is not None and value.npartitions != X.npartitions:
        raise ValueError(f"{what} has {value.npartitions} partitions and X "
                         f"{X.npartitions}: they must be partitioned alike")
    return value


def _gather(parts: list[Any]) -> Any:
    """The partitions of one column (or frame) as one pandas object, in order.

    Categorical partitions of different categories are joined into their union
    (sorted unless ordered), not turned into objects.
    """
    if len(parts) == 1:
        return parts[0]
    dtype = parts[0].dtype if isinstance(parts[0], pd.Series) else None
    if isinstance(dtype, pd.CategoricalDtype) and not all(p.dtype == dtype for p in parts):
        joined = pd.api.types.union_categoricals(parts, sort_categories=not dtype.ordered)
        index = pd.concat([pd.Series(index=p.index, dtype=object) for p in parts]).index
        return pd.Series(joined, index=index, name=parts[0].name)
    return pd.concat(parts)


def _prepare(params: dict[str, Any], y_parts: list[Any], w_parts: list[Any] | None,
             name: str, meta: pd.DataFrame, is_categorical: np.ndarray) -> Any:
    """On a worker: the shared part of the fit, from the target's partitions, and
    the grouping of every column (as an in-memory fit chooses it)."""
    from . import _grouping as grouping
    from . import _validation as checks
    from ._columns import column, column_label, feature_names
    from ._problem import target_problem

    y = _gather(y_parts)
    weight = None if w_parts is None else _gather(w_parts).to_numpy()
    fit = target_problem(params, y.to_numpy(), weight, len(y), name)
    y_model = fit.problem.y
    groupings = grouping.choose(
        params["categorical_grouping"],
        grouping.check_params(params["categorical_grouping"], params["category_order"]),
        is_categorical, feature_names(meta),
        lambda j: grouping.ordered_levels(column(meta, j)), lambda j: column_label(meta, j),
        grouping.target_applies(fit.task, fit.classes,
                                1 if y_model.ndim == 1 else y_model.shape[1]),
        checks.target_kind(fit.task, y_model, fit.classes))
    return fit, groupings


def _fit_column(parts: list[Any], prepared: Any, j: int, categorical: bool, label: str,
                given: Any) -> Any:
    """On a worker: the bins of column j, from its partitions (or from the user's
    edges or groups, `given`)."""
    from ._columns import category_block, numeric_block
    from ._engine import fit_columns
    from ._grouping import plan

    fit, groupings = prepared
    frame = _gather(parts).to_frame()
    n = len(frame)
    if n != fit.n_samples:
        raise ValueError(f"X has {n} rows but y has {fit.n_samples} ({label})")
    if categorical:
        codes, categories = category_block(frame, [0], fit.keep)
        n_rows = n if fit.keep is None else len(fit.keep)
        plans = [plan(groupings[j], categories[0], n_rows, label)]
        values = np.empty((n, 0), dtype=np.float32)
    else:
        values = numeric_block(frame, [0])
        codes, categories, plans = np.empty((n, 0), dtype=np.int8), [], []
    fitted, _ = fit_columns(values, codes, categories, plans, fit.keep, fit.problem,
                            fit.fallback, False, [given])
    return fitted[0]


def features(X: Any, y: Any, sample_weight: Any) -> Any:
    """The columns of X that are features: all but those that `y` and
    `sample_weight` name."""
    used = [v for v in (y, sample_weight) if isinstance(v, str)]
    return X.drop(columns=used) if used else X


def fit_dask(binner: Any, X: Any, y: Any, sample_weight: Any) -> Any:
    """The fitted record of `binner` on a Dask DataFrame X, trained on the workers."""
    import dask
    from dask import delayed

    from . import _grouping as grouping
    from ._columns import categorical_mask, column_label, feature_names
    from ._fitted import FittedBins
    from ._splits import check_user_splits

    dd = import_dask_dataframe()
    name = type(binner).__name__
    if not isinstance(X, dd.DataFrame):
        raise TypeError(f"X must be a Dask DataFrame; got {type(X).__name__}")
    if y is None:
        raise ValueError(f"This {name} estimator requires y to be passed, but the target y "
                         "is None.")
    target, weights = _named_column(X, y, "y"), _named_column(X, sample_weight, "sample_weight")
    table = features(X, y, sample_weight)
    meta = table._meta
    if meta.shape[1] < 1:
        raise ValueError(f"X has no column to bin (0 features) for {name}")
    names = feature_names(meta)
    is_categorical = categorical_mask(meta, binner.categorical_features, names)
    params = binner.get_params()
    grouping.check_params(binner.categorical_grouping, binner.category_order)
    splits = check_user_splits(binner.user_splits, names, is_categorical)
    prepared = delayed(_prepare, pure=True)(
        params, target.to_delayed(), None if weights is None else weights.to_delayed(), name,
        meta, is_categorical)
    tasks = [delayed(_fit_column, pure=True)(
        # Taken from X itself: a column of a Parquet dataset's frame is read alone.
        X[table.columns[j]].to_delayed(), prepared, j, bool(is_categorical[j]),
        column_label(meta, j), splits.get(j) if splits else None)
        for j in range(meta.shape[1])]
    *column_bins, (fit, _) = dask.compute(*tasks, prepared)
    return FittedBins(
        feature_names_in=names, task=fit.task, criterion=fit.criterion, classes=fit.classes,
        column_bins=tuple(column_bins), target_summary=fit.target_summary)


def transform_dask(binner: Any, X: Any) -> Any:
    """The binned columns of a Dask DataFrame, lazily, a partition at a time."""
    import copy

    dd = import_dask_dataframe()
    if not isinstance(X, dd.DataFrame):
        raise TypeError(f"X must be a Dask DataFrame; got {type(X).__name__}")
    refuse_onehot(binner.encode)
    binner._fitted()
    # A copy that gives pandas frames, as set_output(transform="pandas") does.
    framed = copy.deepcopy(binner).set_output(transform="pandas")
    # The columns and types of the output, from a partition of made-up rows.
    meta = framed.transform(X._meta_nonempty).iloc[:0]
    return X.map_partitions(_transform_partition, framed, dict(meta.dtypes.items()),
                            meta=meta)


def _transform_partition(
    partition: pd.DataFrame, binner: Any, dtypes: dict[str, Any]
) -> pd.DataFrame:
    if len(partition) == 0:  # nothing to bin, which transform refuses
        return pd.DataFrame({c: pd.Series(dtype=t) for c, t in dtypes.items()},
                            index=partition.index)
    return binner.transform(partition)
