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
            cc = (None if col.class_counts is None
                  else np.vstack([col.class_counts, col.class_counts.sum(axis=0)]))
            if pos_index is not None:
                woe, iv = column_woe_iv(col, pos_index)
                table["event_count"] = _counts(cc, pos_index, len(cw))
                table["non_event_count"] = _counts(cc, 1 - pos_index, len(cw))
                table["event_weight"] = cw[:, pos_index]
                table["non_event_weight"] = cw[:, 1 - pos_index]
                table["event_rate"] = cw[:, pos_index] / cw.sum(axis=1)
                table["woe"] = np.append(woe, np.nan)
                table["iv"] = np.append(iv, iv.sum())
                gini, ks = gini_ks(col.class_weights, pos_index)
                table["gini"] = np.append(np.full(col.n_bins, np.nan), gini)
                table["ks"] = np.append(np.full(col.n_bins, np.nan), ks)
                table["p_value"] = _adjacent_p_values(col, lambda a, b: _chi_square(
                    None if col.class_counts is None else col.class_counts[[a, b]]))
            else:
                start = 0
                for k, labels in enumerate(classes):
                    block = cw[:, start:start + len(labels)]
                    counts = None if cc is None else cc[:, start:start + len(labels)]
                    start += len(labels)
                    prefix = "" if len(classes) == 1 else f"output{k}_"
                    for c, label in enumerate(labels.tolist()):
                        table[f"count_{prefix}{label}"] = _counts(counts, c, len(block))
                    for c, label in enumerate(labels.tolist()):
                        table[f"weight_{prefix}{label}"] = block[:, c]
                    for c, label in enumerate(labels.tolist()):
                        table[f"rate_{prefix}{label}"] = block[:, c] / block.sum(axis=1)
                if len(classes) == 1:
                    table["p_value"] = _adjacent_p_values(col, lambda a, b: _chi_square(
                        None if col.class_counts is None else col.class_counts[[a, b]]))
        else:
            assert col.summary is not None
            assert target_summary is not None
            summary = np.concatenate([col.summary, target_summary[None]], axis=0)
            n_outputs = summary.shape[1]
            for k in range(n_outputs):
                for s, stat in enumerate(SUMMARY):
                    table[stat if n_outputs == 1 else f"{stat}_output{k}"] = summary[:, k, s]
            for k in range(n_outputs):
                table["p_value" if n_outputs == 1 else f"p_value_output{k}"] = \
                    _adjacent_p_values(col, lambda a, b, k=k: _welch(col, a, b, k))
    return pd.DataFrame(table)


def _counts(counts: np.ndarray | None, c: int, n: int) -> pd.arrays.IntegerArray:
    """One class's row counts per bin, <NA> throughout where they were not stored."""
    return pd.array([None] * n if counts is None else counts[:, c], dtype="Int64")


def _adjacent_p_values(col: ColumnBins, test: Any) -> np.ndarray:
    """Row i holds the test's p-value of interval bins i - 1 and i; NaN elsewhere."""
    out = np.full(col.n_bins + 1, np.nan)
    if isinstance(col, NumericBins):
        for i in range(1, len(col.edges) + 1):
            out[i] = test(i - 1, i)
    return out


def _chi_square(counts: np.ndarray | None) -> float:
    """Pearson's chi-square test (no continuity correction) of two bins' class counts."""
    if counts is None:
        return np.nan
    counts = counts[:, counts.sum(axis=0) > 0]
    if counts.shape[1] < 2 or np.any(counts.sum(axis=1) == 0):
        return np.nan
    from scipy.stats import chi2_contingency

    return float(chi2_contingency(counts, correction=False).pvalue)


def _welch(col: ColumnBins, a: int, b: int, output: int) -> float:
    """Welch's t-test of two bins' means, from their stored means, deviations and rows."""
    assert col.summary is not None
    n = col.counts[[a, b]]
    if np.any(n < 2):
        return np.nan
    mean, std = col.summary[[a, b], output, 0], col.summary[[a, b], output, 2]
    with np.errstate(all="ignore"):
        # The stored deviation is the population one: the test takes the sample's.
        sample_std = std * np.sqrt(n / (n - 1))
        spread = sample_std**2 / n
    if not (np.all(np.isfinite(mean)) and np.all(np.isfinite(spread))
            and np.all(sample_std >= 0)) or np.all(sample_std == 0) or spread.sum() == 0:
        return np.nan
    from scipy.stats import ttest_ind_from_stats

    with np.errstate(all="ignore"):
        return float(ttest_ind_from_stats(mean[0], sample_std[0], n[0], mean[1],
                                          sample_std[1], n[1], equal_var=False).pvalue)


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



