"""Columns fitted in parallel: joblib processes and a Dask cluster give the serial bins."""

import pickle

import joblib
import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import SupervisedBinner


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(30)
    n = 3000
    X = pd.DataFrame(rng.normal(size=(n, 6)), columns=[f"x{i}" for i in range(6)])
    X.iloc[::11, 2] = np.nan
    X["level"] = pd.Categorical(rng.choice(list("abcdefg"), n))
    X["text"] = rng.choice(["p", "q", "r"], n)
    y = (X["x0"] - X["x2"].fillna(0) + (X["level"] == "c") + rng.normal(size=n) > 0)
    weight = rng.choice([0.0, 1.0, 2.0], n)
    return X, y.to_numpy(), weight


def fit(table, **params):
    X, y, weight = table
    binner = SupervisedBinner(max_bins=8, **params).fit(X, y, sample_weight=weight)
    return binner.to_dict() | {"params": None}, binner.transform(X)


@pytest.mark.parametrize("n_jobs", [2, -1])
def test_every_n_jobs_gives_the_serial_bins(table, n_jobs):
    serial, bins = fit(table, n_jobs=1)
    # joblib maps arrays above max_nbytes into shared memory for its worker
    # processes; with the threshold at zero every array goes that way.
    with joblib.parallel_config(max_nbytes=0):
        parallel, parallel_bins = fit(table, n_jobs=n_jobs)
    assert parallel == serial
    np.testing.assert_array_equal(parallel_bins, bins)


# The Dask backend of distributed's joblib integration uses a joblib method
# that joblib now marks as deprecated.
@pytest.mark.filterwarnings("ignore:`apply_async` is deprecated:DeprecationWarning")
def test_a_dask_cluster_gives_the_serial_bins(table):
    distributed = pytest.importorskip("distributed")
    serial, bins = fit(table, n_jobs=1)
    with (distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=":0") as cluster,
          distributed.Client(cluster) as client,
          joblib.parallel_config(backend="dask")):
        client.wait_for_workers(2, timeout=60)  # slow to start on a loaded machine
        remote, remote_bins = fit(table, n_jobs=-1)
        assert len(client.scheduler_info()["workers"]) == 2
    assert remote == serial
    np.testing.assert_array_equal(remote_bins, bins)


@pytest.fixture
def shared_folder(tmp_path, monkeypatch):
    """Where the shared arrays of a parallel fit go, watched by the test."""
    from sorbinet_learn import _shared

    monkeypatch.setattr(_shared, "_SHARED_MEMORY", str(tmp_path))
    made = []
    share = _shared.SharedArrays.share

    def recording(self, a):
        out = share(self, a)
        made.append(isinstance(out, np.memmap))
        return out

    monkeypatch.setattr(_shared.SharedArrays, "share", recording)
    return tmp_path, made


def test_parallel_fits_map_their_arrays_from_files_they_remove(table, shared_folder):
    folder, made = shared_folder
    serial, bins = fit(table, n_jobs=1)
    assert made == []  # one process: nothing to share
    parallel, parallel_bins = fit(table, n_jobs=2)
    assert any(made)
    assert parallel == serial
    np.testing.assert_array_equal(parallel_bins, bins)
    assert list(folder.iterdir()) == []


