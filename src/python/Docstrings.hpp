/*
 * Holds the Python help texts as constants: join glues raw string pieces into Text objects, and
 * one ClassDocs per Python class points into the results. The pieces fit only in certain orders,
 * since some open a section, some add an entry to it, and some stop in mid-sentence for the next
 * piece to finish. Before changing the start or end of a piece, check its newline or space against
 * the joins that use it. The texts promise shapes, orders and exceptions, so they must change
 * together with the behaviour they describe.
 */
#pragma once

// Every docstring of the Python classes, in one place. pybind11 puts the
// generated signature in front of each method's text. Texts that differ
// between classes are assembled at compile time from shared pieces, so that
// what is common is written once.
#include <algorithm>
#include <cstddef>

namespace sorbinet::python::docs {

// A text joined from string literals at compile time, with static storage.
template <std::size_t N>
struct Text {
    // Zero-filled, which also supplies the terminating NUL: join copies only the characters before
    // each part's own NUL and leaves the last element untouched.
    char chars[N]{};
    // Points into this object, so the Text must outlive the pointer. The Texts below are
    // namespace-scope constants, which is what lets the constexpr ClassDocs store their addresses.
    constexpr const char* c_str() const { return chars; }
};

// Takes arrays by reference so that each length N, NUL included, is known to the compiler. A Text
// or a plain char pointer therefore cannot be a part; shared pieces have to be char arrays.
template <std::size_t... N>
constexpr auto join(const char (&... parts)[N]) {
    // Each N counts a NUL that is dropped, and the 1 adds a single one back. For "ab" and "cde"
    // this is 3 + 4 + 1 - 2 = 6: five characters and the NUL.
    Text<(N + ... + 1) - sizeof...(N)> text{};
    // Write position of the next part. The comma fold runs left to right, so the parts land in
    // argument order; with "ab" and "cde" it goes 0, 2, 5, and element 5 stays NUL.
    std::size_t at = 0;
    ((std::copy_n(parts, N - 1, text.chars + at), at += N - 1), ...);
    return text;
}

// The docstrings of one Python class.
struct ClassDocs {
    // The constants at the end of the header fill these fields by position, and all of them are
    // const char*, so two swapped entries would compile and only show up as wrong help in Python.
    const char* cls;
    const char* init;
    const char* train;
    const char* getLeafNodeWeights;
    const char* transform;
    const char* getInSampleDiscretizations;
    // The one output whose length differs between the families: univariate texts promise numLeaves
    // rows, categorical ones numLeaves + 1.
    const char* getBinPredictions;
};

// ---------------------------------------------------------------------------
// Classes

inline constexpr char kIntervalBins[] = R"(
The leaves of the tree, in ascending order of the feature, are bins 0 ..
numLeaves-1: bin i holds the values v with t[i-1] < v <= t[i], the thresholds
t lying halfway between neighbouring training values (a value equal to a
threshold goes to the lower bin; the last bin is open above). Bin numLeaves,
the missing bin, is always last and takes NaN, +inf and -inf.

Call Train, then transform new samples or read the per-bin outputs
(getLeafNodeWeights, getInSampleDiscretizations, getBinPredictions).)";

// Example: features lists categories 2, 5 and 7, and the tree chose 5, then 2, so numLeaves is 3.
// A sample with both 2 and 5 goes to bin 0, one with 2 but not 5 to bin 1, one with only 7 to bin
// 2, and one with none of the three to bin 3.
inline constexpr char kCategoryBins[] = R"(
Categories are indicator (one-hot) columns of X: a sample has category f when
X[:, f] >= 0.5. The tree is a chain of yes/no questions "does the sample have
category f?": at each step the category whose split gains most takes the
samples that have it as one bin, and growth goes on with the rest. Bins
0 .. numLeaves-2 are the chosen categories in the order they were chosen (a
sample with several goes to the first chosen), bin numLeaves-1 the samples
with none of the chosen categories, and bin numLeaves, always last, the
no-category bin: samples with none of the categories listed in features.

Call Train, then transform new samples or read the per-bin outputs
(getLeafNodeWeights, getInSampleDiscretizations, getBinPredictions).)";

