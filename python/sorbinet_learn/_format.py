"""The plain description of fitted bins: what it may hold, checked before use.

A description is read from files that are mailed, stored and loaded by other
people, so it is untrusted input. This module is the one definition of its
format: each record kind (a binner, a column's bins, labels with their dtype)
declares its fields once, with the versions that hold them and the check of
each, and a check of how the fields fit together. `check_record` reads a
record against its declaration and returns the fields as checked values
(NumPy arrays, plain Python values), raising `ValueError` that names the
field and what is wrong. Nothing is allocated in proportion to a number
written in the description before that number is checked against the
description's own sizes; builders read only what `check_record` returned.
"""

from __future__ import annotations

import itertools
import math
import numbers
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

# Deeper than any description this package writes, shallow enough for any reader.
MAX_DEPTH = 16

# float32's largest finite value: every threshold of the module lies within it.
FLOAT32_MAX = float(np.finfo(np.float32).max)

# Labels and categories are read into arrays of these dtypes only.
_NUMERIC_DTYPES = {np.dtype(t).str for t in (
    np.bool_, np.int8, np.int16, np.int32, np.int64,
    np.uint8, np.uint16, np.uint32, np.uint64, np.float32, np.float64)}
_TIME_DTYPE = re.compile(r"<[Mm]8\[(?:Y|M|W|D|h|m|s|ms|us|ns)\]\Z")
_TEXT_DTYPE = re.compile(r"<U([0-9]{1,9})\Z")
# A text array (4 bytes a character, every value as wide as the widest) may take
# this many bytes, or this many per character of its values, whichever is more:
# a width written in the file, or one long value among many short ones, cannot
# make a small description allocate much.
_TEXT_SLACK_BYTES = 1 << 24
_TEXT_BYTES_PER_CHARACTER = 16


class Invalid(ValueError):
    """A description that does not hold to its format; the message names the field."""


def fail(where: str, what: str) -> Invalid:
    return Invalid(f"invalid description: {where} {what}")


def shown(value: Any, limit: int = 60) -> str:
    text = repr(value) if not isinstance(value, (list, dict)) else type(value).__name__
    return text if len(text) <= limit else text[:limit] + "..."


# ------------------------------------------------------------------ the walk

_SCALAR_TYPES = {int, float, str, bool, type(None)}


def check_nesting(value: Any, where: str, max_depth: int = MAX_DEPTH) -> None:
    """Refuses anything but a tree of JSON values (str, numbers, bool, None, lists
    and dicts) no deeper than `max_depth`; walked without recursion.

    A list or dict reached twice (shared, or a cycle) is refused: JSON cannot
    write one, and a cycle would make every later walk endless.
    """
    seen: set[int] = set()
    stack: list[tuple[Any, int]] = []

    def visit(item: Any, depth: int) -> None:
        if isinstance(item, (list, dict)):
            stack.append((item, depth))
        elif not (item is None or isinstance(item, (str, bool, numbers.Real))):
            raise fail(where, f"holds a value of type {type(item).__name__}, which is not "
                       "a JSON value")

    visit(value, 0)
    while stack:
        item, depth = stack.pop()
        if id(item) in seen:
            raise fail(where, "holds the same list or dict twice (shared or in a cycle)")
        if depth >= max_depth:
            raise fail(where, f"is nested deeper than {max_depth} levels")
        seen.add(id(item))
        children = item.values() if isinstance(item, dict) else item
        types = set(map(type, children))
        if types <= _SCALAR_TYPES:
            continue  # a list of plain values, as most are: nothing below it
        if (types == {list} and depth + 1 < max_depth
                and set(map(type, itertools.chain.from_iterable(children))) <= _SCALAR_TYPES):
            # Rows of plain values (per-bin statistics): taken all at once.
            rows = set(map(id, children))
            if len(rows) == len(children) and rows.isdisjoint(seen):
                seen |= rows
                continue
        for child in children:
            if type(child) not in _SCALAR_TYPES:
                visit(child, depth + 1)


# ---------------------------------------------------------- scalar checks

