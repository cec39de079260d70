"""The four discretizers of the module
===================================

Supervised binning with Sorbinet: the four discretizers on small datasets.

Run it with `make demo`, or `tools/platform python3.14 examples/quickstart.py`
once the module is built.
"""

import numpy as np

import Sorbinet


def make_data(n=2000, seed=7):
    """Debt-to-income ratios whose default rate climbs in steps; 5% missing."""
    rng = np.random.default_rng(seed)
    ratio = rng.gamma(shape=2.0, scale=0.15, size=n).astype(np.float32)
    rate = np.select([ratio < 0.2, ratio < 0.45, ratio < 0.8], [0.03, 0.12, 0.35], 0.70)
    default = (rng.random(n) < rate).astype(np.uint64)
    ratio[rng.random(n) < 0.05] = np.nan
    return ratio, default


def bin_edges(values, bins):
    """Upper edge of every interval bin, reconstructed from the training samples.

    A learned threshold lies halfway between the largest value of one bin and
    the smallest of the next; the last interval is open above.
    """
    tops = [values[idx].max() for idx in bins]
    bottoms = [values[idx].min() for idx in bins]
    edges = [0.5 * float(tops[i]) + 0.5 * float(bottoms[i + 1]) for i in range(len(bins) - 1)]
    return edges + [np.inf]


def classification_example():
    ratio, default = make_data()
    X = ratio.reshape(-1, 1)  # (N_samples, N_features)

    disc = Sorbinet.UnivariateClassificationDiscretizer("gini")
    disc.Train(X, features=np.array([0]), y=default, numClasses=2,
               minLeafSize=100, maxLeafNodes=6)

    bins = disc.getInSampleDiscretizations()
    weights = disc.getLeafNodeWeights()
    classes = disc.getBinPredictions()
    n_leaves = disc.numLeaves
    edges = bin_edges(ratio, bins[:n_leaves])

    print(f"classification: {n_leaves} interval bins and one bin for missing values\n")
    print(f"{'bin':>3}  {'interval':<22}{'samples':>8}{'weight':>9}"
          f"{'default rate':>14}{'class':>7}")
    lower = -np.inf
    for b in range(n_leaves + 1):
        if b < n_leaves:
            interval = f"({lower:.4g}, {edges[b]:.4g}]"
            predicted = str(classes[b])
            lower = edges[b]
        else:
            interval = "NaN or +-inf"
            predicted = "-"
        members = bins[b]
        rate = default[members].mean() if len(members) else float("nan")
        print(f"{b:>3}  {interval:<22}{len(members):>8}{weights[b]:>9.1f}"
              f"{rate:>14.3f}{predicted:>7}")

    new = np.array([[0.05], [0.3], [0.3], [0.95], [np.nan], [np.inf]], dtype=np.float32)
    print("\nnew samples:", ", ".join(f"{v:g}" for v in new.ravel()))
    print("their bins: ", ", ".join(str(b) for b in disc.transform(new)))


def regression_example():
    """Loss amounts against the same ratio: median per bin, robust to outliers."""
    ratio, _ = make_data(seed=11)
    rng = np.random.default_rng(3)
    loss = (100 + 400 * np.nan_to_num(ratio, nan=0.3) ** 2 + rng.normal(0, 10, ratio.size))
    loss[rng.random(ratio.size) < 0.01] *= 50  # a few huge claims
    disc = Sorbinet.UnivariateRegressionDiscretizer("absolute_error")
    disc.Train(ratio.reshape(-1, 1), [0], loss.astype(np.float32), minLeafSize=150,
               maxLeafNodes=5)
    bins = disc.getInSampleDiscretizations()
    medians = disc.getBinPredictions()
    print(f"\nregression, absolute error: {disc.numLeaves} bins + missing")
    print(f"{'bin':>3}{'samples':>9}{'median loss':>13}{'mean loss':>11}")
    for b, members in enumerate(bins):
        median = f"{medians[b]:.1f}" if b < disc.numLeaves else "-"
        print(f"{b:>3}{len(members):>9}{median:>13}{loss[members].mean():>11.1f}")


def categorical_example():
    """Group the categories of a column by default rate."""
    rng = np.random.default_rng(5)
    regions = np.array(["north", "south", "east", "west", "centre", "islands"])
    rate = np.array([0.05, 0.06, 0.20, 0.22, 0.05, 0.40])
    codes = rng.integers(0, len(regions), 3000)
    default = (rng.random(codes.size) < rate[codes]).astype(np.uint64)
    onehot = (codes[:, None] == np.arange(len(regions))).astype(np.float32)
    onehot[rng.random(codes.size) < 0.02] = 0.0  # region unknown
    disc = Sorbinet.CategoricalClassificationDiscretizer("entropy")
    disc.Train(onehot, np.arange(len(regions)), default, 2, minLeafSize=50, maxLeafNodes=4)
    bins = disc.transform(np.eye(len(regions), dtype=np.float32))
    print(f"\ncategorical: {disc.numLeaves} groups + one for samples without a region")
    members = disc.getInSampleDiscretizations()
    for b in range(disc.numLeaves + 1):
        names = ", ".join(regions[bins == b]) or ("(no region)" if b == disc.numLeaves else "-")
        rate_b = default[members[b]].mean() if len(members[b]) else float("nan")
        print(f"  bin {b}: {names:<24} samples {len(members[b]):>5}  default rate {rate_b:.3f}")


def main():
    classification_example()
    regression_example()
    categorical_example()


if __name__ == "__main__":
    main()
