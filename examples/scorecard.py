"""A credit scorecard
==================

A credit scorecard: weight-of-evidence bins with monotonic default rates, then a
logistic regression, in one scikit-learn Pipeline.

Synthetic applications: income (missing for 8%), revolving utilisation (-999
for "no revolving line"), months at the current address (-999 for "not
recorded"), age, past delinquencies and housing (a category, sometimes not
given), and whether the applicant defaulted within a year. The binner keeps
-999 apart in its own bin, merges interval bins until the default rate is
monotonic, and hands the model each bin's weight of evidence (WoE).

    python3.14 examples/scorecard.py [OUTPUT.png]

prints the cross-validated AUC, the binning tables of two variables, all
variables ranked by information value (IV), and writes a picture of the
utilisation bins to scorecard_bins.png in the current directory unless a path
is given.
"""

import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.model_selection import StratifiedKFold, cross_val_score  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402

from sorbinet_learn import SupervisedBinner  # noqa: E402

NO_RECORD = -999


def make_applications(n: int = 10_000, seed: int = 7) -> tuple[pd.DataFrame, np.ndarray]:
    """Applications and one-year default flags (1: defaulted)."""
    rng = np.random.default_rng(seed)
    income = rng.lognormal(10.4, 0.5, n)
    utilisation = np.clip(rng.beta(1.2, 2.5, n) * 1.3, 0, None)
    months = rng.geometric(1 / 40, n).astype(float)
    age = rng.integers(18, 80, n).astype(float)
    delinquencies = rng.poisson(0.3, n).astype(float)
    housing = rng.choice(["own", "rent", "family"], n, p=[0.5, 0.4, 0.1])
    logit = (-2.2 - 0.8 * (np.log(income) - 10.4) + 2.2 * np.clip(utilisation - 0.3, 0, None)
             - 0.006 * np.minimum(months, 120) - 0.015 * (age - 45)
             + 0.5 * delinquencies + 0.35 * (housing == "rent"))
    no_line = rng.random(n) < 0.05  # thin files: riskier than average
    logit[no_line] += 0.8
    default = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)

    income[rng.random(n) < 0.08] = np.nan
    utilisation[no_line] = NO_RECORD
    months[rng.random(n) < 0.03] = NO_RECORD
    housing = housing.astype(object)
    housing[rng.random(n) < 0.02] = None
    X = pd.DataFrame({
        "income": income, "utilisation": utilisation, "months_at_address": months,
        "age": age, "delinquencies": delinquencies, "housing": pd.Categorical(housing),
    })
    return X, default


def strength(iv: float) -> str:
    """The usual reading of an information value."""
    if iv < 0.02:
        return "not predictive"
    if iv < 0.1:
        return "weak"
    if iv < 0.3:
        return "medium"
    return "strong"


def main() -> None:
    output = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "scorecard_bins.png")
    X, y = make_applications()
    print(f"{len(X)} applications, default rate {y.mean():.1%}\n")

    scorecard = Pipeline([
        ("bins", SupervisedBinner(encode="woe", monotonic="auto", special_codes=[NO_RECORD],
                                  max_bins=6, min_bin_size=0.03)),
        ("model", LogisticRegression(max_iter=1000)),
    ])
    folds = StratifiedKFold(n_splits=5, shuffle=True, random_state=0)
    auc = cross_val_score(scorecard, X, y, cv=folds, scoring="roc_auc")
    print(f"cross-validated AUC: {auc.mean():.3f} (folds {', '.join(f'{a:.3f}' for a in auc)})")

    scorecard.fit(X, y)
    binner = scorecard.named_steps["bins"]
    for name in ("utilisation", "income"):
        table = binner.binning_table(name)
        print(f"\n{name}: IV {table['iv'].iloc[-1]:.3f}")
        print(table.round(4).to_string(index=False))

    ivs = {name: binner.binning_table(name)["iv"].iloc[-1] for name in X.columns}
    print("\nvariables by information value")
    for name, iv in sorted(ivs.items(), key=lambda item: -item[1]):
        print(f"  {name:<18}{iv:>7.3f}  {strength(iv)}")

    ax = binner.plot_binning("utilisation")
    ax.figure.savefig(output, dpi=120)
    print(f"\nwrote the picture of the utilisation bins to {output.resolve()}")


if __name__ == "__main__":
    main()