// The heading ends in a newline and kIntervalBins begins with one, which together make the blank
// line between the paragraphs. Example of the bins described: with thresholds 1.5 and 3, the value
// 1.5 falls in bin 0, 3 in bin 1, 4 in bin 2 and NaN in bin 3.
inline constexpr auto kUnivariateClassificationClass =
    join("Bins one numeric feature against class labels with a decision tree.\n"
         "\n"
         "The tree is grown on one or several outputs of class labels and scored\n"
         "by Gini impurity or entropy.\n",
         kIntervalBins);

inline constexpr auto kUnivariateRegressionClass =
    join("Bins one numeric feature against real-valued targets with a regression tree.\n"
         "\n"
         "The tree is grown on one or several outputs of targets and scored by\n"
         "weighted squared error or weighted absolute error.\n",
         kIntervalBins);

// Only the heading is specific to class labels; the description of the bins is shared with the
// regression class, so a change to kCategoryBins must hold for both.
inline constexpr auto kCategoricalClassificationClass =
    join("Groups the categories of a sample against class labels with a decision tree.\n"
         "\n"
         "The tree is grown on one or several outputs of class labels and scored\n"
         "by Gini impurity or entropy.\n",
         kCategoryBins);

inline constexpr auto kCategoricalRegressionClass =
    join("Groups the categories of a sample against real-valued targets with a\n"
         "regression tree.\n"
         "\n"
         "The tree is grown on one or several outputs of targets and scored by\n"
         "weighted squared error or weighted absolute error.\n",
         kCategoryBins);

// ---------------------------------------------------------------------------
// __init__

inline constexpr char kInitCriterionRules[] =
    R"(    Letter case and surrounding white space are ignored; bytes are accepted.

Raises
------
ValueError
    Unknown criterion; the message shows the text after normalisation.
TypeError
    criterion is not str, bytes or bytearray.
)";

// kInitCriterionRules starts with an indented sentence that still belongs to the criterion entry,
// so this text must end right after that entry, with a newline and no blank line.
inline constexpr auto kClassificationInit = join(R"(Create an untrained discretizer.

Parameters
----------
criterion : str, default "gini"
    "gini" for Gini impurity, "entropy" (or its synonym "log_loss") for
    entropy.
)",
                                                 kInitCriterionRules);

// Which criterion is chosen also decides what getBinPredictions returns, mean or median;
// kUnivariateValuePredictions and kCategoricalValuePredictions repeat that pairing and must agree
// with it.
inline constexpr auto kRegressionInit = join(R"(Create an untrained discretizer.

Parameters
----------
criterion : str, default "squared_error"
    "squared_error" (or "mse"): bins predict the weighted mean;
    "absolute_error" (or "mae"): bins predict the weighted median.
)",
                                             kInitCriterionRules);

// ---------------------------------------------------------------------------
// Train

inline constexpr char kTrainUnivariateState[] = R"(
Every argument is checked before anything changes, and a call that fails
leaves a trained object exactly as it was. If the chosen column holds no
finite value, no tree is grown and the object is left untrained.
)";

// Separate from the univariate text because that one also describes a successful call that leaves
// the object untrained, when the column holds no finite value.
inline constexpr char kTrainCategoricalState[] = R"(
Every argument is checked before anything changes, and the tree is grown
aside: a call that fails, while growing too, leaves a trained object exactly
as it was.
)";

// Opens the Parameters section, so it has to come before the other kParam pieces, which hold bare
// entries without a heading.
inline constexpr char kParamX[] = R"(
Parameters
----------
X : numpy.ndarray[numpy.float32]
    Samples, shape (N_samples, N_features). Other array-likes and dtypes are
    converted to float32; the array is copied, never kept.
)";

// An empty array is an error here, listed as IndexError in kRaisesFeatureUnivariate, whereas the
// categorical text allows it.
inline constexpr char kParamFeatureUnivariate[] = R"(features : numpy.ndarray[numpy.uint64]
    1-D; features[0] is the column of X to bin, further entries are ignored.
)";

inline constexpr char kParamFeaturesCategorical[] = R"(features : numpy.ndarray[numpy.uint64]
    1-D: the indicator columns of X whose categories are grouped, e.g.
    numpy.arange(n_categories). May be empty: then every sample goes to the
    no-category bin.
)";

// Example: for y of shape (100, 2), numClasses = [3, 2] admits labels 0 to 2 in the first column
// and 0 to 1 in the second, while numClasses = 3 admits 0 to 2 in both.
inline constexpr char kParamLabels[] = R"(y : numpy.ndarray[numpy.uint64]
    Class labels, shape (N_samples,) for one output or
    (N_samples, n_outputs); every label must be below the class count of
    its output.
