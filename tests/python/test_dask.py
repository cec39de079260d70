"""Dask DataFrames: fitted on the workers column by column, binned lazily, and
the same bins as the same data in pandas; a cluster that loses a worker in the
middle of a fit still finishes it."""

import gc
import os
import signal
import subprocess
import sys
import threading
import time

import joblib
import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import SupervisedBinner
from support import UNDER_ASAN

pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
from sorbinet_learn._dask import import_dask_dataframe  # noqa: E402

dd = import_dask_dataframe()


def description(binner):
    return binner.to_dict() | {"params": None}


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(32)
    n = 1200
    X = pd.DataFrame({
        "x": rng.normal(size=n),
        "f32": rng.normal(size=n).astype(np.float32),
        "ints": rng.integers(0, 7, n),
        "level": pd.Categorical(rng.choice(list("abcde"), n)),
        "text": rng.choice(["p", "q", "r"], n).astype(object),
    })
    X.loc[::13, "x"] = np.nan
    X["target"] = (X["x"].fillna(0) + (X["level"] == "b") + rng.normal(size=n) > 0.2).astype(int)
    X["amount"] = (X["x"].fillna(0) * 3 + rng.normal(size=n)).round(2)
    X["weight"] = rng.choice([0.0, 0.5, 1.0, 2.0], n)
    return X


FEATURES = ["x", "f32", "ints", "level", "text"]


# The Dask way of giving the target and the weights, and the pandas fit it must equal.
@pytest.mark.parametrize(("target", "weights"), [
    ("target", None), ("target", "weight"), ("series", "series"), ("amount", None),
    ("amount", "weight"),
])
@pytest.mark.parametrize("npartitions", [1, 4])
def test_a_dask_fit_gives_the_bins_of_the_same_data_in_pandas(frame, target, weights,
                                                               npartitions):
    ddf = dd.from_pandas(frame, npartitions=npartitions)
    name = "target" if target == "series" else target
    y_pandas = frame[name]
    w_pandas = None if weights is None else frame["weight"]
    params = {"max_bins": 5, "min_bin_size": 1}
    expected = SupervisedBinner(**params).fit(frame[FEATURES], y_pandas, sample_weight=w_pandas)
    if target == "series":
        X, y, w = ddf[FEATURES], ddf["target"], ddf["weight"]
    else:
        X = ddf[[*FEATURES, *([name] + ([weights] if weights else []))]]
        y, w = name, weights
    got = SupervisedBinner(**params).fit(X, y, sample_weight=w)
    assert description(got) == description(expected)
    assert list(got.feature_names_in_) == FEATURES


@pytest.mark.parametrize("encode", ["ordinal", "woe", "prediction"])
def test_transform_is_lazy_and_gives_what_pandas_output_gives(frame, encode):
    ddf = dd.from_pandas(frame[FEATURES], npartitions=3)
    y = frame["target"]
    pandas_binner = SupervisedBinner(max_bins=4, encode=encode).fit(frame[FEATURES], y)
    expected = pandas_binner.set_output(transform="pandas").transform(frame[FEATURES])
    binner = SupervisedBinner(max_bins=4, encode=encode).fit(
        dd.from_pandas(frame, npartitions=3)[[*FEATURES, "target"]], "target")
    out = binner.transform(ddf)
    assert isinstance(out, dd.DataFrame)
    assert out.npartitions == ddf.npartitions
    # The lazy frame announces the columns and types that its partitions hold.
    assert list(out.columns) == list(expected.columns)
    assert dict(out.dtypes) == dict(expected.dtypes)
    pd.testing.assert_frame_equal(out.compute(), expected)
    # A partition without rows keeps the columns and types.
    empty = ddf[ddf["x"] > 1e9]
    computed = binner.transform(empty).compute()
    assert len(computed) == 0 and dict(computed.dtypes) == dict(expected.dtypes)


def test_fit_transform_of_a_dask_frame_is_fit_then_transform(frame):
    ddf = dd.from_pandas(frame[[*FEATURES, "target"]], npartitions=2)
    binner = SupervisedBinner(max_bins=4)
    out = binner.fit_transform(ddf, "target")
    assert isinstance(out, dd.DataFrame)
    expected = SupervisedBinner(max_bins=4).fit(frame[FEATURES], frame["target"])
    np.testing.assert_array_equal(out.compute().to_numpy(), expected.transform(frame[FEATURES]))


