"""Checks of the binner's parameters, targets, weights and special codes.

Everything a fit is given is checked here, before anything is computed, so
that a fit that raises leaves the binner as it was. Every error names the
parameter (or the row) that is wrong.
"""

from __future__ import annotations

import math
import numbers
import warnings
from typing import Any

import numpy as np
import pandas as pd
from sklearn.utils._param_validation import Interval, RealNotInt, StrOptions
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import check_array

from ._bins import as_float32

TASKS = ("auto", "classification", "regression")
ENCODINGS = ("ordinal", "onehot", "prediction", "woe")
MONOTONIC = (None, "auto", "increasing", "decreasing")
DEFAULT_CRITERION = {"classification": "gini", "regression": "squared_error"}
_CLASSIFICATION_TARGETS = {"binary", "multiclass", "multiclass-multioutput",
                           "multilabel-indicator"}
_REGRESSION_TARGETS = {"continuous", "continuous-multioutput"}


def is_int(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def shown(value: Any) -> str:
    return repr(value.item() if isinstance(value, np.generic) else value)


# The module takes its sizes (minLeafSize, maxDepth, maxLeafNodes) as 64-bit
# unsigned integers: nothing larger reaches it.
MODULE_SIZE_MAX = 2**64 - 1

# The estimator's parameters, as scikit-learn's parameter validation checks them;
# `growth_limits` adds what the constraints cannot say.
PARAMETER_CONSTRAINTS: dict[str, Any] = {
    "task": [StrOptions(set(TASKS))],
    "criterion": [str],
    "max_bins": [Interval(numbers.Integral, 1, MODULE_SIZE_MAX, closed="both"), None],
    "min_bin_size": [Interval(numbers.Integral, 1, MODULE_SIZE_MAX, closed="both"),
                     Interval(RealNotInt, 0, 1, closed="neither")],
    "min_gain": [Interval(numbers.Real, None, None, closed="neither")],
    "max_depth": [Interval(numbers.Integral, 1, MODULE_SIZE_MAX, closed="both"), None],
    "categorical_features": ["array-like", StrOptions({"auto"}), None],
    "encode": [StrOptions(set(ENCODINGS))],
    "special_codes": ["array-like", None],
    "monotonic": [StrOptions({m for m in MONOTONIC if m is not None}), None],
    "pos_label": "no_validation",
    "n_jobs": [numbers.Integral, None],
    "categorical_grouping": [StrOptions({"auto", "target", "order", "chain"})],
    "category_order": [dict, None],
    "user_splits": "no_validation",  # checked at fit against the columns, naming them
    "verbose": [Interval(numbers.Integral, 0, None, closed="left")],
}


def growth_limits(params: dict[str, Any]) -> dict[str, Any]:
    """The growth limits in the module's terms, from parameters that passed
    `PARAMETER_CONSTRAINTS`; raises on a bool where a number belongs (bool is an
    int to the constraints)."""
    for name in ("max_bins", "min_bin_size", "min_gain", "max_depth", "n_jobs"):
        if isinstance(params[name], (bool, np.bool_)):
            raise ValueError(f"The {name!r} parameter must be a number, not a bool; "
                             f"got {params[name]!r}")
    max_depth, max_bins = params["max_depth"], params["max_bins"]
    return {
        "min_gain": float(params["min_gain"]),
        "max_depth": 0 if max_depth is None else int(max_depth),
        "max_leaf_nodes": 0 if max_bins is None else int(max_bins),
    }


def min_leaf_size(min_bin_size: int | float, n_rows: int) -> int:
    """`min_bin_size` in rows: an int as it is, a fraction of the rows rounded up."""
    if isinstance(min_bin_size, numbers.Real) and not isinstance(min_bin_size, numbers.Integral):
        return max(1, math.ceil(min_bin_size * n_rows))
    return int(min_bin_size)


def target_kind(task: str, y_model: np.ndarray, classes: list[np.ndarray] | None) -> str:
    """The target in words, for error messages."""
    n_outputs = 1 if y_model.ndim == 1 else y_model.shape[1]
    if n_outputs > 1:
        return f"a target of {n_outputs} outputs"
    if classes is None:
        return "a regression target"
    return f"a target of {len(classes[0])} class{'es' if len(classes[0]) != 1 else ''}"


def index_of(labels: np.ndarray, label: Any) -> list[int]:
    """Where `label` is among the class labels (compared as scikit-learn compares)."""
    try:
        return np.flatnonzero(labels == label).tolist()
    except (TypeError, ValueError):
        return []


def check_target_options(
    params: dict[str, Any], task: str, y_model: np.ndarray, classes: list[np.ndarray] | None
) -> int:
    """Raises where `encode`, `monotonic` or `pos_label` do not fit the target;
    returns the positive class's index."""
    binary = classes is not None and len(classes) == 1 and len(classes[0]) == 2
    kind = target_kind(task, y_model, classes)
    if params["encode"] == "woe" and not binary:
        raise ValueError(f"encode='woe' needs a binary target with one output; got {kind}"
                         + ("; if y holds two class labels, give task='classification'"
                            if task == "regression" else ""))
    if params["monotonic"] is not None and not (binary or kind == "a regression target"):
        raise ValueError(f"monotonic={params['monotonic']!r} needs a binary target or a "
                         f"regression target with one output; got {kind}"
                         + task_hint(task, classes))
    pos_label = params["pos_label"]
    if classes is None or pos_label is None:
        return 1
    for labels in classes:
        if not index_of(labels, pos_label):
            raise ValueError(f"pos_label={pos_label!r} is not a class; the classes "
                             f"are {labels.tolist()}")
    return index_of(classes[0], pos_label)[0]


def special_codes(codes: Any) -> np.ndarray:
    """The special codes as float64, checked: numbers, not NaN, distinct in float32."""
    if codes is None:
        return np.empty(0)
    if isinstance(codes, (str, bytes)) or not np.iterable(codes):
        raise ValueError(f"special_codes must be None or a list of numbers; got {codes!r}")
    values = []
    for code in codes:
        if not isinstance(code, numbers.Real) or isinstance(code, bool):
            raise ValueError(f"special_codes must hold numbers; got {code!r}")
        if math.isnan(code):
            raise ValueError("special_codes holds NaN: missing values have their own bin")
        values.append(float(code))
    out = np.asarray(values, dtype=np.float64)
    as32 = as_float32(out)
    if len(np.unique(as32)) < len(as32):
        raise ValueError(f"special_codes {values} holds a code twice (compared in float32)")
    return out


def targets(
    y: Any, task: str, n_samples: int, name: str
) -> tuple[str, np.ndarray, list[np.ndarray] | None]:
    """(task, y as the module takes it, classes per output or None)."""
    if y is None:
        raise ValueError(f"This {name} estimator requires y to be passed, but the target y "
                         "is None.")
    y = check_array(y, ensure_2d=False, dtype=None, ensure_all_finite=False, input_name="y",
                    estimator=name)
    if y.ndim > 2:
        raise ValueError(f"y must be 1-D or 2-D; got shape {y.shape}")
    if len(y) != n_samples:
        raise ValueError(f"X has {n_samples} rows but y has {len(y)}")
    Y = y.reshape(n_samples, -1)
    missing = pd.isna(Y)
    if y.dtype.kind in "fc":
        missing |= np.isinf(Y)
    if missing.any():
        row, output = np.argwhere(missing)[0]
        raise ValueError(
            f"y holds {shown(Y[row, output])} at row {row} (output {output}): every row needs a "
            "class label or a finite target")
    warn_if_a_number = False
    # A 1-D target of integers, booleans or text (the usual class targets) is
    # labelled once: its kind of target is that of its distinct values.
    counted = _labels_once(y) if task != "regression" else None
    if task == "auto":
        try:
            try:
                kind = type_of_target(y if counted is None else counted[0], input_name="y",
                                      raise_unknown=True)
            except ValueError:
                if counted is None:
                    raise
                # A target of no known kind: scikit-learn's error about y itself.
                kind = type_of_target(y, input_name="y", raise_unknown=True)
        except TypeError:
            # Labels that do not sort together: outputs of several kinds.
            raise ValueError(_mixed_outputs(Y)) from None
        if kind in _REGRESSION_TARGETS:
            task = "regression"
        elif kind in _CLASSIFICATION_TARGETS:
            task = "classification"
            warn_if_a_number = True
        else:
            raise ValueError(f"Unknown label type: y is {kind!r}; give task='classification' "
                             "or task='regression'")
    if task == "regression":
        try:
            values = as_float32(Y.astype(np.float64))
        except (TypeError, ValueError) as exc:
            raise ValueError(f"regression needs numeric targets: {exc}") from None
        if not np.isfinite(values).all():
            row, output = np.argwhere(~np.isfinite(values))[0]
            raise ValueError(f"y holds {shown(Y[row, output])} at row {row} (output {output}), "
                             "beyond float32's range")
        return task, np.ascontiguousarray(values.reshape(y.shape)), None
    classes, codes = [], np.empty(Y.shape, dtype=np.uint64)
    if counted is not None:
        labels, codes[:, 0] = counted
        classes.append(labels)
    for k in range(len(classes), Y.shape[1]):
        try:
            labels, codes[:, k] = np.unique(Y[:, k], return_inverse=True)
        except TypeError:
            kinds = sorted({type(v).__name__ for v in Y[:, k]})
            raise TypeError(f"y output {k} mixes class labels of types {kinds}, which cannot "
                            "be sorted") from None
        classes.append(labels)
    if warn_if_a_number:
        _warn_if_a_number(Y, classes)
    return task, (codes[:, 0] if y.ndim == 1 else codes), classes


def _labels_once(y: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """The sorted distinct values of a 1-D target of integers, booleans or text
    and the index of each row's value among them, as np.unique(y,
    return_inverse=True) gives them (integers of a range no wider than the
    target is long are counted rather than sorted); None for any other target,
    or one whose values do not sort together."""
    if y.ndim != 1 or y.dtype.kind not in "iubOU" or len(y) == 0:
        return None
    if y.dtype.kind == "O" and pd.api.types.infer_dtype(y, skipna=False) == "string":
        # Text only: its distinct values found by hashing, sorted as np.unique sorts
        # them (str's own order), and each row looked up among them (by Python's
        # own equality, which tells apart text that differs after a NUL).
        distinct = sorted(set(y))
        number = {label: k for k, label in enumerate(distinct)}
        labels = np.empty(len(distinct), dtype=object)
        labels[:] = distinct
        return labels, np.fromiter(map(number.__getitem__, y), dtype=np.intp, count=len(y))
    if y.dtype.kind in "OU":
        try:
            labels, codes = np.unique(y, return_inverse=True)
        except TypeError:
            return None
        return labels, codes
    lo, hi = int(y.min()), int(y.max())
    if hi - lo >= max(len(y), 1024):
        labels, codes = np.unique(y, return_inverse=True)
        return labels, codes
    # Differences from the smallest value, in a type that holds every value (the
    # range is small: no difference overflows).
    wide = np.dtype(np.uint64 if y.dtype.kind == "u" else np.int64)
    shifted = (y.astype(wide, copy=False) - wide.type(lo)).astype(np.intp, copy=False)
    present = np.bincount(shifted, minlength=hi - lo + 1) > 0
    labels = (np.flatnonzero(present).astype(wide) + wide.type(lo)).astype(y.dtype)
    return labels, (np.cumsum(present) - 1).take(shifted)


# More distinct whole numbers than this in a class target look like a quantity.
MANY_CLASSES = 32


def _warn_if_a_number(Y: np.ndarray, classes: list[np.ndarray]) -> None:
    """Warns where an output of integer values, which scikit-learn calls class
    labels, has so many of them that it is likely a quantity (a price, a count)."""
    for k in range(Y.shape[1]):
        if Y[:, k].dtype.kind not in "iuf":
            continue
        n_values = len(classes[k])
        if n_values > MANY_CLASSES:
            where = "y" if Y.shape[1] == 1 else f"output {k} of y"
            warnings.warn(
                f"{where} holds {n_values} distinct whole numbers and is binned as "
                f"{n_values} classes; if it is a quantity, give task='regression' (an "
                "explicit task silences this warning)", UserWarning, stacklevel=4)


def task_hint(task: str, classes: list[np.ndarray] | None) -> str:
    """For an error that refuses a class target: the task that would take it, if any."""
    if task == "classification" and classes is not None and len(classes) == 1 and \
            classes[0].dtype.kind in "iuf" and len(classes[0]) > 2:
        return "; if y is a quantity rather than class labels, give task='regression'"
    return ""


def _mixed_outputs(Y: np.ndarray) -> str:
    """Why y has no type: its outputs (or values) are of kinds that do not sort together."""
    kinds = ", ".join(f"output {k}: {pd.api.types.infer_dtype(Y[:, k], skipna=True)}"
                      for k in range(Y.shape[1]))
    return (f"y mixes values of different kinds ({kinds}), so its kind of target cannot be "
            "told; give task='classification' to take every output's values as class "
            "labels (sorted output by output), or targets of one kind")


def sample_weight(weights: Any, n_samples: int) -> np.ndarray | None:
    """The weights in float32 (as the module takes them), or None for unit weights."""
    if weights is None:
        return None
    try:
        w = np.asarray(weights, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"sample_weight must be numeric: {exc}") from None
    if w.ndim == 0:
        w = np.full(n_samples, float(w))
    if w.shape != (n_samples,):
        raise ValueError(f"sample_weight.shape == {w.shape}, expected ({n_samples},)!")
    w32 = as_float32(w)
    for bad, what in ((~np.isfinite(w), "is NaN or infinite"), (w < 0, "is negative"),
                      (~np.isfinite(w32), "is beyond float32's range")):
        if bad.any():
            row = int(np.flatnonzero(bad)[0])
            raise ValueError(f"sample_weight {what} at row {row}: {float(w[row])!r}")
    if not (w32 > 0).any():
        raise ValueError("sample_weight is zero for every row: there is nothing to train on")
    return w32
