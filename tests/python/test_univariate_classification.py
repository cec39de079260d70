"""UnivariateClassificationDiscretizer from Python: results, conversions, checks."""

import numpy as np
import pytest

import Sorbinet
from support import UNTRAINED, assert_same_snapshot, snapshot

UCD = Sorbinet.UnivariateClassificationDiscretizer


def trained(X, features, y, numClasses=2, criterion="gini", **kwargs):
    disc = UCD(criterion)
    disc.Train(X, features, y, numClasses, **kwargs)
    return disc


def test_worked_example_end_to_end(worked_example):
    disc = trained(*worked_example)
    assert disc.numLeaves == 2
    assert disc.getLeafNodeWeights() == [2.0, 2.0, 1.0]
    bins = disc.getInSampleDiscretizations()
    assert [b.dtype for b in bins] == [np.uint64] * 3
    assert [sorted(b.tolist()) for b in bins] == [[0, 1], [2, 3], [4]]
    predictions = disc.getBinPredictions()
    assert predictions.dtype == np.uint64 and predictions.shape == (2,)
    assert predictions.tolist() == [0, 1]
    new = np.array([[0.5], [2.5], [2.6], [np.nan], [100.0]], dtype=np.float32)
    routed = disc.transform(new)
    assert routed.dtype == np.uint64
    # 2.5 equals the threshold and belongs to the bin it closes.
    assert routed.tolist() == [0, 0, 1, 2, 1]


def test_results_are_new_objects(worked_example):
    disc = trained(*worked_example)
    first = disc.getInSampleDiscretizations()
    first[0][:] = 99
    disc.getBinPredictions()[:] = 7
    assert sorted(disc.getInSampleDiscretizations()[0].tolist()) == [0, 1]
    assert disc.getBinPredictions().tolist() == [0, 1]


# A dataset on which gini and entropy choose different cuts, so the outputs tell
# which criterion a spelling selected.
CRITERION_X = np.arange(10, dtype=np.float32).reshape(-1, 1)
CRITERION_Y = np.array([2, 0, 0, 2, 0, 1, 0, 0, 1, 1], dtype=np.uint64)


def criterion_outcome(criterion):
    disc = UCD(criterion)
    disc.Train(CRITERION_X, [0], CRITERION_Y, 3, maxDepth=1)
    return [b.tolist() for b in disc.getInSampleDiscretizations()]


def test_criteria_differ_on_the_probe_dataset():
    assert criterion_outcome("gini") != criterion_outcome("entropy")


@pytest.mark.parametrize(
    "spelling, expected",
    [
        ("gini", "gini"),
        ("gini ", "gini"),
        ("ENTROPY", "entropy"),
        (" log_loss\n", "entropy"),  # synonym, blanks and a line feed trimmed
        (b"entropy", "entropy"),
        (bytearray(b"\tGini\r"), "gini"),
    ],
)
def test_criterion_spellings(spelling, expected):
    assert criterion_outcome(spelling) == criterion_outcome(expected)


def test_default_criterion_is_gini():
    disc = UCD()
    disc.Train(CRITERION_X, [0], CRITERION_Y, 3, maxDepth=1)
    assert [b.tolist() for b in disc.getInSampleDiscretizations()] == criterion_outcome("gini")


@pytest.mark.parametrize(
    "spelling, shown",
    [(" Gini Index ", "gini index"), ("mse", "mse"), ("", ""), ("\u00e9ntropy", "\u00e9ntropy")],
)
def test_unknown_criterion_shows_the_normalised_text(spelling, shown):
    message = f"criterion must be 'gini', 'entropy', or 'log_loss' (got '{shown}')"
    with pytest.raises(ValueError) as info:
        UCD(spelling)
    assert str(info.value) == message


@pytest.mark.parametrize("criterion", [None, 3, ["gini"]])
def test_criterion_of_wrong_type_is_a_type_error(criterion):
    with pytest.raises(TypeError):
        UCD(criterion)


def random_problem(seed, n=300, outputs=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)).astype(np.float32)
    y = (X[:, [1]] + 0.5 * rng.normal(size=(n, outputs)) > 0).astype(np.uint64)
    return X, (y[:, 0] if outputs == 1 else y)


def outputs_of(disc):
    return (
        disc.numLeaves,
        disc.getLeafNodeWeights(),
        [b.tolist() for b in disc.getInSampleDiscretizations()],
        disc.getBinPredictions().tolist(),
    )


