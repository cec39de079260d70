"""The monotonic merge of adjacent bins, against a search over every way to merge them.

On small cases the brute force tries every partition of the bins into runs of
adjacent bins, fits each run by its weighted mean, keeps the fits that are
monotonic and takes the least weighted squared error; all of it in exact
rational arithmetic, so optima and ties between directions are exact. The
merge may pool blocks whose values differ by a rounding, which costs at most
`ROUNDING` of the weighted sum of squares. On larger cases scikit-learn's
isotonic regression gives the fitted values.
"""

import itertools
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.isotonic import isotonic_regression

from sorbinet_learn._monotonic import monotonic_groups

DIRECTIONS = ["increasing", "decreasing", "auto"]

# Pooling two values an ulp (2**-52 relative) apart costs at most W * (ulp)**2.
ROUNDING = Fraction(2) ** -100


def run_fit(values, weights, runs):
    """Exact fitted value per bin for a partition into runs (None where a run has no weight)."""
    fit = []
    for start, stop in runs:
        weight = sum((Fraction(float(w)) for w in weights[start:stop]), Fraction(0))
        total = sum((Fraction(float(w)) * Fraction(float(v))
                     for v, w in zip(values[start:stop], weights[start:stop], strict=True)
                     if w > 0), Fraction(0))
        fit += [total / weight if weight else None] * (stop - start)
    return fit


def objective(values, weights, fit):
    return sum((Fraction(float(w)) * (Fraction(float(v)) - f) ** 2
                for v, w, f in zip(values, weights, fit, strict=True) if w > 0), Fraction(0))


def is_monotonic(fit, direction, strict=False):
    """Monotonic over the defined values; a run of no weight may take any value."""
    defined = [f for f in fit if f is not None]
    pairs = list(itertools.pairwise(defined))
    if direction == "decreasing":
        pairs = [(b, a) for a, b in pairs]
    return all(a < b if strict else a <= b for a, b in pairs)


def brute_force_optimum(values, weights, direction):
    """Least squared error over all monotonic step functions constant on runs of bins."""
    n = len(values)
    best = None
    for cuts in itertools.product([False, True], repeat=n - 1):
        edges = [0] + [i + 1 for i, cut in enumerate(cuts) if cut] + [n]
        fit = run_fit(values, weights, list(itertools.pairwise(edges)))
        if is_monotonic(fit, direction):
            err = objective(values, weights, fit)
            best = err if best is None else min(best, err)
    return best


def group_runs(groups):
    edges = [0] + [i for i in range(1, len(groups)) if groups[i] != groups[i - 1]]
    return list(itertools.pairwise(edges + [len(groups)]))


def check_against_brute_force(values, weights, direction):
    groups, kept = monotonic_groups(values, weights, direction)
    assert groups.dtype == np.int64 and groups.shape == (len(values),)
    assert groups[0] == 0 and set(np.diff(groups)) <= {0, 1}
    optimum = {d: brute_force_optimum(values, weights, d) for d in DIRECTIONS[:2]}
    if direction == "auto":
        assert kept == ("decreasing" if optimum["decreasing"] < optimum["increasing"]
                        else "increasing")
    else:
        assert kept == direction
    runs = group_runs(groups)
    fit = run_fit(values, weights, runs)
    scale = objective(values, weights, [Fraction(0)] * len(values))
    assert 0 <= objective(values, weights, fit) - optimum[kept] <= ROUNDING * scale
    # Every group but a lone all-zero one has weight, and adjacent groups
    # differ, even once rounded.
    pooled = [fit[start] for start, _ in runs]
    assert is_monotonic(pooled, kept, strict=True)
    assert is_monotonic([None if p is None else float(p) for p in pooled], kept, strict=True)
    assert None not in fit or np.all(np.asarray(weights) == 0)


# Seeded table: ties from a few small values, zero weights, and general floats.
def seeded_cases():
    rng = np.random.default_rng(20261217)
    cases = []
    for n in range(1, 8):
        for _ in range(12):
            if rng.random() < 0.5:
                values = rng.choice([0.0, 0.25, 0.5, 1.0], size=n)
            else:
                values = rng.uniform(-1, 1, size=n)
            weights = rng.choice([0.0, 0.5, 1.0, 3.0, 0.1], size=n)
            if rng.random() < 0.3:
                weights = rng.uniform(0, 5, size=n)
            cases.append((values, weights))
    return cases


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("case", seeded_cases())
def test_seeded_cases_match_brute_force(case, direction):
    check_against_brute_force(*case, direction)


