"""How fit prepares columns for the workers: numeric columns converted to float32
blocks, category codes in narrow integers, and the columns of each task."""

import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import SupervisedBinner
from sorbinet_learn._binner import _category_block, _numeric_block, _runs, _task_groups


def one_by_one(table, columns):
    """The plain reference: each column alone through float64, then float32."""
    out = []
    for j in columns:
        col = table.iloc[:, j] if isinstance(table, pd.DataFrame) else table[:, j]
        with np.errstate(over="ignore"):
            out.append(np.asarray(col, dtype=np.float64).astype(np.float32))
    return np.column_stack(out)


def awkward_values(n, k, seed):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(n, k)) * 1e3
    values[rng.random((n, k)) < 0.1] = np.nan
    values[3, 0], values[4, 1 % k], values[5, 0] = 1e39, -1e39, np.inf  # beyond float32
    values[6, 0] = 3.4028235e38  # rounds to float32's largest, not to inf
    return values


n_rows = 9000  # more than one slice of rows
grid = awkward_values(n_rows, 7, 0)
with np.errstate(over="ignore"):
    mixed = pd.DataFrame(grid, columns=[f"x{i}" for i in range(7)]).astype({"x2": np.float32})
    grid32 = grid.astype(np.float32)
mixed["x4"] = np.arange(n_rows) * 1_000_003  # above 2**24: not exact in float32
blocks = pd.concat([pd.DataFrame(grid[:, :3], columns=["a", "b", "c"]),
                    pd.DataFrame(grid[:, 3:], columns=["d", "e", "f", "g"])], axis=1)
nullable = pd.DataFrame(grid[:, :3], columns=["a", "b", "c"]).astype({"b": "Float64"})
# Three columns that are one column of memory.
alike = np.lib.stride_tricks.as_strided(grid[:, 0], shape=(n_rows, 3),
                                        strides=(grid.strides[0], 0), writeable=False)


@pytest.mark.parametrize(("table", "columns"), [
    (grid, list(range(7))),
    (np.asfortranarray(grid), list(range(7))),
    (grid, [1, 2, 3, 5, 6]),
    (grid, [6, 5, 4, 0]),
    (grid[::3], [0, 1, 2]),
    (grid32, [2, 3, 4]),
    (grid, [4]),
    (pd.DataFrame(grid), list(range(7))),
    (mixed, list(range(7))),
    (blocks, list(range(7))),
    (nullable, [0, 1, 2]),
    (alike, [0, 1, 2]),
], ids=["row-major", "column-major", "gap", "descending", "strided rows", "float32",
        "one column", "frame", "mixed dtypes", "two blocks", "nullable", "same memory"])
def test_numeric_blocks_hold_each_column_as_float32(table, columns):
    block = _numeric_block(table, columns)
    assert block.dtype == np.float32 and block.flags.f_contiguous
    np.testing.assert_array_equal(block, one_by_one(table, columns))


@pytest.mark.parametrize("n_categories", [1, 20, 126, 127, 128, 300, 40_000])
def test_category_codes_take_a_narrow_type_and_the_serial_values(n_categories):
    rng = np.random.default_rng(n_categories)
    n = 3000
    levels = [f"c{i:05d}" for i in range(n_categories)]
    codes = rng.integers(-1, n_categories, size=n)
    codes[:2] = [-1, n_categories - 1]
    frame = pd.DataFrame({
        "cat": pd.Categorical.from_codes(codes, categories=levels),
        "text": np.where(codes >= 0, np.array(levels, dtype=object)[codes], None),
    })
    keep = np.flatnonzero(rng.random(n) < 0.7)
    block, categories = _category_block(frame, [0, 1], keep)
    assert block.dtype.kind == "i"
    assert block.dtype.itemsize <= np.min_scalar_type(-1 - n_categories).itemsize
    for k in range(2):
        # Reference: the categories that kept rows hold, numbered in order.
        seen = sorted({levels[c] for c in codes[keep] if c >= 0})
        assert categories[k].tolist() == seen
        number = {c: i for i, c in enumerate(seen)}
        expected = [number.get(levels[c], -1) if c >= 0 else -1 for c in codes]
        assert block[:, k].tolist() == expected


