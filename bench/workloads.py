"""Benchmark workloads: the data of each one and the code that is timed.

A workload is a `Workload` record: `make(n)` builds its data (fixed seeds, a
real signal in the target), `ours(data)` returns the callable timed for
Sorbinet and `peers` the callables timed for the reference tools. Only the
callables are timed; building the data is not. bench/run.py runs every
(workload, engine) pair in a process of its own.

W10, W11 and W12 are families: the workload of that name and its siblings
(W10.blocks-0.8, ...) share its settings and timed code, each with data of its
own generator, so that no one data set can be tuned to. Each family has a
held-out member (W10.heldout, ...) whose generator, noise and class layout
are drawn from HELDOUT_SEED_ENV, which bench/run.py sets afresh at every run.
"""

import os
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np

SEED = 20250101
FEATURE0 = np.array([0], dtype=np.uint64)
HELDOUT_SEED_ENV = "SORBINET_HELDOUT_SEED"


@dataclass
class Workload:
    name: str
    title: str
    n: int                    # samples in the full run
    weighted: bool
    make: Callable            # make(n) -> dict of arrays and settings
    ours: Callable            # ours(data) -> callable timed for Sorbinet
    peers: dict = field(default_factory=dict)  # name -> factory(data) -> callable
    family: str = ""          # the family's workload, for its members


def rng_for(name, n):
    """The workload's own stream; a family member's is its family's and its generator's."""
    base, _, generator = name.partition(".")
    key = [SEED, int(base[1:]), n] + [ord(c) for c in generator]
    return np.random.default_rng(key)


def heldout_seed():
    """The held-out generators' seed: bench/run.py's, else a fixed one (digest, callgrind)."""
    return int(os.environ.get(HELDOUT_SEED_ENV, "0"))


def weights(rng, n, on):
    return rng.uniform(0.5, 2.0, n).astype(np.float32) if on else None


# ---- data ------------------------------------------------------------------

def univariate_classes(name, n, classes, weighted):
    """A normal feature; the class follows its band of x 60% of the time."""
    rng = rng_for(name, n)
    x = rng.normal(size=n).astype(np.float32)
    band = np.clip(((x + 2.0) / 4.0 * classes).astype(np.int64), 0, classes - 1)
    noise = rng.integers(0, classes, n)
    y = np.where(rng.random(n) < 0.6, band, noise).astype(np.uint64)
    return {"X": x.reshape(-1, 1), "y": y, "w": weights(rng, n, weighted), "classes": classes}


def univariate_values(name, n, weighted):
    """A step-and-wave function of x plus noise: about n distinct float32 targets."""
    rng = rng_for(name, n)
    x = rng.normal(size=n).astype(np.float32)
    signal = np.floor(2.0 * x) + 0.3 * np.sin(3.0 * x)
    y = (signal + rng.normal(scale=0.5, size=n)).astype(np.float32)
    return {"X": x.reshape(-1, 1), "y": y, "w": weights(rng, n, weighted)}


def few_values(name, n, values):
    """A coded variable: `values` distinct feature values, each with its own rate of class 1."""
    rng = rng_for(name, n)
    codes = rng.integers(0, values, n)
    rate = rng.uniform(0.1, 0.9, values)
    y = (rng.random(n) < rate[codes]).astype(np.uint64)
    x = (codes * 1.5 - 2.0).astype(np.float32)
    return {"X": x.reshape(-1, 1), "y": y, "w": None, "classes": 2}


def noise_classes(name, n, classes):
    """A normal feature and labels that do not depend on it."""
    rng = rng_for(name, n)
    x = rng.normal(size=n).astype(np.float32)
    y = rng.integers(0, classes, n).astype(np.uint64)
    return {"X": x.reshape(-1, 1), "y": y, "w": None, "classes": classes}


# ---- data families (W10 to W12) ----------------------------------------------

def family_classes(name, n, classes, kind, noise, blocks=64):
    """Labels from one normal feature. kind: "band", the class follows its band of
    x; "blocks", x's range cut into `blocks` blocks of equal probability, each with
    a class drawn at random, so that neighbouring blocks' classes are in no order;
    "xor", the band's class XOR-ed with random bits (taken modulo the class count);
    "noise", labels independent of x. With probability `noise` a label is drawn
    afresh instead ("band", "blocks"), or XOR-ed ("xor")."""
    rng = rng_for(name, n)
    x = rng.normal(size=n).astype(np.float32)
    band = np.clip(((x + 2.0) / 4.0 * classes).astype(np.int64), 0, classes - 1)
    hit = rng.random(n) < noise
    if kind == "band":
        y = np.where(hit, rng.integers(0, classes, n), band)
    elif kind == "blocks":
        edges = np.quantile(x, np.linspace(0, 1, blocks + 1)[1:-1])
        of_block = rng.integers(0, classes, blocks)
        y = np.where(hit, rng.integers(0, classes, n), of_block[np.searchsorted(edges, x)])
    elif kind == "xor":
        bits = max(1, int(classes - 1).bit_length())
        flips = rng.integers(0, 1 << bits, n)
        y = np.where(hit, (band ^ flips) % classes, band)
    else:
        y = rng.integers(0, classes, n)
    return {"X": x.reshape(-1, 1), "y": y.astype(np.uint64), "w": None, "classes": classes}


