"""A Train that fails, at each stage where it can, keeps what the object had.

A fresh object stays untrained; a trained one keeps every output (bins,
weights, predictions, routing) exactly, also when the call fails while growing
its tree. Either way the next valid Train works as on a new object.
"""

import numpy as np
import pytest

from support import KINDS, TOO_LARGE, ZERO_WEIGHT_LEAF, base_args, outcomes, prior, untrained

UCD, URD, CCD, CRD = KINDS

# (stage, kinds, change of the arguments, exception, message)
FAILURES = [
    ("binding: X", KINDS, lambda a: {**a, "X": a["X"][:, 0]}, ValueError,
     "X must be a 2D numpy array with shape (N_samples, N_features)"),
    ("binding: features", KINDS, lambda a: {**a, "features": np.zeros((1, 1), np.uint64)},
     ValueError, "features must be a 1D numpy array"),
    ("binding: y", KINDS, lambda a: {**a, "y": a["y"][:, None, None]}, ValueError,
     "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"),
    ("binding: y length", KINDS, lambda a: {**a, "y": a["y"][:-1]}, ValueError,
     "y length must match X.shape[0]"),
    ("binding: numClasses", [UCD, CCD], lambda a: {**a, "numClasses": [3, 3]}, ValueError,
     "numClasses sequence length must match the number of outputs (y.shape[1])"),
    ("binding: numClasses cast", [UCD, CCD], lambda a: {**a, "numClasses": -1}, RuntimeError,
     "Unable to cast Python instance of type <class 'int'> to C++ type '?' "
     "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"),
    ("binding: sample_weight", KINDS, lambda a: {**a, "sample_weight": np.ones((12, 2))},
     ValueError, "sample_weights must be a 1D numpy array"),
    ("binding: sample_weight length", KINDS, lambda a: {**a, "sample_weight": np.ones(11)},
     ValueError, "sample_weights length must match X.shape[0]"),
    ("binding: limit", KINDS, lambda a: {**a, "maxDepth": -1}, TypeError, None),
    ("discretizer: empty features", [UCD, URD],
     lambda a: {**a, "features": np.array([], np.uint64)}, IndexError,
     "Mat::operator(): index out of bounds"),
    ("discretizer: feature range", [UCD, URD], lambda a: {**a, "features": [2]}, ValueError,
     "features(0) must be < X.n_rows"),
    ("discretizer: feature range", [CCD, CRD], lambda a: {**a, "features": [0, 3]}, ValueError,
     "feature index out of range for X"),
    ("discretizer: labels", [UCD, CCD], lambda a: {**a, "y": a["y"] + 1}, ValueError,
     "label 3 of output 0 is not below its numClasses (3)"),
    ("discretizer: class count", [CCD], lambda a: {**a, "numClasses": [1]}, ValueError,
     "numClasses must be >= 2"),
    ("discretizer: class statistics too large", [UCD], lambda a: {**a, "numClasses": 2**64 - 1},
     ValueError, TOO_LARGE),
    ("growth: squared-error leaf without weight", [URD],
     lambda a: {**a, "sample_weight": np.zeros(12)}, RuntimeError,
     ZERO_WEIGHT_LEAF),
    ("growth: class statistics too large", [CCD], lambda a: {**a, "numClasses": 2**64 - 1},
     ValueError, TOO_LARGE),
    ("growth: class statistics of a count array too large", [CCD],
     lambda a: {**a, "numClasses": np.array([2**63])}, ValueError, TOO_LARGE),
    ("growth: class counts whose sum passes 2**64", [CCD],
     lambda a: {**a, "y": np.stack([a["y"], a["y"]], axis=1), "numClasses": [2**63, 2**63]},
     ValueError, TOO_LARGE),
]
CASES = [(stage, kind, change, error, message)
         for stage, kinds, change, error, message in FAILURES for kind in kinds]


@pytest.mark.parametrize("stage, kind, change, error, message", CASES,
                         ids=[f"{c[0]}-{c[1].cls.__name__}" for c in CASES])
def test_failed_train_keeps_the_object(stage, kind, change, error, message):
    fresh, trained = kind.cls(kind.criterion), prior(kind)
    before = outcomes(trained)
    for disc in (fresh, trained):
        with pytest.raises(error) as info:
            disc.Train(**change(base_args(kind)))
        assert message is None or str(info.value) == message
    assert untrained(fresh) and fresh.numLeaves == 0
    assert outcomes(trained) == before

    # Nothing is left half done: a valid Train then works as on a new object.
    reference = kind.cls(kind.criterion)
    reference.Train(**base_args(kind))
    for disc in (fresh, trained):
        disc.Train(**base_args(kind))
        assert outcomes(disc) == outcomes(reference)

