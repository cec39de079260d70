"""Descriptions of fitted binners as untrusted input: whatever a file holds, loading
it raises ValueError naming the field, or gives a binner whose every output agrees
with its own bins."""

import copy
import dataclasses
import json
import math
import random
import re
from functools import cache

import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import SupervisedBinner
from support import run_limited

# Every test pins the parameters it relies on.
PINNED = {"max_bins": 4, "min_bin_size": 1}


def _frame(rng, n):
    x = rng.normal(size=n)
    x[rng.random(n) < 0.1] = np.nan
    x[rng.random(n) < 0.05] = -999.0
    return pd.DataFrame({
        "x": x,
        "c": rng.choice(["north", "south", "east", "west", "centre"], n),
        "k": pd.Categorical(rng.choice(list("pqrs"), n), categories=list("srqp")),
    })


@cache
def _fitted(kind):
    rng = np.random.default_rng(29)
    n = 300
    X = _frame(rng, n)
    signal = np.nan_to_num(X["x"].to_numpy()).clip(-3, 3) + (X["c"] == "east") - (X["k"] == "q")
    if kind in ("binary", "plain binary"):
        y = (signal + rng.normal(size=n) > 0.2).astype(int)
        codes = [-999] if kind == "binary" else None
        binner = SupervisedBinner(special_codes=codes, **PINNED).fit(X, y)
    elif kind == "labels":
        y = np.array(["bad", "fair", "good"])[np.digitize(signal, [-0.5, 0.7])]
        binner = SupervisedBinner(**PINNED).fit(X, y)
    elif kind == "many edges":
        # Unlimited trees on noise: more edges than routing counts through, so
        # transform searches them.
        y = rng.integers(0, 2, n)
        binner = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, y)
        assert len(binner.bin_edges_[0]) > 64
    else:
        y = np.column_stack([signal + rng.normal(size=n), rng.normal(size=n)])
        binner = SupervisedBinner(**PINNED).fit(X, y)
    return binner.to_dict()


def first_version(description):
    """What the first version wrote: no newer parameters, no per-bin statistics, no
    grouping of categories but chains."""
    old = copy.deepcopy(description)
    old["version"] = 1
    for name in ("special_codes", "monotonic", "pos_label", "categorical_grouping",
                 "category_order", "user_splits"):
        old["params"].pop(name, None)
    old.pop("target_summary", None)
    for column in old["columns"]:
        for name in ("class_weights", "summary", "special_codes", "direction", "grouping",
                     "order", "class_counts"):
            column.pop(name, None)
    return old


def description(kind):
    if kind == "first version":
        return first_version(_fitted("plain binary"))
    return copy.deepcopy(_fitted(kind))


def probe(binner=None, n=120):
    """Rows to transform: the training frame's kind of values with extremes, or for a
    given binner a column per its columns, numeric or of its own categories."""
    X = _frame(np.random.default_rng(7), n)
    X.loc[:3, "c"] = ["unseen", None, "north", "west"]
    X.loc[:3, "x"] = [np.inf, -np.inf, 1e39, -999.0]
    if binner is None:
        return X
    columns = {}
    for j, groups in enumerate(binner.bin_categories_):
        if groups is None:
            columns[j] = X["x"].to_numpy()
            continue
        seen = [c for group in groups for c in group.tolist()]
        extra = ["unseen"] if all(isinstance(c, str) for c in seen) else []
        pool = [*seen, *extra, None]
        values = np.empty(n, dtype=object)
        values[:] = [pool[i % len(pool)] for i in range(n)]
        columns[j] = values
    names = getattr(binner, "feature_names_in_", None)
    return pd.DataFrame(columns).set_axis(
        names if names is not None else [f"x{j}" for j in columns], axis=1)


# ------------------------------------------------------------------ hostile rows

def at(path, value):
    """A change that sets the field at `path` (keys and indices) to `value`."""
    def change(d):
        *parents, last = path
        for key in parents:
            d = d[key]
        d[last] = value(d[last]) if callable(value) else value
    return change


def delete(path):
    def change(d):
        *parents, last = path
        for key in parents:
            d = d[key]
        del d[last]
    return change


def nested(depth, leaf=1.0):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def cycle():
    value = [1.0]
    value.append(value)
    return value


NUM, CAT, PANDAS = ("columns", 0), ("columns", 1), ("columns", 2)