def heldout_classes(name, n, classes):
    """A classification generator whose kind, noise and block count come from the held-out seed."""
    pick = np.random.default_rng([SEED, heldout_seed(), int(name.partition(".")[0][1:])])
    kind = str(pick.choice(["band", "blocks", "xor", "noise"]))
    return family_classes(name, n, classes, kind, float(pick.uniform(0.05, 0.95)),
                          int(pick.integers(4, 1025)))


def family_values(name, n, outputs, kind, scale):
    """Targets of one normal feature, per output its own scale: kind "steps" is W3's
    step-and-wave signal plus normal noise, "smooth" a sum of slow sines plus
    normal noise, "heavy" the step-and-wave plus Student t noise of 2 degrees of
    freedom, "noise" normal noise alone; `scale` is the noise's."""
    rng = rng_for(name, n)
    x = rng.normal(size=n).astype(np.float32)
    sizes = rng.uniform(0.5, 2.0, outputs)
    if kind == "smooth":
        signal = np.sin(1.3 * x) + 0.5 * np.cos(0.7 * x + 1.0)
    elif kind == "noise":
        signal = np.zeros(n)
    else:
        signal = np.floor(2.0 * x) + 0.3 * np.sin(3.0 * x)
    if kind == "heavy":
        noise = rng.standard_t(2, size=(n, outputs))
    else:
        noise = rng.normal(size=(n, outputs))
    y = signal[:, None] * sizes + scale * noise
    return {"X": x.reshape(-1, 1), "y": y.astype(np.float32), "w": None}


def heldout_values(name, n, outputs):
    """A regression generator whose kind and noise scale come from the held-out seed."""
    pick = np.random.default_rng([SEED, heldout_seed(), int(name.partition(".")[0][1:])])
    kind = str(pick.choice(["steps", "smooth", "heavy", "noise"]))
    return family_values(name, n, outputs, kind, float(pick.uniform(0.1, 2.0)))


def several_values(name, n, outputs):
    """W3's step-and-wave signal with its own noise and scale per output: (n, outputs)."""
    rng = rng_for(name, n)
    x = rng.normal(size=n).astype(np.float32)
    scale = rng.uniform(0.5, 2.0, outputs)
    signal = np.floor(2.0 * x) + 0.3 * np.sin(3.0 * x)
    y = signal[:, None] * scale + rng.normal(scale=0.5, size=(n, outputs))
    return {"X": x.reshape(-1, 1), "y": y.astype(np.float32), "w": None}


def one_hot(rng, n, k):
    """Zipf-like category frequencies; 2% of the rows have no category."""
    p = 1.0 / np.arange(1, k + 1) ** 0.8
    codes = rng.choice(k, size=n, p=p / p.sum())
    X = np.zeros((n, k), dtype=np.float32)
    has = rng.random(n) >= 0.02
    X[np.flatnonzero(has), codes[has]] = 1.0
    return X, codes


def categorical_classes(name, n, k, classes, weighted):
    rng = rng_for(name, n)
    X, codes = one_hot(rng, n, k)
    cum = np.cumsum(rng.dirichlet(np.ones(classes), size=k), axis=1)  # class mix per category
    y = (rng.random(n)[:, None] > cum[codes]).sum(axis=1)
    return {"X": X, "y": np.minimum(y, classes - 1).astype(np.uint64),
            "w": weights(rng, n, weighted), "classes": classes, "k": k}


def categorical_values(name, n, k, weighted):
    rng = rng_for(name, n)
    X, codes = one_hot(rng, n, k)
    effect = rng.normal(scale=2.0, size=k)
    y = (effect[codes] + rng.laplace(scale=1.0, size=n)).astype(np.float32)
    return {"X": X, "y": y, "w": weights(rng, n, weighted), "k": k}


# ---- timed code --------------------------------------------------------------

def sorbinet():
    import Sorbinet
    return Sorbinet


