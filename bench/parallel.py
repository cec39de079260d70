"""Parallel fits against themselves and the scikit-learn loop: the tables of many columns.

    tools/platform env PYTHONPATH=build/python python3.14 bench/parallel.py
    ... bench/parallel.py --only W8 --jobs 1,4,15

For each workload (W13, and W8 at 1e6 rows) and each n_jobs (1 and c, the
usable cores, by default), one fresh process builds the data, makes one
first call (a fresh worker pool) and three steady calls (median reported),
and samples the memory of itself, its worker processes and /dev/shm the whole
time; memory above the data is the peak of that sum less the process's own
size with the data loaded. Each fit pins max_bins=32 and min_bin_size=1. The
peer, a joblib loop of scikit-learn's DecisionTreeClassifier per column
(min_samples_leaf=1, max_leaf_nodes=32) at the same n_jobs, takes minutes on
every column: it is timed on a sample of 4 columns per job and scaled to all
columns. Processes take turns (ours at every n_jobs, then the peer's), so
that the ratios span the same stretch of a shared machine's time. At n_jobs=1
the child also reports the package's time outside the module's Train per
cell (the median of three fits, and of its parts: the conversion of the
numeric columns, the category codes, the bins' statistics and the rest), and
transform against the module's own transform called per column.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
N_ROWS = 1_000_000
PARAMS = {"max_bins": 32, "min_bin_size": 1}
PEER_COLUMNS_PER_JOB = 4
# Targets as multiples of c: n_jobs=c against n_jobs=1.
SPEEDUP_TARGETS = {"W13": 0.73, "W8": 0.53}
PEER_TARGET = 25            # ours at least this many times the loop's speed, same n_jobs
MEMORY_SHARE = 0.10         # memory above the data, as a share of the data's size
OUTSIDE_TRAIN_NS = 3.0      # W8 at n_jobs=1, ns per cell


def usable_cores():
    return len(os.sched_getaffinity(0))


# ---- data ----------------------------------------------------------------------

def w13_make(n):
    sys.path.insert(0, str(HERE))
    import workloads
    d = workloads.w13_make(n)
    return d["X"], d["y"]


def w8_make(n):
    sys.path.insert(0, str(HERE))
    import workloads
    d = workloads.w8_make(n)
    return d["X"], d["y"]


MAKERS = {"W13": w13_make, "W8": w8_make}


def data_bytes(X):
    if isinstance(X, np.ndarray):
        return X.nbytes
    return int(X.memory_usage(index=False, deep=False).sum())


# ---- memory --------------------------------------------------------------------

def _children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return out


def _pss(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _shm_used():
    st = os.statvfs("/dev/shm")
    return (st.f_blocks - st.f_bfree) * st.f_frsize


class MemorySampler:
    """Peak of (PSS of this process and its descendants + /dev/shm in use)."""

    def __init__(self, period=0.05):
        self.period = period
        self.peak = 0
        self._stop = threading.Event()
        self._shm0 = _shm_used()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def sample(self):
        pids, todo = [], [os.getpid()]
        while todo:
            pid = todo.pop()
            pids.append(pid)
            todo += _children(pid)
        total = sum(_pss(p) for p in pids) + max(0, _shm_used() - self._shm0)
        self.peak = max(self.peak, total)

    def _run(self):
        while not self._stop.wait(self.period):
            self.sample()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sample()


# ---- timed code ----------------------------------------------------------------

def ours(X, y, n_jobs):
    from sorbinet_learn import SupervisedBinner
    return lambda: SupervisedBinner(n_jobs=n_jobs, **PARAMS).fit(X, y)


def _peer_column(values, categories, y):
    from sklearn.tree import DecisionTreeClassifier
    if categories:
        X = np.zeros((len(values), categories))
        X[np.arange(len(values)), values] = 1.0
    else:
        X = values.reshape(-1, 1)
    return DecisionTreeClassifier(min_samples_leaf=1, max_leaf_nodes=32, random_state=0).fit(X, y)


def peer_columns(X):
    """(values, number of categories or 0) per column, as the loop reads them."""
    if isinstance(X, np.ndarray):
        return [(np.ascontiguousarray(X[:, j]), 0) for j in range(X.shape[1])]
    out = []
    for _, col in X.items():
        if hasattr(col, "cat"):
            out.append((col.cat.codes.to_numpy(), len(col.cat.categories)))
        else:
            out.append((col.to_numpy(), 0))
    return out


def peer(X, y, n_jobs, n_columns):
    from joblib import Parallel, delayed
    columns = peer_columns(X)
    # An even sample of the columns: numeric and categorical ones alike.
    picked = [columns[j] for j in np.linspace(0, len(columns) - 1, n_columns).astype(int)]
    return lambda: Parallel(n_jobs=n_jobs)(
        delayed(_peer_column)(v, k, y) for v, k in picked)


# The parts of the package's own time that the bench tells apart: (label, owner's
# module, owner, function). Their sum and Train's leave the rest.
OUTSIDE_PARTS = [
    ("conversion", "_schedule", None, "numeric_block"),
    ("category codes", "_schedule", None, "_categorical_block"),
    ("bins' statistics", "_engine", "Problem", "member_statistics"),
]


def outside_train(X, y):
    """Three n_jobs=1 fits: per fit, seconds in all, in the module's Train and in each
    of OUTSIDE_PARTS."""
    import importlib

    from sorbinet_learn import SupervisedBinner, _engine
    spent = {}

    def timer(label, real):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return real(*args, **kwargs)
            finally:
                spent[label] += time.perf_counter() - start
        return timed

    patched = [(_engine.Problem, "train", "Train")]
    for label, module, owner, name in OUTSIDE_PARTS:
        target = importlib.import_module(f"sorbinet_learn.{module}")
        patched.append((getattr(target, owner) if owner else target, name, label))
    originals = [(where, name, getattr(where, name)) for where, name, _ in patched]
    for (where, name, label), (_, _, real) in zip(patched, originals, strict=True):
        setattr(where, name, timer(label, real))
    try:
        runs = []
        for _ in range(3):
            spent.update({label: 0.0 for _, _, label in patched})
            start = time.perf_counter()
            binner = SupervisedBinner(n_jobs=1, **PARAMS).fit(X, y)
            runs.append({"total": time.perf_counter() - start, **spent})
    finally:
        for where, name, real in originals:
            setattr(where, name, real)
    return binner, runs


def outside_ns(runs, cells):
    """Median over the fits of ns per cell: outside Train, and by part."""
    def ns(run, key):
        if key == "outside":
            return (run["total"] - run["Train"]) / cells * 1e9
        if key == "rest":
            known = run["Train"] + sum(run[label] for label, *_ in OUTSIDE_PARTS)
            return (run["total"] - known) / cells * 1e9
        return run[key] / cells * 1e9
    keys = ["outside"] + [label for label, *_ in OUTSIDE_PARTS] + ["rest"]
    return {key: statistics.median(ns(run, key) for run in runs) for key in keys}


def module_transform(X, y):
    """The module's own transform per column, models trained on the same columns."""
    import Sorbinet
    y64 = y.astype(np.uint64)
    models = []
    for values, k in peer_columns(X):
        if k:
            onehot = np.zeros((len(values), k), dtype=np.float32)
            onehot[np.arange(len(values)), values] = 1.0
            disc = Sorbinet.CategoricalClassificationDiscretizer("gini")
            disc.Train(onehot, np.arange(k, dtype=np.uint64), y64, 2, maxLeafNodes=32)
        else:
            disc = Sorbinet.UnivariateClassificationDiscretizer("gini")
            disc.Train(values.astype(np.float32).reshape(-1, 1), np.array([0], np.uint64), y64,
                       2, maxLeafNodes=32)
        models.append((disc, values, k))

    def run():
        out = np.empty((len(y), len(models)), dtype=np.int64)
        for j, (disc, values, k) in enumerate(models):
            if k:
                onehot = np.zeros((len(values), k), dtype=np.float32)
                onehot[np.arange(len(values)), values] = 1.0
                out[:, j] = disc.transform(onehot)
            else:
                out[:, j] = disc.transform(values.astype(np.float32).reshape(-1, 1))
        return out
    return run


