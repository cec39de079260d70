"""fit, apply, sql and stability from the command line, on CSV or Parquet files.

A model is the JSON description of `SupervisedBinner.to_dict`, so that what
the command line fits, Python loads, and the other way round. Errors are one
line on standard error and exit status 1 (2 for a wrong command line), never
a traceback.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

PROG = "python3.14 -m sorbinet_learn"


class CommandError(Exception):
    """A mistake of the user's that is told in one line."""


def _format(path: str) -> str:
    name = path.lower()
    if name.endswith((".csv", ".csv.gz", ".csv.bz2", ".csv.zip", ".csv.xz", ".txt")):
        return "csv"
    if name.endswith((".parquet", ".pq")):
        return "parquet"
    raise CommandError(f"{path}: not a data file this tool reads (.csv or .parquet)")


def read_data(path: str, kinds: dict[str, str] | None = None) -> Any:
    """A CSV or Parquet file as a DataFrame.

    In a CSV, a column stays text where `kinds` says "text", or (columns not
    in `kinds`) where a value is a code written with a leading zero, such as
    007, which would lose its zero as a number; pandas infers the others.
    Numbers are parsed to the nearest double (pandas' default parser is off
    by an ulp for some texts, which can move a value across an edge).
    """
    import pandas as pd

    kind = _format(path)
    kinds = kinds or {}
    try:
        if kind == "parquet":
            return pd.read_parquet(path)
        raw = pd.read_csv(path, dtype=str, low_memory=False)
        text = [name for name in raw.columns if kinds.get(name) == "text" or (
            name not in kinds and raw[name].str.match(_CODE).any())]
        return pd.read_csv(path, dtype=dict.fromkeys(text, str), float_precision="round_trip",
                           low_memory=False)
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except Exception as exc:  # every reader's own kind of error: one line
        raise CommandError(f"{path}: cannot be read as {kind}: {_one_line(exc)}") from None


# A code rather than a number: a leading zero followed by a digit (007, -01).
_CODE = r"^\s*[+-]?0\d"


def write_data(frame: Any, path: str) -> None:
    kind = _format(path)
    try:
        if kind == "parquet":
            frame.to_parquet(path, index=False)
        else:
            frame.to_csv(path, index=False)
    except OSError as exc:
        raise CommandError(f"{path}: cannot be written: {exc.strerror or exc}") from None


def columns_of(frame: Any, names: list[str], path: str, what: str) -> None:
    missing = [n for n in names if n not in frame.columns]
    if missing:
        shown = ", ".join(map(str, list(frame.columns)[:20]))
        raise CommandError(f"{path}: no {what} column {', '.join(map(repr, missing))} "
                           f"(columns: {shown})")


def load_model(path: str) -> Any:
    """A binner or a scorecard, as the file's format says."""
    from ._binner import SupervisedBinner
    from ._card import Scorecard

    try:
        with open(path, encoding="utf-8") as f:
            description = json.load(f)
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise CommandError(f"{path}: not a model file: {_one_line(exc)}") from None
    kind = Scorecard if isinstance(description, dict) and \
        description.get("format") == "sorbinet_learn.Scorecard" else SupervisedBinner
    try:
        return kind.from_dict(description)
    except (KeyError, TypeError, ValueError) as exc:
        raise CommandError(f"{path}: {_one_line(exc)}") from None


def _binner_of(model: Any) -> Any:
    from ._card import Scorecard

    return model.binner_ if isinstance(model, Scorecard) else model


def _kinds(binner: Any) -> dict[str, str]:
    """Each binned column's kind at fit: "text" for categories that are all text (so
    that a code such as 007 stays the text it was), "number" for numeric columns
    (read as pandas infers them: text there is an error of `transform`)."""
    state = binner._fitted()
    names = [str(n) for n in binner.feature_names_in_]
    kinds = {}
    for j, col in enumerate(state.column_bins):
        if not state.is_categorical[j]:
            kinds[names[j]] = "number"
        elif all(isinstance(c, str) for c in col.categories.tolist()):
            kinds[names[j]] = "text"
    return kinds


def _target_text(binner: Any) -> bool:
    classes = binner._fitted().classes
    return classes is not None and all(isinstance(c, str) for c in classes[0].tolist())


def _features(binner: Any, path: str) -> list[str]:
    names = getattr(binner, "feature_names_in_", None)
    if names is None:
        raise CommandError(f"{path}: the model was fitted without column names")
    return [str(n) for n in names]


def _label(values: Any, text: str, column: str) -> Any:
    """The value of the target column that reads as `text`."""
    found = [v for v in values.dropna().unique().tolist() if str(v) == text]
    if not found:
        shown = ", ".join(sorted({str(v) for v in values.dropna().unique().tolist()})[:20])
        raise CommandError(f"--pos-label {text!r} is not a value of {column!r} ({shown})")
    return found[0]


def cmd_fit(args: argparse.Namespace) -> None:
    from ._binner import SupervisedBinner

    data = read_data(args.data)
    columns_of(data, [args.target], args.data, "target")
    columns_of(data, args.exclude, args.data, "excluded")
    y = data[args.target]
    X = data.drop(columns=[args.target, *args.exclude])
    params: dict[str, Any] = {"task": args.task, "verbose": sys.stderr.isatty()}
    if args.max_bins is not None:
        params["max_bins"] = args.max_bins
    if args.pos_label is not None:
        params["pos_label"] = _label(y, args.pos_label, args.target)
    binner = SupervisedBinner(**params)
    model: Any = binner
    if args.scorecard:
        from ._card import Scorecard

        model = Scorecard(binner=binner).fit(X, y)
        binner = model.binner_
    else:
        binner.fit(X, y)
    binner.verbose = 0  # a property of this run, not of the model
    text = json.dumps(model.to_dict(), indent=1)
    try:
        Path(args.model).write_text(text + "\n", encoding="utf-8")
    except OSError as exc:
        raise CommandError(f"{args.model}: cannot be written: {exc.strerror or exc}") from None
    print(f"{args.model}: {binner.n_features_in_} columns binned on {len(X)} rows")
    if args.report:
        from ._report import report

        report(model, args.report)
        print(f"{args.report}: report written")


