"""One self-contained HTML file, or one workbook, with every table and plot of a model.

The page reaches nothing outside itself: styles are inline, plots are inline
SVG, and its content security policy forbids loading anything, so that it
opens the same on an isolated machine and can be archived with a model.
"""

from __future__ import annotations

import html
import io
import os
from typing import Any

import numpy as np
import pandas as pd

STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; margin: 2rem auto;
       max-width: 64rem; padding: 0 1rem; color: #222; line-height: 1.4; }
h1 { font-size: 1.6rem; margin-bottom: 0.2rem; }
h2 { font-size: 1.25rem; margin-top: 2.5rem; border-bottom: 1px solid #ddd; }
h3 { font-size: 1rem; margin-top: 1.2rem; }
p.meta { color: #666; margin-top: 0; }
table { border-collapse: collapse; font-size: 0.85rem; margin: 0.5rem 0 1rem; }
th, td { border-bottom: 1px solid #e4e4e4; padding: 0.2rem 0.6rem; text-align: right; }
th { background: #f4f6fa; }
td:nth-child(-n+2), th:nth-child(-n+2) { text-align: left; }
tr:last-child td { font-weight: 600; }
table.plain tr:last-child td { font-weight: normal; }
nav a { margin-right: 0.8rem; white-space: nowrap; }
figure { margin: 0; }
figure svg { max-width: 100%; height: auto; }
"""

# Nothing may be fetched: no script, no font, no image from elsewhere.
POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"


def _number(value: Any) -> str:
    if isinstance(value, float | np.floating):
        return "" if np.isnan(value) else f"{value:.4g}"
    return str(value)


def table_html(table: pd.DataFrame, plain: bool = False) -> str:
    """The table as HTML, every cell escaped."""
    cells = table.astype(object).where(table.notna(), "").map(_number)
    return cells.to_html(index=False, escape=True, border=0,
                         classes="plain" if plain else None)


def svg(binner: Any, feature: int) -> str:
    """The column's plot as inline SVG (text kept as text, so it stays small)."""
    import matplotlib
    from matplotlib.figure import Figure

    with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": f"column{feature}"}):
        fig = Figure(figsize=(8, 4.2), layout="constrained")
        binner.plot_binning(feature, ax=fig.subplots())
        buffer = io.StringIO()
        fig.savefig(buffer, format="svg", metadata={"Date": None})
    text = buffer.getvalue()
    return text[text.index("<svg"):]


def _stacked(tables: list[pd.DataFrame], names: list[str]) -> pd.DataFrame:
    """The tables one after the other, each row with its column's name first."""
    return pd.concat([t.assign(feature=n)[["feature", *t.columns]]
                      for t, n in zip(tables, names, strict=True)], ignore_index=True)


def the_binner(model: Any) -> Any:
    """The fitted binner of a binner or a scorecard; TypeError for anything else."""
    from ._binner import SupervisedBinner
    from ._card import Scorecard

    if isinstance(model, Scorecard):
        return model.binner_
    if isinstance(model, SupervisedBinner):
        model._fitted()
        return model
    raise TypeError(f"a report needs a fitted SupervisedBinner or Scorecard; got "
                    f"{type(model).__name__}")


def tables(model: Any, X: Any = None, y: Any = None) -> dict[str, pd.DataFrame]:
    """Every table kind: "summary", "bins" (all columns' binning tables, one after
    the other), for a scorecard "points", and with X "stability" and "new_bins"
    (the tables on X)."""
    binner = the_binner(model)
    state = binner._fitted()
    names = _names(state)
    out = {"summary": binner.summary(),
           "bins": _stacked([binner._binning_table(state, j)
                             for j in range(state.n_features_in)], names)}
    if binner is not model:
        out["points"] = model.points_table()
    if X is not None:
        out["stability"] = binner.stability(X, y)
        new, target_summary = binner._on_new_data(state, X, y, None)
        out["new_bins"] = _stacked([binner._binning_table(state, j, new[j], target_summary,
                                                          y is not None)
                                    for j in range(state.n_features_in)], names)
    return out


def _names(state: Any) -> list[str]:
    from ._binner import _input_names

    return [str(n) for n in _input_names(state, None)]


def _check_new_data(X: Any, y: Any) -> None:
    if y is not None and X is None:
        raise ValueError("y describes new data: pass X too")


def write_excel(model: Any, path: str | os.PathLike, X: Any = None, y: Any = None) -> None:
    _check_new_data(X, y)
    found = tables(model, X, y)
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        for kind, table in found.items():
            table.to_excel(writer, sheet_name=kind, index=False)


def write_report(binner: Any, path: str | os.PathLike, X: Any = None, y: Any = None,
                 title: str | None = None) -> None:
    from . import __version__

    _check_new_data(X, y)
    model = binner
    binner = the_binner(model)
    state = binner._fitted()
    found = tables(model, X, y)
    names = _names(state)
    esc = html.escape
    title = title or "Binning report"
    task = state.task + ("" if state.classes is None else
                         f", classes {', '.join(str(c) for c in state.classes[0].tolist())}")
    parts = [
        "<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
        f'<meta http-equiv="Content-Security-Policy" content="{POLICY}">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{esc(title)}</title>", f"<style>{STYLE}</style>", "</head>", "<body>",
        f"<h1>{esc(title)}</h1>",
        f'<p class="meta">{esc(type(model).__name__)} · {state.n_features_in} columns · '
        f"{esc(task)} · sorbinet_learn {esc(__version__)}</p>",
        "<nav>" + "".join(f'<a href="#column-{j}">{esc(n)}</a>' for j, n in enumerate(names))
        + "</nav>",
        '<section id="summary"><h2>Summary</h2>',
        table_html(found["summary"], plain=True), "</section>",
    ]
    if "stability" in found:
        parts += ['<section id="stability"><h2>Stability on the new data</h2>',
                  "<p>Population stability index of each column's bins: below 0.1 stable, "
                  "0.1 to 0.25 a shift, above 0.25 a large shift.</p>",
                  table_html(found["stability"], plain=True), "</section>"]
    for j, name in enumerate(names):
        parts += [f'<section class="column" id="column-{j}"><h2>{esc(name)}</h2>',
                  f"<figure>{svg(binner, j)}</figure>",
                  "<h3>Training bins</h3>",
                  table_html(found["bins"][found["bins"]["feature"] == name]
                             .drop(columns="feature"))]
        if "new_bins" in found:
            parts += ["<h3>On the new data</h3>",
                      table_html(found["new_bins"][found["new_bins"]["feature"] == name]
                                 .drop(columns="feature"))]
        parts.append("</section>")
    if "points" in found:
        parts += ['<section id="points"><h2>Points</h2>',
                  "<p>The points of every bin of every variable the scorecard kept; a "
                  "row's score is the sum of its bins' points.</p>",
                  table_html(found["points"], plain=True), "</section>"]
    parts += ["</body>", "</html>", ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))


def report(model: Any, path: str | os.PathLike, X: Any = None, y: Any = None) -> None:
    """Writes one self-contained HTML file about a fitted model.

    A summary of all columns, then per column its plot and binning table;
    with X (and y), the stability of every column on X and the binning tables
    on X. The file needs nothing else to open: styles are inline, plots are
    inline SVG, there is no script, and its content security policy forbids
    the browser to load anything.

    Parameters
    ----------
    model : SupervisedBinner or Scorecard
        A fitted binner, or a fitted scorecard (its binner's columns, then
        its points table).
    path : str or path-like
        Where to write the HTML file (overwritten).
    X : array-like or DataFrame of shape (n_samples, n_features_in_), default=None
        New data to compare with the training data (see
        `SupervisedBinner.stability`).
    y : array-like of shape (n_samples,), default=None
        X's target.

    Raises
    ------
    NotFittedError
        When the model is not fitted.
    ValueError
        A target without new data, or new data that `stability` refuses.
    """
    write_report(model, path, X, y)
