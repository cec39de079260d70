"""A credit scorecard
==================

A whole credit scorecard: bins, variable selection, points, reasons, saved and
reloaded.

Synthetic applications: income (missing for 8%), revolving utilisation (-999
for "no revolving line"), months at the current address (-999 for "not
recorded"), age, past delinquencies, housing (a category, sometimes not given),
a copy of income in thousands (a redundant variable) and noise, with whether
the applicant defaulted within a year. The binner keeps -999 apart in its own
bin and merges interval bins until the default rate is monotonic; the
scorecard drops weak and redundant variables, fits a logistic regression on the
bins' weights of evidence (WoE) and scales it into points: 600 points at odds
of 50 to 1 against default, 20 more for every doubling of the odds.

    python3.14 examples/scorecard.py [OUTPUT.png]

prints the cross-validated AUC, the variables' summary and selection, the
points table, the scores of three applicants with the reasons behind them,
the utilisation bins moved to round edges by hand, and checks that the
scorecard saved as JSON and reloaded scores alike. It writes a picture of the
utilisation bins to scorecard_bins.png in the current directory unless a path
is given.
"""

import json
import pathlib
import sys
import warnings

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.model_selection import StratifiedKFold, cross_val_score  # noqa: E402

from sorbinet_learn import Scorecard, SupervisedBinner  # noqa: E402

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
        "income_k": np.round(income / 1000, 1), "noise": rng.normal(size=n),
    })
    return X, default


def main() -> None:
    output = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "scorecard_bins.png")
    X, y = make_applications()
    print(f"{len(X)} applications, default rate {y.mean():.1%}\n")
    pd.set_option("display.width", 120)

    binner = SupervisedBinner(monotonic="auto", special_codes=[NO_RECORD], max_bins=6,
                              min_bin_size=0.03)
    scorecard = Scorecard(binner=binner, pdo=20, base_odds=50, base_points=600,
                          min_iv=0.02, max_correlation=0.7)
    folds = StratifiedKFold(n_splits=5, shuffle=True, random_state=0)
    auc = cross_val_score(scorecard, X, y, cv=folds, scoring="roc_auc")
    print(f"cross-validated AUC: {auc.mean():.3f} (folds {', '.join(f'{a:.3f}' for a in auc)})")

    scorecard.fit(X, y)
    print("\nthe variables, as binned")
    print(scorecard.binner_.summary().round(3).to_string(index=False))
    print("\nselection (min_iv=0.02, max_correlation=0.7)")
    print(scorecard.selection_.round(3).to_string(index=False))

    print("\npoints table")
    table = scorecard.points_table()
    print(table[["variable", "label", "weight", "woe", "points"]].round(2).to_string(index=False))

    applicants = X.iloc[[0, 1, 2]]
    scores = scorecard.score_points(applicants)
    reasons = scorecard.reason_codes(applicants, k=3)
    default = scorecard.predict_proba(applicants)[:, list(scorecard.classes_).index(1)]
    print("\nthree applicants")
    for i, (score, p) in enumerate(zip(scores, default, strict=True)):
        why = ", ".join(r for r in reasons.iloc[i] if r is not None) or "none"
        print(f"  applicant {i + 1}: {score:6.1f} points (default probability {p:.1%}); "
              f"reasons: {why}")
    print("  their points per variable:")
    print(scorecard.points(applicants).round(1).to_string())

    # Policy wants round edges for utilisation: refit with the learned edges moved.
    learned = scorecard.binner_.bin_edges_[list(X.columns).index("utilisation")]
    rounded = sorted({round(float(e), 1) for e in learned})
    with warnings.catch_warnings():
        # Said once here: monotonic="auto" leaves bins given by hand as they are.
        warnings.filterwarnings("ignore", "monotonic='auto' does not merge")
        adjusted = Scorecard(binner=binner.set_params(user_splits={"utilisation": rounded}),
                             min_iv=0.02, max_correlation=0.7).fit(X, y)
    print(f"\nutilisation edges {', '.join(f'{e:.4g}' for e in learned)} "
          f"moved to {rounded}:")
    print(adjusted.binner_.binning_table("utilisation")[
        ["label", "count", "event_rate", "woe", "p_value"]].round(4).to_string(index=False))
    binner.set_params(user_splits=None)

    text = json.dumps(scorecard.to_dict())
    reloaded = Scorecard.from_dict(json.loads(text))
    same = np.array_equal(reloaded.score_points(X), scorecard.score_points(X))
    print(f"\nsaved as {len(text) // 1024} KiB of JSON and reloaded: "
          f"{'the same score' if same else 'DIFFERENT scores'} on all {len(X)} rows")
    if not same:
        raise SystemExit("the reloaded scorecard scores differently")

    ax = scorecard.binner_.plot_binning("utilisation")
    ax.figure.savefig(output, dpi=120)
    print(f"\nwrote the picture of the utilisation bins to {output.resolve()}")


if __name__ == "__main__":
    main()
