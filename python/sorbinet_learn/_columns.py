"""Columns of the input: which are categorical, and their values as the module needs them.

A table is a DataFrame of any library that narwhals reads (pandas with NumPy,
nullable or Arrow dtypes, a pyarrow Table, polars), read column by column in
its own types, or a 2-D NumPy array. Frames of other libraries are read as
pandas frames, Arrow dictionary columns as pandas categoricals. Every error
names the column it is about.
"""

from __future__ import annotations

import numbers
from typing import Any

import narwhals as nw
import numpy as np
import numpy.typing as npt
import pandas as pd
from sklearn.utils.validation import check_array

type Table = pd.DataFrame | np.ndarray

# What pandas' type inference calls a column of numbers (NaN and None allowed).
_NUMBER_KINDS = {"integer", "floating", "mixed-integer-float", "decimal", "empty"}


def as_table(X: Any, estimator_name: str) -> Table:
    """A pandas DataFrame as it is, another library's frame as a pandas DataFrame,
    anything else as a 2-D array in its own dtype."""
    if not isinstance(X, pd.DataFrame):
        frame = nw.from_native(X, eager_only=True, pass_through=True)
        if isinstance(frame, nw.DataFrame):
            _refuse_duplicate_names(list(frame.columns))
            X = frame.to_pandas()
            for name in X.columns:
                X[name] = _sorted_if_unordered(X[name])
    if isinstance(X, pd.DataFrame):
        n_samples, n_features = X.shape
        if n_samples < 1 or n_features < 1:
            raise ValueError(
                f"Found array with {n_samples} sample(s) and {n_features} feature(s) "
                f"(shape={X.shape}) while a minimum of 1 of each is required by "
                f"{estimator_name}."
            )
        _refuse_duplicate_names(X.columns.tolist())
        return X
    dtype = getattr(X, "dtype", None)
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        raise TypeError(
            f"X holds {dtype} values: times are not binned; convert them to numbers (for "
            "example days since a date) or to categories first")
    return check_array(
        X, dtype=None, ensure_all_finite=False, estimator=estimator_name, input_name="X"
    )


def _refuse_duplicate_names(names: list[Any]) -> None:
    seen: set[Any] = set()
    twice = [n for n in names if n in seen or seen.add(n)]  # type: ignore[func-returns-value]
    if twice:
        raise ValueError(f"X has duplicate column names {sorted(set(map(str, twice)))}: every "
                         "column needs a name of its own")


def feature_names(table: Table) -> np.ndarray | None:
    """The column names when all are strings, None when none is; else a TypeError."""
    if not isinstance(table, pd.DataFrame):
        return None
    names = np.asarray(table.columns, dtype=object)
    are_str = [isinstance(name, str) for name in names]
    if all(are_str):
        return names
    if any(are_str):
        kinds = sorted({type(name).__name__ for name in names})
        raise TypeError(
            "Feature names are only supported if all input features have string names, "
            f"but your input has {kinds} as feature name / column name types. Convert "
            "them all to strings, e.g. X.columns = X.columns.astype(str)."
        )
    return None


def column(table: Table, j: int) -> pd.Series | np.ndarray:
    if not isinstance(table, pd.DataFrame):
        return table[:, j]
    values = table.iloc[:, j]
    dtype = values.dtype
    if isinstance(dtype, pd.ArrowDtype) and _is_arrow_dictionary(dtype):
        # Arrow's categorical, read as pandas' own: codes into its categories.
        chunked = values.array.__arrow_array__()
        return _sorted_if_unordered(
            pd.Series(chunked.to_pandas(), index=values.index, name=values.name))
    return values


def _sorted_if_unordered(values: pd.Series) -> pd.Series:
    """A categorical of another library with its categories sorted, unless ordered:
    their order there is that of first appearance, which must not count."""
    if not isinstance(values.dtype, pd.CategoricalDtype) or values.dtype.ordered:
        return values
    try:
        return values.cat.reorder_categories(sorted(values.cat.categories))
    except TypeError:
        return values