numClasses : object
    Number of classes: an int used for every output, or a sequence of ints,
    one per output.
)";

inline constexpr char kParamTargets[] = R"(y : numpy.ndarray[numpy.float32]
    Targets, shape (N_samples,) for one output or (N_samples, n_outputs).
)";

// Example: a node with a fifth of the total weight whose impurity falls by 0.5 gains 0.1, and that
// is what minGainSplit is compared with. A maxDepth of 3 allows 2**3 = 8 interval bins.
inline constexpr char kParamLimitsUnivariate[] = R"(minLeafSize : int, default 1
    A split must leave at least this many samples on each side.
minGainSplit : float, default 1e-7
    A split must gain at least this much: the decrease in impurity (summed
    over outputs), weighted by the node's share of the total sample weight.
maxDepth : int, default 0
    Deepest level of the tree, so at most 2**maxDepth interval bins; 0 means
    no limit.
maxLeafNodes : int, default 0
    Most tree bins (the missing bin not counted); 0 means no limit. When
    set, the tree grows best-first (largest gain first), otherwise
    depth-first.
)";

// Differs from the univariate limits in two ways: the gain is not scaled by the node's share of
// the weight, and each split of the chain adds just one bin, so a maxDepth of 3 allows 4 tree bins
// instead of 8.
inline constexpr char kParamLimitsCategorical[] = R"(minLeafSize : int, default 1
    A split must leave at least this many samples on each side.
minGainSplit : float, default 1e-7
    A split must gain at least this much: the decrease in impurity (summed
    over outputs) of the node it splits.
maxDepth : int, default 0
    Most splits, hence at most maxDepth + 1 tree bins; 0 means no limit.
maxLeafNodes : int, default 0
    Most tree bins (the no-category bin not counted); 0 means no limit.
)";

// Closes the parameter list and already contains the Returns section, so no parameter piece may
// follow it.
inline constexpr char kParamWeights[] = R"(sample_weight : object, default None
    None for unit weights, or a 1-D float32 array-like with one weight per
    sample.

Returns
-------
None
)";

// Stops after a semicolon without a newline. The next piece starts with a space and carries on the
// same ValueError sentence, until one of the kRaisesFeature pieces ends it with a full stop.
inline constexpr char kRaisesHead[] = R"(
Raises
------
ValueError
    X is not 2-D; features is not 1-D; y is neither 1-D nor 2-D or its
    length differs from X.shape[0];)";

// Used for classification only. Its line breaks are placed for text that starts in the middle of a
// line, directly after kRaisesHead.
inline constexpr char kRaisesNumClasses[] = R"( numClasses is a bool, neither an
    int nor a sequence, or of another length than the number of outputs; a
    label is not below its numClasses;)";

inline constexpr char kRaisesWeights[] = R"( sample_weight is not 1-D or its
    length differs from X.shape[0];)";

// Ends the ValueError sentence and then opens a new entry, so what follows must start at the left
// margin with an exception name.
inline constexpr char kRaisesFeatureUnivariate[] = R"( features[0] is not a column of X.
IndexError
    features is empty.
)";

inline constexpr char kRaisesFeaturesCategorical[] = R"( an entry of features is not a
    column of X; numClasses is below 2.
)";

// The categorical ending without the class count condition, since regression has no numClasses
// argument.
inline constexpr char kRaisesFeaturesCategoricalRegression[] = R"( an entry of features is not a
    column of X.
)";

inline constexpr char kRaisesTypeError[] = R"(TypeError
    An argument cannot be converted to its declared type, e.g. a float or a
    negative number for minLeafSize.
)";

// Here numClasses is documented as a plain object, so bad numbers inside it are listed under
// RuntimeError, apart from the TypeError for arguments with a declared type.
inline constexpr char kRaisesCastError[] = R"(RuntimeError
    numClasses is a negative int, or an entry of it is not a non-negative
    int.
)";

inline constexpr char kRaisesZeroWeightBin[] = R"(RuntimeError
    With "squared_error", a bin whose total weight is not positive.
)";

