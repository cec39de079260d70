"""A new user's first hour, on data shaped like the public loan and house data it
was tried on: each case pins a fault that this data showed and checks that it is
gone (the crash, defaults that overfit, labels on the wrong side of an edge,
categories grouped without regard to risk, a price taken for class labels, plots
that did not say what they drew)."""

import io

import matplotlib
import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import SupervisedBinner

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

N = 6000
RNG = np.random.default_rng(28)
GRADES = [f"{letter}{k}" for letter in "ABCDEFG" for k in range(1, 6)]
_grade = RNG.integers(0, len(GRADES), N)
LOANS = pd.DataFrame({
    "loan_amnt": (RNG.lognormal(9.3, 0.6, N) // 25 * 25),
    "int_rate": np.round(5 + 25 * _grade / len(GRADES) + RNG.normal(0, 1, N), 2),
    "year_built": RNG.integers(1900, 2011, N) + 0.5 * (RNG.random(N) < 0.3),
    "emp_length": np.where(RNG.random(N) < 0.08, None,
                           RNG.choice(["< 1 year", "1 year", "5 years", "10+ years"], N)),
    "grade": np.array(GRADES, dtype=object)[_grade],
    "noise": RNG.normal(size=N),
})
BAD = RNG.random(N) < 0.003 + 0.5 * (_grade / (len(GRADES) - 1)) ** 2
LOAN_STATUS = np.where(BAD, "Charged Off", "Fully Paid")
PRICE = (50_000 + 150 * LOANS["loan_amnt"] ** 0.5 * 100 + RNG.normal(0, 5e3, N)).round(-3)


def as_read(frame, **options):
    """The frame as pandas reads it back from a CSV file."""
    return pd.read_csv(io.StringIO(frame.to_csv(index=False)), **options)


def arrow_backed_frames_fit_and_bin_as_numpy_backed_ones():
    numpy_backed = as_read(LOANS)
    arrow_backed = as_read(LOANS, dtype_backend="pyarrow")
    a = SupervisedBinner().fit(numpy_backed, LOAN_STATUS)
    b = SupervisedBinner().fit(arrow_backed, LOAN_STATUS)
    assert a.to_dict()["columns"] == b.to_dict()["columns"]
    np.testing.assert_array_equal(a.transform(numpy_backed), b.transform(arrow_backed))


def the_defaults_give_a_few_bins_of_enough_rows():
    binner = SupervisedBinner(pos_label="Charged Off").fit(as_read(LOANS), LOAN_STATUS)
    for name in LOANS.columns:
        table = binner.binning_table(name).iloc[:-1]
        groups = table[~table["label"].isin(["Missing", "No category"])]
        assert 1 <= len(groups) <= 8, name
        assert (groups["count"] >= np.ceil(0.05 * N)).all(), name
    unlimited = SupervisedBinner(max_bins=None, min_bin_size=1).fit(LOANS[["noise"]], BAD)
    assert unlimited.n_bins_[0] > 50  # what the old defaults gave on noise


def labels_put_every_edge_on_its_true_side():
    binner = SupervisedBinner().fit(as_read(LOANS)[["year_built"]], BAD)
    labels = binner.binning_table(0)["label"].tolist()[: binner.n_bins_[0] - 1]
    for b, label in enumerate(labels):
        low, high = (float(text) for text in label[1:-1].split(", "))
        probe = pd.DataFrame({"year_built": [v for v in (low, high) if np.isfinite(v)]})
        got = binner.transform(probe)[:, 0].tolist()
        assert got == [b - 1] * int(np.isfinite(low)) + [b] * int(np.isfinite(high)), label


def categories_are_grouped_by_risk():
    binner = SupervisedBinner(pos_label="Charged Off", max_bins=6).fit(
        as_read(LOANS)[["grade"]], LOAN_STATUS)
    table = binner.binning_table("grade").iloc[:-2]
    # Groups of similar rates, in order, none of them pooling the best and the
    # worst grades as the chain's catch-all did.
    rates = table["event_rate"].to_numpy()
    assert (np.diff(rates) >= 0).all()
    assert table["share"].max() < 0.5
    best, worst = binner.bin_categories_[0][0].tolist(), binner.bin_categories_[0][len(table) - 1]
    assert {g[0] for g in best} <= set("ABC") and {g[0] for g in worst} <= set("EFG")


def a_price_is_not_taken_silently_for_class_labels():
    X = LOANS[["loan_amnt"]]
    with pytest.warns(UserWarning, match="distinct whole numbers.*task='regression'"):
        SupervisedBinner().fit(X, PRICE.astype(np.int64))
    binner = SupervisedBinner(task="regression", monotonic="auto").fit(X, PRICE.astype(np.int64))
    assert "mean" in binner.binning_table(0)


def plots_say_what_they_draw():
    binner = SupervisedBinner(pos_label="Charged Off").fit(as_read(LOANS), LOAN_STATUS)
    ax = binner.plot_binning("emp_length")
    assert ax.figure.axes[1].get_ylabel() == "event rate (Charged Off)"
    assert "" not in [t.get_text() for t in ax.get_xticklabels()]
    plt.close(ax.figure)


CASES = [arrow_backed_frames_fit_and_bin_as_numpy_backed_ones,
         the_defaults_give_a_few_bins_of_enough_rows, labels_put_every_edge_on_its_true_side,
         categories_are_grouped_by_risk, a_price_is_not_taken_silently_for_class_labels,
         plots_say_what_they_draw]


@pytest.mark.parametrize("case", CASES, ids=[case.__name__ for case in CASES])
def test_first_contact(case):
    case()
