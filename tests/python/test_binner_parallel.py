"""Columns fitted in parallel: joblib processes and a Dask cluster give the serial bins."""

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
                                   dashboard_address=None) as cluster,
          distributed.Client(cluster) as client,
          joblib.parallel_config(backend="dask")):
        remote, remote_bins = fit(table, n_jobs=-1)
        assert len(client.scheduler_info()["workers"]) == 2
    assert remote == serial
    np.testing.assert_array_equal(remote_bins, bins)
