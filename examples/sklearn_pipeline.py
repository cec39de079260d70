"""SupervisedBinner in a scikit-learn pipeline
===========================================

SupervisedBinner in a scikit-learn pipeline, on a pandas DataFrame of loans.

The columns are numeric (income, age, debt ratio) and categorical
(employment, region), with missing values in both kinds. The binner learns
bins that follow the default rate, one-hot encodes them for a logistic
regression, and the pipeline is cross-validated. Then the bins of two columns
are printed with their default rates.

Run it with `make demo`, or `tools/platform env PYTHONPATH=build/python
python3.14 examples/sklearn_pipeline.py` once the module is built.
"""

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline

from sorbinet_learn import SupervisedBinner


def make_loans(n=5000, seed=3):
    """Loans whose default risk falls with income, rises with debt, and depends on the job."""
    rng = np.random.default_rng(seed)
    income = rng.lognormal(mean=10.6, sigma=0.6, size=n).round(-2)
    age = rng.integers(19, 80, size=n)
    debt_ratio = rng.gamma(shape=2.0, scale=0.18, size=n).round(3)
    employment = rng.choice(["salaried", "self-employed", "retired", "student", "unemployed"],
                            size=n, p=[0.55, 0.15, 0.15, 0.08, 0.07]).astype(object)
    region = rng.choice(["north", "south", "east", "west"], size=n)
    job_risk = {"salaried": 0.0, "retired": 0.2, "self-employed": 0.6, "student": 0.9,
                "unemployed": 1.6}
    logit = (-2.0 - 1.3 * (np.log(income) - 10.6) + 2.5 * (debt_ratio > 0.5)
             + np.array([job_risk[e] for e in employment]) + 0.3 * (region == "south"))
    default = rng.random(n) < 1 / (1 + np.exp(-logit))
    # Some applicants did not state their income or their employment.
    income[rng.random(n) < 0.06] = np.nan
    employment[rng.random(n) < 0.04] = None
    X = pd.DataFrame({
        "income": income,
        "age": age,
        "debt_ratio": debt_ratio,
        "employment": employment,  # object column: categorical
        "region": pd.Categorical(region),
    })
    return X, default.astype(int)


def print_bins(binner, X, y, column):
    """One row per bin of a column: what it holds, its size and its default rate."""
    j = list(binner.feature_names_in_).index(column)
    bins = binner.transform(X)[:, j]
    n_bins = binner.n_bins_[j]
    print(f"{column}: {n_bins - 1} bins learned, and one for missing values")
    print(f"  {'bin':>3}  {'holds':<34}{'loans':>7}{'default rate':>14}")
    for b in range(n_bins):
        if binner.bin_edges_[j] is not None:
            edges = np.concatenate([[-np.inf], binner.bin_edges_[j], [np.inf]])
            holds = (f"({edges[b]:,.6g}, {edges[b + 1]:,.6g}]" if b < n_bins - 1
                     else "missing")
        else:
            # The last group can end empty: its rows had no category at all.
            categories = binner.bin_categories_[j][b]
            holds = ", ".join(map(str, categories)) or "(no category)"
            if b == n_bins - 1:
                holds = "missing or unseen"
        members = bins == b
        rate = f"{y[members].mean():.1%}" if members.any() else "-"
        print(f"  {b:>3}  {holds:<34}{members.sum():>7}{rate:>14}")
    groups = binner.bin_categories_[j]
    if groups is not None and not len(groups[-2]):
        # Categories are split off one at a time; the last group keeps those
        # never split off, and is empty when the rows left had no category.
        print("  (the last group is empty: the rows left after the last split had no category)")
    print()


def main():
    X, y = make_loans()
    print(f"{len(X)} loans, {y.mean():.1%} defaulted; columns: {', '.join(X.columns)}\n")

    pipeline = make_pipeline(
        SupervisedBinner(max_bins=6, min_bin_size=0.03, encode="onehot"),
        LogisticRegression(max_iter=1000),
    )
    scores = cross_val_score(pipeline, X, y, cv=5, scoring="roc_auc")
    print(f"5-fold ROC AUC of binner + logistic regression: {scores.mean():.3f} "
          f"(folds {', '.join(f'{s:.3f}' for s in scores)})\n")

    binner = SupervisedBinner(max_bins=6, min_bin_size=0.03).fit(X, y)
    print_bins(binner, X, y, "income")
    print_bins(binner, X, y, "employment")


if __name__ == "__main__":
    main()