def test_onehot_is_refused_for_dask_input_and_leaves_the_binner_as_it_was(frame):
    ddf = dd.from_pandas(frame[[*FEATURES, "target"]], npartitions=2)
    binner = SupervisedBinner(max_bins=4, encode="onehot")
    with pytest.raises(ValueError, match="onehot.*Dask"):
        binner.fit_transform(ddf, "target")
    assert not hasattr(binner, "n_bins_")
    binner.fit(ddf, "target")  # the bins themselves are fine
    with pytest.raises(ValueError, match="onehot.*Dask"):
        binner.transform(ddf.drop(columns="target"))


@pytest.mark.parametrize(("y", "error", "match"), [
    ("nope", ValueError, "names no column"),
    (np.zeros(1200), TypeError, "Dask Series"),
    ("halves", ValueError, "partitions"),
    (None, ValueError, "requires y"),
])
def test_a_target_that_does_not_fit_the_frame_is_refused(frame, y, error, match):
    ddf = dd.from_pandas(frame, npartitions=4)
    if isinstance(y, str) and y == "halves":
        y = dd.from_pandas(frame["target"], npartitions=2)
    with pytest.raises(error, match=match):
        SupervisedBinner().fit(ddf[FEATURES], y)


def test_a_bad_target_raises_the_error_of_a_pandas_fit(frame):
    bad = frame.assign(target=frame["target"].astype(float))
    bad.loc[7, "target"] = np.nan
    ddf = dd.from_pandas(bad, npartitions=3)
    with pytest.raises(ValueError, match="at row 7"):
        SupervisedBinner().fit(frame[FEATURES], bad["target"])
    with pytest.raises(ValueError, match="at row 7"):
        SupervisedBinner().fit(ddf[[*FEATURES, "target"]], "target")


def test_parquet_columns_are_read_by_their_own_tasks(frame, tmp_path, monkeypatch):
    from dask.dataframe.io.parquet.arrow import ArrowDatasetEngine

    frame[[*FEATURES, "target"]].to_parquet(tmp_path / "table.parquet")
    reads = []
    real = ArrowDatasetEngine.read_partition.__func__

    def recording(cls, fs, pieces, columns, *args, **kwargs):
        reads.append(sorted(columns))
        return real(cls, fs, pieces, columns, *args, **kwargs)

    monkeypatch.setattr(ArrowDatasetEngine, "read_partition", classmethod(recording))
    ddf = dd.read_parquet(tmp_path / "table.parquet")
    expected = SupervisedBinner(max_bins=6).fit(frame[FEATURES], frame["target"])
    got = SupervisedBinner(max_bins=6).fit(ddf, "target")
    # Parquet gives the text column as strings, pandas had objects: the same categories.
    assert description(got) == description(expected)
    # Each task read one column (the target's task, the target alone).
    assert sorted(reads) == sorted([[c] for c in [*FEATURES, "target"]])


def test_importing_dask_dataframe_hides_only_its_planner_warning():
    code = (
        "import warnings\n"
        "from sorbinet_learn._dask import import_dask_dataframe\n"
        "import_dask_dataframe()\n"
        "try:\n"
        "    warnings.warn('another', FutureWarning)\n"
        "except FutureWarning:\n"
        "    print('raised')\n")
    done = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True,
                          text=True, env=os.environ | {"PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "raised"


# ---------------------------------------------------------------- a local cluster

@pytest.fixture
def cluster():
    """Three worker processes of one thread each, closed however the test ends."""
    if UNDER_ASAN:
        # Workers that preload the sanitizer start and answer so slowly that the
        # scheduler gives up on them: these tests are of Dask's recovery, which the
        # normal run checks.
        pytest.skip("worker processes under AddressSanitizer are too slow for the scheduler")
    # The dashboard on a free port: another run on the machine may hold 8787.
    with (distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                   dashboard_address=":0", worker_dashboard_address=None)
          as local, distributed.Client(local) as client):
        client.wait_for_workers(3, timeout=60)
        yield client
    assert local.status.name == "closed"


# Long enough that a loaded machine never lets a task run out of waiting before
# the test has acted: a task that stopped waiting would let the fit end early.
_PATIENCE = 120


def _wait_for_the_kill(part):
    """A partition, made once a worker has been killed (the test says when)."""
    from distributed import Event
    Event("started").set()
    Event("killed").wait(timeout=_PATIENCE)
    return part


def _slow_frame(frame, npartitions):
    parts = np.array_split(np.arange(len(frame)), npartitions)
    from dask import delayed
    return dd.from_delayed([delayed(_wait_for_the_kill)(frame.iloc[p]) for p in parts],
                           meta=frame.iloc[:0])