def timed_calls(run, steady=3):
    start = time.perf_counter()
    run()
    first = time.perf_counter() - start
    times = []
    for _ in range(steady):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return first, statistics.median(times)


def child(args):
    X, y = MAKERS[args.workload](args.n)
    size = data_bytes(X) + y.nbytes
    import sklearn.tree  # noqa: F401

    import sorbinet_learn  # noqa: F401  (its imports are not the fit's memory)
    base = MemorySampler()
    base.sample()
    out = {"data": size}
    if args.engine == "ours":
        with MemorySampler() as mem:
            out["first"], out["steady"] = timed_calls(ours(X, y, args.jobs))
        out["above"] = mem.peak - base.peak
        # The worker processes between fits: their interpreters and imports.
        idle = MemorySampler()
        idle.sample()
        out["idle_pool"] = max(0, idle.peak - base.peak)
        if args.jobs == 1 and args.workload == "W8":
            binner, runs = outside_train(X, y)
            parts = outside_ns(runs, X.shape[0] * X.shape[1])
            out["outside_ns"] = parts.pop("outside")
            out["outside_parts"] = parts
            _, out["transform"] = timed_calls(lambda: binner.transform(X))
            _, out["module_transform"] = timed_calls(module_transform(X, y))
    else:
        n_columns = min(X.shape[1], PEER_COLUMNS_PER_JOB * args.jobs)
        first, steady = timed_calls(peer(X, y, args.jobs, n_columns), steady=1)
        out["first"], out["steady"] = (t * X.shape[1] / n_columns for t in (first, steady))
        out["timed_columns"] = n_columns
    print(json.dumps(out))


# ---- orchestrator --------------------------------------------------------------

def spawn(workload, engine, jobs, n):
    proc = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), "--child", workload, "--engine", engine,
         "--jobs", str(jobs), "--n", str(n)], capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt(s):
    return "error" if s is None else (f"{s * 1e3:.0f} ms" if s < 1 else f"{s:.2f} s")


