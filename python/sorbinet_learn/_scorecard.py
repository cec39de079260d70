"""Binning tables, weight of evidence and pictures of a fitted column's bins.

Everything here reads the per-bin records of `_bins` (counts, weights, class
weights or target summaries); nothing needs the training data or the module.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from ._bins import SUMMARY, ColumnBins, NumericBins
from ._float32 import edge_text


def woe_iv(
    class_weights: np.ndarray, n_rows: int, pos_index: int
) -> tuple[np.ndarray, np.ndarray]:
    """Weight of evidence and information value per bin of a binary target.

    With e and n a bin's event and non-event weights and E and N their
    totals over the bins, ``woe = ln((n / N) / (e / E))`` and
    ``iv = (n / N - e / E) * woe``. A bin without weight gets 0 for both. A
    bin with weight but no events or no non-events gets half an average
    training row, ``0.5 * (E + N) / n_rows``, added to both e and n (the totals
    stay), so that nothing is infinite; `pos_index` picks the event class.
    With no events or no non-events in the whole training set there is
    nothing to weigh: 0 everywhere.
    """
    events = class_weights[:, pos_index].astype(np.float64)
    non_events = class_weights[:, 1 - pos_index].astype(np.float64)
    total_events, total_non_events = events.sum(), non_events.sum()
    woe = np.zeros(len(events))
    iv = np.zeros(len(events))
    filled = events + non_events > 0
    if total_events == 0 or total_non_events == 0:
        return woe, iv
    e, n = events[filled], non_events[filled]
    one_sided = (e == 0) | (n == 0)
    if one_sided.any():
        half_row = 0.5 * (total_events + total_non_events) / n_rows
        e = np.where(one_sided, e + half_row, e)
        n = np.where(one_sided, n + half_row, n)
    event_share, non_event_share = e / total_events, n / total_non_events
    woe[filled] = np.log(non_event_share / event_share)
    iv[filled] = (non_event_share - event_share) * woe[filled]
    return woe, iv


def interval_labels(edges: np.ndarray) -> list[str]:
    """"(a, b]" for every interval bin, each edge written as the shortest decimal
    that the module routes at or below it and that is at least every float32 value
    at or below it: the text tells the truth about which side a value falls on."""
    texts = ["-inf", *(edge_text(t) for t in edges.tolist()), "inf"]
    return [f"({texts[i]}, {texts[i + 1]}]" for i in range(len(texts) - 1)]


def code_label(code: float) -> str:
    """A special code as the user wrote it: -999, not -999.0."""
    return f"Special: {int(code)}" if float(code).is_integer() and abs(code) < 2**53 \
        else f"Special: {code!r}"


def bin_labels(col: ColumnBins) -> list[str]:
    if isinstance(col, NumericBins):
        return [*interval_labels(col.edges), "Missing",
                *(code_label(c) for c in col.special_codes.tolist())]
    groups = col.bin_categories()[:-1]
    return [", ".join(map(category_text, group.tolist())) if len(group) else EMPTY_GROUP
            for group in groups] + ["No category"]


# The label of a group without categories: every category of a group has rows.
EMPTY_GROUP = "(no rows)"


def category_text(category: Any) -> str:
    """A category as a label shows it; an empty text as '' rather than nothing."""
    text = str(category)
    return text if text else repr(category)


def n_apart(col: ColumnBins) -> int:
    """The bins after the interval bins or category groups: missing, specials, no category."""
    if isinstance(col, NumericBins):
        return 1 + len(col.special_codes)
    return 1


def binning_table(
    col: ColumnBins, task: str, classes: list[np.ndarray] | None, pos_index: int | None,
    target_summary: np.ndarray | None,
) -> pd.DataFrame:
    """The table of one column; `pos_index` set for a binary target with one output."""
    if col.class_weights is None and col.summary is None:
        raise ValueError("these bins were described without per-bin target statistics "
                         "(format version 1): fit again to get a binning table")
    total_weight = col.weights.sum()
    table: dict[str, Any] = {
        "bin": pd.array([*range(col.n_bins), None], dtype="Int64"),
        "label": [*bin_labels(col), "Totals"],
        "count": np.append(col.counts, col.counts.sum()),
        "weight": np.append(col.weights, total_weight),
        "share": np.append(col.weights / total_weight, 1.0),
    }
    with np.errstate(invalid="ignore", divide="ignore"):
        if task == "classification":
            assert classes is not None and col.class_weights is not None
            cw = np.vstack([col.class_weights, col.class_weights.sum(axis=0)])
            if pos_index is not None:
                woe, iv = column_woe_iv(col, pos_index)
                table["event_rate"] = cw[:, pos_index] / cw.sum(axis=1)
                table["woe"] = np.append(woe, np.nan)
                table["iv"] = np.append(iv, iv.sum())
            else:
                start = 0
                for k, labels in enumerate(classes):
                    block = cw[:, start:start + len(labels)]
                    start += len(labels)
                    prefix = "" if len(classes) == 1 else f"output{k}_"
                    for c, label in enumerate(labels.tolist()):
                        table[f"weight_{prefix}{label}"] = block[:, c]
                    for c, label in enumerate(labels.tolist()):
                        table[f"rate_{prefix}{label}"] = block[:, c] / block.sum(axis=1)
        else:
            assert col.summary is not None
            assert target_summary is not None
            summary = np.concatenate([col.summary, target_summary[None]], axis=0)
            n_outputs = summary.shape[1]
            for k in range(n_outputs):
                for s, stat in enumerate(SUMMARY):
                    table[stat if n_outputs == 1 else f"{stat}_output{k}"] = summary[:, k, s]
    return pd.DataFrame(table)


def column_woe_iv(col: ColumnBins, pos_index: int) -> tuple[np.ndarray, np.ndarray]:
    """`woe_iv` of a column's bins."""
    if col.class_weights is None:
        raise ValueError("these bins were described without per-bin class weights (format "
                         "version 1): fit again to get weights of evidence")
    return woe_iv(col.class_weights, int(col.counts.sum()), pos_index)