// The order follows the sections: summary, state, Parameters, Returns (inside kParamWeights),
// Raises. Within Raises, the pieces that continue the ValueError sentence come before those that
// open entries of their own.
inline constexpr auto kUnivariateClassificationTrain =
    join("Learn the bins of one feature from class labels.\n", kTrainUnivariateState, kParamX,
         kParamFeatureUnivariate, kParamLabels, kParamLimitsUnivariate, kParamWeights, kRaisesHead,
         kRaisesNumClasses, kRaisesWeights, kRaisesFeatureUnivariate, kRaisesTypeError,
         kRaisesCastError);

// Swaps labels for targets, drops both numClasses pieces and adds the zero-weight error, which
// none of the other Train texts lists.
inline constexpr auto kUnivariateRegressionTrain = join(
    "Learn the bins of one feature from real-valued targets.\n", kTrainUnivariateState, kParamX,
    kParamFeatureUnivariate, kParamTargets, kParamLimitsUnivariate, kParamWeights, kRaisesHead,
    kRaisesWeights, kRaisesFeatureUnivariate, kRaisesTypeError, kRaisesZeroWeightBin);

inline constexpr auto kCategoricalClassificationTrain =
    join("Learn groups of categories from class labels.\n", kTrainCategoricalState, kParamX,
         kParamFeaturesCategorical, kParamLabels, kParamLimitsCategorical, kParamWeights,
         kRaisesHead, kRaisesNumClasses, kRaisesWeights, kRaisesFeaturesCategorical,
         kRaisesTypeError, kRaisesCastError);

inline constexpr auto kCategoricalRegressionTrain =
    join("Learn groups of categories from real-valued targets.\n", kTrainCategoricalState, kParamX,
         kParamFeaturesCategorical, kParamTargets, kParamLimitsCategorical, kParamWeights,
         kRaisesHead, kRaisesWeights, kRaisesFeaturesCategoricalRegression, kRaisesTypeError);

// ---------------------------------------------------------------------------
// Outputs

inline constexpr char kRaisesUntrained[] = R"(
Raises
------
RuntimeError
    The discretizer is not trained.
)";

// Ends in a colon without a newline, so the joined text must begin with a space and finish the
// sentence about the returned bins.
inline constexpr char kTransformHead[] = R"(
Parameters
----------
X : numpy.ndarray[numpy.float32]
    Samples, shape (n, N_features), with the columns in the order used in
    training.

Returns
-------
numpy.ndarray[numpy.uint64]
    The bin of every sample, shape (n,):)";

// The ValueError entry comes after kRaisesUntrained because that piece opens the Raises section
// and ends in a newline.
inline constexpr auto kUnivariateTransform = join("Bin new samples with the learned thresholds.\n",
                                                  kTransformHead, R"( 0 .. numLeaves-1 for the
    intervals in ascending order (a value equal to a threshold goes to the
    lower bin), numLeaves for NaN, +inf and -inf.
)",
                                                  kRaisesUntrained, R"(ValueError
    X is not 2-D, or it has no column features[0].
)");

// A column absent from X is an IndexError here, and only if routing reads it; the univariate text
// reports its absent column as a ValueError.
inline constexpr auto kCategoricalTransform =
    join("Bin new samples by their categories.\n", kTransformHead, R"( the bin of the first
    chosen category the sample has; numLeaves-1 when it has none of the
    chosen categories; numLeaves when it has none of the categories listed
    in features.
)",
         kRaisesUntrained, R"(ValueError
    X is not 2-D.
IndexError
    X lacks a category column that routing reads.
)");

// Indented because it continues the description of the returned list, so it must come before
// kRaisesUntrained.
inline constexpr char kMissingBinLast[] =
    "    The last is the missing bin (NaN and +-inf); it may be empty.\n";
inline constexpr char kNoCategoryBinLast[] =
    "    The last is the no-category bin; it may be empty.\n";

inline constexpr char kWeightsHead[] = R"(Total training weight of every bin.

Returns
-------
list of float
    numLeaves + 1 entries in bin order.
)";

inline constexpr auto kUnivariateWeights = join(kWeightsHead, kMissingBinLast, kRaisesUntrained);
inline constexpr auto kCategoricalWeights =
    join(kWeightsHead, kNoCategoryBinLast, kRaisesUntrained);

inline constexpr char kDiscretizationsHead[] = R"(Training samples of every bin.

Returns
-------
list of numpy.ndarray[numpy.uint64]
    numLeaves + 1 arrays in bin order, each holding the row numbers in the
    training X of the samples in that bin.
)";