HOSTILE = [
    # Bins that do not fit the edges or categories.
    ("category bins far beyond the bins", "binary", at((*CAT, "category_bins"),
                                                       lambda b: [10**6] * len(b)),
     r"columns\[1\]\.category_bins\[0\] must be a bin below"),
    ("negative category bin", "binary", at((*CAT, "category_bins", 0), -3),
     r"columns\[1\]\.category_bins\[0\] must be an int in \[0, "),
    ("category bin in the no-category bin", "labels",
     at((*CAT, "category_bins", 0), lambda b: len(_fitted("labels")["columns"][1]["counts"]) - 1),
     r"the last of the \d+ bins holds no category"),
    ("a category bin too few", "binary", at((*CAT, "category_bins"), lambda b: b[:-1]),
     r"category_bins must hold one bin per category \(5\); got 4"),
    ("an edge more than the bins", "binary", at((*NUM, "edges"), lambda e: [*e, e[-1] + 1.0]),
     r"columns\[0\] holds \d+ edges and 1 special codes, hence \d+ bins, but statistics of"),
    ("a special code more than the bins", "binary",
     at((*NUM, "special_codes"), lambda c: [*c, -1.0]), r"hence \d+ bins, but statistics of"),
    ("reversed edges", "binary", at((*NUM, "edges"), lambda e: e[::-1]),
     r"edges\[1\] must be above the edge before it .* strictly ascending"),
    ("an edge out of order among many", "many edges",
     at((*NUM, "edges"), lambda e: [*e[:40], e[41], e[40], *e[42:]]),
     r"columns\[0\]\.edges\[41\] must be above the edge before it"),
    ("an edge twice", "regression", at((*NUM, "edges"), lambda e: [e[0], *e[:-1]]),
     r"edges\[1\] must be above the edge before it"),
    ("NaN edge", "binary", at((*NUM, "edges", 0), math.nan),
     r"columns\[0\]\.edges\[0\] must be a finite number"),
    ("infinite edge", "labels", at((*NUM, "edges", 0), -math.inf),
     r"edges\[0\] must be a finite number"),
    ("edge beyond float32", "binary", at((*NUM, "edges", -1), 1e300),
     r"must be a finite number in \[-3\.40282\d*e\+38, 3\.40282\d*e\+38\]"),
    ("edge of text", "binary", at((*NUM, "edges", 0), "0.5"),
     r"edges\[0\] must be a number; got '0.5'"),
    ("NaN special code", "binary", at((*NUM, "special_codes", 0), math.nan),
     r"special_codes\[0\] must be a number \(not NaN\)"),
    ("special code twice in float32", "binary",
     at((*NUM, "special_codes"), [-999.0, -999.00001]), r"holds a code twice"),
    ("void dtype", "labels", at(("classes", 0, "dtype"), "V1000000000"),
     r"classes\[0\]\.dtype 'V1000000000' is not a dtype"),
    ("dtype not a str", "binary", at((*CAT, "categories", "dtype"), 8),
     r"categories\.dtype must be a str; got 8"),
    ("dtype that NumPy refuses", "binary", at((*CAT, "categories", "dtype"), "<i3"),
     r"'<i3' is not a dtype"),
    # Values that do not fit their dtype, or repeat.
    ("text categories of an integer dtype", "binary", at((*CAT, "categories", "dtype"), "<i8"),
     r"categories\.values\[0\] is not a value of dtype '<i8': 'centre'"),
    ("int8 category of 1000", "binary", at((*CAT, "categories"),
                                           {"dtype": "|i1", "values": [1000, 1, 2, 3, 4]}),
     r"values\[0\] is not a value of dtype '\|i1': 1000"),
    ("a category twice", "binary", at((*CAT, "categories", "values", 1), "centre"),
     r"categories\.values holds a value twice"),
    ("a NaN category", "binary", at((*CAT, "categories"),
                                    {"dtype": "<f8", "values": [0.5, math.nan, 2, 3, 4]}),
     r"values\[1\] is not a value of dtype '<f8': nan"),
    ("text longer than its dtype", "binary", at((*CAT, "categories", "dtype"), "<U2"),
     r"values\[0\] is not a value of dtype '<U2': 'centre'"),
    ("classes unsorted", "labels", at(("classes", 0, "values"), lambda v: v[::-1]),
     r"classes\[0\] must be sorted ascending"),
    ("classes of types that do not sort", "labels", at(("classes", 0),
                                                       {"dtype": "object", "values": ["a", 1, 2]}),
     r"classes\[0\] holds labels that cannot be sorted together"),
    # Missing or retyped fields (KeyError, TypeError before).
    ("no columns field", "binary", delete(("columns",)), r"misses the field 'columns'"),
    ("no counts", "binary", delete((*NUM, "counts")),
     r"description\.columns\[0\] misses the field 'counts'"),
    ("no categories", "binary", delete((*CAT, "categories")), r"misses the field 'categories'"),
    ("unknown column kind", "binary", at((*NUM, "kind"), "tree"),
     r"columns\[0\]\.kind must be one of \['numeric', 'categorical'\]; got 'tree'"),
    ("column not a dict", "binary", at(NUM, [1, 2]), r"columns\[0\] must be a dict; got list"),
    ("counts of text", "binary", at((*NUM, "counts"), "many"),
     r"columns\[0\]\.counts must be a list; got 'many'"),
    ("counts beyond int64", "binary", at((*NUM, "counts", 0), 10**30),
     r"counts\[0\] must be an int in \[0, 9223372036854775807\]"),
    ("weights that add up to infinity", "binary", at((*NUM, "weights"), lambda w: [1e308] * len(w)),
     r"columns\[0\]\.weights adds up beyond float64's range"),
    ("class weights that add up to infinity", "labels",
     at((*CAT, "class_weights"), lambda w: [[1e308] * len(r) for r in w]),
     r"columns\[1\]\.class_weights adds up beyond float64's range"),
    ("no weight at all", "binary", at((*NUM, "weights"), lambda w: [0.0] * len(w)),
     r"weights adds up to 0"),
    ("counts that add up beyond int64", "binary",
     at((*NUM, "counts"), lambda c: [2**62] * len(c)), r"counts adds up beyond"),
    ("negative weight", "binary", at((*NUM, "weights", 0), -1.0),
     r"weights\[0\] must be a finite number in \[0\.0, inf\]"),
    ("weights of another length", "binary", at((*NUM, "weights"), lambda w: w[:-1]),
     r"columns\[0\]\.weights must hold \d+ entries"),
    ("unknown field in a column", "binary", at((*NUM, "threshold"), 3),
     r"columns\[0\] holds fields that a numeric column of version 3 has not: \['threshold'\]"),
    ("field of a later version", "first version", at((*NUM, "summary"), None),
     r"numeric column of version 1 has not: \['summary'\]"),
    # Groupings whose order does not hold the categories, or whose groups are not
    # runs of it.
    ("grouping unknown", "binary", at((*CAT, "grouping"), "random"),
     r"columns\[1\]\.grouping must be one of \['chain', 'target', 'order', 'user'\]"),
    ("groups given by hand with an order", "binary", at((*CAT, "grouping"), "user"),
     r"columns\[1\] of grouping 'user' must have null order and direction"),
    ("order not a permutation", "binary", at((*CAT, "order"), lambda o: [0] * len(o)),
     r"columns\[1\]\.order must list every category index \(0 \.\. 4\) once"),
    ("no order for ranked groups", "binary", at((*CAT, "order"), None),
     r"columns\[1\]\.order must list every category index"),
    ("order index beyond the categories", "binary", at((*CAT, "order", 0), 10**6),
     r"columns\[1\]\.order must list every category index"),
    ("order of a chain", "labels", at((*CAT, "order"), [0, 1, 2, 3, 4]),
     r"columns\[1\] of grouping 'chain' must have null order and direction"),
    ("groups not runs of the order", "binary", at((*CAT, "order"), lambda o: o[::-1]),
     r"columns\[1\]\.category_bins must rise by 0 or 1 along the order"),
    ("a group skipped along the order", "binary",
     at((*CAT, "category_bins"), lambda b: [2 * v for v in b]),
     r"category_bins(\[\d+\] must be a bin below| must rise by 0 or 1)"),
    ("direction of target groups", "binary", at((*CAT, "direction"), "increasing"),
     r"columns\[1\]\.direction must be null for grouping 'target'"),
    ("direction unknown", "regression", at((*NUM, "direction"), "sideways"),
     r"direction must be one of \[None, 'increasing', 'decreasing'\]"),
    ("no column at all", "binary", at(("columns",), []), r"description\.columns holds no column"),
    ("feature names of another length", "binary", at(("feature_names_in",), ["x"]),
     r"feature_names_in must name the 3 columns; got 1 names"),
    ("a feature name twice", "binary", at(("feature_names_in",), ["x", "x", "k"]),
     r"feature_names_in holds a column name twice"),
    ("feature name not a str", "binary", at(("feature_names_in", 0), 0),
     r"feature_names_in\[0\] must be a str"),
    ("task unknown", "binary", at(("task",), "ranking"), r"task must be one of"),
    ("criterion of the other task", "regression", at(("criterion",), "gini"),
     r"criterion must be one of \['squared_error', "),
    ("n_outputs not the classes'", "binary", at(("n_outputs",), 2),
     r"description\.classes must hold 2 entries; got 1"),
    ("n_outputs huge", "regression", at(("n_outputs",), 10**12),
     r"target_summary must hold 1000000000000 entries; got 2"),
    ("classes for regression", "regression", at(("classes",), [{"dtype": "<i8", "values": [0]}]),
     r"classes must be null for a regression target"),
    ("no target summary", "regression", at(("target_summary",), None),
     r"target_summary must summarise the target, as column 0 summarises it per bin"),
    # Predictions and statistics that do not fit the target (IndexError before).
    ("class index beyond the classes", "binary", at((*NUM, "predictions", 0, 0), 5),
     r"columns\[0\]\.predictions\[0\]\[0\] must be a class index below 2; got 5"),
    ("negative class index", "labels", at((*CAT, "predictions", 0, 0), -1),
     r"predictions\[0\]\[0\] must be an int in \[0, "),
    ("predictions of another width", "binary", at((*NUM, "predictions", 0), [0, 1]),
     r"predictions\[0\] must hold 1 entries; got 2"),
    ("NaN prediction", "regression", at((*NUM, "predictions", 0, 1), math.nan),
     r"predictions\[0\]\[1\] must be a finite number"),
    ("class weights of a regression", "regression", at((*NUM, "class_weights"), [[1.0]]),
     r"class_weights must be null for a regression target"),
    ("class weights of another width", "labels", at((*NUM, "class_weights", 0), [1.0, 2.0]),
     r"class_weights\[0\] must hold 3 entries"),
    ("summary of a class target", "binary", at((*NUM, "summary"), [[[0.0] * 5]]),
     r"summary must be null for a class target"),
    ("summary of the wrong shape", "regression", at((*CAT, "summary", 0), [[1.0, 2.0]]),
     r"columns\[1\]\.summary\[0\] must hold 2 entries; got 1"),
    # Parameters checked as fit checks them.
    ("params not a dict", "binary", at(("params",), [1]), r"params must be a dict; got list"),
    ("unknown parameter", "binary", at(("params", "depth"), 3),
     r"params holds unknown parameters \['depth'\]"),
    ("max_bins of 2**64", "binary", at(("params", "max_bins"), 2**64),
     r"The 'max_bins' parameter .* \[1, 18446744073709551615\]"),
    ("min_bin_size negative", "binary", at(("params", "min_bin_size"), -1),
     r"The 'min_bin_size' parameter"),
    ("unknown encode", "binary", at(("params", "encode"), "bits"), r"The 'encode' parameter"),
    ("max_depth a bool", "binary", at(("params", "max_depth"), True),
     r"The 'max_depth' parameter must be a number, not a bool"),
    ("special codes NaN in params", "binary", at(("params", "special_codes"), [math.nan]),
     r"params does not pass the checks of fit: special_codes holds NaN"),
    ("category order not of pairs", "binary", at(("params", "category_order"), [["c"]]),
     r"params\.category_order\[0\] must be a \[column, levels\] pair"),
    ("category order of a key twice", "binary",
     at(("params", "category_order"), [["c", ["east"]], ["c", ["west"]]]),
     r"params\.category_order\[1\]\[0\] must be a column name or index, given once"),
    ("category order with a level twice", "binary",
     at(("params", "category_order"), [["c", ["east", "east"]]]),
     r"params does not pass the checks of fit: category_order\['c'\] lists 'east' twice"),
    ("category order of a grouping unknown", "binary",
     at(("params", "categorical_grouping"), "risk"), r"The 'categorical_grouping' parameter"),
    ("pos_label not a class", "binary", at(("params", "pos_label"), 7),
     r"params do not fit the target: pos_label=7 is not a class"),
    ("WoE of three classes", "labels", at(("params", "encode"), "woe"),
     r"encode='woe' needs a binary target with one output; got a target of 3 classes"),
    # Shapes that end walks (RecursionError before).
    ("deeply nested category", "binary", at((*CAT, "categories", "values", 0), nested(10_000)),
     r"the description is nested deeper than 16 levels"),
    ("deeply nested parameter", "binary", at(("params", "pos_label"), nested(100)),
     r"nested deeper than 16 levels"),
    ("a cycle", "binary", at(("params", "special_codes"), cycle()),
     r"holds the same list or dict twice"),
    ("an object that is not JSON", "binary", at(("params", "pos_label"), object()),
     r"holds a value of type object, which is not a JSON value"),
    # Not such a description at all.
    ("not a dict", "binary", lambda d: d.clear() or d.update(x=1),
     r"not a description of a fitted SupervisedBinner"),
    ("version not an int", "binary", at(("version",), "2"), r"description of version '2'"),
]


