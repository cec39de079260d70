"""The same data in every form a user may hold it gives the same bins: pandas with
NumPy, nullable or Arrow dtypes, a pyarrow Table, frames built column by column or
from memory-mapped files."""

import io

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from sorbinet_learn import SupervisedBinner
from sorbinet_learn._columns import as_2d_runs, numeric_block

N = 3000
RNG = np.random.default_rng(0)
BASE = pd.DataFrame({
    "income": np.where(RNG.random(N) < 0.05, np.nan, RNG.lognormal(10, 0.6, N).round(-2)),
    "age": RNG.integers(18, 90, N).astype(np.float64),
    "ratio": RNG.random(N),
    "job": pd.Series(RNG.choice(["clerk", "owner", "retired", None], N), dtype=object),
})
TARGET = (RNG.random(N) < 0.1 + 0.3 * (BASE["ratio"] > 0.7) + 0.2 * (BASE["job"] == "owner"))
PARAMS = dict(max_bins=6, min_bin_size=0.03)


def via_csv(**read_options):
    return pd.read_csv(io.StringIO(BASE.to_csv(index=False)), **read_options)


def column_by_column():
    # Each column a separately allocated array: neighbouring columns lie at
    # unrelated addresses.
    return pd.DataFrame({name: BASE[name].to_numpy().copy() for name in BASE.columns})


def with_mapped_column(tmp_path):
    path = tmp_path / "ratio.bin"
    BASE["ratio"].to_numpy().tofile(path)
    mapped = np.memmap(path, dtype=np.float64, mode="r", shape=(N,))
    frame = column_by_column()
    frame["ratio"] = mapped
    return frame


FORMS = {
    "numpy": lambda tmp: BASE,
    "csv": lambda tmp: via_csv(),
    "nullable": lambda tmp: via_csv().convert_dtypes(),
    "arrow backend": lambda tmp: via_csv(dtype_backend="pyarrow"),
    "arrow dtypes": lambda tmp: BASE.astype({"income": pd.ArrowDtype(pa.float64()),
                                             "age": pd.ArrowDtype(pa.int64()),
                                             "job": pd.StringDtype("pyarrow")}),
    "pyarrow table": lambda tmp: pa.Table.from_pandas(BASE, preserve_index=False),
    "column by column": lambda tmp: column_by_column(),
    "heap and mapped": with_mapped_column,
}


@pytest.fixture(scope="module")
def reference():
    binner = SupervisedBinner(**PARAMS).fit(BASE, TARGET)
    return binner.to_dict()["columns"], binner.transform(BASE)


@pytest.mark.parametrize("form", FORMS, ids=list(FORMS))
def test_every_form_of_the_data_gives_the_same_bins(form, reference, tmp_path):
    X = FORMS[form](tmp_path)
    binner = SupervisedBinner(**PARAMS).fit(X, TARGET)
    columns, bins = reference
    assert binner.to_dict()["columns"] == columns
    np.testing.assert_array_equal(binner.transform(X), bins)
    assert binner.feature_names_in_.tolist() == BASE.columns.tolist()


def test_an_arrow_dictionary_is_categorical_with_sorted_categories():
    # The dictionary holds its values in order of first appearance: "owner" first
    # here; the bins must not depend on it.
    jobs = BASE["job"].to_numpy()
    orders = set()
    for seed in range(4):
        rows = np.random.default_rng(seed).permutation(N)
        table = pa.table({"job": pa.array(jobs[rows]).dictionary_encode()})
        orders.add(tuple(table["job"].chunk(0).dictionary.to_pylist()))
        arrow_dtype = pd.DataFrame({"job": pd.Series(
            table["job"].to_pandas(types_mapper=pd.ArrowDtype))})
        by_text = SupervisedBinner(**PARAMS).fit(pd.DataFrame({"job": jobs[rows]}),
                                                 TARGET[rows])
        for X in (table, arrow_dtype):
            binner = SupervisedBinner(**PARAMS).fit(X, TARGET[rows])
            assert binner.is_categorical_.tolist() == [True]
            assert binner.to_dict()["columns"] == by_text.to_dict()["columns"]
    assert len(orders) > 1  # the dictionaries did differ


def test_columns_join_into_one_view_only_within_one_array(tmp_path):
    grid = np.arange(40.0).reshape(10, 4)
    heap = np.arange(10.0) * 3
    path = tmp_path / "mapped.bin"
    heap.tofile(path)
    mapped = np.memmap(path, dtype=np.float64, mode="r", shape=(10,))
    columns = [grid[:, 0], grid[:, 1], heap, mapped, grid[:, 2], grid[:, 3]]
    runs = as_2d_runs(columns)
    assert [(start, run.shape[1]) for start, run in runs] == [(0, 2), (2, 1), (3, 1), (4, 2)]
    frame = pd.DataFrame({f"c{k}": c for k, c in enumerate(columns)})
    np.testing.assert_array_equal(numeric_block(frame, list(range(6))),
                                  np.column_stack(columns).astype(np.float32))
