"""A digest of what each workload's timed call produces, to show that a change
of the engine leaves every result bit for bit as it was.

    PYTHONPATH=build/python python3.14 bench/digest.py [--only W1,W3] [--n 100000]

Per workload it prints a SHA-256 over the trained model's leaf weights, bin
predictions, in-sample bins and the transform of the training X (W5: the
transform it times; W8: the binned table). Run it before and after a change
and compare the lines.
"""

import argparse
import hashlib
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import workloads  # noqa: E402


def digest_of(parts):
    h = hashlib.sha256()
    for part in parts:
        a = np.ascontiguousarray(np.asarray(part))
        h.update(str(a.dtype).encode() + str(a.shape).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:16]


def model_parts(model, X):
    parts = [np.array(model.getLeafNodeWeights(), dtype=np.float64),
             model.getBinPredictions(), model.transform(X)]
    parts += list(model.getInSampleDiscretizations())
    return parts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", help="comma-separated workloads")
    ap.add_argument("--n", type=int, help="samples instead of each workload's own")
    args = ap.parse_args()
    names = args.only.split(",") if args.only else [w.name for w in workloads.WORKLOADS]
    for name in names:
        w = workloads.BY_NAME[name]
        data = w.make(args.n or w.n)
        out = w.ours(data)()
        if name == "W5":
            parts = [out]
        elif name == "W8":
            parts = [np.asarray(out)]
        else:
            parts = model_parts(out, data["X"])
        print(f"{name} {digest_of(parts)}", flush=True)


if __name__ == "__main__":
    main()