def _kill_a_busy_worker(client):
    assert distributed.Event("started", client=client).wait(timeout=_PATIENCE)
    busy = [w for w, tasks in client.processing().items() if tasks]
    pid = client.run(os.getpid, workers=busy[:1])[busy[0]]
    os.kill(pid, signal.SIGKILL)
    distributed.Event("killed", client=client).set()
    return busy[0]


def test_a_dask_fit_survives_a_worker_killed_in_the_middle(cluster, frame):
    expected = SupervisedBinner(max_bins=5).fit(frame[FEATURES], frame["target"])
    ddf = _slow_frame(frame[[*FEATURES, "target"]], 6)
    killed = []
    killer = threading.Thread(target=lambda: killed.append(_kill_a_busy_worker(cluster)))
    killer.start()
    got = SupervisedBinner(max_bins=5).fit(ddf, "target")
    killer.join()
    assert killed and killed[0] not in cluster.scheduler_info()["workers"]
    assert description(got) == description(expected)
    # Only the bins came back; nothing stays on the workers.
    assert _left_behind(cluster) == (0, 0)


@pytest.mark.filterwarnings("ignore:`apply_async` is deprecated:DeprecationWarning")
def test_a_joblib_dask_fit_survives_a_worker_killed_in_the_middle(cluster, frame):
    X, y = frame[FEATURES], frame["target"]
    expected = SupervisedBinner(max_bins=5, n_jobs=1).fit(X, y)
    # On the workers, the tasks wait for the kill before they train.
    cluster.run(_hold_fit_columns)
    killed = []
    killer = threading.Thread(target=lambda: killed.append(_kill_a_busy_worker(cluster)))
    killer.start()
    with joblib.parallel_config(backend="dask"):
        got = SupervisedBinner(max_bins=5, n_jobs=-1).fit(X, y)
    killer.join()
    assert killed and killed[0] not in cluster.scheduler_info()["workers"]
    assert description(got) == description(expected)
    assert _left_behind(cluster) == (0, 0)


def _hold_fit_columns():
    """On a worker: its fits of columns wait for the kill first."""
    from sorbinet_learn import _engine
    real = _engine.fit_columns

    def held(*args, **kwargs):
        _wait_for_the_kill(None)
        return real(*args, **kwargs)

    _engine.fit_columns = held


def test_a_keyboard_interrupt_in_the_client_leaves_nothing_on_the_workers(cluster, frame):
    ddf = _slow_frame(frame[[*FEATURES, "target"]], 3)

    started = []

    def interrupt():
        started.append(distributed.Event("started", client=cluster).wait(timeout=_PATIENCE))
        os.kill(os.getpid(), signal.SIGINT)  # as Ctrl-C in a terminal

    # A process started in the background by a shell inherits SIGINT ignored,
    # and Python then installs no handler: give it the interactive one.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = threading.Thread(target=interrupt)
    interrupter.start()
    binner = SupervisedBinner(max_bins=5)
    try:
        with pytest.raises(KeyboardInterrupt):
            binner.fit(ddf, "target")
    finally:
        interrupter.join()
        signal.signal(signal.SIGINT, previous)
    assert started == [True]  # the interrupt came while the fit's tasks ran
    assert not hasattr(binner, "n_bins_")
    distributed.Event("killed", client=cluster).set()  # the tasks still running end
    gc.collect()  # the interrupted frames, which held the fit's futures
    assert _left_behind(cluster) == (0, 0)


def _left_behind(client):
    """(tasks the scheduler knows, results the workers hold), once the messages
    that release a fit's tasks have gone round (they travel after it returns)."""

    def counts():
        tasks = client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
        held = client.run(lambda dask_worker: len(dask_worker.data))
        return tasks, sum(held.values())

    for _ in range(200):
        if counts() == (0, 0):
            break
        time.sleep(0.05)
    return counts()


def test_user_splits_hold_for_a_dask_fit(frame):
    splits = {"x": [-0.5, 0.5], "level": [["a", "b"], ["c"]]}
    params = {"max_bins": 5, "min_bin_size": 1, "user_splits": splits}
    expected = SupervisedBinner(**params).fit(frame[FEATURES], frame["target"])
    got = SupervisedBinner(**params).fit(
        dd.from_pandas(frame[[*FEATURES, "target"]], npartitions=3), "target")
    assert description(got) == description(expected)
    np.testing.assert_array_equal(got.bin_edges_[0], expected.bin_edges_[0])
