"""Instructions of one timed call per workload, counted by callgrind.

    make callgrind                                       # every workload
    make callgrind CALLGRIND_ARGS="--only W1,W4 --save before.json"
    make callgrind CALLGRIND_ARGS="--compare before.json"

Unlike times, these counts repeat exactly on a shared machine, so they can
show a change of a fraction of a percent. Each workload runs in a process of
its own under `valgrind --tool=callgrind --collect-atstart=no`. The process
builds the data and runs the workload's timed call (bench/workloads.py: one
`Train`, or W5's `transform`) once uncounted, so that first-call costs
(imports, caches) fall outside. It then counts two regions, marked through
bench/callgrind_region.c: an empty Python call, then the timed call. The
figure reported is the second minus the first: the call as Python makes it,
argument conversion included, without the fixed cost of entering and leaving
a region. Hash randomisation is off, so a rerun on the same build gives the
same figure to within a few hundred instructions (a millionth).
bench/callgrind_baseline.json holds the counts of the reference build that
later changes are set against (--compare); no workload may exceed it by 5%.
--keep DIR keeps each timed call's callgrind file there (DIR/W1.out), for
callgrind_annotate.

The build measured is the one `make build` makes (Release, as shipped). W4
runs at 300,000 samples by default (a full million takes minutes under
callgrind); --n W4=1000000 overrides this, and the same for any workload.
"""

import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_N = {"W4": 300_000}
LIMIT = 1.05   # --compare flags any workload above this ratio


def region_library(build):
    """The region library, compiled beside the build when missing or stale."""
    source = HERE / "callgrind_region.c"
    library = Path(build) / "callgrind_region.so"
    if not library.exists() or library.stat().st_mtime < source.stat().st_mtime:
        library.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-o",
                        str(library), str(source)], check=True)
    return library


def child(args):
    sys.path.insert(0, str(HERE))
    import workloads
    region = ctypes.CDLL(str(args.library))
    w = workloads.BY_NAME[args.child]
    run = w.ours(w.make(args.n))
    run()

    def empty():   # the same call shape as run
        return None

    region.region_begin()
    empty()
    region.region_end()
    # The result is held past the region and freed after it, as the timed runs of bench/run.py
    # free theirs after the clock stops: freeing a model of 1e5 leaves is no part of training.
    region.region_begin()
    result = run()
    region.region_end()
    del result


def totals(path):
    """The instructions a callgrind output file counts."""
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise ValueError(f"{path}: no totals")


def count(name, n, library, keep=None):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        env = dict(os.environ, PYTHONHASHSEED="0")
        proc = subprocess.run(
            # Names written in full: a dump must not refer to ids that only an
            # earlier dump defines, or callgrind_annotate cannot name functions.
            ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--compress-strings=no",
             f"--callgrind-out-file={out}", sys.executable, str(Path(__file__).resolve()),
             "--child", name, "--n", str(n), "--library", str(library)],
            env=env, capture_output=True, text=True, check=False)
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr)
            raise SystemExit(f"{name}: the counted process failed")
        # region_end() dumps to callgrind.out.1, .2, ... in the order of the regions.
        empty, call = (totals(f"{out}.{i}") for i in (1, 2))
        if keep:
            Path(keep).mkdir(parents=True, exist_ok=True)
            shutil.copyfile(f"{out}.2", Path(keep) / f"{name}.out")
    return call - empty


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", help="comma-separated workloads, e.g. W1,W4")
    parser.add_argument("--n", action="append", default=[], metavar="W=N",
                        help="samples for a workload (repeatable)")
    parser.add_argument("--build", default="build", help="build directory of the module")
    parser.add_argument("--save", help="write the counts to this JSON file")
    parser.add_argument("--compare", help="JSON file of earlier counts to set these against")
    parser.add_argument("--keep", metavar="DIR", help="keep each timed call's callgrind file here")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--library", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.n = int(args.n[0])
        return child(args)

    sys.path.insert(0, str(HERE))
    import workloads
    sizes = {w.name: DEFAULT_N.get(w.name, w.n) for w in workloads.WORKLOADS}
    for item in args.n:
        name, value = item.split("=")
        sizes[name] = int(float(value))
    # By default the workloads themselves; a family's other members on request.
    names = args.only.split(",") if args.only else [s for s in sizes if "." not in s]
    before = json.loads(Path(args.compare).read_text()) if args.compare else {}
    library = region_library(args.build)
    counts = {}
    failed = False
    for name in names:
        instructions = count(name, sizes[name], library, args.keep)
        counts[name] = {"n": sizes[name], "instructions": instructions}
        line = f"{name}  n={sizes[name]:<9}  {counts[name]['instructions']:>15,}"
        old = before.get(name)
        if old and old["n"] == sizes[name]:
            ratio = counts[name]["instructions"] / old["instructions"]
            over = ratio > LIMIT
            failed |= over
            line += f"  before {old['instructions']:>15,}  ratio {ratio:.4f}"
            line += "  OVER" if over else ""
        print(line, flush=True)
    if args.save:
        Path(args.save).write_text(json.dumps(counts, indent=1) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