def run(workloads, jobs, n, rounds, peers, markdown):
    c = usable_cores()
    load = Path("/proc/loadavg").read_text().split()[0]
    lines = [f"Parallel fits: {n:.0e} rows, c = {c} usable cores, load average {load} at start"]
    if c < 8:
        lines.append(f"fewer than 8 cores ({c}): times reported, speed-up targets skipped")
    results = {}
    for _ in range(rounds):
        for w in workloads:
            for j in jobs:
                res = spawn(w, "ours", j, n)
                results.setdefault((w, "ours", j), []).append(res)
                print(f"  {w} ours n_jobs={j}: {res}", file=sys.stderr, flush=True)
            if peers:
                for j in jobs:
                    res = spawn(w, "peer", j, n)
                    results.setdefault((w, "peer", j), []).append(res)
                    print(f"  {w} peer n_jobs={j}: {res}", file=sys.stderr, flush=True)

    def median(w, engine, j, key):
        values = [r[key] for r in results.get((w, engine, j), []) if r and key in r]
        return statistics.median(values) if values else None

    header = ["Workload", "n_jobs", "First call", "Steady", "Speed-up", "Target", "Met",
              "Loop (steady)", "Ours vs loop", "Target", "Met", "Memory above data",
              "Target", "Met"]
    rows = []
    for w in workloads:
        serial = median(w, "ours", 1, "steady")
        for j in jobs:
            steady = median(w, "ours", j, "steady")
            data = median(w, "ours", j, "data")
            above = median(w, "ours", j, "above")
            speedup = serial / steady if serial and steady else None
            target = SPEEDUP_TARGETS[w] * j if j > 1 and c >= 8 else None
            loop = median(w, "peer", j, "steady")
            vs = loop / steady if loop and steady else None
            share = above / data if above is not None and data else None
            idle = median(w, "ours", j, "idle_pool")
            rows.append([
                w, str(j), fmt(median(w, "ours", j, "first")), fmt(steady),
                f"{speedup:.2f}x" if speedup else "", f">= {target:.1f}x" if target else "",
                ("pass" if speedup >= target else "FAIL") if target and speedup else "",
                fmt(loop), f"{vs:.1f}x" if vs else "", f">= {PEER_TARGET}x" if vs else "",
                ("pass" if vs >= PEER_TARGET else "FAIL") if vs else "",
                (f"{above / 2**20:.0f} MiB ({share:.0%}; idle workers {idle / 2**20:.0f} MiB)"
                 if share is not None else ""),
                f"<= {MEMORY_SHARE:.0%}",
                ("pass" if share <= MEMORY_SHARE else "FAIL") if share is not None else ""])
    sep = " | " if markdown else "  "
    body = [sep.join(header)] + [sep.join(r) for r in rows]
    lines += body
    if "W8" in workloads and 1 in jobs:
        ns = median("W8", "ours", 1, "outside_ns")
        tr, mt = median("W8", "ours", 1, "transform"), median("W8", "ours", 1, "module_transform")
        if ns is not None:
            parts = [r["outside_parts"] for r in results.get(("W8", "ours", 1), [])
                     if r and "outside_parts" in r]
            by_part = ", ".join(f"{key} {statistics.median(p[key] for p in parts):.2f}"
                                for key in parts[0]) if parts else ""
            lines.append(f"W8 at n_jobs=1, outside Train, ns/cell: {ns:.2f} (median of 3 fits; "
                         f"target <= {OUTSIDE_TRAIN_NS:g}: "
                         f"{'pass' if ns <= OUTSIDE_TRAIN_NS else 'FAIL'}; {by_part})")
            lines.append(f"W8 at n_jobs=1: transform {fmt(tr)}, the module's transform per "
                         f"column {fmt(mt)} (target: ours no slower: "
                         f"{'pass' if tr and mt and tr <= mt else 'FAIL'})")
    lines.append("Loop: scikit-learn trees per column through joblib at the same n_jobs, "
                 f"timed on {PEER_COLUMNS_PER_JOB} columns per job and scaled to every column.")
    print("\n".join(lines), flush=True)
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", help="comma-separated workloads among W13,W8")
    ap.add_argument("--jobs", help="comma-separated n_jobs (default 1 and the usable cores)")
    ap.add_argument("--n", type=int, default=N_ROWS, help="rows (default 1e6)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="processes per (workload, engine, n_jobs), in turn (default 1)")
    ap.add_argument("--no-peers", action="store_true", help="skip the scikit-learn loop")
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--engine", help=argparse.SUPPRESS)
    args = ap.parse_args()
    jobs = ([int(j) for j in args.jobs.split(",")] if args.jobs
            else sorted({1, usable_cores()}))
    if args.child:
        args.workload, args.jobs = args.child, jobs[0]
        return child(args)
    workloads = args.only.upper().split(",") if args.only else ["W13", "W8"]
    run(workloads, jobs, args.n, args.rounds, not args.no_peers, args.markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main() or 0)