# Memory from a tiny file: (name, the categories of column 1 as a Python expression
# evaluated in the child, text in the message). Tried in a child under an
# address-space limit, where a blow-up fails the test.
GREEDY = [
    ("text dtype of 50 million characters", '{"dtype": "<U50000000", "values": list("abcde")}',
     r"'<U50000000' is wider than its values"),
    ("one long category among many short ones",
     '{"dtype": "<U1000000", "values": ["x" * 10**6, "0", "1", "2", "3"]}',
     r"'<U1000000' would take 20000000 bytes for 5 values of 1000004 characters"),
    ("bytes dtype of 800 million", '{"dtype": "|S800000000", "values": list("abcde")}',
     r"'\|S800000000' is not a dtype of labels or categories"),
]


def test_descriptions_that_would_take_much_memory_are_refused_before_they_allocate():
    cases = [(name, categories) for name, categories, _ in GREEDY]
    outcomes = run_limited(f"""
        from test_package_format import description
        out = []
        for name, categories in {cases!r}:
            d = description("binary")
            d["columns"][1]["categories"] = eval(categories)
            try:
                SupervisedBinner.from_dict(d)
                out.append(["loaded", ""])
            except Exception as exc:
                out.append([type(exc).__name__, str(exc)])
        print(json.dumps(out))
    """, above_baseline_mib=256)
    for (name, _, pattern), (error, message) in zip(GREEDY, outcomes, strict=True):
        assert error == "Invalid" and re.search(pattern, message), (name, error, message)