def _is_arrow_dictionary(dtype: pd.ArrowDtype) -> bool:
    import pyarrow as pa

    return pa.types.is_dictionary(dtype.pyarrow_dtype)


def column_label(table: Table, j: int) -> str:
    if isinstance(table, pd.DataFrame):
        return f"column {table.columns[j]!r} (index {j})"
    return f"column {j}"


def _holds_text_or_booleans(values: np.ndarray) -> bool:
    kind = pd.api.types.infer_dtype(values, skipna=True)
    if kind in ("string", "bytes", "boolean", "categorical"):
        return True
    if kind in _NUMBER_KINDS:
        return False
    return any(isinstance(v, (str, bytes, bool, np.bool_)) for v in values)


def is_categorical_by_type(values: pd.Series | np.ndarray) -> bool:
    """The rule of categorical_features="auto" for one column."""
    if isinstance(values, pd.Series):
        dtype = values.dtype
        return (
            isinstance(dtype, pd.CategoricalDtype)
            or pd.api.types.is_object_dtype(dtype)
            or pd.api.types.is_string_dtype(dtype)
            or pd.api.types.is_bool_dtype(dtype)
        )
    if values.dtype.kind in "bUS":
        return True
    # A column of a NumPy object array is numeric if possible: categorical only
    # when it holds text or booleans.
    return values.dtype.kind == "O" and _holds_text_or_booleans(values)


def categorical_mask(
    table: Table, selection: Any, names: np.ndarray | None
) -> npt.NDArray[np.bool_]:
    """The columns that `categorical_features` selects, as a boolean mask."""
    n_features = table.shape[1]
    if selection is None:
        return np.zeros(n_features, dtype=bool)
    if isinstance(selection, str):
        if selection != "auto":
            raise ValueError(
                "categorical_features must be 'auto', None, a list of column names or "
                f"indices, or a boolean mask; got {selection!r}"
            )
        return np.array([is_categorical_by_type(column(table, j)) for j in range(n_features)],
                        dtype=bool)
    chosen = np.asarray(selection)
    if chosen.ndim != 1:
        raise ValueError(f"categorical_features must be 1-D; got shape {chosen.shape}")
    if chosen.dtype.kind == "b":
        if len(chosen) != n_features:
            raise ValueError(
                f"categorical_features as a boolean mask must have one entry per column "
                f"({n_features}); got {len(chosen)}"
            )
        return chosen.copy()
    mask = np.zeros(n_features, dtype=bool)
    if len(chosen) == 0:
        return mask
    if chosen.dtype.kind in "iu":
        bad = [i for i in chosen.tolist() if not 0 <= i < n_features]
        if bad:
            raise ValueError(
                f"categorical_features holds indices {bad} that are not columns of X "
                f"(0 .. {n_features - 1})"
            )
        mask[chosen] = True
        return mask
    if chosen.dtype.kind in "UO" and all(isinstance(c, str) for c in chosen):
        if names is None:
            raise ValueError(
                "categorical_features names columns, but X has no column names; "
                "give a DataFrame, or column indices"
            )
        position = {name: j for j, name in enumerate(names)}
        missing = [c for c in chosen.tolist() if c not in position]
        if missing:
            raise ValueError(f"categorical_features names {missing}, which are not columns of X")
        mask[[position[c] for c in chosen]] = True
        return mask
    raise ValueError(
        "categorical_features must be 'auto', None, a list of column names or indices, "
        f"or a boolean mask; got {selection!r}"
    )