@pytest.mark.parametrize(
    "convert",
    [
        lambda X: X.astype(np.float64),
        lambda X: X.tolist(),
        lambda X: np.asfortranarray(X),
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],  # strided view
        lambda X: X.astype(">f4"),  # big-endian
    ],
    ids=["float64", "nested-lists", "fortran", "strided", "big-endian"],
)
def test_x_in_any_layout_trains_like_float32(convert):
    X, y = random_problem(1)
    reference = outputs_of(trained(X, [1], y, minLeafSize=10))
    assert outputs_of(trained(convert(X), [1], y, minLeafSize=10)) == reference
    routed = trained(X, [1], y, minLeafSize=10).transform(convert(X))
    np.testing.assert_array_equal(routed, trained(X, [1], y, minLeafSize=10).transform(X))


def test_extra_feature_indices_are_ignored():
    X, y = random_problem(2)
    assert outputs_of(trained(X, [1, 0, 7], y)) == outputs_of(trained(X, [1], y))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(X=np.zeros(5, np.float32)), ValueError,
         "X must be a 2D numpy array with shape (N_samples, N_features)"),
        (dict(X=np.zeros((5, 1, 1), np.float32)), ValueError,
         "X must be a 2D numpy array with shape (N_samples, N_features)"),
        (dict(X=3.0), ValueError,
         "X must be a 2D numpy array with shape (N_samples, N_features)"),
        (dict(features=0), ValueError, "features must be a 1D numpy array"),
        (dict(features=np.zeros((1, 1), np.uint64)), ValueError,
         "features must be a 1D numpy array"),
        # An empty feature list reaches the discretizer, whose bounds-checked read fails.
        (dict(features=np.array([], np.uint64)), IndexError,
         "Mat::operator(): index out of bounds"),
        (dict(features=[1]), ValueError, "features(0) must be < X.n_rows"),
        (dict(y=np.zeros(6, np.uint64)), ValueError, "y length must match X.shape[0]"),
        (dict(y=np.zeros((5, 1, 1), np.uint64)), ValueError,
         "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array"),
        (dict(numClasses=True), ValueError, "numClasses cannot be bool"),
        (dict(numClasses=None), ValueError, "numClasses must be an int or a sequence of ints"),
        (dict(numClasses=2.5), ValueError, "numClasses must be an int or a sequence of ints"),
        (dict(numClasses=[2, 2]), ValueError,
         "numClasses sequence length must match the number of outputs (y.shape[1])"),
        (dict(numClasses=-1), RuntimeError,
         "Unable to cast Python instance of type <class 'int'>"),
        (dict(numClasses=[2.0]), RuntimeError,
         "Unable to cast Python instance of type <class 'float'>"),
        (dict(numClasses="23"), RuntimeError,
         "Unable to cast Python instance of type <class 'str'>"),
        (dict(sample_weight=np.ones((5, 1))), ValueError,
         "sample_weights must be a 1D numpy array"),
        (dict(sample_weight=["a", "b", "c", "d", "e"]), ValueError,
         "sample_weights must be a 1D numpy array"),
        (dict(sample_weight=np.ones(4)), ValueError,
         "sample_weights length must match X.shape[0]"),
        # Labels index the class statistics: one at or beyond its class count is refused.
        (dict(y=np.array([0, 0, 1, 2, 1], np.uint64)), ValueError,
         "label 2 of output 0 is not below its numClasses (2)"),
        (dict(numClasses=1), ValueError, "label 1 of output 0 is not below its numClasses (1)"),
    ],
)
def test_train_argument_errors(worked_example, kwargs, error, message):
    X, features, y = worked_example
    args = dict(X=X, features=features, y=y, numClasses=2)
    args.update(kwargs)
    with pytest.raises(error) as info:
        UCD().Train(**args)
    text = str(info.value)
    cast = message.startswith("Unable to cast") and text.startswith(message)
    assert text == message or cast, text