@pytest.mark.parametrize("kind, change, pattern", [r[1:] for r in HOSTILE],
                         ids=[r[0] for r in HOSTILE])
def test_hostile_descriptions_are_refused_naming_the_field(kind, change, pattern):
    d = description(kind)
    change(d)
    with pytest.raises(ValueError, match=pattern):
        SupervisedBinner.from_dict(d)


KINDS = ["binary", "labels", "regression", "many edges", "first version"]


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_of_valid_description_loads_and_agrees_with_its_bins(kind):
    d = description(kind)
    binner = SupervisedBinner.from_dict(json.loads(json.dumps(d)))
    assert_outputs_agree_with_bins(binner, probe(binner))


@pytest.mark.parametrize("dtype, values", [
    ("<U12", ["centre", "east", "north", "south", "west"]),  # wider than the longest value
    ("object", ["centre", "east", "north", "south", "west"]),
])
def test_text_categories_wider_than_their_values_load_with_their_dtype(dtype, values):
    d = description("binary")
    d["columns"][1]["categories"] = {"dtype": dtype, "values": values}
    binner = SupervisedBinner.from_dict(d)
    assert binner.to_dict()["columns"][1]["categories"]["dtype"] == dtype
    assert_outputs_agree_with_bins(binner, probe(binner))


