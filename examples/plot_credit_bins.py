"""Credit utilisation bins, drawn
==============================

Scorecard-style bins of credit utilisation against default, drawn to a PNG.

A synthetic portfolio: revolving credit utilisation (balance / limit, above 1
when over the limit) of 20,000 borrowers, missing for the 6% without a
revolving line, and whether each defaulted within a year. One classification
discretizer learns the bins; the picture shows the distribution with the bin
edges and, per bin, the default rate and the number of borrowers, the missing
bin apart.

    python3.14 examples/plot_credit_bins.py [OUTPUT.png]

writes credit_bins.png into the current directory unless a path is given.
"""

import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.ticker import PercentFormatter  # noqa: E402

import Sorbinet  # noqa: E402


def make_portfolio(n=20_000, seed=2024):
    """Utilisation and one-year default flags; NaN where there is no revolving line."""
    rng = np.random.default_rng(seed)
    segment = rng.random(n)
    utilisation = np.where(
        segment < 0.55, rng.beta(0.7, 6.0, n),                   # transactors, low balances
        np.where(segment < 0.92, rng.beta(2.5, 2.5, n),          # revolvers
                 rng.uniform(0.85, 1.25, n)))                    # at or over the limit
    # Default risk climbs slowly up to about 60% utilisation, then steeply.
    logit = -4.3 + 1.8 * utilisation + 4.0 * np.clip(utilisation - 0.6, 0.0, None)
    default = rng.random(n) < 1.0 / (1.0 + np.exp(-logit))
    utilisation = utilisation.astype(np.float32)
    # No revolving line: thin files, whose default rate is above average.
    no_line = rng.random(n) < 0.06
    utilisation[no_line] = np.nan
    default[no_line] = rng.random(no_line.sum()) < 0.11
    return utilisation, default.astype(np.uint64)


def bin_edges(values, bins):
    """Upper edge of every interval bin, reconstructed from the training samples.

    The discretizer does not expose its thresholds; each lies halfway between
    the largest training value of one bin and the smallest of the next (as in
    examples/quickstart.py). The last interval is open above.
    """
    tops = [values[idx].max() for idx in bins]
    bottoms = [values[idx].min() for idx in bins]
    edges = [0.5 * float(tops[i]) + 0.5 * float(bottoms[i + 1]) for i in range(len(bins) - 1)]
    return edges + [np.inf]


def main():
    output = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "credit_bins.png")
    utilisation, default = make_portfolio()

    # At most six interval bins, each holding at least 4% of the borrowers.
    disc = Sorbinet.UnivariateClassificationDiscretizer("gini")
    disc.Train(utilisation.reshape(-1, 1), features=np.array([0]), y=default, numClasses=2,
               minLeafSize=800, maxLeafNodes=6)

    n_leaves = disc.numLeaves
    members = disc.getInSampleDiscretizations()   # interval bins, then the missing bin
    counts = np.array([len(m) for m in members])
    rates = np.array([default[m].mean() if len(m) else np.nan for m in members])
    edges = bin_edges(utilisation, members[:n_leaves])

    finite = utilisation[np.isfinite(utilisation)]
    lows = [float(finite.min())] + edges[:-1]
    highs = edges[:-1] + [float(finite.max())]
    labels = [f"({'-inf' if b == 0 else f'{lows[b]:.2f}'}, "
              f"{'inf' if b == n_leaves - 1 else f'{highs[b]:.2f}'}]" for b in range(n_leaves)]

    print(f"{n_leaves} utilisation bins and one for missing values "
          f"(overall default rate {default.mean():.1%})")
    print(f"{'bin':>3}  {'utilisation':<14}{'borrowers':>10}{'default rate':>14}")
    for b in range(n_leaves + 1):
        name = labels[b] if b < n_leaves else "missing"
        print(f"{b:>3}  {name:<14}{counts[b]:>10}{rates[b]:>14.1%}")

    fig, axes = plt.subplots(2, 2, figsize=(11, 7), sharex="col",
                             gridspec_kw={"width_ratios": [6, 1], "height_ratios": [1, 1.2]},
                             layout="constrained")
    (hist, missing_hist), (rate, missing_rate) = axes
    colour, event = "#4c72b0", "#c44e52"
    label_box = {"facecolor": "white", "edgecolor": "none", "pad": 1.0, "alpha": 0.85}

    hist.hist(finite, bins=120, color=colour, alpha=0.75)
    for edge in edges[:-1]:
        hist.axvline(edge, color="black", linestyle="--", linewidth=1)
        hist.text(edge, 1.0, f" {edge:.2f}", transform=hist.get_xaxis_transform(),
                  va="top", fontsize=8)
    hist.set_ylabel("borrowers per 0.01")
    hist.set_title("Revolving utilisation and the learned bin edges (dashed)", loc="left")

    widths = np.subtract(highs, lows)
    rate.bar(lows, rates[:n_leaves], width=widths, align="edge", color=event, alpha=0.8,
             edgecolor="white")
    for b in range(n_leaves):
        rate.annotate(f"{rates[b]:.1%}\nn={counts[b]:,}", (lows[b] + widths[b] / 2, rates[b]),
                      xytext=(0, 4), textcoords="offset points", ha="center", va="bottom",
                      fontsize=8, bbox=label_box)
    rate.axhline(default.mean(), color="black", linestyle=":", linewidth=1,
                 label=f"whole portfolio: {default.mean():.1%}")
    rate.legend(loc="upper left", frameon=False, fontsize=9)
    rate.set_xlabel("utilisation (balance / limit)")
    rate.set_ylabel("default rate")
    rate.set_title("Default rate and borrowers per bin", loc="left")
    rate.set_ylim(0, 1.2 * np.nanmax(rates))
    rate.yaxis.set_major_formatter(PercentFormatter(1.0))

    missing = n_leaves
    missing_hist.bar([0], [counts[missing]], color="grey", alpha=0.75)
    missing_hist.set_title("missing", loc="left")
    missing_hist.set_ylabel("borrowers")
    missing_rate.sharey(rate)
    missing_rate.bar([0], [rates[missing]], color="grey", alpha=0.9)
    missing_rate.annotate(f"{rates[missing]:.1%}\nn={counts[missing]:,}", (0, rates[missing]),
                          xytext=(0, 4), textcoords="offset points", ha="center", va="bottom",
                          fontsize=8, bbox=label_box)
    missing_rate.axhline(default.mean(), color="black", linestyle=":", linewidth=1)
    missing_rate.set_xticks([0], ["no revolving\nline"])
    missing_rate.set_xlim(-0.8, 0.8)

    fig.savefig(output, dpi=120)
    print(f"wrote the picture of the bins to {output.resolve()}")


if __name__ == "__main__":
    main()
