"""Sorbinet benchmarks: our engine against scikit-learn and NumPy.

    make bench                                   # everything (several minutes)
    tools/platform env PYTHONPATH=build/python python3.14 bench/run.py --quick
    ... bench/run.py --only W1,W3 --no-scaling --no-peers
    ... bench/parallel.py --only W13 --jobs 1,15    # the parallel fits alone

Every (workload, engine, n) runs in fresh processes of its own: each builds
its data, runs the timed call WARMUP times to warm up, then times it again. A
workload's engines take turns, --rounds processes each (ours, the peers, ours
again, ...), sharing out --repeats timed runs, and each reports the median of
all its runs: a virtual CPU's speed drifts over minutes, and turns make the
times of a ratio span the same stretch of it. Peak memory per sample is the process's peak resident
size during the runs minus its resident size with the data loaded (the peak is
reset then through /proc/self/clear_refs), divided by n. The peer processes
run without OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which can slow NumPy down
on some machines; our processes keep the environment as it is.

W10, W11 and W12 are families of generators (bench/workloads.py): every
member gets its rows, and a table of the families reports the worst member of
each against the family's target, ratios taken from the medians of each
member's runs. The held-out members' data comes from a seed drawn afresh at
every run (printed in the header; --heldout-seed replays one).

Every process that times one thread of work (all but the parallel peers) is
pinned to the same CPU, the first the orchestrator may run on: the cores of a
virtual machine can run at speeds far apart, and a ratio of two times taken on
two different cores measures the cores as much as the code. --no-pin lets the
system place them.
"""

import argparse
import contextlib
import ctypes
import datetime
import gc
import json
import os
import platform
import secrets
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PEER_ENV_DROP = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")

