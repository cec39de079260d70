"""W14: a Parquet dataset fitted from dask.dataframe.read_parquet on a LocalCluster.

    tools/platform env PYTHONPATH=build/python python3.14 bench/dask_fit.py
    ... bench/dask_fit.py --rows 2000000 --columns 20 --workers 1,2,4

Writes a dataset of float32 columns and a binary target (2e7 rows x 50
columns by default, about 4 GB) into a temporary folder under the current
directory, then fits it on clusters of each number of worker processes (one
thread each), in a fresh client process per cluster: time, the client
process's peak resident memory, and the bins of a sample of columns against an
in-memory fit of those columns. Not part of `make bench` unless asked for
(BENCH_ARGS is passed to bench/run.py, which does not run this).

With --folder the dataset is written there once and kept, so that each number
of workers can be timed in a run of its own (`--workers 4 --folder w14`);
remove the folder afterwards.
"""

import argparse
import contextlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

PARAMS = {"max_bins": 32, "min_bin_size": 1}
SAMPLE_COLUMNS = 3


def write(folder, rows, columns, files):
    import pandas as pd
    rng = np.random.default_rng(14)
    weights = rng.normal(size=columns)
    for f in range(files):
        n = rows // files
        X = rng.standard_normal(size=(n, columns), dtype=np.float32)
        y = (X @ weights + rng.logistic(size=n) * 3 > 0).astype(np.int64)
        frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(columns)])
        frame["target"] = y
        frame.to_parquet(Path(folder) / f"part{f:03d}.parquet")


def child(folder, workers):
    from distributed import Client, LocalCluster

    from sorbinet_learn import SupervisedBinner
    from sorbinet_learn._dask import import_dask_dataframe

    dd = import_dask_dataframe()
    with (LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=None)
          as cluster, Client(cluster)):
        ddf = dd.read_parquet(folder)
        start = time.perf_counter()
        binner = SupervisedBinner(**PARAMS).fit(ddf, "target")
        elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    # A sample of the columns, in memory: the same bins.
    import pandas as pd
    names = [f"x{j}" for j in range(SAMPLE_COLUMNS)]
    local = pd.read_parquet(folder, columns=[*names, "target"])
    ref = SupervisedBinner(**PARAMS).fit(local[names], local["target"])
    same = all(np.array_equal(binner.bin_edges_[j], ref.bin_edges_[j])
               for j in range(SAMPLE_COLUMNS))
    print(json.dumps({"seconds": elapsed, "client_peak": peak, "same_bins": same}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=20_000_000)
    ap.add_argument("--columns", type=int, default=50)
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--folder", help="write the dataset here once and keep it (default: a "
                    "temporary folder, removed at the end)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, int(args.workers))
    with contextlib.ExitStack() as stack:
        if args.folder:
            folder = args.folder
            if not Path(folder).exists():
                Path(folder).mkdir(parents=True)
                write(folder, args.rows, args.columns, args.files)
        else:
            folder = stack.enter_context(
                tempfile.TemporaryDirectory(prefix="w14_", dir=os.getcwd()))
            write(folder, args.rows, args.columns, args.files)
        size = sum(p.stat().st_size for p in Path(folder).iterdir())
        print(f"W14: {args.rows:.0e} rows x {args.columns} float32 columns, Parquet "
              f"{size / 2**30:.2f} GiB in {args.files} files; load average "
              f"{Path('/proc/loadavg').read_text().split()[0]}")
        print("workers  fit      client peak  bins = in-memory fit (sample)")
        base = None
        for w in [int(v) for v in args.workers.split(",")]:
            proc = subprocess.run([sys.executable, __file__, "--child", folder,
                                   "--workers", str(w)], capture_output=True, text=True)
            if proc.returncode != 0:
                sys.stderr.write(proc.stderr)
                print(f"{w:<8} error")
                continue
            res = json.loads(proc.stdout.strip().splitlines()[-1])
            base = base or res["seconds"]
            print(f"{w:<8} {res['seconds']:.2f} s  {res['client_peak'] / 2**20:.0f} MiB"
                  f"     {res['same_bins']}  (speed-up {base / res['seconds']:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main() or 0)
