"""What several test modules share: messages, the small problems of every kind,
and snapshots of what a discretizer holds, to show that a call kept or changed it."""

import json
import os
import struct
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import numpy as np
import pytest

import Sorbinet

UNTRAINED = "Cannot use discretizer outputs without first training it"
TOO_LARGE = "cannot create std::vector larger than max_size()"
ZERO_WEIGHT_LEAF = "Not possible to have a partition of weight 0 for a decision tree"


# ------------------------------------------------------- trained-state snapshot

LINE_PROBE = np.linspace(-5, 5, 41, dtype=np.float32).reshape(-1, 1)


def snapshot(disc, probe=LINE_PROBE):
    """Every output of a trained discretizer, routes of probe included, copied so
    that later calls cannot alias it."""
    return {
        "numLeaves": disc.numLeaves,
        "weights": list(disc.getLeafNodeWeights()),
        "bins": [b.copy() for b in disc.getInSampleDiscretizations()],
        "predictions": disc.getBinPredictions().copy(),
        "routes": disc.transform(probe),
    }


def assert_same_snapshot(a, b):
    assert a["numLeaves"] == b["numLeaves"]
    assert a["weights"] == b["weights"]
    assert len(a["bins"]) == len(b["bins"])
    for x, y in zip(a["bins"], b["bins"], strict=True):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(a["predictions"], b["predictions"])
    np.testing.assert_array_equal(a["routes"], b["routes"])


# ------------------------------------------------------- every kind, and outcomes

@dataclass(frozen=True)
class Kind:
    cls: type
    criterion: str
    categorical: bool
    classification: bool

    def __str__(self):
        return f"{self.cls.__name__}-{self.criterion}"

    @property
    def feature_range_message(self):
        return "feature index out of range for X" if self.categorical \
            else "features(0) must be < X.n_rows"


KINDS = [
    Kind(Sorbinet.UnivariateClassificationDiscretizer, "entropy", False, True),
    Kind(Sorbinet.UnivariateRegressionDiscretizer, "squared_error", False, False),
    Kind(Sorbinet.CategoricalClassificationDiscretizer, "gini", True, True),
    Kind(Sorbinet.CategoricalRegressionDiscretizer, "absolute_error", True, False),
]

N = 12
ONE_X = np.array([[5, 0], [1, 1], [7, 2], [3, 3], [np.nan, 4], [9, 5], [0, 6], [11, 7],
                  [2, 8], [8, 9], [np.inf, 10], [4, 11]], np.float32)
CAT_X = np.array([[1, 0, 0], [1, 0, 0], [0, 1, 0], [0, 1, 1], [0, 0, 1], [0, 0, 0],
                  [1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0], [1, 1, 0], [0, 0, 1]], np.float32)
LABELS = np.array([1, 0, 1, 0, 2, 2, 0, 2, 0, 2, 1, 0], np.uint64)
TARGETS = np.array([3, -1, 4, 1, -5, 9, 2, 6, -5, 3, 5, 8], np.float32)
PROBE_ONE = np.repeat(np.r_[-1:12:0.5, 100, np.nan, np.inf, -np.inf].astype(np.float32)[:, None],
                      2, axis=1)
PROBE_CAT = np.array([[a, b, c] for a in (0, 1) for b in (0, 1) for c in (0, 1)]
                     + [[np.nan, 0.5, 0.49]], np.float32)


def base_args(kind):
    args = dict(X=(CAT_X if kind.categorical else ONE_X).copy(),
                features=np.array([0, 1, 2] if kind.categorical else [0], np.uint64),
                y=(LABELS if kind.classification else TARGETS).copy())
    if kind.classification:
        args["numClasses"] = 3
    return args


def prior_args(kind):
    args = base_args(kind)
    args["y"] = args["y"][::-1].copy()
    return {**args, "maxDepth": 2}


def prior(kind):
    """An object trained on other data, whose outputs a failed call must keep."""
    disc = kind.cls(kind.criterion)
    disc.Train(**prior_args(kind))
    return disc


# ------------------------------------------------------------------ outcomes

def freeze(value):
    """Comparable form of a result; bytes keep NaN equal to itself."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, list):
        return ("list", tuple(freeze(v) for v in value))
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    return value


def outcome(call):
    try:
        return ("ok", freeze(call()))
    except Exception as error:  # noqa: BLE001 - the exception is the outcome
        return ("raises", type(error).__name__, str(error))


def outcomes(disc):
    """Every output of a discretizer, trained or not, as a comparable outcome."""
    categorical = (Sorbinet.CategoricalClassificationDiscretizer,
                   Sorbinet.CategoricalRegressionDiscretizer)
    probe = PROBE_CAT if isinstance(disc, categorical) else PROBE_ONE
    return {"numLeaves": disc.numLeaves,
            "weights": outcome(disc.getLeafNodeWeights),
            "bins": outcome(disc.getInSampleDiscretizations),
            "predictions": outcome(disc.getBinPredictions),
            "routes": outcome(lambda: disc.transform(probe))}


def untrained(disc):
    return all(outcomes(disc)[k] == ("raises", "RuntimeError", UNTRAINED)
               for k in ("weights", "bins", "predictions", "routes"))


# ------------------------------------------------------- a child with a memory limit

# AddressSanitizer reserves terabytes of address space for its shadow memory and
# pads every allocation, so a budget of memory means nothing under it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
skip_memory_budget_under_asan = pytest.mark.skipif(
    UNDER_ASAN, reason="memory budgets do not hold under AddressSanitizer")

def run_limited(code, above_baseline_mib=None, timeout=60):
    """Runs `code` in a child interpreter that has imported NumPy and the binner, and
    returns the JSON of its last line of output. With `above_baseline_mib`, the
    child runs under an address-space limit of that much above what it holds
    once imported: a blow-up fails the test instead of the machine."""
    limit = "" if above_baseline_mib is None else f"""
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        limit = size + ({above_baseline_mib} << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    """
    script = textwrap.dedent(f"""
        import json, resource, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import numpy as np
        from sorbinet_learn import SupervisedBinner
    """) + textwrap.dedent(limit) + textwrap.dedent(code)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=env, timeout=timeout)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.strip().splitlines()[-1])