def leaf_size(n):
    """W1's minimum leaf: 5000 at a million samples, the same share at any n."""
    return max(1, n // 200)


def train_classifier(d, criterion, **limits):
    S = sorbinet()

    def run():
        disc = S.UnivariateClassificationDiscretizer(criterion)
        disc.Train(d["X"], FEATURE0, d["y"], d["classes"], sample_weight=d["w"], **limits)
        return disc
    return run


def train_regressor(d, criterion, **limits):
    S = sorbinet()

    def run():
        disc = S.UnivariateRegressionDiscretizer(criterion)
        disc.Train(d["X"], FEATURE0, d["y"], sample_weight=d["w"], **limits)
        return disc
    return run


def sklearn_tree(d, regression, **params):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
    cls = DecisionTreeRegressor if regression else DecisionTreeClassifier

    def run():
        return cls(random_state=0, min_impurity_decrease=1e-7, **params).fit(
            d["X"], d["y"], sample_weight=d["w"])
    return run


def argsort(d):
    column = np.ascontiguousarray(d["X"][:, 0])
    return lambda: np.argsort(column)


def w1_limits(d):
    return {"minLeafSize": leaf_size(len(d["y"])), "maxLeafNodes": 32}


def w1_peer(d):
    return sklearn_tree(d, False, criterion="gini", min_samples_leaf=leaf_size(len(d["y"])),
                        max_leaf_nodes=32)


# W5: a 32-bin model trained (untimed) on its own sample; the timed part routes
# n new samples. The peer searches the same thresholds, rebuilt from the bins
# (each lies halfway between the neighbouring training values).

def w5_make(n):
    train = univariate_classes("W5", 200_000, 2, True)
    disc = sorbinet().UnivariateClassificationDiscretizer("gini")
    disc.Train(train["X"], FEATURE0, train["y"], 2, minLeafSize=500, maxLeafNodes=32,
               sample_weight=train["w"])
    x = train["X"][:, 0]
    bins = disc.getInSampleDiscretizations()[:disc.numLeaves]
    tops = [float(x[b].max()) for b in bins]
    bottoms = [float(x[b].min()) for b in bins]
    thresholds = np.array([0.5 * tops[i] + 0.5 * bottoms[i + 1] for i in range(len(bins) - 1)])
    X = np.random.default_rng([SEED, 5, n]).normal(size=(n, 1)).astype(np.float32)
    return {"model": disc, "thresholds": thresholds, "X": X}


def w5_ours(d):
    return lambda: d["model"].transform(d["X"])


def w5_searchsorted(d):
    values = np.ascontiguousarray(d["X"][:, 0])
    return lambda: np.searchsorted(d["thresholds"], values, side="left")


def categorical(d, cls, criterion, **limits):
    S = sorbinet()
    features = np.arange(d["k"], dtype=np.uint64)

    def run():
        disc = getattr(S, cls)(criterion)
        if "classes" in d:
            disc.Train(d["X"], features, d["y"], d["classes"], sample_weight=d["w"], **limits)
        else:
            disc.Train(d["X"], features, d["y"], sample_weight=d["w"], **limits)
        return disc
    return run


# W8: a table binned column by column, as a data scientist bins one. The
# estimator (ours) against the loop users write by hand with scikit-learn's
# trees, against the same loop calling the module directly (the estimator's
# own overhead), and against itself on two processes.

W8_NUMERIC, W8_CATEGORICAL, W8_LEVELS, W8_BINS = 100, 10, 20, 16


def w8_make(n):
    """A DataFrame of float64 columns (2% missing) and category columns; a binary target."""
    import pandas as pd
    rng = rng_for("W8", n)
    numeric = rng.normal(size=(n, W8_NUMERIC))
    codes = rng.integers(0, W8_LEVELS, size=(n, W8_CATEGORICAL))
    effect = rng.normal(size=(W8_CATEGORICAL, W8_LEVELS))
    score = (numeric[:, :10] @ rng.normal(size=10) * 0.3
             + effect[np.arange(W8_CATEGORICAL), codes].sum(axis=1) * 0.3)
    y = (score + rng.logistic(size=n) > 0).astype(np.int64)
    numeric[rng.random(numeric.shape) < 0.02] = np.nan
    frame = pd.DataFrame(numeric, columns=[f"x{j}" for j in range(W8_NUMERIC)])
    levels = [f"level{i:02d}" for i in range(W8_LEVELS)]
    for j in range(W8_CATEGORICAL):
        frame[f"c{j}"] = pd.Categorical.from_codes(codes[:, j], categories=levels)
    return {"X": frame, "y": y}


def w8_binner(d, n_jobs):
    from sorbinet_learn import SupervisedBinner

    def run():
        return SupervisedBinner(max_bins=W8_BINS, n_jobs=n_jobs).fit_transform(d["X"], d["y"])
    return run


def w8_columns(d):
    """Per column: (categorical, float values or category codes, number of categories)."""
    out = []
    for _, col in d["X"].items():
        if hasattr(col, "cat"):
            codes = col.cat.codes.to_numpy()
            out.append((True, codes, len(col.cat.categories)))
        else:
            out.append((False, col.to_numpy(), 0))
    return out


def w8_module(d):
    """The module called directly per column, data converted as the module needs it."""
    S = sorbinet()
    y = d["y"].astype(np.uint64)

    def run():
        out = np.empty(d["X"].shape, dtype=np.int64)
        for j, (categorical, values, k) in enumerate(w8_columns(d)):
            if categorical:
                X = np.zeros((len(values), k), dtype=np.float32)
                X[np.arange(len(values)), values] = 1.0
                disc = S.CategoricalClassificationDiscretizer("gini")
                disc.Train(X, np.arange(k, dtype=np.uint64), y, 2, maxLeafNodes=W8_BINS)
            else:
                X = values.astype(np.float32).reshape(-1, 1)
                disc = S.UnivariateClassificationDiscretizer("gini")
                disc.Train(X, FEATURE0, y, 2, maxLeafNodes=W8_BINS)
            out[:, j] = disc.transform(X)
        return out
    return run


def w8_sklearn(d):
    """scikit-learn's tree per column, fit then apply; one-hot columns for categories."""
    from sklearn.tree import DecisionTreeClassifier

    def run():
        out = np.empty(d["X"].shape, dtype=np.int64)
        for j, (categorical, values, k) in enumerate(w8_columns(d)):
            if categorical:
                X = np.zeros((len(values), k))
                X[np.arange(len(values)), values] = 1.0
            else:
                X = values.reshape(-1, 1)
            tree = DecisionTreeClassifier(max_leaf_nodes=W8_BINS, random_state=0).fit(X, d["y"])
            out[:, j] = tree.apply(X)
        return out
    return run


# W13: a wide table, timed by bench/parallel.py at every n_jobs against the same
# loop of scikit-learn trees run through joblib.

W13_COLUMNS = 1000


def w13_make(n):
    """n rows of 1,000 float32 columns (a row-major NumPy table, 4 GB at 1e6 rows);
    a binary target that 20 of them drive."""
    rng = rng_for("W13", n)
    X = rng.standard_normal(size=(n, W13_COLUMNS), dtype=np.float32)
    score = X[:, :20] @ rng.normal(size=20).astype(np.float32)
    y = (score + rng.logistic(size=n) > 0).astype(np.int64)
    return {"X": X, "y": y}


WORKLOADS = [
    Workload(
        "W1", "gini, 1 feature, 2 classes, 32 leaves, min leaf n/200", 1_000_000, False,
        lambda n: univariate_classes("W1", n, 2, False),
        lambda d: train_classifier(d, "gini", **w1_limits(d)),
        {"sklearn": w1_peer, "argsort": argsort}),
    Workload(
        "W2", "entropy, depth-first, depth 8, min leaf 1000, 4 classes", 1_000_000, True,
        lambda n: univariate_classes("W2", n, 4, True),
        lambda d: train_classifier(d, "entropy", minLeafSize=1000, maxDepth=8),
        {"sklearn": lambda d: sklearn_tree(d, False, criterion="entropy", max_depth=8,
                                           min_samples_leaf=1000),
         "argsort": argsort}),
    Workload(
        "W3", "squared error, 32 leaves", 1_000_000, False,
        lambda n: univariate_values("W3", n, False),
        lambda d: train_regressor(d, "squared_error", maxLeafNodes=32),
        {"sklearn": lambda d: sklearn_tree(d, True, criterion="squared_error",
                                           max_leaf_nodes=32)}),
    Workload(
        "W4", "absolute error, 32 leaves, ~n distinct targets", 1_000_000, True,
        lambda n: univariate_values("W4", n, True),
        lambda d: train_regressor(d, "absolute_error", maxLeafNodes=32),
        {"sklearn": lambda d: sklearn_tree(d, True, criterion="absolute_error",
                                           max_leaf_nodes=32)}),
    Workload(
        "W5", "transform through a 32-bin model", 1_000_000, True,
        w5_make, w5_ours, {"searchsorted": w5_searchsorted}),
    Workload(
        "W6", "categorical gini, 50 one-hot categories, 3 classes, 16 leaves", 1_000_000, True,
        lambda n: categorical_classes("W6", n, 50, 3, True),
        lambda d: categorical(d, "CategoricalClassificationDiscretizer", "gini",
                              maxLeafNodes=16),
        {"sklearn": lambda d: sklearn_tree(d, False, criterion="gini", max_leaf_nodes=16),
         "numpy": lambda d: (lambda: (d["X"] >= 0.5).argmax(axis=1))}),
    Workload(
        "W7", "categorical absolute error, 20 one-hot categories, 16 leaves", 200_000, False,
        lambda n: categorical_values("W7", n, 20, False),
        lambda d: categorical(d, "CategoricalRegressionDiscretizer", "absolute_error",
                              maxLeafNodes=16),
        {"sklearn": lambda d: sklearn_tree(d, True, criterion="absolute_error",
                                           max_leaf_nodes=16)}),
    Workload(
        "W8", "SupervisedBinner fit + transform, 100 numeric + 10 categorical columns "
        "(20 levels), 2 classes, 16 bins, n_jobs=1", 100_000, False,
        w8_make, lambda d: w8_binner(d, 1),
        {"sklearn": w8_sklearn, "module": w8_module, "n_jobs=2": lambda d: w8_binner(d, 2)}),
    Workload(
        "W9", "gini, 5 distinct feature values, 2 classes, no limits", 200_000, False,
        lambda n: few_values("W9", n, 5),
        lambda d: train_classifier(d, "gini"),
        {"sklearn": lambda d: sklearn_tree(d, False, criterion="gini")}),
    Workload(
        "W10", "entropy, 1000 classes, 32 leaves", 200_000, False,
        lambda n: univariate_classes("W10", n, 1000, False),
        lambda d: train_classifier(d, "entropy", maxLeafNodes=32),
        {"sklearn": lambda d: sklearn_tree(d, False, criterion="entropy", max_leaf_nodes=32)}),
    Workload(
        "W11", "absolute error, 5 outputs, 32 leaves", 200_000, False,
        lambda n: several_values("W11", n, 5),
        lambda d: train_regressor(d, "absolute_error", maxLeafNodes=32),
        {"sklearn": lambda d: sklearn_tree(d, True, criterion="absolute_error",
                                           max_leaf_nodes=32)}),
    Workload(
        "W12", "gini on noise (labels independent of the feature), 2 classes, no limits",
        200_000, False,
        lambda n: noise_classes("W12", n, 2),
        lambda d: train_classifier(d, "gini"),
        {"sklearn": lambda d: sklearn_tree(d, False, criterion="gini")}),
]


def family_members(base, classification, make_kind, make_heldout, noises, with_noise=True):
    """The siblings of workload `base`: one per (kind, noise level), pure noise unless
    the base is that already, and the held-out one."""
    kinds = ("band", "blocks", "xor") if classification else ("steps", "smooth", "heavy")
    members = [(f"{kind}-{level:g}", kind, level) for kind in kinds for level in noises]
    if with_noise:
        members.append(("noise", "noise", 1.0))
    out = []
    for label, kind, level in members:
        name = f"{base.name}.{label}"
        out.append(Workload(
            name, f"{base.name}'s settings; data: {kind}, noise {level:g}", base.n, base.weighted,
            lambda n, name=name, kind=kind, level=level: make_kind(name, n, kind, level),
            base.ours, base.peers, base.name))
    name = f"{base.name}.heldout"
    out.append(Workload(name, f"{base.name}'s settings; data: held out (drawn afresh each run)",
                        base.n, base.weighted, lambda n, name=name: make_heldout(name, n),
                        base.ours, base.peers, base.name))
    return out


def add_families(workloads):
    """W10's own data is "band" at noise 0.4, W11's "steps" at scale 0.5, W12's
    pure noise; their members add the other kinds at two noise levels each."""
    by_name = {w.name: w for w in workloads}
    w10, w11, w12 = by_name["W10"], by_name["W11"], by_name["W12"]
    for w in (w10, w11, w12):
        w.family = w.name
    members = family_members(
        w10, True, lambda name, n, kind, level: family_classes(name, n, 1000, kind, level),
        lambda name, n: heldout_classes(name, n, 1000), (0.2, 0.6))
    members += family_members(
        w11, False, lambda name, n, kind, level: family_values(name, n, 5, kind, level),
        lambda name, n: heldout_values(name, n, 5), (0.1, 2.0))
    members += family_members(
        w12, True, lambda name, n, kind, level: family_classes(name, n, 2, kind, level),
        lambda name, n: heldout_classes(name, n, 2), (0.2, 0.6), with_noise=False)
    return workloads + members


WORKLOADS = add_families(WORKLOADS)
BY_NAME = {w.name: w for w in WORKLOADS}