# Tick labels longer than this are cut in a plot (the table keeps them whole): a
# group of many categories would otherwise squeeze the axes to a strip.
LONGEST_TICK = 28


def short_label(label: str) -> str:
    return label if len(label) <= LONGEST_TICK else label[: LONGEST_TICK - 1] + "\u2026"


def plot_binning(
    table: pd.DataFrame, col: ColumnBins, name: str, ax: Any = None, *,
    event: Any = None, center: str = "mean",
) -> Any:
    """Bars of the rows per non-empty bin, the event rate (or the mean or median,
    `center`, of a regression target) over them; the missing, special and
    no-category bins to the right, apart and in grey. `event` names the event
    of a binary target on the rate axis."""
    import matplotlib.pyplot as plt

    if ax is None:
        _, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
    rows = table.iloc[:-1]
    n_bins = len(rows)
    first_apart = n_bins - n_apart(col)
    # One empty slot between the interval bins (or groups) and those apart.
    x = np.arange(n_bins) + (np.arange(n_bins) >= first_apart)
    filled = rows["count"].to_numpy() > 0
    apart = np.arange(n_bins) >= first_apart
    colours = np.where(apart, "#9e9e9e", "#4c72b0")
    ax.bar(x[filled], rows["count"].to_numpy()[filled], color=colours[filled], alpha=0.8)
    ax.set_xticks(x, [short_label(label) for label in rows["label"].tolist()], rotation=30,
                  ha="right", fontsize=8)
    ax.set_ylabel("rows")
    if first_apart < n_bins:
        ax.axvline(first_apart, color="black", linewidth=0.8, linestyle=":")
    twin = ax.twinx()
    if "event_rate" in rows:
        lines = {f"event rate ({event})" if event is not None else "event rate":
                 rows["event_rate"].to_numpy()}
    elif center in rows:
        lines = {center: rows[center].to_numpy()}
    else:
        lines = {c.removeprefix("rate_"): rows[c].to_numpy()
                 for c in rows.columns if c.startswith("rate_")}
    palette = ["#c44e52", "#55a868", "#8172b2", "#ccb974", "#64b5cd"]
    for i, (label, values) in enumerate(lines.items()):
        colour = palette[i % len(palette)]
        inner = filled & ~apart
        twin.plot(x[inner], values[inner], marker="o", color=colour, label=label)
        twin.plot(x[filled & apart], values[filled & apart], marker="o", linestyle="none",
                  color=colour)
    twin.set_ylabel(", ".join(lines) if len(lines) == 1 else "class rate")
    if "event_rate" in rows or len(lines) > 1:
        twin.set_ylim(bottom=0)  # rates: from zero, so that their ratios show
    if len(lines) > 1:
        twin.legend(loc="upper left", frameon=False, fontsize=8)
    title = name
    if "iv" in table:
        title += f" (IV {table['iv'].iloc[-1]:.3f})"
    ax.set_title(title, loc="left")
    return ax