def test_a_parameter_of_the_last_version_may_be_absent_from_an_older_one():
    binner = SupervisedBinner.from_dict(description("first version"))
    assert binner.special_codes is None and binner.monotonic is None


@pytest.mark.parametrize("encode", ["ordinal", "onehot", "prediction", "woe"])
def test_transform_refuses_a_bin_beyond_its_column(encode):
    # Bins that no checked description can give, set behind the loader's back:
    # the transform refuses them instead of indexing past its arrays.
    binner = SupervisedBinner.from_dict(description("binary")).set_params(encode=encode)
    X = probe(binner)
    state = binner._fitted()
    cat = state.column_bins[1]
    broken = dataclasses.replace(cat, category_bins=np.full_like(cat.category_bins, 10**6))
    binner._state = dataclasses.replace(state, column_bins=(state.column_bins[0], broken,
                                                            state.column_bins[2]))
    with pytest.raises(ValueError, match=r"column 1 was routed to bin 1000000 of a column of "
                                         r"\d+ bins: the fitted bins are inconsistent"):
        binner.transform(X)


# ------------------------------------------------------- the plain rule of a model

def expected_bins(binner, X):
    """Every column's bins from the binner's own attributes, by the documented rule."""
    out = np.empty(X.shape, dtype=np.int64)
    d = binner.to_dict()
    for j in range(X.shape[1]):
        values = X.iloc[:, j]
        edges, groups = binner.bin_edges_[j], binner.bin_categories_[j]
        n_bins = binner.n_bins_[j]
        if edges is not None:
            with np.errstate(over="ignore"):
                v32 = values.to_numpy(dtype=np.float64).astype(np.float32).astype(np.float64)
            bins = np.searchsorted(edges, v32, side="left")
            bins[~np.isfinite(v32)] = len(edges) + 1
            for i, code in enumerate(d["columns"][j]["special_codes"]):
                with np.errstate(over="ignore"):
                    bins[v32 == np.float64(np.float32(code))] = len(edges) + 2 + i
        else:
            lookup = {}
            for b, group in enumerate(groups):
                for c in group.tolist():
                    lookup[c] = b
            bins = np.array([lookup.get(v, n_bins - 1) if v is not None and v == v
                             else n_bins - 1 for v in values.tolist()])
        out[:, j] = bins
    return out