# (workload, peer) -> smallest acceptable peer/ours ratio. Below 1 it reads
# "ours at most 1/ratio times slower than the peer".
TARGETS = {
    ("W1", "sklearn"): 20, ("W1", "argsort"): 1 / 1.5,
    ("W2", "sklearn"): 20,
    ("W3", "sklearn"): 25,
    ("W4", "sklearn"): 10,
    ("W5", "searchsorted"): 1 / 1.5,
    ("W6", "sklearn"): 20, ("W6", "numpy"): 1 / 3,
    ("W7", "sklearn"): 20,
    ("W8", "sklearn"): 18, ("W8", "module"): 1 / 1.15,
    ("W9", "sklearn"): 10,
    ("W10", "sklearn"): 30,   # the families' targets hold for their worst member
    ("W11", "sklearn"): 20,
    ("W12", "sklearn"): 25,
}
# Workloads that also get a row at a smaller n, with the peers named: the
# fixed costs of a call show there. W1 at 1e5 is one column of a wide table.
EXTRA_ROWS = {"W1": (100_000, ["argsort"])}
# (workload, peer) -> how many times faster than ours the peer must be: the
# same code on more processes. These are never pinned to one CPU.
FASTER_PEERS = {("W8", "n_jobs=2"): 1.5}
# The CPU that the single-threaded runs share; None when not pinning.
PIN_CPU = min(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
# Bytes per sample at the full n; a family's hold for each of its members.
MEMORY_TARGETS = {"W1": 48, "W3": 48, "W4": 200, "W10": 300, "W11": 300, "W12": 300}
SCALING_TARGETS = {"W1": 1.5, "W4": 2.0}           # ns/sample growth over the last tenfold n
SCALING_SIZES = [10_000, 100_000, 1_000_000, 10_000_000]
QUICK_SCALING_SIZES = [1_000, 10_000, 100_000]
# Fewer timed runs for the peers that take 10 s or more per call; the table says so.
# Untimed calls at the start of every process. The first two calls of a fresh
# process fault in the memory that the allocator keeps from then on (here W1
# at 1e6 takes 105 and 99 ms, then 27 ms): timed runs are of the calls after.
WARMUP = 2

SLOW_PEERS = {("W4", "sklearn"): 3, ("W6", "sklearn"): 3, ("W7", "sklearn"): 3}


# ---- inside a child process ----------------------------------------------------

def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak():
    """Give freed memory back to the system, reset VmHWM; returns VmRSS or None."""
    gc.collect()
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status_bytes("VmRSS")
    except OSError:
        return None


def child(args):
    sys.path.insert(0, str(HERE))
    import workloads
    w = workloads.BY_NAME[args.child]
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    data = w.make(args.n)
    run = w.ours(data) if args.engine == "ours" else w.peers[args.engine](data)
    base = reset_peak()
    times = []
    for i in range(args.warmup + args.repeats):
        gc.collect()
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        del result
        if i >= args.warmup:
            times.append(elapsed)
    peak = None if base is None else status_bytes("VmHWM") - base
    print(json.dumps({"times": times, "peak": peak}))


def info():
    """Versions and the kernels NumPy uses, as seen from a peer process."""
    import numpy
    out = {"python": platform.python_version(), "numpy": numpy.__version__}
    for name in ("sklearn", "threadpoolctl"):
        try:
            out[name] = __import__(name).__version__
        except ImportError:
            out[name] = "not installed"
    try:
        from numpy._core import _multiarray_umath as mu
        out["numpy SIMD"] = " ".join(f for f in mu.__cpu_dispatch__ if mu.__cpu_features__.get(f))
    except (ImportError, AttributeError):
        pass
    try:
        from threadpoolctl import threadpool_info
        out["BLAS"] = "; ".join(
            f"{p.get('internal_api')} {p.get('version')} kernel {p.get('architecture')}, "
            f"{p.get('num_threads')} threads" for p in threadpool_info() if p["user_api"] == "blas")
    except ImportError:
        out["BLAS"] = "unknown (no threadpoolctl)"
    print(json.dumps(out))


# ---- the orchestrator ------------------------------------------------------------

def spawn(extra, peer):
    env = dict(os.environ)
    if peer:
        for name in PEER_ENV_DROP:
            env.pop(name, None)
    proc = subprocess.run([sys.executable, str(HERE / "run.py"), *extra], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def add_round(cache, workload, engine, n, warmup, repeats):
    """One more process timing engine at n; its runs join those already in the cache."""
    key = (workload, engine, n)
    pin = [] if PIN_CPU is None or (workload, engine) in FASTER_PEERS else [
        "--cpu", str(PIN_CPU)]
    res = spawn(["--child", workload, "--engine", engine, "--n", str(n),
                 "--warmup", str(warmup), "--repeats", str(repeats), *pin], engine != "ours")
    if res is None or (key in cache and cache[key] is None):
        cache[key] = None
        return
    if key in cache:
        kept = cache[key]
        res["times"] = kept["times"] + res["times"]
        if kept["peak"] is not None and res["peak"] is not None:
            res["peak"] = max(kept["peak"], res["peak"])
        res["processes"] = kept["processes"] + 1
    else:
        res["processes"] = 1
    res["median"] = statistics.median(res["times"])
    res["runs"] = len(res["times"])
    cache[key] = res


def report(workload, engine, n, res):
    if res is None:
        print(f"  {workload} {engine} n={n}: FAILED", file=sys.stderr, flush=True)
        return
    mem = "" if res["peak"] is None else f", peak {res['peak'] / n:.1f} B/sample"
    processes = f" in {res['processes']} processes" if res["processes"] > 1 else ""
    print(f"  {workload} {engine:<12} n={n:<9} median {fmt_time(res['median'])} "
          f"over {res['runs']} runs{processes}{mem}", file=sys.stderr, flush=True)


def measure(cache, workload, engine, n, warmup, repeats):
    key = (workload, engine, n)
    if key not in cache:
        add_round(cache, workload, engine, n, warmup, repeats)
        report(workload, engine, n, cache[key])
    return cache[key]


def measure_in_turn(cache, workload, runs_of, n, rounds):
    """Times every (engine, runs) of a workload in `rounds` processes each, taken in
    turn, so that a ratio of two of them spans the same stretch of the machine's
    time: a virtual CPU's speed drifts over minutes, and times taken minutes apart
    measure that drift as much as the code."""
    for r in range(rounds):
        for engine, runs in runs_of:
            # The runs shared out over the rounds, each round taking at least one.
            share = max(1, runs // rounds + (r < runs % rounds))
            if (workload, engine, n) in cache and cache[(workload, engine, n)] is None:
                continue
            add_round(cache, workload, engine, n, WARMUP, share)
    for engine, _ in runs_of:
        report(workload, engine, n, cache[(workload, engine, n)])


def fmt_time(s):
    if s < 1e-3:
        return f"{s * 1e6:.3g} us"
    return f"{s * 1e3:.3g} ms" if s < 1 else f"{s:.3g} s"


def fmt_target(t):
    return f">= {t:g}x" if t >= 1 else f"ours within {1 / t:g}x"


def mark(ok):
    return "pass" if ok else "FAIL"


def table(header, rows, markdown):
    if markdown:
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        return "\n".join(lines + ["| " + " | ".join(r) + " |" for r in rows])
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows, strict=True)]

    def fmt(r):
        return "  ".join(str(c).ljust(w) for c, w in zip(r, widths, strict=True)).rstrip()

    return "\n".join([fmt(header), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def git_head():
    git = HERE.parent / ".git"
    try:
        head = (git / "HEAD").read_text().strip()
        if head.startswith("ref: "):
            ref = head[5:]
            path = git / ref
            if path.exists():
                return path.read_text().strip()[:10]
            for line in (git / "packed-refs").read_text().splitlines():
                if line.endswith(" " + ref):
                    return line[:10]
        return head[:10]
    except OSError:
        return "unknown"


def header_lines(args):
    cpu = "unknown"
    cores = 0
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name") and cpu == "unknown":
                cpu = line.split(":", 1)[1].strip()
            cores += line.startswith("processor")
    version = "unknown"
    for line in (HERE.parent / "pyproject.toml").read_text().splitlines():
        if line.startswith("version"):
            version = line.split("=", 1)[1].strip().strip('"')
            break
    peer = spawn(["--info"], peer=True) or {}
    lines = [
        f"Date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
        f"Machine: {cpu}, {cores} cores, {platform.system()} {platform.release()}, "
        f"load average {Path('/proc/loadavg').read_text().split()[0]} at start",
        f"Sorbinet {version} (commit {git_head()}), Python {peer.get('python', '?')}, "
        f"NumPy {peer.get('numpy', '?')}, scikit-learn {peer.get('sklearn', '?')}, "
        f"threadpoolctl {peer.get('threadpoolctl', '?')}",
        f"NumPy kernels (peer processes): BLAS {peer.get('BLAS', '?')}; "
        f"SIMD {peer.get('numpy SIMD', '?')}",
        f"Runs: each engine of a workload in {args.rounds} processes, taken in turn with "
        f"the other engines', each {WARMUP} warm-ups + its share of {args.repeats} timed runs; "
        f"median of them all"
        + (" (quick mode: small n)" if args.quick else "")
        + ("; every run placed by the system" if PIN_CPU is None
           else f"; single-threaded runs pinned to CPU {PIN_CPU}"),
    ]
    return lines


def workload_rows(cache, w, n, peers, repeats, rounds):
    """The table rows of one workload at n: ours, then one row per peer."""
    rows = []
    measure_in_turn(cache, w.name, [("ours", repeats)] + [
        (p, min(repeats, SLOW_PEERS.get((w.name, p), repeats))) for p in peers], n, rounds)
    ours = measure(cache, w.name, "ours", n, WARMUP, repeats)
    mem = "-" if not ours or ours["peak"] is None else f"{ours['peak'] / n:.1f}"
    mem_target = ""
    limit = MEMORY_TARGETS.get(w.name, MEMORY_TARGETS.get(w.family))
    if limit is not None and mem != "-" and n == w.n:
        mem_target = f"<= {limit}: {mark(ours['peak'] / n <= limit)}"
    first = [w.name, f"{n:.0e}".replace("+0", ""), "yes" if w.weighted else "no",
             fmt_time(ours["median"]) if ours else "error"]
    for i, p in enumerate(peers or [None]):
        row = first if i == 0 else [""] * 4
        if p is None:
            row += ["-", "", "", "", ""]
        else:
            runs = min(repeats, SLOW_PEERS.get((w.name, p), repeats))
            res = measure(cache, w.name, p, n, WARMUP, runs)
            target = TARGETS.get((w.name, p))
            target_text = fmt_target(target) if target else ""
            faster = FASTER_PEERS.get((w.name, p))
            if faster:
                target_text = f"peer >= {faster:g}x faster"
            if res and ours:
                ratio = res["median"] / ours["median"]
                runs_note = f" ({res['runs']} runs)" if res["runs"] < ours["runs"] else ""
                met = ""
                if target:
                    met = mark(ratio >= target)
                elif faster:
                    met = mark(1 / ratio >= faster)
                row += [p, fmt_time(res["median"]) + runs_note, f"{ratio:.3g}x",
                        target_text, met]
            else:
                row += [p, "error", "", target_text, ""]
        row += [mem, mem_target] if i == 0 else ["", ""]
        rows.append(row)
    return rows


def family_rows(selected, rows_by_workload):
    """Per family and peer: the worst member's ratio against the family's target."""
    out = []
    families = sorted({w.family for w in selected if w.family}, key=lambda f: int(f[1:]))
    for family in families:
        members = [w for w in selected if w.family == family]
        for peer in members[0].peers:
            ratios = {w.name: rows_by_workload.get((w.name, peer)) for w in members}
            known = {k: v for k, v in ratios.items() if v is not None}
            if not known:
                continue
            worst = min(known, key=known.get)
            target = TARGETS.get((family, peer))
            out.append([family, peer, str(len(known)), worst, f"{known[worst]:.3g}x",
                        f"{min(known.values()):.3g}x .. {max(known.values()):.3g}x",
                        fmt_target(target) if target else "",
                        mark(known[worst] >= target) if target else ""])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", help="comma-separated workloads, e.g. W1,W3")
    ap.add_argument("--no-scaling", action="store_true", help="skip the scaling runs")
    ap.add_argument("--no-peers", action="store_true", help="time only our engine")
    ap.add_argument("--quick", action="store_true", help="small n and 2 runs: smoke-test the suite")
    ap.add_argument("--repeats", type=int,
                    help="timed runs of each engine, shared out over the rounds "
                         "(default 5, quick 2)")
    ap.add_argument("--rounds", type=int,
                    help="processes per engine and workload, taken in turn with the "
                         "peers' (default 3, quick 1)")
    ap.add_argument("--markdown", metavar="PATH", help="also write the tables as Markdown")
    ap.add_argument("--no-parallel", action="store_true",
                    help="skip the parallel fits of W13 and W8 at 1e6 rows (bench/parallel.py)")
    ap.add_argument("--heldout-seed", type=int,
                    help="seed of the held-out generators (default: drawn afresh)")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--engine", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--warmup", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--info", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--cpu", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--no-pin", action="store_true",
                    help="let the system place every run rather than pin them to one CPU")
    args = ap.parse_args()
    if args.info:
        return info()
    if args.child:
        return child(args)
    if args.no_pin:
        global PIN_CPU
        PIN_CPU = None

    sys.path.insert(0, str(HERE))
    from workloads import HELDOUT_SEED_ENV, WORKLOADS
    # The children inherit it, so that every engine sees the same held-out data.
    seed = args.heldout_seed if args.heldout_seed is not None else secrets.randbits(31)
    os.environ[HELDOUT_SEED_ENV] = str(seed)
    names = {w.name.upper(): w.name for w in WORKLOADS}
    only = [names.get(o, o) for o in args.only.upper().split(",")] if args.only else None
    if only is not None:
        unknown = set(only) - set(names.values())
        if unknown:
            ap.error(f"unknown workload(s) {', '.join(sorted(unknown))}")
    # A family's name selects all its members.
    selected = [w for w in WORKLOADS
                if only is None or w.name in only or (w.family and w.family in only)]
    if args.repeats is None:
        args.repeats = 2 if args.quick else 5
    if args.rounds is None:
        args.rounds = 1 if args.quick else 3
    if args.rounds < 1 or args.repeats < 1:
        ap.error("--rounds and --repeats must be at least 1")
    size = (lambda n: max(1000, n // 100)) if args.quick else (lambda n: n)
    head = header_lines(args) + [f"Held-out seed: {seed}"]
    print("\n".join(head), flush=True)

    cache = {}
    rows = []
    for w in selected:
        runs_of = [(size(w.n), None if args.no_peers else list(w.peers))]
        if w.name in EXTRA_ROWS and not args.quick:
            extra_n, extra_peers = EXTRA_ROWS[w.name]
            runs_of.append((extra_n, None if args.no_peers else extra_peers))
        for n, peers in runs_of:
            rows += workload_rows(cache, w, n, peers or [], args.repeats, args.rounds)
    main_header = ["Workload", "N", "Weights", "Ours", "Peer", "Peer time", "Peer/ours",
                   "Target", "Met", "Ours B/sample", "Memory target"]

    ratios = {}
    for w in selected:
        for p in w.peers:
            ours = cache.get((w.name, "ours", size(w.n)))
            peer = cache.get((w.name, p, size(w.n)))
            if ours and peer:
                ratios[(w.name, p)] = peer["median"] / ours["median"]
    families = family_rows(selected, ratios)
    family_header = ["Family", "Peer", "Generators", "Worst", "Peer/ours", "Range", "Target",
                     "Met"]

    scaling_rows = []
    sizes = QUICK_SCALING_SIZES if args.quick else SCALING_SIZES
    for w in selected:
        if args.no_scaling or w.name not in SCALING_TARGETS:
            continue
        ns = []
        for n in sizes:
            repeats = 3 if n >= 10_000_000 else args.repeats
            res = measure(cache, w.name, "ours", n, WARMUP, repeats)
            ns.append(res["median"] / n * 1e9 if res else None)
        growth = ns[-1] / ns[-2] if None not in ns[-2:] else None
        limit = SCALING_TARGETS[w.name]
        scaling_rows.append([w.name] + [f"{v:.1f}" if v else "error" for v in ns]
                            + [f"{growth:.2f}x" if growth else "", f"<= {limit}x",
                               mark(growth <= limit) if growth else ""])
    scaling_header = (["Workload"] + [f"ns/sample n={n:.0e}".replace("+0", "") for n in sizes]
                      + [f"Growth {sizes[-2]:.0e} to {sizes[-1]:.0e}".replace("+0", ""),
                         "Target", "Met"])

    note = ("Peer/ours: peer median time over ours, i.e. how many times faster ours is. "
            "Ours B/sample: peak resident memory of the timed calls per sample, "
            "data excluded.")
    out = []
    for markdown in (False, True):
        legend = "\n".join(f"{'- ' if markdown else ''}{w.name}: {w.title}" for w in selected)
        parts = [table(main_header, rows, markdown), note, legend]
        if families:
            parts += ["Families (worst generator of each):",
                      table(family_header, families, markdown)]
        if scaling_rows:
            parts += ["Scaling (our engine only):", table(scaling_header, scaling_rows, markdown)]
        out.append("\n\n".join(parts))
    print("\n" + out[0])
    if args.markdown:
        Path(args.markdown).write_text("\n".join(f"{line}  " for line in head)
                                       + "\n\n" + out[1] + "\n")
        print(f"\nMarkdown written to {args.markdown}")
    failed = any(v is None for v in cache.values())
    if not (args.quick or args.no_parallel or args.only):
        # Parallel fits of the wide tables: n_jobs=1 against every usable core.
        import parallel
        print()
        lines = parallel.run(["W13", "W8"], sorted({1, parallel.usable_cores()}),
                             parallel.N_ROWS, 1, True, False)
        failed = failed or any("error" in line for line in lines)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main() or 0)