def cmd_apply(args: argparse.Namespace) -> None:
    _format(args.output)
    model = load_model(args.model)
    binner = _binner_of(model)
    names = _features(binner, args.model)
    data = read_data(args.data, _kinds(binner))
    columns_of(data, names, args.data, "binned")
    columns_of(data, args.keep, args.data, "kept")
    import pandas as pd

    if binner is model:
        binner.set_params(encode=args.encode)
        out = pd.DataFrame(binner.transform(data[names]), columns=names, index=data.index)
    else:  # a scorecard: each kept variable's points, then the score
        out = model.points(data[names]).assign(score=model.score_points(data[names]))
        names = list(out.columns)
    kept = data[args.keep].rename(columns=lambda c: c if c not in names else f"{c}_input")
    write_data(pd.concat([kept, out], axis=1), args.output)
    print(f"{args.output}: {len(out)} rows, {len(names)} binned columns")


def cmd_sql(args: argparse.Namespace) -> None:
    model = load_model(args.model)
    if model is _binner_of(model):
        sql = model.to_sql(args.table, dialect=args.dialect, output=args.values, keep=args.keep)
    else:
        sql = model.to_sql(args.table, dialect=args.dialect, keep=args.keep)
    print(sql + ";")


def cmd_stability(args: argparse.Namespace) -> None:
    binner = _binner_of(load_model(args.model))
    names = _features(binner, args.model)
    kinds = _kinds(binner)
    if args.target and _target_text(binner):
        kinds[args.target] = "text"
    data = read_data(args.data, kinds)
    columns_of(data, names, args.data, "binned")
    y = None
    if args.target:
        columns_of(data, [args.target], args.data, "target")
        y = data[args.target]
    table = binner.stability(data[names], y)
    print(table.to_string(index=False, float_format=lambda v: f"{v:.4f}"))


def _one_line(exc: BaseException) -> str:
    text = str(exc) or type(exc).__name__
    return " ".join(text.split())


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=PROG, description="Supervised binning: fit a model on a "
                                "CSV or Parquet file, apply it, turn it into SQL, check it "
                                "on new data.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    fit = sub.add_parser("fit", help="fit a binner and save it as JSON")
    fit.add_argument("data", metavar="DATA", help="training data (.csv or .parquet)")
    fit.add_argument("--target", required=True, metavar="COL", help="the target column")
    fit.add_argument("--pos-label", metavar="L", help="the event class of a binary target")
    fit.add_argument("--task", default="auto", choices=["auto", "classification", "regression"])
    fit.add_argument("--max-bins", type=int, metavar="N", help="most bins per column")
    fit.add_argument("--exclude", nargs="+", default=[], metavar="COL",
                     help="columns not to bin (ids, dates)")
    fit.add_argument("--scorecard", action="store_true",
                     help="fit a scorecard on the bins (apply then gives points and score)")
    fit.add_argument("--model", required=True, metavar="MODEL.json", help="where to save it")
    fit.add_argument("--report", metavar="REPORT.html", help="also write an HTML report")
    fit.set_defaults(run=cmd_fit)

    apply = sub.add_parser("apply", help="bin the rows of a data file")
    apply.add_argument("model", metavar="MODEL.json")
    apply.add_argument("data", metavar="DATA")
    apply.add_argument("--output", required=True, metavar="OUT",
                       help="where to write the bins (.csv or .parquet)")
    apply.add_argument("--keep", nargs="+", default=[], metavar="COL",
                       help="columns copied first, such as an id")
    apply.add_argument("--encode", default="ordinal", choices=["ordinal", "woe"],
                       help="bin numbers or weights of evidence (default: ordinal)")
    apply.set_defaults(run=cmd_apply)

    sql = sub.add_parser("sql", help="print one SQL SELECT that bins a table")
    sql.add_argument("model", metavar="MODEL.json")
    sql.add_argument("--table", required=True, metavar="T")
    sql.add_argument("--dialect", default="ansi", choices=["ansi", "sqlite", "postgresql"])
    sql.add_argument("--keep", nargs="+", default=[], metavar="COL")
    sql.add_argument("--values", default="bin", choices=["bin", "woe", "label"],
                     help="what each column of a binner gives (default: bin); a "
                     "scorecard gives its points and score")
    sql.set_defaults(run=cmd_sql)

    stab = sub.add_parser("stability", help="print the PSI of every column on new data")
    stab.add_argument("model", metavar="MODEL.json")
    stab.add_argument("data", metavar="DATA")
    stab.add_argument("--target", metavar="COL", help="the new data's target column")
    stab.set_defaults(run=cmd_stability)
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except CommandError as exc:
        print(f"{PROG} {args.command}: error: {exc}", file=sys.stderr)
        return 1
    except BrokenPipeError:  # the reader of standard output has gone: nothing to tell
        sys.stderr.close()
        return 1
    except KeyboardInterrupt:
        print(f"{PROG} {args.command}: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # the package's own checks: one line, not a traceback
        print(f"{PROG} {args.command}: error: {_one_line(exc)}", file=sys.stderr)
        return 1
    return 0