def assert_outputs_agree_with_bins(binner, X):
    """Ordinal, one-hot, prediction, WoE and the binning tables agree with the
    binner's `bin_edges_`, `bin_categories_` and `n_bins_`."""
    n_bins = binner.n_bins_
    expected = expected_bins(binner, X)
    names = getattr(binner, "feature_names_in_", None)
    # Given as the binner was fitted: with its column names, or without names.
    X = X.set_axis(names, axis=1) if names is not None else X.to_numpy(dtype=object)
    assert ((expected >= 0) & (expected < n_bins)).all()
    ordinal = binner.set_params(encode="ordinal").transform(X)
    np.testing.assert_array_equal(ordinal, expected)
    onehot = binner.set_params(encode="onehot").transform(X)
    dense = onehot.toarray()
    assert dense.shape == (len(X), n_bins.sum())
    offsets = np.r_[0, np.cumsum(n_bins)[:-1]]
    hot = np.zeros_like(dense)
    for j in range(X.shape[1]):
        hot[np.arange(len(X)), offsets[j] + expected[:, j]] = 1.0
    np.testing.assert_array_equal(dense, hot)
    predictions = binner.set_params(encode="prediction").transform(X)
    n_outputs = binner.n_outputs_
    assert predictions.shape == (len(X), X.shape[1] * n_outputs)
    for j in range(X.shape[1]):
        for k in range(n_outputs):
            column = predictions[:, j * n_outputs + k]
            assert_a_function_of_the_bin(column, expected[:, j])
            if binner.task_ == "classification":
                labels = binner.classes_ if n_outputs == 1 else binner.classes_[k]
                assert set(column.tolist()) <= set(labels.tolist())
    for j in range(X.shape[1]):
        table_ = None
        try:
            table_ = binner.binning_table(j)
        except ValueError as exc:
            assert "without per-bin target statistics" in str(exc)
        if table_ is not None:
            assert table_["bin"].iloc[:-1].tolist() == list(range(n_bins[j]))
            assert table_["count"].iloc[:-1].sum() == table_["count"].iloc[-1]
    classes = binner.classes_ if binner.n_outputs_ == 1 else None
    if binner.task_ == "classification" and classes is not None and len(classes) == 2:
        try:
            woe = binner.set_params(encode="woe").transform(X)
        except ValueError as exc:
            assert "without per-bin class weights" in str(exc) or "pos_label" in str(exc)
        else:
            assert woe.shape == expected.shape and np.isfinite(woe).all()
            for j in range(X.shape[1]):
                assert_a_function_of_the_bin(woe[:, j], expected[:, j])
    binner.set_params(encode="ordinal")