@pytest.mark.parametrize("kept", [None, "most", "not the late rows"])
@pytest.mark.parametrize("n", [4095, 4096, 4097, 20_000])
def test_a_category_first_held_late_in_the_column_is_seen(n, kept):
    # Every category but "late" lies in the first rows; "late" only in the last
    # row, "gone" only in rows that are not kept (or in none).
    rng = np.random.default_rng(n)
    levels = ["a", "b", "gone", "late"]
    codes = rng.integers(0, 2, size=n)
    codes[-1] = 3
    keep = None
    if kept is not None:
        codes[n // 2] = 2
        keep = np.flatnonzero(np.arange(n) != n // 2)
        if kept == "not the late rows":
            keep = keep[:-1]
    frame = pd.DataFrame({"cat": pd.Categorical.from_codes(codes, categories=levels)})
    block, categories = _category_block(frame, [0], keep)
    rows = np.arange(n) if keep is None else keep
    held = sorted({levels[c] for c in codes[rows]})  # the plain reference
    assert categories[0].tolist() == held
    number = {c: i for i, c in enumerate(held)}
    assert block[:, 0].tolist() == [number.get(levels[c], -1) for c in codes]


@pytest.mark.parametrize(("n_categorical", "n_numeric", "n_workers"), [
    (10, 100, 2), (10, 100, 1), (0, 100, 2), (10, 0, 2), (10, 0, 1), (3, 7, 4),
    (1, 1, 2), (0, 5, 1), (2, 1000, 8), (40, 3, 2),
])
def test_task_groups_take_every_column_once(n_categorical, n_numeric, n_workers):
    rng = np.random.default_rng(n_categorical + n_numeric)
    is_categorical = np.zeros(n_categorical + n_numeric, dtype=bool)
    is_categorical[rng.choice(len(is_categorical), n_categorical, replace=False)] = True
    groups = _task_groups(is_categorical, n_workers)
    assert sorted(j for g in groups for j in g) == list(range(len(is_categorical)))
    assert all(groups)
    kinds = [bool(is_categorical[g[0]]) for g in groups]
    assert all(bool(is_categorical[j]) == kind
               for g, kind in zip(groups, kinds, strict=True) for j in g)
    # Categorical tasks first, at most one per worker; then runs of neighbouring
    # numeric columns that never grow.
    assert kinds == sorted(kinds, reverse=True)
    assert sum(kinds) <= n_workers
    runs = [g for g, kind in zip(groups, kinds, strict=True) if not kind]
    numeric = np.flatnonzero(~is_categorical).tolist()
    assert [j for g in runs for j in g] == numeric
    if n_workers > 1:
        sizes = [len(g) for g in runs]
        assert all(a >= b for a, b in zip(sizes[:-2], sizes[1:-1], strict=True))
        assert len(groups) <= 9 * n_workers


@pytest.mark.parametrize(("columns", "expected"), [
    ([], []),
    ([4], [(0, 4, 1)]),
    ([0, 1, 2, 5, 6, 9], [(0, 0, 3), (3, 5, 2), (5, 9, 1)]),
    ([3, 2, 1], [(0, 3, 1), (1, 2, 1), (2, 1, 1)]),
])
def test_runs_of_consecutive_columns(columns, expected):
    assert _runs(columns) == expected


@pytest.mark.parametrize("n_jobs", [1, 2])
@pytest.mark.parametrize("column", [
    pd.Categorical(list("abcacbcaab")),
    np.array(list("abcacbcaab"), dtype=object),
], ids=["categorical", "text"])
def test_rows_of_zero_weight_route_as_transform_routes_them(column, n_jobs):
    # Category "b" is held only by rows of zero weight: not trained on, it belongs
    # to no group, and its rows go to the no-category bin, not to a neighbour's.
    X = pd.DataFrame({"c": column, "x": np.arange(10.0)})
    y = np.array([0, 1, 1, 0, 1, 1, 0, 0, 1, 0])
    weight = np.where(np.asarray(column) == "b", 0.0, 1.0)
    binner = SupervisedBinner(n_jobs=n_jobs)
    binned = binner.fit_transform(X, y, sample_weight=weight)
    np.testing.assert_array_equal(binned, binner.transform(X))
    assert "b" not in np.concatenate(binner.bin_categories_[0]).tolist()
    assert (binned[weight == 0, 0] == binner.n_bins_[0] - 1).all()


@pytest.mark.parametrize(("n_numeric", "n_workers", "max_columns"), [
    (100, 2, 1), (100, 8, 3), (7, 4, 2), (1000, 15, 2), (5, 1, 2), (0, 3, 1),
])
def test_task_groups_hold_at_most_max_columns_numeric_columns(n_numeric, n_workers, max_columns):
    is_categorical = np.zeros(n_numeric + 3, dtype=bool)
    is_categorical[[0, len(is_categorical) // 2, -1]] = True
    groups = _task_groups(is_categorical, n_workers, max_columns)
    assert sorted(j for g in groups for j in g) == list(range(len(is_categorical)))
    numeric = [g for g in groups if not is_categorical[g[0]]]
    assert all(0 < len(g) <= max_columns for g in numeric)
    # Still neighbouring columns in their order, and no more tasks than needed.
    assert [j for g in numeric for j in g] == np.flatnonzero(~is_categorical).tolist()
    unlimited = _task_groups(is_categorical, n_workers)
    assert len(numeric) == sum(-(-len(g) // max_columns) for g in unlimited
                               if not is_categorical[g[0]])