// Example: a feature column 3, NaN, 1, 2 with a single interval bin gives the rows 2, 3, 0 for
// that bin and row 1 for the missing bin.
inline constexpr auto kUnivariateDiscretizations = join(
    kDiscretizationsHead, R"(    Within an interval bin the samples come in ascending order of the
    feature, within the missing bin in ascending order.
)",
    kMissingBinLast, kRaisesUntrained);

inline constexpr auto kCategoricalDiscretizations =
    join(kDiscretizationsHead, "    Within a bin they are ascending.\n", kNoCategoryBinLast,
         kRaisesUntrained);

// Has one row fewer than the lists of weights and samples, which include the missing bin; rows
// still match bins 0 to numLeaves-1.
inline constexpr auto kUnivariateClassPredictions = join(R"(Predicted class of every interval bin.

Returns
-------
numpy.ndarray
    dtype uint64, the class of largest training weight (the lowest on a
    tie): shape (numLeaves,) for one output, (numLeaves, n_outputs) for
    several. The missing bin has no prediction.
)",
                                                         kRaisesUntrained);

inline constexpr auto kUnivariateValuePredictions = join(R"(Predicted value of every interval bin.

Returns
-------
numpy.ndarray
    dtype float32, the weighted mean ("squared_error") or weighted median
    ("absolute_error") of the training targets: shape (numLeaves,) for one
    output, (numLeaves, n_outputs) for several. The missing bin has no
    prediction.
)",
                                                         kRaisesUntrained);

inline constexpr auto kCategoricalClassPredictions = join(R"(Predicted class of every bin.

Returns
-------
numpy.ndarray
    dtype uint64, the class of largest training weight (the lowest on a tie,
    0 for an empty bin): shape (numLeaves + 1,) for one output,
    (numLeaves + 1, n_outputs) for several; the last row is the no-category
    bin.
)",
                                                          kRaisesUntrained);

// Includes the no-category bin, so any result of transform is a valid row index here. Since that
// bin may be empty, the text has to name a value for it.
inline constexpr auto kCategoricalValuePredictions = join(R"(Predicted value of every bin.

Returns
-------
numpy.ndarray
    dtype float32, the weighted mean ("squared_error") or weighted median
    ("absolute_error") of the training targets, 0.0 for an empty bin:
    shape (numLeaves + 1,) for one output, (numLeaves + 1, n_outputs) for
    several; the last row is the no-category bin.
)",
                                                          kRaisesUntrained);

// Stands outside ClassDocs because one wording serves regardless of class or criterion.
inline constexpr char kNumLeaves[] =
    R"(Number of tree bins, the last bin not counted; 0 before training.

Train sets it. Assigning an int >= 0 changes only this number: the bins and
the routing stay as trained. Any other value raises TypeError.)";

// ---------------------------------------------------------------------------
// Per class

inline constexpr ClassDocs kUnivariateClassification{
    kUnivariateClassificationClass.c_str(), kClassificationInit.c_str(),
    kUnivariateClassificationTrain.c_str(), kUnivariateWeights.c_str(),
    kUnivariateTransform.c_str(),           kUnivariateDiscretizations.c_str(),
    kUnivariateClassPredictions.c_str()};

inline constexpr ClassDocs kUnivariateRegression{
    kUnivariateRegressionClass.c_str(), kRegressionInit.c_str(),
    kUnivariateRegressionTrain.c_str(), kUnivariateWeights.c_str(),
    kUnivariateTransform.c_str(),       kUnivariateDiscretizations.c_str(),
    kUnivariateValuePredictions.c_str()};

inline constexpr ClassDocs kCategoricalClassification{
    kCategoricalClassificationClass.c_str(), kClassificationInit.c_str(),
    kCategoricalClassificationTrain.c_str(), kCategoricalWeights.c_str(),
    kCategoricalTransform.c_str(),           kCategoricalDiscretizations.c_str(),
    kCategoricalClassPredictions.c_str()};

// Mixes both axes: the init text follows the criterion family, the weights, transform and sample
// texts follow the kind of bins, and class, Train and prediction texts are specific to this class.
inline constexpr ClassDocs kCategoricalRegression{
    kCategoricalRegressionClass.c_str(), kRegressionInit.c_str(),
    kCategoricalRegressionTrain.c_str(), kCategoricalWeights.c_str(),
    kCategoricalTransform.c_str(),       kCategoricalDiscretizations.c_str(),
    kCategoricalValuePredictions.c_str()};

} // namespace sorbinet::python::docs