def assert_a_function_of_the_bin(values, bins):
    """Rows of one bin get one value."""
    for b in np.unique(bins):
        assert len(set(values[bins == b].tolist())) == 1, b


# ------------------------------------------------------------- random mutations

def _places(d, path=()):
    """Every (path, value) of a description, containers included, down to the
    depth that descriptions have."""
    yield path, d
    if len(path) > 8:
        return
    if isinstance(d, dict):
        for k, v in d.items():
            yield from _places(v, (*path, k))
    elif isinstance(d, list):
        for i, v in enumerate(d):
            yield from _places(v, (*path, i))


HUGE = [10**30, 2**64, 2**63, 1e308, math.inf, -math.inf, 10**6]


def _mutated(value, rng):
    """One hostile change of a value: retyped, scaled, reversed, NaN, huge,
    negative, nested deeper, shortened or lengthened."""
    move = rng.choice(["retype", "scale", "reverse", "nan", "huge", "negative", "nest",
                       "shorten", "lengthen", "none"])
    if move == "retype":
        return rng.choice(["text", 1, 1.5, True, None, [], {}, [value], {"values": value}])
    if move == "scale" and isinstance(value, (int, float)) and not isinstance(value, bool):
        return value * rng.choice([10, 1000, -1, 0.5, 10**9])
    if move == "reverse" and isinstance(value, list):
        return value[::-1]
    if move == "nan":
        return math.nan
    if move == "huge":
        return rng.choice(HUGE)
    if move == "negative":
        return -value if isinstance(value, (int, float)) and not isinstance(value, bool) else -1
    if move == "nest":
        return nested(rng.choice([2, 20, 5000]), value)
    if move == "shorten" and isinstance(value, list) and value:
        return value[:-1]
    if move == "lengthen" and isinstance(value, list) and value:
        return [*value, copy.copy(value[-1])]
    if move == "none":
        return None
    return rng.choice(HUGE)


def mutate(d, rng):
    """One to three mutations of a description, each at a random place; a place may
    also be deleted."""
    for _ in range(rng.randint(1, 3)):
        path, value = rng.choice([p for p in _places(d) if p[0]])
        parent = d
        for key in path[:-1]:
            parent = parent[key]
        if isinstance(parent, dict) and rng.random() < 0.15:
            del parent[path[-1]]
        else:
            parent[path[-1]] = _mutated(value, rng)
    return d


def run_mutations(seed, trials):
    """Mutations of every kind of description: each either raises ValueError at
    load, or loads a binner whose outputs agree with its bins. Returns
    (loaded, refused) counts; raises on anything else."""
    rng = random.Random(seed)
    bases = [description(k) for k in KINDS]
    loaded = refused = 0
    for trial in range(trials):
        d = mutate(copy.deepcopy(bases[trial % len(bases)]), rng)
        try:
            binner = SupervisedBinner.from_dict(d)
        except ValueError:
            refused += 1
            continue
        except BaseException as exc:
            raise AssertionError(f"trial {trial}: from_dict raised {type(exc).__name__}: "
                                 f"{exc}") from exc
        try:
            assert_outputs_agree_with_bins(binner, probe(binner))
        except BaseException as exc:
            raise AssertionError(f"trial {trial}: the loaded binner disagrees with its "
                                 f"bins: {type(exc).__name__}: {exc}") from exc
        loaded += 1
    return loaded, refused


def test_random_mutations_are_refused_or_load_a_binner_that_agrees_with_its_bins():
    # About 3 GiB of address space in all: a description that makes the loader or
    # a transform allocate wildly fails here rather than taking the machine.
    loaded, refused = run_limited("""
        import warnings
        warnings.simplefilter("error")
        from test_package_format import run_mutations
        print(json.dumps(run_mutations(seed=2029, trials=2000)))
    """, above_baseline_mib=2560)
    # Both outcomes happen: the mutations reach past the first checks.
    assert loaded > 0 and refused > 0