def numeric_values(values: pd.Series | np.ndarray, label: str) -> np.ndarray:
    """A numeric column as a NumPy array of numbers (missing values as NaN), not yet cast."""
    if isinstance(values, pd.Series):
        dtype = values.dtype
        _refuse_complex_or_time(dtype, label)
        if isinstance(dtype, pd.CategoricalDtype):
            values = values.astype(object)
        elif pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype):
            if isinstance(dtype, np.dtype):
                values = values.to_numpy()
            else:
                # A nullable or Arrow column: pd.NA becomes NaN.
                return values.to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            values = values.to_numpy(dtype=object, na_value=np.nan)
    _refuse_complex_or_time(values.dtype, label)
    if values.dtype.kind == "f":
        return values
    if values.dtype.kind in "iub":
        # Through float64, as a database or a spreadsheet reads the column: an
        # integer above 2**53 is first rounded to a double, then to float32.
        return values.astype(np.float64)
    try:
        if values.dtype.kind == "O":
            # None, pd.NA and NaT are missing values like NaN.
            values = np.where(pd.isna(values), np.nan, values)
        return values.astype(np.float64)
    except (TypeError, ValueError) as exc:
        raise type(exc)(f"{label} is numeric but holds a value that is not a number: {exc}") \
            from None


def _refuse_complex_or_time(dtype: Any, label: str) -> None:
    kind = getattr(dtype, "kind", None)
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa

        arrow = dtype.pyarrow_dtype
        kind = "M" if pa.types.is_temporal(arrow) else kind
    if kind == "c":
        raise ValueError(f"Complex data not supported: {label} is complex")
    if kind in ("m", "M") or isinstance(dtype, (pd.DatetimeTZDtype, pd.PeriodDtype)):
        raise TypeError(
            f"{label} holds {dtype} values: times are not binned; convert them to numbers "
            "(for example days since a date) or to categories first")


def category_codes_for_fit(
    values: pd.Series | np.ndarray, label: str
) -> tuple[npt.NDArray[np.signedinteger], np.ndarray]:
    """Codes of a categorical column (-1 for missing) and its categories, in order.

    Categories are in the dtype's order for a pandas categorical (which the
    user set) and sorted otherwise, so that the order of the rows never
    matters (the categories of another library's unordered categorical, such
    as an Arrow dictionary in order of first appearance, are sorted when the
    column is read). The codes are of a signed integer type, the
    categorical's own (often int8) or int64.
    """
    if isinstance(values, pd.Series) and isinstance(values.dtype, pd.CategoricalDtype):
        return values.cat.codes.to_numpy(), values.cat.categories.to_numpy()
    try:
        codes, uniques = pd.factorize(values, use_na_sentinel=True)
    except TypeError as exc:
        raise TypeError(f"{label} holds a value that cannot be a category: {exc}") from None
    uniques = _canonical(values, np.asarray(uniques), label)
    try:
        order = np.argsort(uniques, kind="stable")
    except TypeError:
        kinds = sorted({type(v).__name__ for v in uniques})
        raise TypeError(
            f"{label} mixes categories of types {kinds}, which cannot be sorted; convert "
            "the column to one type or to a pandas categorical"
        ) from None
    return _renumbered(np.asarray(codes, dtype=np.int64), order), uniques[order]


def _renumbered(codes: np.ndarray, order: np.ndarray) -> np.ndarray:
    """Codes into categories[order] from codes into categories (-1 stays -1)."""
    rank = np.empty(len(order) + 1, dtype=np.int64)  # the extra last entry: -1 for -1
    rank[order] = np.arange(len(order))
    rank[-1] = -1
    return rank[codes]


def _canonical(values: Any, uniques: np.ndarray, label: str) -> np.ndarray:
    """The distinct values of an object column in one form whatever the row order.

    Values that compare equal are one category, represented by whichever came
    first (1 or 1.0, True or 1): the representation would depend on the row
    order. Numbers are therefore all floats where the column holds any float,
    else all ints, and text is str; booleans mixed with numbers are refused,
    since True == 1 merges two categories that the user likely meant apart.
    """
    if uniques.dtype != object or len(uniques) == 0:
        return uniques
    kind = pd.api.types.infer_dtype(values, skipna=True)
    if kind in ("mixed", "mixed-integer") and _mixes_booleans_with_numbers(values):
        raise TypeError(
            f"{label} mixes booleans with numbers (True == 1 and False == 0 would be one "
            "category each); convert the column to one type")
    out = np.empty(len(uniques), dtype=object)
    if kind in ("floating", "mixed-integer-float"):
        out[:] = [float(v) for v in uniques]
    elif kind == "integer":
        out[:] = [int(v) for v in uniques]
    elif kind == "string":
        out[:] = [str(v) for v in uniques]
    elif kind == "boolean":
        out[:] = [bool(v) for v in uniques]
    else:
        return uniques
    return out