def is_int(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def integer(lo: int, hi: int) -> Callable[[Any, str], int]:
    """An int in [lo, hi]."""
    def check(value: Any, where: str) -> int:
        if not is_int(value) or not lo <= value <= hi:
            raise fail(where, f"must be an int in [{lo}, {hi}]; got {shown(value)}")
        return int(value)
    return check


def options(*allowed: Any) -> Callable[[Any, str], Any]:
    def check(value: Any, where: str) -> Any:
        if not any(value is a or (isinstance(value, str) and value == a) for a in allowed):
            raise fail(where, f"must be one of {list(allowed)}; got {shown(value)}")
        return value
    return check


def text(value: Any, where: str) -> str:
    if not isinstance(value, str):
        raise fail(where, f"must be a str; got {shown(value)}")
    return value


def a_list(value: Any, where: str, length: int | None = None, of: str = "") -> list[Any]:
    """A list; of `length` entries if given (`of` says what they are one of)."""
    if not isinstance(value, list):
        raise fail(where, f"must be a list; got {shown(value)}")
    if length is not None and len(value) != length:
        raise fail(where, f"must hold {length} entries{of}; got {len(value)}")
    return value


def a_dict(value: Any, where: str) -> Mapping[str, Any]:
    if not isinstance(value, dict):
        raise fail(where, f"must be a dict; got {shown(value)}")
    return value


def nullable(check: Callable[[Any, str], Any]) -> Callable[[Any, str], Any]:
    def check_or_none(value: Any, where: str) -> Any:
        return None if value is None else check(value, where)
    return check_or_none


# ---------------------------------------------------------- arrays of numbers

# Each function below first tries the whole list at once (the types of its
# values taken in one pass, the bounds checked as arrays), as any description
# written by `to_dict` passes; only a list that fails is walked value by value,
# to name the first value that is wrong.

def int_array(values: Any, where: str, lo: int, hi: int,
              length: int | None = None) -> np.ndarray:
    """A list of ints in [lo, hi] (within int64) as int64."""
    values = a_list(values, where, length)
    if set(map(type, values)) <= {int}:
        try:
            out = np.array(values, dtype=np.int64).reshape(len(values))
        except OverflowError:
            pass
        else:
            if ((out >= lo) & (out <= hi)).all():
                return out
    for i, v in enumerate(values):
        if not is_int(v) or not lo <= v <= hi:
            raise fail(f"{where}[{i}]", f"must be an int in [{lo}, {hi}]; got {shown(v)}")
    return np.array(values, dtype=np.int64).reshape(len(values))


def float_array(values: Any, where: str, length: int | None = None, *,
                lo: float = -math.inf, hi: float = math.inf,
                missing: bool = False, infinite: bool = False, of: str = "") -> np.ndarray:
    """A list of finite numbers in [lo, hi] as float64; with `missing`, None and
    NaN are NaN; with `infinite`, ±inf are taken too."""
    values = a_list(values, where, length, of)
    if set(map(type, values)) <= {float, int}:
        try:
            out = np.array(values, dtype=np.float64).reshape(len(values))
        except OverflowError:
            pass
        else:
            nan = np.isnan(out)
            inside = (out >= lo) & (out <= hi) & (infinite | np.isfinite(out))
            if (inside | (nan & missing)).all():
                return out
    out = np.empty(len(values))
    for i, v in enumerate(values):
        if v is None and missing:
            out[i] = math.nan
            continue
        if not is_real(v):
            raise fail(f"{where}[{i}]", f"must be a number; got {shown(v)}")
        try:
            x = float(v)
        except OverflowError:
            x = math.copysign(math.inf, v)
        if math.isnan(x) and missing:
            out[i] = x
        elif not ((math.isfinite(x) or (infinite and not math.isnan(x))) and lo <= x <= hi):
            bounds = "" if (lo, hi) == (-math.inf, math.inf) else f" in [{lo}, {hi}]"
            kind = "a number (not NaN)" if infinite else "a finite number"
            raise fail(f"{where}[{i}]", f"must be {kind}{bounds}; got {shown(v)}")
        else:
            out[i] = x
    return out


def table(values: Any, where: str, shape: tuple[int, ...],
          entry: Callable[[Any, str, int], np.ndarray], of: str = "") -> np.ndarray:
    """Nested lists of the given shape whose innermost lists `entry` reads; `of`
    says what the outer entries are one of."""
    if len(shape) == 1:
        return entry(values, where, shape[0])
    rows = a_list(values, where, shape[0], of)
    flat = _flattened(rows, shape[1:])
    if flat is not None:
        try:
            return entry(flat, where, len(flat)).reshape(shape)
        except Invalid:
            pass  # found again below, where its place can be named
    out = [table(row, f"{where}[{i}]", shape[1:], entry) for i, row in enumerate(rows)]
    return np.stack(out) if out else np.empty(shape)


def _flattened(rows: list[Any], shape: tuple[int, ...]) -> list[Any] | None:
    """The innermost values of lists nested to `shape` below `rows`, one after the
    other; None where the nesting is not that."""
    for n in shape:
        if not (set(map(type, rows)) <= {list} and set(map(len, rows)) <= {n}):
            return None
        rows = list(itertools.chain.from_iterable(rows))
    return rows


# ------------------------------------------------------- labels and categories

def plain_values(value: Any, where: str) -> np.ndarray:
    """Labels or categories written with their dtype: ``{"dtype": ..., "values": [...]}``.

    The dtype comes from an allow-list (booleans, integers, floats, text of a
    width bounded by its values, dates and durations, or "object" for text,
    numbers and booleans), and every value must be one of that dtype, so that
    nothing is converted lossily and nothing large is allocated for a small
    description. The values are distinct.
    """
    record = a_dict(value, where)
    extra = set(record) - {"dtype", "values"}
    if extra:
        raise fail(where, f"holds unknown fields {sorted(map(str, extra))}")
    for name in ("dtype", "values"):
        if name not in record:
            raise fail(where, f"misses the field {name!r}")
    name = text(record["dtype"], f"{where}.dtype")
    values = a_list(record["values"], f"{where}.values")
    n = len(values)
    dtype, accept = _value_type(name, values, where)
    for i, v in enumerate(values):
        if not accept(v):
            raise fail(f"{where}.values[{i}]", f"is not a value of dtype {name!r}: {shown(v)}")
    out = np.empty(n, dtype=dtype)
    out[:] = values
    if dtype is object:
        distinct = len({(type(v) is str, v) for v in values})
    else:
        distinct = len(np.unique(out))
    if distinct < n:
        raise fail(f"{where}.values", "holds a value twice")
    return out


def _finite_number(v: Any) -> bool:
    return is_real(v) and (is_int(v) or math.isfinite(v))


def _value_type(name: str, values: list[Any],
                where: str) -> tuple[np.dtype | type, Callable[[Any], bool]]:
    """The dtype named `name` and a test of the values it can hold exactly."""
    if name == "object":
        return object, lambda v: isinstance(v, (str, bool)) or _finite_number(v)
    if name in _NUMERIC_DTYPES:
        dtype = np.dtype(name)
        if dtype.kind == "b":
            return dtype, lambda v: isinstance(v, bool)
        if dtype.kind in "iu":
            info = np.iinfo(dtype)
            return dtype, lambda v: is_int(v) and info.min <= v <= info.max
        limit = float(np.finfo(dtype).max)
        return dtype, lambda v: _finite_number(v) and abs(float(v)) <= limit
    if _TIME_DTYPE.match(name):
        int64 = np.iinfo(np.int64)
        return np.dtype(name), lambda v: is_int(v) and int64.min < v <= int64.max  # min is NaT
    if (m := _TEXT_DTYPE.match(name)) is not None:
        width, n = int(m.group(1)), len(values)
        lengths = [len(v) for v in values if isinstance(v, str)]
        longest, size = max(lengths, default=0), 4 * width * n
        if width < 1 or (width > longest and size > _TEXT_SLACK_BYTES):
            raise fail(f"{where}.dtype", f"{name!r} is wider than its values need "
                       f"(the longest of {n} has {longest} characters)")
        if size > max(_TEXT_SLACK_BYTES, _TEXT_BYTES_PER_CHARACTER * sum(lengths)):
            raise fail(f"{where}.dtype", f"{name!r} would take {size} bytes for {n} values of "
                       f"{sum(lengths)} characters in all; describe them as 'object'")
        return np.dtype(name), lambda v: isinstance(v, str) and len(v) <= width
    raise fail(f"{where}.dtype", f"{shown(name)} is not a dtype of labels or categories "
               "(booleans, integers, floats, text, dates, durations or 'object')")


def sorted_labels(value: Any, where: str) -> np.ndarray:
    """Class labels: plain values, at least one, strictly ascending."""
    labels = plain_values(value, where)
    if len(labels) == 0:
        raise fail(where, "holds no class")
    try:
        ascending = all(a < b for a, b in zip(labels[:-1].tolist(), labels[1:].tolist(),
                                              strict=True))
    except TypeError:
        raise fail(where, "holds labels that cannot be sorted together") from None
    if not ascending:
        raise fail(where, "must be sorted ascending")
    return labels


# ----------------------------------------------------------------- records

REQUIRED = object()


@dataclass(frozen=True)
class Field:
    """One field of a record kind.

    `check(value, where, context)` returns the checked value; `since` is the
    first version that writes the field (older descriptions lack it and get
    `default`); a field with a `default` may also be absent in later versions.
    """

    check: Callable[[Any, str, dict[str, Any]], Any]
    since: int = 1
    default: Any = REQUIRED


@dataclass(frozen=True)
class Record:
    """A record kind: its fields, and how they must fit together.

    `consistent(values, where, context)` sees the checked fields (and may
    raise); `context` carries what the enclosing record knows (the task, the
    number of outputs and classes, ...).
    """

    name: str
    fields: dict[str, Field]
    consistent: Callable[[dict[str, Any], str, dict[str, Any]], None] | None = None
    order: tuple[str, ...] = field(default=())


def check_record(value: Any, record: Record, where: str, version: int,
                 context: dict[str, Any] | None = None) -> dict[str, Any]:
    """The record's fields as checked values, in declaration order (or `record.order`)."""
    d = a_dict(value, where)
    known = {name for name, f in record.fields.items() if f.since <= version}
    unknown = [k for k in d if k not in known]
    if unknown:
        raise fail(where, f"holds fields that a {record.name} of version {version} has not: "
                   f"{sorted(map(str, unknown))}")
    context = {} if context is None else context
    out: dict[str, Any] = {}
    names = record.order or tuple(record.fields)
    for name in names:
        f = record.fields[name]
        if name not in d:
            if f.since <= version and f.default is REQUIRED:
                raise fail(where, f"misses the field {name!r}")
            out[name] = None if f.default is REQUIRED else f.default
            continue
        out[name] = f.check(d[name], f"{where}.{name}", context | out)
    if record.consistent is not None:
        record.consistent(out, where, context)
    return out


def plain(check: Callable[[Any, str], Any]) -> Callable[[Any, str, dict[str, Any]], Any]:
    """A field check that needs no context."""
    return lambda value, where, context: check(value, where)


# Counts per bin: below int64's largest value.
INT64_MAX = int(np.iinfo(np.int64).max)


# ------------------------------------------------------- a binner's description

FORMAT = "sorbinet_learn.SupervisedBinner"
FORMAT_VERSION = 3
READ_VERSIONS = (1, 2, 3)

CRITERIA = {"classification": ("gini", "entropy", "log_loss"),
            "regression": ("squared_error", "mse", "absolute_error", "mae")}
SUMMARY_LENGTH = 5  # mean, median, std, min, max: `_bins.SUMMARY`


# The fields of a column's per-bin statistics hold as many entries as `counts`.
PER_BIN = " (one per bin, as many as counts)"


def _n_bins(context: dict[str, Any]) -> int:
    return len(context["counts"])


def _predictions(value: Any, where: str, context: dict[str, Any]) -> np.ndarray:
    if context["task"] == "classification":
        def entry(row, at, n):
            return int_array(row, at, 0, INT64_MAX, n)
    else:
        def entry(row, at, n):
            return float_array(row, at, n)
    out = table(value, where, (_n_bins(context), context["n_outputs"]), entry, PER_BIN)
    if context["task"] == "classification":
        for k, n_classes in enumerate(context["class_counts"]):
            bad = np.flatnonzero(out[:, k] >= n_classes)
            if len(bad):
                raise fail(f"{where}[{bad[0]}][{k}]", f"must be a class index below {n_classes}; "
                           f"got {out[bad[0], k]}")
        return out.astype(np.int64).reshape(_n_bins(context), context["n_outputs"])
    return out.reshape(_n_bins(context), context["n_outputs"])


def _per_class(value: Any, where: str, context: dict[str, Any],
               entry: Callable[[Any, str, int], np.ndarray]) -> np.ndarray | None:
    """A table of one entry per bin and class, for class targets; null if not written."""
    if context["task"] != "classification":
        if value is not None:
            raise fail(where, "must be null for a regression target")
        return None
    if value is None:  # described before per-bin statistics
        return None
    width = sum(context["class_counts"])
    return table(value, where, (_n_bins(context), width), entry, PER_BIN).reshape(
        _n_bins(context), width)


def _class_weights(value: Any, where: str, context: dict[str, Any]) -> np.ndarray | None:
    out = _per_class(value, where, context,
                     lambda row, at, n: float_array(row, at, n, lo=0.0))
    return None if out is None else _finite_total(out, where)


def _class_counts(value: Any, where: str, context: dict[str, Any]) -> np.ndarray | None:
    """Rows per class and bin: each output's classes add up to the bin's rows."""
    out = _per_class(value, where, context,
                     lambda row, at, n: int_array(row, at, 0, INT64_MAX, n))
    if out is None:
        return None
    out = out.astype(np.int64)
    start = 0
    for k, n_classes in enumerate(context["class_counts"]):
        # Summed in Python ints: no overflow however large the counts written.
        sums = [sum(row) for row in out[:, start:start + n_classes].tolist()]
        start += n_classes
        bad = [b for b, total in enumerate(sums) if total != int(context["counts"][b])]
        if bad:
            raise fail(f"{where}[{bad[0]}]", "must add up to the bin's "
                       f"{context['counts'][bad[0]]} rows over the classes of output {k}; "
                       f"they add up to {sums[bad[0]]}")
    return out


# The weights of a description add up to less than this: the tables sum them by
# bin, by class and in all, in any order, and every such sum of these non-negative
# numbers stays far below float64's largest value.
WEIGHT_TOTAL_MAX = 2.0**1000


def _finite_total(weights: np.ndarray, where: str) -> np.ndarray:
    with np.errstate(over="ignore"):
        if not weights.sum() < WEIGHT_TOTAL_MAX:
            raise fail(where, "adds up beyond float64's range (to 2**1000 or more)")
    return weights


def _regression_only(value: Any, where: str, context: dict[str, Any]) -> bool:
    """Whether a regression field is there to check; refused on a class target."""
    if context["task"] != "regression":
        if value is not None:
            raise fail(where, "must be null for a class target")
        return False
    return value is not None


def _summary(value: Any, where: str, context: dict[str, Any]) -> np.ndarray | None:
    if not _regression_only(value, where, context):
        return None
    shape = (_n_bins(context), context["n_outputs"], SUMMARY_LENGTH)
    return table(value, where, shape, lambda row, at, n: float_array(row, at, n, missing=True),
                 PER_BIN).reshape(shape)


def _counts(value: Any, where: str, context: dict[str, Any]) -> np.ndarray:
    out = int_array(value, where, 0, INT64_MAX)
    if len(out) == 0:
        raise fail(where, "must hold one count per bin, and there is at least one bin")
    if sum(value) > INT64_MAX:
        raise fail(where, f"adds up beyond {INT64_MAX}")
    return out


def _weights(value: Any, where: str, context: dict[str, Any]) -> np.ndarray:
    weights = _finite_total(float_array(value, where, _n_bins(context), lo=0.0, of=PER_BIN),
                            where)
    if not weights.sum() > 0:
        raise fail(where, "adds up to 0: every fitted column holds the training weight")
    return weights


def _edges(value: Any, where: str, context: dict[str, Any]) -> np.ndarray:
    edges = float_array(value, where, lo=-FLOAT32_MAX, hi=FLOAT32_MAX)
    down = np.flatnonzero(np.diff(edges) <= 0)
    if len(down):
        i = int(down[0]) + 1
        raise fail(f"{where}[{i}]", f"must be above the edge before it "
                   f"({float(edges[i - 1])!r}); got {float(edges[i])!r}: edges are strictly "
                   "ascending")
    return edges


def _special_codes(value: Any, where: str, context: dict[str, Any]) -> np.ndarray:
    codes = float_array(value, where, infinite=True)
    with np.errstate(over="ignore"):
        as32 = codes.astype(np.float32)
    if len(np.unique(as32)) < len(as32):
        raise fail(where, "holds a code twice (compared in float32)")
    return codes


def _numeric_consistent(values: dict[str, Any], where: str, context: dict[str, Any]) -> None:
    expected = len(values["edges"]) + 2 + len(values["special_codes"])
    if _n_bins(values) != expected:
        raise fail(where, f"holds {len(values['edges'])} edges and "
                   f"{len(values['special_codes'])} special codes, hence {expected} bins, "
                   f"but statistics of {_n_bins(values)} bins")


def _categorical_consistent(values: dict[str, Any], where: str, context: dict[str, Any]) -> None:
    n_bins, n_categories = _n_bins(values), len(values["categories"])
    bins = values["category_bins"]
    if len(bins) != n_categories:
        raise fail(f"{where}.category_bins", f"must hold one bin per category ({n_categories}); "
                   f"got {len(bins)}")
    above = np.flatnonzero(bins >= n_bins - 1)
    if len(above):
        i = int(above[0])
        raise fail(f"{where}.category_bins[{i}]", f"must be a bin below {n_bins - 1} (the last "
                   f"of the {n_bins} bins holds no category); got {bins[i]}")
    order = values["order"]
    if values["grouping"] in ("chain", "user"):
        if order is not None or values["direction"] is not None:
            raise fail(where, f"of grouping {values['grouping']!r} must have null order and "
                       "direction")
        return
    if values["direction"] is not None and values["grouping"] != "order":
        raise fail(f"{where}.direction", f"must be null for grouping {values['grouping']!r}")
    if order is None or len(order) != n_categories \
            or not np.array_equal(np.sort(order), np.arange(n_categories)):
        raise fail(f"{where}.order", f"must list every category index (0 .. "
                   f"{n_categories - 1}) once for grouping {values['grouping']!r}")
    # The groups of a ranked grouping are the runs of its order: their bins rise
    # one by one along it, from bin 0, and only an all-missing column has an
    # empty group.
    along = bins[order]
    steps = np.diff(along)
    if len(along) and (along[0] != 0 or ((steps != 0) & (steps != 1)).any()):
        raise fail(f"{where}.category_bins", "must rise by 0 or 1 along the order, from bin 0: "
                   "ranked groups are runs of the order")
    if (int(along[-1]) if len(along) else 0) != n_bins - 2:
        raise fail(f"{where}.category_bins", f"must reach bin {n_bins - 2} along the order: "
                   f"{n_bins - 1} groups and the last bin")


# Per-bin statistics, the same in every column kind; `counts` is read first
# (its length is the number of bins that the other fields are checked against).
_STATISTICS = {
    "counts": Field(_counts),
    "weights": Field(_weights),
    "predictions": Field(_predictions),
    "class_weights": Field(_class_weights, since=2, default=None),
    "summary": Field(_summary, since=2, default=None),
    "class_counts": Field(_class_counts, since=3, default=None),
}

NUMERIC = Record("numeric column", {
    "kind": Field(plain(options("numeric"))),
    "edges": Field(_edges),
    "special_codes": Field(_special_codes, since=2, default=np.empty(0)),
    "direction": Field(plain(options(None, "increasing", "decreasing")), since=2, default=None),
    **_STATISTICS,
}, _numeric_consistent)

CATEGORICAL = Record("categorical column", {
    "kind": Field(plain(options("categorical"))),
    "categories": Field(plain(plain_values)),
    "category_bins": Field(plain(lambda v, at: int_array(v, at, 0, INT64_MAX))),
    "grouping": Field(plain(options("chain", "target", "order", "user")), since=3,
                      default="chain"),
    "order": Field(plain(nullable(lambda v, at: int_array(v, at, 0, INT64_MAX))), since=3,
                   default=None),
    "direction": Field(plain(options(None, "increasing", "decreasing")), since=3, default=None),
    **_STATISTICS,
}, _categorical_consistent)

COLUMN_KINDS = {"numeric": NUMERIC, "categorical": CATEGORICAL}


def _params(value: Any, where: str, context: dict[str, Any]) -> dict[str, Any]:
    # Only names and plain values here: the estimator checks them as its own.
    d = a_dict(value, where)
    for name in d:
        if not isinstance(name, str):
            raise fail(where, f"holds a parameter name that is not a str: {shown(name)}")
    return dict(d)


def _feature_names(value: Any, where: str, context: dict[str, Any]) -> np.ndarray | None:
    if value is None:
        return None
    names = a_list(value, where)
    for i, name in enumerate(names):
        text(name, f"{where}[{i}]")
    if len(set(names)) < len(names):
        raise fail(where, "holds a column name twice")
    out = np.empty(len(names), dtype=object)
    out[:] = names
    return out


def _criterion(value: Any, where: str, context: dict[str, Any]) -> str:
    return options(*CRITERIA[context["task"]])(value, where)


def _classes(value: Any, where: str, context: dict[str, Any]) -> list[np.ndarray] | None:
    if context["task"] != "classification":
        if value is not None:
            raise fail(where, "must be null for a regression target")
        return None
    labels = a_list(value, where, context["n_outputs"])
    return [sorted_labels(c, f"{where}[{k}]") for k, c in enumerate(labels)]


def _target_summary(value: Any, where: str, context: dict[str, Any]) -> np.ndarray | None:
    if not _regression_only(value, where, context):
        return None
    shape = (context["n_outputs"], SUMMARY_LENGTH)
    return table(value, where, shape,
                 lambda row, at, n: float_array(row, at, n, missing=True)).reshape(shape)


def _columns(value: Any, where: str, context: dict[str, Any]) -> list[dict[str, Any]]:
    columns = a_list(value, where)
    if not columns:
        raise fail(where, "holds no column")
    classes = context["classes"]
    inner = {"task": context["task"], "n_outputs": context["n_outputs"],
             "class_counts": None if classes is None else [len(c) for c in classes]}
    out = []
    for j, column in enumerate(columns):
        at = f"{where}[{j}]"
        kind = a_dict(column, at).get("kind")
        if not isinstance(kind, str) or kind not in COLUMN_KINDS:
            raise fail(f"{at}.kind", f"must be one of {list(COLUMN_KINDS)}; got {shown(kind)}")
        out.append(check_record(column, COLUMN_KINDS[kind], at, context["version"], inner))
    return out


def _binner_consistent(values: dict[str, Any], where: str, context: dict[str, Any]) -> None:
    names = values["feature_names_in"]
    if names is not None and len(names) != len(values["columns"]):
        raise fail(f"{where}.feature_names_in", f"must name the {len(values['columns'])} "
                   f"columns; got {len(names)} names")
    summarised = [j for j, c in enumerate(values["columns"]) if c["summary"] is not None]
    if summarised and values["target_summary"] is None:
        raise fail(f"{where}.target_summary", f"must summarise the target, as column "
                   f"{summarised[0]} summarises it per bin")


BINNER = Record("binner", {
    "format": Field(plain(options(FORMAT))),
    "version": Field(plain(options(*READ_VERSIONS))),
    "params": Field(_params),
    "feature_names_in": Field(_feature_names),
    "task": Field(plain(options(*CRITERIA))),
    "criterion": Field(_criterion),
    "n_outputs": Field(plain(integer(1, INT64_MAX))),
    "classes": Field(_classes),
    "target_summary": Field(_target_summary, since=2, default=None),
    "columns": Field(_columns),
}, _binner_consistent)


def read_version(description: Any, record_name: str, format_name: str,
                 versions: tuple[int, ...]) -> int:
    """The version of a description of the given format, checked first: it decides
    which fields the description holds."""
    if not isinstance(description, dict) or description.get("format") != format_name:
        raise Invalid(f"not a description of a fitted {record_name} (format {format_name!r})")
    version = description.get("version")
    if not is_int(version) or version not in versions:
        raise Invalid(f"description of version {shown(version)}; this version of "
                      f"sorbinet_learn reads versions {list(versions)}")
    return int(version)


def check_binner(description: Any, name: str = "SupervisedBinner") -> dict[str, Any]:
    """A binner's description, checked whole; its fields as checked values."""
    version = read_version(description, name, FORMAT, READ_VERSIONS)
    check_nesting(description, "the description")
    return check_record(description, BINNER, "description", version, {"version": version})


# ------------------------------------------------------ a scorecard's description

CARD_FORMAT = "sorbinet_learn.Scorecard"
CARD_VERSION = 1
CARD_READ_VERSIONS = (1,)

CARD_REASONS = ("kept", "iv below min_iv", "correlated")


def finite(lo: float = -math.inf, hi: float = math.inf, *, above: float | None = None,
           optional: bool = False) -> Callable[[Any, str, dict[str, Any]], Any]:
    """A finite number in [lo, hi] (and above `above`); with `optional`, also null."""
    def check(value: Any, where: str, context: dict[str, Any]) -> float | None:
        if value is None and optional:
            return None
        ok = is_real(value) and math.isfinite(float(value)) and lo <= float(value) <= hi
        if not ok or (above is not None and float(value) <= above):
            bounds = (f" above {above}" if above is not None else
                      "" if (lo, hi) == (-math.inf, math.inf) else f" in [{lo}, {hi}]")
            raise fail(where, f"must be a finite number{bounds}{' or null' * optional}; got "
                       f"{shown(value)}")
        return value  # as written: a parameter given as 40 stays 40
    return check


def _sign(value: Any, where: str, context: dict[str, Any]) -> float:
    if not is_real(value) or float(value) not in (-1.0, 1.0):
        raise fail(where, f"must be -1 or 1; got {shown(value)}")
    return float(value)


def _two_classes(value: Any, where: str, context: dict[str, Any]) -> np.ndarray:
    labels = sorted_labels(value, where)
    if len(labels) != 2:
        raise fail(where, f"must hold two classes; got {len(labels)}")
    return labels


def _records(record: Record) -> Callable[[Any, str, dict[str, Any]], list[dict[str, Any]]]:
    def check(value: Any, where: str, context: dict[str, Any]) -> list[dict[str, Any]]:
        return [check_record(item, record, f"{where}[{i}]", context["version"])
                for i, item in enumerate(a_list(value, where))]
    return check


def _label(value: Any, where: str) -> Any:
    """A class label as JSON holds one, or null."""
    if value is None or isinstance(value, (str, bool)) or _finite_number(value):
        return value
    raise fail(where, f"must be a class label (a str, number or bool) or null; got "
               f"{shown(value)}")


CARD_PARAMS = Record("scorecard's parameters", {
    "pdo": Field(finite(above=0.0)),
    "base_odds": Field(finite(above=0.0)),
    "base_points": Field(finite()),
    "min_iv": Field(finite(0.0, optional=True)),
    "max_correlation": Field(finite(0.0, 1.0, optional=True)),
    "pos_label": Field(plain(_label)),
})

CARD_SCALING = Record("scorecard's scaling", {
    "pdo": Field(finite(above=0.0)),
    "base_odds": Field(finite(above=0.0)),
    "base_points": Field(finite()),
    "factor": Field(finite()),
    "offset": Field(finite()),
    "sign": Field(_sign),
})

CARD_SELECTION = Record("selection entry", {
    "variable": Field(plain(text)),
    "iv": Field(finite(0.0)),
    "reason": Field(plain(options(*CARD_REASONS))),
    "correlated_with": Field(plain(nullable(text))),
    "correlation": Field(finite(-1.0, 1.0, optional=True)),
})

CARD_VARIABLE = Record("scorecard variable", {
    "index": Field(plain(integer(0, INT64_MAX))),
    "coefficient": Field(finite()),
    "woe": Field(plain(float_array)),
    "points": Field(plain(float_array)),
})

SCORECARD = Record("scorecard", {
    "format": Field(plain(options(CARD_FORMAT))),
    "version": Field(plain(options(*CARD_READ_VERSIONS))),
    "params": Field(lambda v, at, c: check_record(v, CARD_PARAMS, at, c["version"])),
    "classes": Field(_two_classes),
    "event": Field(plain(integer(0, 1))),
    "scaling": Field(lambda v, at, c: check_record(v, CARD_SCALING, at, c["version"])),
    "estimator": Field(plain(text)),
    "intercept": Field(finite()),
    "selection": Field(_records(CARD_SELECTION)),
    "variables": Field(_records(CARD_VARIABLE)),
    # Checked whole by `check_binner` when the binner is built.
    "binner": Field(plain(a_dict)),
    "score_bands": Field(lambda v, at, c: None if v is None else _score_bands(v, at),
                         default=None),
})


def _score_bands(value: Any, where: str) -> dict[str, Any]:
    """The score bands of a scorecard: at most 9 ascending finite inner edges, a
    non-negative weight per band with a positive total, and the training rows."""
    if not isinstance(value, dict) or set(value) != {"edges", "weights", "rows"}:
        raise fail(where, "must be a dict of edges, weights and rows")
    edges = float_array(value["edges"], f"{where}.edges")
    if len(edges) > 9 or (np.diff(edges) <= 0).any():
        raise fail(f"{where}.edges", "must be at most 9 strictly ascending scores")
    weights = _finite_total(float_array(value["weights"], f"{where}.weights", len(edges) + 1,
                                        lo=0.0, of="band"), f"{where}.weights")
    if not weights.sum() > 0:
        raise fail(f"{where}.weights", "adds up to 0")
    rows = value["rows"]
    if not is_int(rows) or not 1 <= rows <= INT64_MAX:
        raise fail(f"{where}.rows", f"must be an int of at least 1; got {shown(rows)}")
    return {"edges": edges, "weights": weights, "rows": int(rows)}


def check_scorecard(description: Any, name: str = "Scorecard") -> dict[str, Any]:
    """A scorecard's description, its own fields checked (the binner's by `check_binner`)."""
    version = read_version(description, name, CARD_FORMAT, CARD_READ_VERSIONS)
    check_nesting(description, "the description", MAX_DEPTH + 4)
    return check_record(description, SCORECARD, "description", version, {"version": version})