def test_cast_error_message_in_full(worked_example):
    with pytest.raises(RuntimeError) as info:
        UCD().Train(*worked_example, [2.0])
    assert str(info.value) == (
        "Unable to cast Python instance of type <class 'float'> to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )


def test_checks_run_in_argument_order():
    bad_X = np.zeros((5, 1, 1), np.float32)
    with pytest.raises(ValueError, match="^X must be a 2D"):
        UCD().Train(bad_X, 0, np.zeros(3), [1, 2], sample_weight=np.ones((2, 2)))
    X = np.zeros((5, 1), np.float32)
    with pytest.raises(ValueError, match="^features must be"):
        UCD().Train(X, 0, np.zeros(3), [1, 2], sample_weight=np.ones((2, 2)))
    with pytest.raises(ValueError, match="^y length"):
        UCD().Train(X, [0], np.zeros(3), [1, 2], sample_weight=np.ones((2, 2)))
    with pytest.raises(ValueError, match="^numClasses sequence"):
        UCD().Train(X, [0], np.zeros(5), [1, 2], sample_weight=np.ones((2, 2)))


@pytest.mark.parametrize(
    "name, value",
    [("minLeafSize", 2.0), ("minLeafSize", -1), ("maxDepth", 2**64), ("maxLeafNodes", "3"),
     ("minGainSplit", "0.1")],
)
def test_limits_of_the_wrong_kind_are_type_errors(worked_example, name, value):
    with pytest.raises(TypeError):
        UCD().Train(*worked_example, 2, **{name: value})


def test_limits_accept_what_int_and_float_accept(worked_example):
    class Index:
        def __index__(self):
            return 1

    disc = trained(*worked_example, maxDepth=True, maxLeafNodes=np.uint8(0), minLeafSize=Index(),
                   minGainSplit=np.float32(0.25))
    assert disc.numLeaves == 2
    disc = trained(*worked_example, minGainSplit=1)  # gain 0.5 * 4/5 is below 1
    assert disc.numLeaves == 1


@pytest.mark.parametrize(
    "numClasses, y, expected",
    [
        (4, np.zeros((5, 3)), 3),
        ([2, 5, 3], np.zeros((5, 3)), 3),
        (np.int64(2), np.zeros(5), 1),
        ((c for c in [3]), np.zeros(5), 1),  # any iterable
        ([True, 2], np.zeros((5, 2)), 2),  # a bool inside a sequence is the integer 1
    ],
)
def test_class_counts_per_output(worked_example, numClasses, y, expected):
    X, features, _ = worked_example
    disc = trained(X, features, y, numClasses)
    predictions = disc.getBinPredictions()
    assert predictions.shape == ((disc.numLeaves, expected) if expected > 1 else (disc.numLeaves,))


def test_several_outputs_predict_each_output():
    X = np.arange(8, dtype=np.float32).reshape(-1, 1)
    y = np.array([[0, 2], [0, 2], [0, 2], [0, 2], [1, 0], [1, 0], [1, 1], [1, 1]])
    disc = trained(X, [0], y, [2, 3])
    predictions = disc.getBinPredictions()
    assert predictions.shape == (disc.numLeaves, 2)
    routed = disc.transform(X)
    for sample, bin_ in enumerate(routed):
        assert predictions[bin_].tolist() == y[sample].tolist()


def test_sample_weights_move_the_prediction(worked_example):
    X, features, y = worked_example
    flat = X.copy()
    flat[:4] = 1.0  # one finite value: a single leaf, decided by weight
    heavy_zero = trained(flat, features, y, sample_weight=[5, 5, 1, 1, 1])
    assert heavy_zero.getBinPredictions().tolist() == [0]
    assert heavy_zero.getLeafNodeWeights() == [12.0, 1.0]
    unit = trained(flat, features, y)
    assert unit.getBinPredictions().tolist() == [0]  # tie 2:2 goes to the lower class
    heavy_one = trained(flat, features, y, sample_weight=np.array([1, 1, 5, 1, 1.0]))
    assert heavy_one.getBinPredictions().tolist() == [1]


def test_untrained_object():
    disc = UCD()
    assert disc.numLeaves == 0
    for call in (disc.getBinPredictions, disc.getLeafNodeWeights,
                 disc.getInSampleDiscretizations,
                 lambda: disc.transform(np.zeros((2, 1), np.float32))):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == UNTRAINED
    # The shape check comes before the training check.
    with pytest.raises(ValueError, match="^X must be a 2D"):
        disc.transform(np.zeros(2, np.float32))


def test_num_leaves_property(worked_example):
    disc = trained(*worked_example)
    before = snapshot(disc)
    disc.numLeaves = 7
    assert disc.numLeaves == 7
    after = snapshot(disc)
    after["numLeaves"] = before["numLeaves"]
    assert_same_snapshot(before, after)  # bins and routing do not move
    with pytest.raises(TypeError):
        disc.numLeaves = -1
    with pytest.raises(TypeError):
        disc.numLeaves = 1.5
    disc.Train(*worked_example, 2)
    assert disc.numLeaves == 2  # retraining resets it
    fresh = UCD()
    fresh.numLeaves = 3
    assert fresh.numLeaves == 3
    with pytest.raises(RuntimeError):
        fresh.getLeafNodeWeights()


@pytest.mark.parametrize(
    "bad_call",
    [
        lambda d, X, f, y: d.Train(X[:, 0], f, y, 2),
        lambda d, X, f, y: d.Train(X, f, y[:3], 2),
        lambda d, X, f, y: d.Train(X, f, y, [2, 2]),
        lambda d, X, f, y: d.Train(X, [3], y, 2),
        lambda d, X, f, y: d.Train(X, np.array([], np.uint64), y, 2),
        lambda d, X, f, y: d.Train(X, f, y + 1, 2),  # label 2 with two classes
        lambda d, X, f, y: d.Train(X, f, y, 2, sample_weight=np.ones(3)),
        lambda d, X, f, y: d.Train(X, f, y, 2, minLeafSize=-3),
    ],
)
def test_failed_train_leaves_a_trained_object_as_it_was(worked_example, bad_call):
    X, features, y = worked_example
    disc = UCD("entropy")
    rng = np.random.default_rng(5)
    X2 = rng.normal(size=(50, 1)).astype(np.float32)
    disc.Train(X2, [0], (X2[:, 0] > 0).astype(np.uint64), 2)
    before = snapshot(disc)
    with pytest.raises((ValueError, TypeError, IndexError, RuntimeError)):
        bad_call(disc, X, features, y)
    assert_same_snapshot(before, snapshot(disc))


def test_no_finite_value_leaves_the_object_untrained(worked_example):
    X, features, y = worked_example
    hopeless = np.array([[np.nan], [np.inf], [-np.inf], [np.nan], [np.nan]], np.float32)
    fresh = UCD()
    fresh.Train(hopeless, features, y, 2)
    with pytest.raises(RuntimeError, match=UNTRAINED):
        fresh.getLeafNodeWeights()
    earlier = trained(*worked_example)
    earlier.Train(hopeless, features, y, 2)
    for call in (earlier.getLeafNodeWeights, earlier.getBinPredictions,
                 earlier.getInSampleDiscretizations,
                 lambda: earlier.transform(X)):
        with pytest.raises(RuntimeError, match=UNTRAINED):
            call()


def test_missing_bin_always_exists():
    X = np.array([[1.0], [2.0], [3.0]], np.float32)
    disc = trained(X, [0], [0, 1, 1])
    bins = disc.getInSampleDiscretizations()
    assert len(bins) == disc.numLeaves + 1 == len(disc.getLeafNodeWeights())
    assert bins[-1].size == 0 and bins[-1].dtype == np.uint64
    assert disc.getLeafNodeWeights()[-1] == 0.0
    assert disc.getBinPredictions().shape == (disc.numLeaves,)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_non_finite_values_go_to_the_missing_bin(value):
    X = np.array([[1.0], [2.0], [value], [3.0], [4.0]], np.float32)
    disc = trained(X, [0], [0, 0, 1, 1, 1])
    assert disc.getInSampleDiscretizations()[-1].tolist() == [2]
    assert disc.transform(np.array([[value]], np.float32)).tolist() == [disc.numLeaves]


def test_transform_shapes(worked_example):
    disc = trained(*worked_example)
    assert disc.transform(np.zeros((0, 1), np.float32)).shape == (0,)
    wide = np.array([[1.0, 9.0, 9.0], [4.0, 9.0, 9.0]], np.float32)
    with pytest.raises(ValueError, match="^Trained feature must be an index < X.n_rows$"):
        trained(np.hstack([worked_example[0]] * 3), [2], worked_example[2]).transform(
            np.zeros((2, 2), np.float32))
    assert disc.transform(wide).tolist() == [0, 1]  # only column 0 is read


def test_training_samples_route_to_their_own_bins():
    for seed in range(5):
        X, y = random_problem(seed, n=400)
        X[::17, 1] = np.nan
        disc = trained(X, [1], y, minLeafSize=3, maxLeafNodes=12, sample_weight=np.arange(400) % 3)
        routed = disc.transform(X)
        for b, members in enumerate(disc.getInSampleDiscretizations()):
            assert (routed[members] == b).all()
        assert sum(len(m) for m in disc.getInSampleDiscretizations()) == len(X)