def _mixes_booleans_with_numbers(values: Any) -> bool:
    flat = np.asarray(values, dtype=object).ravel()
    is_bool = np.fromiter((isinstance(v, (bool, np.bool_)) for v in flat), bool, len(flat))
    is_number = np.fromiter((isinstance(v, numbers.Number) and not isinstance(v, (bool, np.bool_))
                             for v in flat), bool, len(flat))
    return bool(is_bool.any() and is_number.any())


def category_codes(values: pd.Series | np.ndarray, categories: np.ndarray) -> np.ndarray:
    """Indices of a column's values into fitted categories; -1 for unseen and missing."""
    index = pd.Index(categories)
    if isinstance(values, pd.Series) and isinstance(values.dtype, pd.CategoricalDtype):
        # Map the dtype's categories once, then the rows through their codes.
        mapping = np.append(index.get_indexer(values.cat.categories), -1)
        return mapping[values.cat.codes.to_numpy()]
    return index.get_indexer(values)


# Rows converted at a time: the columns of a row-major table are strided, and
# converting them a slice of rows at a time keeps that slice's cache lines in
# cache across all the columns rather than reading the table once per column.
CONVERT_ROWS = 4096


# Numeric columns that transform converts together: a few cache lines of each
# row, in a block of at most 64 bytes a row.
ROUTE_COLUMNS = 16


def numeric_block(table: Any, columns: list[int], out: np.ndarray | None = None) -> np.ndarray:
    """The columns in float32, one after the other in memory (in `out`'s first
    columns when given: a buffer used again costs no fresh pages)."""
    values = [numeric_values(column(table, j), column_label(table, j)) for j in columns]
    block = (np.empty((len(table), len(columns)), dtype=np.float32, order="F") if out is None
             else out[:, :len(columns)])
    sources = [(k, source, _Staging(source)) for k, source in as_2d_runs(values)]
    # As `as_float32` casts: beyond float32's range is ±inf, without a warning.
    with np.errstate(over="ignore"):
        for start in range(0, len(table), CONVERT_ROWS):
            rows = slice(start, start + CONVERT_ROWS)
            for k, source, staging in sources:
                staging.copy(source, rows, block[rows, k:k + source.shape[1]])
    return block


class _Staging:
    """How a slice of rows of one 2-D source goes into float32 columns.

    A run of neighbouring columns of a row-major table is a piece of each row;
    cast straight into columns, it is read one value per row and column,
    every value at a new address. The pieces are first copied whole, row
    after row, into a small buffer of the slice (in cache), cast there, and
    only then spread into the columns: the same values, read faster. Other
    sources (a column, or columns that lie one after the other in memory) are
    cast straight in.
    """

    def __init__(self, source: np.ndarray) -> None:
        width, size = source.shape[1], source.itemsize
        self.pieces = None
        if width > 1 and source.strides[1] == size and source.strides[0] > width * size:
            self.pieces = np.empty((CONVERT_ROWS, width), dtype=source.dtype)
            self.cast = np.empty((CONVERT_ROWS, width), dtype=np.float32)
            self.piece = np.dtype((np.void, width * size))  # one row's piece as one item

    def copy(self, source: np.ndarray, rows: slice, out: np.ndarray) -> None:
        if self.pieces is None:
            np.copyto(out, source[rows], casting="unsafe")
            return
        n = len(out)
        np.copyto(self.pieces[:n].view(self.piece)[:, 0], source[rows].view(self.piece)[:, 0])
        np.copyto(self.cast[:n], self.pieces[:n], casting="unsafe")
        np.copyto(out, self.cast[:n])