def gini_ks(class_weights: np.ndarray, pos_index: int) -> tuple[float, float]:
    """Gini and KS of a column's bins as a score of the event (binary target).

    Every bin with weight counts (missing and special ones too), scored by its
    event rate: bins of equal rate are one score, tied. Gini is 2 AUC - 1, the
    AUC being the chance that an event's bin has a higher rate than a
    non-event's (ties count half); KS the largest gap between the cumulative
    shares of events and non-events over the bins ordered by rate. NaN when
    the training set holds no events or no non-events.
    """
    events = class_weights[:, pos_index].astype(np.float64)
    non_events = class_weights[:, 1 - pos_index].astype(np.float64)
    filled = events + non_events > 0
    E, N = events.sum(), non_events.sum()
    if E == 0 or N == 0 or not np.isfinite(E + N):
        return np.nan, np.nan
    e, n = events[filled], non_events[filled]
    rates, group = np.unique(e / (e + n), return_inverse=True)
    e = np.bincount(group, weights=e, minlength=len(rates)) / E
    n = np.bincount(group, weights=n, minlength=len(rates)) / N
    # Ascending rate: events in groups above a non-event's rank it correctly.
    events_above = e[::-1].cumsum()[::-1] - e
    auc = float(np.dot(n, events_above + 0.5 * e))
    ks = float(np.max(np.abs(np.cumsum(e) - np.cumsum(n))))
    return 2.0 * auc - 1.0, ks


def trend(values: np.ndarray, weights: np.ndarray) -> str:
    """"increasing", "decreasing" (not strictly) or "none", over the bins of weight."""
    diffs = np.diff(values[weights > 0])
    if len(diffs) and np.all(diffs >= 0) and np.any(diffs > 0):
        return "increasing"
    if len(diffs) and np.all(diffs <= 0) and np.any(diffs < 0):
        return "decreasing"
    return "none"


def explained_variance(col: ColumnBins, target_summary: np.ndarray, output: int) -> float:
    """The share of the target's variance between the bins' means (eta squared)."""
    assert col.summary is not None
    filled = col.weights > 0
    total = col.weights[filled].sum()
    mean, std = target_summary[output, 0], target_summary[output, 2]
    with np.errstate(all="ignore"):
        between = np.dot(col.weights[filled], (col.summary[filled, output, 0] - mean) ** 2)
        share = between / (total * std**2)
    if std == 0 or total == 0 or not np.isfinite(share):
        return np.nan
    return float(min(1.0, share))


def summary_row(
    col: ColumnBins, name: str, task: str, classes: list[np.ndarray] | None,
    pos_index: int | None, target_summary: np.ndarray | None,
) -> dict[str, Any]:
    """One column's line of the binner's summary."""
    missing = col.missing_bin if isinstance(col, NumericBins) else col.n_bins - 1
    n_rows = col.counts.sum()
    row: dict[str, Any] = {
        "variable": name,
        "kind": "numeric" if isinstance(col, NumericBins) else "categorical",
        "n_bins": int(col.n_bins),
        "missing_share": float(col.counts[missing] / n_rows) if n_rows else np.nan,
    }
    inner = slice(0, col.n_bins - n_apart(col))
    if task == "classification":
        if pos_index is None:
            return row | {"trend": None}
        if col.class_weights is None:
            raise ValueError("these bins were described without per-bin class weights "
                             "(format version 1): fit again to get a summary")
        cw = col.class_weights
        row["iv"] = float(column_woe_iv(col, pos_index)[1].sum())
        row["gini"], row["ks"] = gini_ks(cw, pos_index)
        with np.errstate(invalid="ignore", divide="ignore"):
            rates = cw[inner, pos_index] / cw[inner].sum(axis=1)
        row["trend"] = trend(rates, col.weights[inner])
        return row
    if col.summary is None or target_summary is None:
        raise ValueError("these bins were described without per-bin target statistics "
                         "(format version 1): fit again to get a summary")
    n_outputs = col.summary.shape[1]
    row["trend"] = trend(col.summary[inner, 0, 0], col.weights[inner]) if n_outputs == 1 \
        else None
    for k in range(n_outputs):
        key = "explained_variance" if n_outputs == 1 else f"explained_variance_output{k}"
        row[key] = explained_variance(col, target_summary, k)
    return row