def test_arrays_that_cannot_be_written_travel_as_before(table, shared_folder, monkeypatch):
    from sorbinet_learn import _shared

    def full(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(_shared, "open", full, raising=False)
    folder, made = shared_folder
    serial, bins = fit(table, n_jobs=1)
    parallel, parallel_bins = fit(table, n_jobs=2)
    assert made and not any(made)
    assert parallel == serial
    np.testing.assert_array_equal(parallel_bins, bins)
    assert list(folder.iterdir()) == []


def test_a_parallel_fit_that_fails_removes_its_files(table, shared_folder):
    folder, _ = shared_folder
    X, y, _ = table
    X = X.assign(x1=X["x1"].astype(object))
    X.loc[5, "x1"] = "five"
    with pytest.raises(ValueError, match="x1"):
        SupervisedBinner(categorical_features=["level", "text"], n_jobs=2).fit(X, y)
    assert list(folder.iterdir()) == []


def test_a_parallel_fit_whose_first_task_fails_raises_its_error(shared_folder):
    # The error of converting the first task's columns, not one of joblib's
    # results ending early.
    folder, _ = shared_folder
    X = pd.DataFrame({"x1": np.arange(100.0).astype(object), "x2": np.arange(100.0)})
    X.loc[5, "x1"] = "five"
    with pytest.raises(ValueError, match=r"column 'x1' \(index 0\) is numeric but holds"):
        SupervisedBinner(categorical_features=None, n_jobs=2).fit(X, np.arange(100) % 2)
    assert list(folder.iterdir()) == []


def test_a_parallel_fit_refusing_a_one_hot_matrix_removes_its_files(table, shared_folder):
    # A chain of 32768 rows and 16385 categories would need just above 2 GiB.
    folder, _ = shared_folder
    n = 2**15
    X = pd.DataFrame({"x": np.arange(n, dtype=float),
                      "id": [f"c{k:05d}" for k in np.arange(n) % (2**14 + 1)]})
    with pytest.raises(ValueError, match="one-hot matrix of 2.0 GiB"):
        SupervisedBinner(categorical_grouping="chain", n_jobs=2).fit(X, np.arange(n) % 2)
    assert list(folder.iterdir()) == []


@pytest.mark.parametrize("a", [
    np.arange(12, dtype=np.float32).reshape(3, 4),
    np.asfortranarray(np.arange(12, dtype=np.int64).reshape(3, 4)),
    np.arange(24, dtype=np.float64).reshape(4, 6)[::2, 1::2],
    np.array([True, False, True]),
    np.arange(5, dtype=">f8"),
    np.arange(5, dtype=np.uint64),
], ids=["C", "F", "strided", "bool", "big-endian", "1-D"])
def test_a_shared_array_holds_the_values_it_was_given(tmp_path, monkeypatch, a):
    from sorbinet_learn import _shared

    monkeypatch.setattr(_shared, "_SHARED_MEMORY", str(tmp_path))
    shared = _shared.SharedArrays()
    try:
        out = shared.share(a)
        assert isinstance(out, np.memmap) and not out.flags.writeable
        assert out.dtype == a.dtype and out.shape == a.shape
        np.testing.assert_array_equal(out, a)
        # As a worker process gets it: read from the file, not mapped; a view
        # of it travels as the view's own values.
        sent = pickle.loads(pickle.dumps(out))
        assert type(sent) is np.ndarray and not sent.flags.writeable
        assert sent.dtype == a.dtype and sent.shape == a.shape
        np.testing.assert_array_equal(sent, a)
        view = out[..., ::-1][1:]
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(view)), a[..., ::-1][1:])
    finally:
        shared.close()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("a", [
    np.arange(12, dtype=np.float32).reshape(3, 4),
    np.asfortranarray(np.arange(12, dtype=np.int8).reshape(3, 4)),
], ids=["C", "F"])
def test_a_file_for_one_task_is_read_by_it_and_removed_after(tmp_path, monkeypatch, a):
    from sorbinet_learn import _shared

    monkeypatch.setattr(_shared, "_SHARED_MEMORY", str(tmp_path))
    shared = _shared.SharedArrays()
    try:
        ref = shared.share_once(a)
        assert not isinstance(ref, np.ndarray)  # nothing mapped in this process
        sent = pickle.loads(pickle.dumps(ref))
        assert type(sent) is np.ndarray and not sent.flags.writeable
        np.testing.assert_array_equal(sent, a)
        (folder,) = tmp_path.iterdir()
        assert len(list(folder.iterdir())) == 1
        # Released, the file takes the next array of its size; one of another
        # size gets a file of its own.
        shared.release(ref)
        again = shared.share_once(a[::-1] + 1)
        assert again.source[0] == ref.source[0]
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(again)), a[::-1] + 1)
        other = shared.share_once(a[:1])
        assert len(list(folder.iterdir())) == 2
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(other)), a[:1])
        # Once nothing more is written, free files go, and the others as released.
        shared.release(other)
        shared.written()
        assert len(list(folder.iterdir())) == 1
        shared.release(again)
        assert list(folder.iterdir()) == []
        shared.release(a)  # an array that travels as itself has no file
    finally:
        shared.close()