def as_2d_runs(values: list[np.ndarray]) -> list[tuple[int, np.ndarray]]:
    """The 1-D columns as (first position, 2-D array) of runs of neighbouring columns.

    Columns of one 2-D array (a NumPy table, or one block of a DataFrame) lie
    at evenly spaced addresses with the same row stride: a run of them is one
    2-D view of that memory, and converts in one call per slice of rows rather
    than one per column. Columns are joined only when they are views of one
    and the same array, so that the view lies inside that array's memory:
    two unrelated buffers (one on the heap, one in Arrow's memory or a mapped
    file) can sit at any distance, which looks like a stride but is none. Any
    other column is a run of its own.
    """
    runs: list[tuple[int, np.ndarray]] = []
    start = 0
    while start < len(values):
        first = values[start]
        root = _owner(first)
        address = first.__array_interface__["data"][0]
        end, step = start + 1, 0
        while end < len(values):
            v = values[end]
            if (root is None or _owner(v) is not root or v.dtype != first.dtype
                    or v.shape != first.shape or v.strides != first.strides):
                break
            offset = v.__array_interface__["data"][0] - address
            if end == start + 1:
                step = offset
            if offset != step * (end - start):
                break
            end += 1
        if end - start == 1:
            runs.append((start, first[:, np.newaxis]))
        else:
            # Every element of the view is an element of one of the columns,
            # which `values` keeps alive while the view is read.
            runs.append((start, np.lib.stride_tricks.as_strided(
                first, shape=(len(first), end - start), strides=(first.strides[0], step),
                writeable=False)))
        start = end
    return runs


def _owner(a: np.ndarray) -> np.ndarray | None:
    """The array at the root of `a`'s chain of views, or None if `a` is its own."""
    root, base = a, a.base
    while isinstance(base, np.ndarray):
        root, base = base, base.base
    return None if root is a else root


# Rows of a categorical column read first for its categories: when they hold
# every category, the rest of the column need not be read to know it.
SEEN_PREFIX = 4096


def _seen(codes: np.ndarray, n_categories: int, keep: np.ndarray | None) -> np.ndarray:
    """Which of the categories the codes (-1: none) of the rows `keep` (None: all) hold."""
    seen = np.zeros(n_categories + 1, dtype=bool)  # the last entry takes -1
    seen[codes[:SEEN_PREFIX] if keep is None else codes[keep[:SEEN_PREFIX]]] = True
    if not seen[:-1].all() and (len(codes) if keep is None else len(keep)) > SEEN_PREFIX:
        seen[codes if keep is None else codes[keep]] = True
    return seen[:-1]


def category_block(
    table: Any, columns: list[int], keep: np.ndarray | None
) -> tuple[np.ndarray, list[np.ndarray]]:
    """Codes of categorical columns (-1: none) into the categories that training rows hold.

    Only those categories become features of a tree; the others, like unseen
    ones, go to the no-category bin. The codes take the narrowest signed integer
    type that holds them all: less to write and to share with workers.
    """
    codes, categories = [], []
    for j in columns:
        col_codes, col_categories = category_codes_for_fit(
            column(table, j), column_label(table, j))
        seen = _seen(col_codes, len(col_categories), keep)
        # Categories that no training row holds have no number: -1, as when routed
        # later (their rows can be outside `keep`).
        codes.append((np.append(np.where(seen, np.cumsum(seen) - 1, -1), -1), col_codes))
        categories.append(col_categories[seen])
    dtype = np.min_scalar_type(-1 - max((len(c) for c in categories), default=0))
    block = np.empty((len(table), len(columns)), dtype=dtype, order="F")
    for k, (renumber, col_codes) in enumerate(codes):
        if (renumber[:-1] == np.arange(len(renumber) - 1)).all():
            block[:, k] = col_codes  # every category is seen: the codes stay as they are
        else:
            renumber.astype(dtype).take(col_codes, out=block[:, k])  # -1 reads the last: -1
    return block, categories