@settings(derandomize=True, database=None, deadline=None, max_examples=300)
@given(
    pairs=st.lists(
        st.tuples(
            st.one_of(st.sampled_from([0.0, 0.2, 1 / 3, 0.5, 1.0]),
                      st.floats(-1e3, 1e3, allow_subnormal=False)),
            st.one_of(st.sampled_from([0.0, 0.1, 1.0, 2.0]),
                      st.floats(1e-3, 1e3, allow_subnormal=False))),
        min_size=1, max_size=7),
    direction=st.sampled_from(DIRECTIONS))
def test_any_small_case_matches_brute_force(pairs, direction):
    values, weights = map(np.array, zip(*pairs, strict=True))
    check_against_brute_force(values, weights, direction)


@pytest.mark.parametrize("seed", range(20))
@pytest.mark.parametrize("direction", ["increasing", "decreasing"])
def test_fit_matches_scikit_learn_on_larger_cases(seed, direction):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(8, 200))
    values = np.round(rng.normal(np.linspace(0, 1, n), 0.5), int(rng.integers(1, 4)))
    weights = rng.choice([0.5, 1.0, 2.0], size=n) * rng.integers(1, 20, size=n)
    groups, _ = monotonic_groups(values, weights, direction)
    fit = np.array(run_fit(values, weights, group_runs(groups)), dtype=np.float64)
    expected = isotonic_regression(values, sample_weight=weights,
                                   increasing=direction == "increasing")
    np.testing.assert_allclose(fit, expected, rtol=1e-12, atol=1e-12)
    steps = np.diff(fit[np.r_[True, np.diff(groups) > 0]])
    assert np.all(steps > 0 if direction == "increasing" else steps < 0)


@pytest.mark.parametrize(("values", "weights", "direction", "groups", "kept"), [
    ([0.3], [2.0], "auto", [0], "increasing"),
    ([0.3], [2.0], "decreasing", [0], "decreasing"),
    ([0.4, 0.4, 0.4], [1.0, 2.0, 3.0], "auto", [0, 0, 0], "increasing"),
    ([0.4, 0.4, 0.4], [1.0, 2.0, 3.0], "decreasing", [0, 0, 0], "decreasing"),
    # Blocks that pool to exactly equal values make one group, not two.
    ([0.2, 0.0, 0.1, 0.3], [1.0, 1.0, 2.0, 1.0], "increasing", [0, 0, 0, 1], "increasing"),
    # Pooled values that differ by a rounding: (0.3 + 0.1) / 2 < 0.2, as floats.
    ([0.3, 0.1, 0.2], [1.0, 1.0, 1.0], "increasing", [0, 0, 0], "increasing"),
    # A mirror image: both directions err equally, and "auto" keeps increasing.
    ([0.0, 1.0, 0.0], [1.0, 1.0, 1.0], "auto", [0, 1, 1], "increasing"),
    # Bins of zero weight join the group before them, or the first group.
    ([np.nan, 0.1, np.nan, 0.5, np.nan], [0.0, 1.0, 0.0, 1.0, 0.0], "increasing",
     [0, 0, 0, 1, 1], "increasing"),
    ([np.nan, 0.9, 7.0, 0.1], [0.0, 1.0, 0.0, 1.0], "auto", [0, 0, 0, 1], "decreasing"),
    ([np.nan, np.nan], [0.0, 0.0], "auto", [0, 0], "increasing"),
    ([], [], "auto", [], "increasing"),
])
def test_named_cases(values, weights, direction, groups, kept):
    got, got_kept = monotonic_groups(np.array(values), np.array(weights), direction)
    np.testing.assert_array_equal(got, groups)
    assert got_kept == kept


@pytest.mark.parametrize(("values", "weights", "direction", "message"), [
    ([0.1, 0.2], [1.0, 1.0], "up", "direction must be 'auto', 'increasing' or 'decreasing'"),
    ([0.1, 0.2], [1.0, 1.0], None, "direction must be"),
    ([0.1, 0.2], [1.0], "auto", "values and weights must be 1-D arrays of the same length"),
    ([[0.1, 0.2]], [[1.0, 1.0]], "auto", "must be 1-D arrays"),
    ([0.1, 0.2], [1.0, -1.0], "auto", "weights must be finite and not negative"),
    ([0.1, 0.2], [1.0, np.nan], "auto", "weights must be finite"),
    ([0.1, 0.2], [np.inf, 1.0], "auto", "weights must be finite"),
    ([0.1, np.nan], [1.0, 1.0], "increasing", "values must be finite in every bin of positive"),
    ([np.inf, 0.2], [1.0, 1.0], "auto", "values must be finite"),
])
def test_errors(values, weights, direction, message):
    with pytest.raises(ValueError, match=message):
        monotonic_groups(np.array(values), np.array(weights), direction)