def test_a_worker_reads_the_shared_target_once_per_fit(tmp_path, monkeypatch):
    from sorbinet_learn import _shared

    monkeypatch.setattr(_shared, "_SHARED_MEMORY", str(tmp_path))
    monkeypatch.setattr(_shared, "_kept", {})
    y = np.arange(10, dtype=np.uint64)
    first, second = _shared.SharedArrays(), _shared.SharedArrays()
    try:
        shared_y = first.share(y)
        a, b = (pickle.loads(pickle.dumps(shared_y)) for _ in range(2))
        assert a is b  # kept: the later tasks of the fit read no file
        np.testing.assert_array_equal(a, y)
        other = pickle.loads(pickle.dumps(second.share(y + 1)))
        np.testing.assert_array_equal(other, y + 1)
        # Another fit's folder: what the first one kept is let go.
        assert [key[0] for key in _shared._kept] == [second.share(y).source[0][:-5] + "0.bin"]
    finally:
        first.close()
        second.close()


@pytest.mark.parametrize("backend", ["loky", "threading"])
@pytest.mark.parametrize("n_jobs", [1, 2, -1])
def test_transform_and_fit_transform_give_the_serial_bins_at_every_n_jobs(
        table, backend, n_jobs):
    X, y, weight = table
    serial = SupervisedBinner(max_bins=8, n_jobs=1).fit(X, y, sample_weight=weight)
    expected = serial.transform(X)
    with joblib.parallel_config(backend=backend):
        binner = SupervisedBinner(max_bins=8, n_jobs=n_jobs)
        got = binner.fit_transform(X, y, sample_weight=weight)
        np.testing.assert_array_equal(got, expected)
        assert binner.to_dict() | {"params": None} == serial.to_dict() | {"params": None}
        np.testing.assert_array_equal(binner.transform(X), expected)
        # A NumPy table of the numeric columns, in more than one group of routed columns.
        numeric = np.tile(X.select_dtypes("number").to_numpy(), (1, 4))
        serial_numeric = SupervisedBinner(max_bins=8, n_jobs=1).fit(numeric, y)
        np.testing.assert_array_equal(
            SupervisedBinner(max_bins=8, n_jobs=n_jobs).fit(numeric, y).transform(numeric),
            serial_numeric.transform(numeric))


def test_tall_tables_go_to_worker_processes_in_small_tasks(table, shared_folder, monkeypatch):
    from sorbinet_learn import _schedule

    folder, _ = shared_folder
    serial, bins = fit(table, n_jobs=1)
    # A task of at most one column of this table: every column a task of its own.
    monkeypatch.setattr(_schedule, "TASK_BYTES", 4 * len(table[0]))
    groups = []
    real = _schedule.task_groups

    def recording(*args, **kwargs):
        groups.append(real(*args, **kwargs))
        return groups[-1]

    monkeypatch.setattr(_schedule, "task_groups", recording)
    parallel, parallel_bins = fit(table, n_jobs=2)
    assert parallel == serial
    np.testing.assert_array_equal(parallel_bins, bins)
    n_categorical = 2
    assert sorted(len(g) for g in groups[0])[:-n_categorical] == [1] * 6
    assert list(folder.iterdir()) == []


@pytest.mark.parametrize(("n_rows", "n_columns"), [(50, 100), (2000, 40), (3, 17)])
def test_wide_tables_in_worker_processes_give_the_serial_bins(n_rows, n_columns):
    # Tasks wider than a conversion buffer, and tables of a few rows.
    rng = np.random.default_rng(n_columns)
    X = rng.normal(size=(n_rows, n_columns)).astype(np.float32)
    X[rng.random(X.shape) < 0.05] = np.nan
    y = rng.integers(0, 2, n_rows)
    y[:2] = [0, 1]
    serial = SupervisedBinner(max_bins=4, min_bin_size=1, n_jobs=1).fit(X, y)
    parallel = SupervisedBinner(max_bins=4, min_bin_size=1, n_jobs=2)
    got = parallel.fit_transform(X, y)
    assert parallel.to_dict() | {"params": None} == serial.to_dict() | {"params": None}
    np.testing.assert_array_equal(got, serial.transform(X))
