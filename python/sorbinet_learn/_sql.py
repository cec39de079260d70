"""SQL that bins as `transform` does, to the last bit.

The module casts a value to float32 before comparing it with a threshold t;
a database compares doubles. So each threshold is written as the largest
double u whose float32 is at most t (`_float32.upper_bound`): ``v <= u``
in double exactly when ``float32(v) <= t``. Special codes match in float32,
so each is the range of doubles that round to it. Every number is written as
the shortest text that reads back to exactly its double (``repr``), and every
name and category is quoted by the rules of SQL, never pasted.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np

from ._bins import CategoricalBins, ColumnBins, NumericBins, as_float32
from ._float32 import OVERFLOW, upper_bound

DIALECTS = ("ansi", "sqlite", "postgresql")
OUTPUTS = ("bin", "woe", "label")


def identifier(name: str, dialect: str) -> str:
    """A name as a quoted identifier: in double quotes, a double quote doubled.

    SQLite reads a double-quoted name that is no column as a string, so that
    a misspelt column would bin its own name; its dialect quotes in
    backquotes, which it reads only as names.
    """
    if not isinstance(name, str) or not name:
        raise ValueError(f"an SQL name must be a non-empty str; got {name!r}")
    if "\x00" in name:
        raise ValueError(f"an SQL name cannot hold a NUL character; got {name!r}")
    quote = "`" if dialect == "sqlite" else '"'
    return quote + name.replace(quote, quote + quote) + quote


def table_name(table: str | Sequence[str], dialect: str) -> str:
    """One name, or the parts of a qualified name (schema, table) each quoted."""
    parts = [table] if isinstance(table, str) else list(table)
    if not parts:
        raise ValueError("table must be a name or a non-empty sequence of names")
    return ".".join(identifier(p, dialect) for p in parts)


def string_literal(text: str) -> str:
    """Text as a string literal: single quotes, a single quote doubled.

    Both SQLite and PostgreSQL (with its default standard_conforming_strings)
    read a backslash in such a literal as itself.
    """
    if "\x00" in text:
        raise ValueError(f"an SQL string cannot hold a NUL character; got {text!r}")
    return "'" + text.replace("'", "''") + "'"


def number(value: float) -> str:
    """A finite double as a literal that reads back to exactly that double.

    Compared with a double, the literal is read as the nearest double (by
    PostgreSQL as a NUMERIC first, which converts exactly so).
    """
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{value!r} has no SQL literal")
    return repr(value)


def double(value: float) -> str:
    """A finite double as a value of type double: PostgreSQL would otherwise give
    a decimal NUMERIC."""
    return f"CAST({number(value)} AS DOUBLE PRECISION)"


def _float32_range(code32: np.float32) -> tuple[float | None, float | None]:
    """(lo, hi): the doubles v with float32(v) == code32 are lo < v <= hi; None: no bound."""
    if np.isposinf(code32):
        return OVERFLOW, None  # here lo is inclusive: OVERFLOW itself becomes +inf
    if np.isneginf(code32):
        return None, -OVERFLOW
    below = np.nextafter(code32, np.float32(-np.inf))
    lo = -OVERFLOW if np.isneginf(below) else float(upper_bound(float(below)))
    return lo, float(upper_bound(float(code32)))


def numeric_cases(col: NumericBins, x: str) -> list[tuple[str, int]]:
    """(condition, bin) pairs in the order a CASE must test them; else the missing bin.

    None of the conditions holds for NULL, nor for NaN in PostgreSQL, which
    sorts NaN above every number: each has an upper bound, or (for +inf as a
    special code) is written as a bound on -x.
    """
    cases = []
    for i, code32 in enumerate(as_float32(col.special_codes).tolist()):
        code32 = np.float32(code32)
        lo, hi = _float32_range(code32)
        if hi is None:
            cond = f"-{x} <= {number(-OVERFLOW)}"
        elif lo is None:
            cond = f"{x} <= {number(hi)}"
        else:
            cond = f"{x} > {number(lo)} AND {x} <= {number(hi)}"
        cases.append((cond, col.missing_bin + 1 + i))
    # Each condition below holds only where the ones before it do not.
    cases.append((f"{x} <= {number(-OVERFLOW)}", col.missing_bin))
    uppers = upper_bound(col.edges).tolist() if len(col.edges) else []
    cases += [(f"{x} <= {number(u)}", i) for i, u in enumerate(uppers)]
    cases.append((f"{x} < {number(OVERFLOW)}", len(uppers)))
    return cases


def _category_literal(value: Any, kind: str) -> str:
    if kind == "text":
        return string_literal(value)
    if kind == "boolean":
        return "TRUE" if value else "FALSE"
    return number(value)


def _category_kind(categories: np.ndarray, name: str) -> str:
    values = categories.tolist()
    if all(isinstance(v, str) for v in values):
        return "text"
    if all(isinstance(v, (bool, np.bool_)) for v in values):
        return "boolean"
    if all(isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))
           and math.isfinite(v) for v in values):
        return "number"
    raise ValueError(f"the categories of column {name!r} are not all strings, all booleans "
                     "or all finite numbers: no SQL comparison matches them as Python does")


def categorical_cases(col: CategoricalBins, column: str, dialect: str,
                      name: str) -> list[tuple[str, int]]:
    """(condition, bin) pairs for a categorical column; else the no-category bin."""
    kind = _category_kind(col.categories, name)
    if kind == "text":
        # Compared as text, so that a number column never matches '01' as 1; in the
        # exact byte order where the dialect can say so.
        collation = {"sqlite": " COLLATE BINARY", "postgresql": ' COLLATE "C"'}.get(dialect, "")
        value = f"CAST({column} AS VARCHAR){collation}"
    elif kind == "number":
        value = f"CAST({column} AS DOUBLE PRECISION)"
    else:
        value = column
    cases = []
    for b, group in enumerate(col.bin_categories()[:-1]):
        if len(group):
            literals = ", ".join(_category_literal(v, kind) for v in group.tolist())
            cases.append((f"{value} IN ({literals})", b))
    return cases


def column_expression(col: ColumnBins, name: str, dialect: str, values: list[str]) -> str:
    """The CASE that gives `values[b]` (SQL literals) for a row of bin b."""
    column = identifier(name, dialect)
    if isinstance(col, NumericBins):
        cases = numeric_cases(col, f"CAST({column} AS DOUBLE PRECISION)")
        otherwise = col.missing_bin
    else:
        cases = categorical_cases(col, column, dialect, name)
        otherwise = col.n_bins - 1
    if not cases:  # a column of no category: every row in the last bin
        return values[otherwise]
    lines = [f"    WHEN {cond} THEN {values[b]}" for cond, b in cases]
    return "CASE\n" + "\n".join(lines) + f"\n    ELSE {values[otherwise]}\n  END"


def check_choice(name: str, value: Any, choices: tuple[str, ...]) -> None:
    if not isinstance(value, str) or value not in choices:
        raise ValueError(f"{name} must be one of {list(choices)}; got {value!r}")


def select(table: Any, keep: Sequence[str], expressions: list[tuple[str, str]],
           dialect: str) -> str:
    """SELECT of the kept columns, then each (name, expression), FROM table."""
    if isinstance(keep, str):
        raise ValueError(f"keep must be a sequence of column names; got the str {keep!r}")
    names = [*keep, *(name for name, _ in expressions)]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise ValueError(f"the statement would give the columns {twice} twice: keep a "
                         "binned column under another name through a view, or bin it once")
    items = [f"  {identifier(k, dialect)}" for k in keep]
    items += [f"  {expr} AS {identifier(name, dialect)}" for name, expr in expressions]
    if not items:
        raise ValueError("nothing to select: no column to bin and none to keep")
    return "SELECT\n" + ",\n".join(items) + f"\nFROM {table_name(table, dialect)}"


def score_select(table: Any, keep: Sequence[str], expressions: list[tuple[str, str]],
                 points: bool, dialect: str, score: str = "score") -> str:
    """The kept columns, the points (with `points`) and their sum, added left to right.

    The points are computed once, in a query within the statement, and
    summed as ``((p1 + p2) + p3) + ...``, the order SQL's left-associative +
    gives.
    """
    names = [name for name, _ in expressions]
    if score in names or score in keep:
        raise ValueError(f"a column named {score!r} would be given twice: rename it in a view")
    inner = select(table, keep, expressions, dialect)
    variables = [identifier(name, dialect) for name in names]
    total = " + ".join(variables)
    items = [identifier(k, dialect) for k in keep] + (variables if points else [])
    items.append(f"{total} AS {identifier(score, dialect)}")
    body = "\n".join("  " + line for line in inner.splitlines())
    return ("SELECT\n" + ",\n".join(f"  {item}" for item in items)
            + f"\nFROM (\n{body}\n) AS {identifier('points', dialect)}")
