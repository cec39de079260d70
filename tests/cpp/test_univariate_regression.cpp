/*
 * Trains the univariate regression discretizer on small data sets, under both the squared and the
 * absolute error criterion, and compares what it learned with numbers worked out by hand or with
 * the state after another training. A test builds its arguments with dataset or workedExample,
 * changes them where needed, and passes them through train to a fresh or an already trained
 * object. Results are laid out by bin: the leaves in threshold order, then one more bin for
 * samples whose value is NaN or infinite. Two outcomes must stay apart: a Train that throws keeps
 * the earlier model, while a Train that finds no finite value clears it.
 */
#include "core/UnivariateRegressionDiscretizer.hpp"
#include "splitters/AbsoluteErrorSplitter.hpp"
#include "splitters/SquaredErrorSplitter.hpp"

#include "TestSupport.hpp"
#include "UnivariateSnapshot.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <cstddef>
#include <functional>
#include <iomanip>
#include <limits>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

using namespace sorbinet;

namespace {

using sorbinet::testing::describeTrain;
using sorbinet::testing::expectError;
using sorbinet::testing::expectUntrained;
using sorbinet::testing::kOutOfBounds;
using sorbinet::testing::kUntrained;
using sorbinet::testing::snapshot;

using SquaredDiscretizer = UnivariateRegressionDiscretizer<SquaredErrorSplitter>;
using AbsoluteDiscretizer = UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>;
using Values = std::vector<float>;
using Indices = std::vector<std::vector<std::size_t>>;

// The double infinity is the expected upper threshold of the last leaf; the float one serves as a
// feature value, which counts as missing with either sign.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();
const std::string kWeightZero = "Not possible to have a partition of weight 0 for a decision tree";

// Arguments of one Train call; y has one row per output and one column per sample. The zeros for
// maxDepth and maxLeafNodes do not stop the tree from splitting:
// MissingValuesReachOnlyTheMissingBin needs more than one leaf under these defaults.
struct TrainArgs {
    arma::Mat<float> X;
    arma::Col<unsigned long long> features;
    arma::Mat<float> y;
    unsigned long minLeafSize = 1;
    double minGainSplit = 1e-7;
    unsigned long maxDepth = 0;
    unsigned long maxLeafNodes = 0;
    arma::Row<float> weights;
};

// One feature, one output per targets row.
TrainArgs dataset(const Values& values, const std::vector<Values>& targets,
                  const Values& weights = {}) {
    TrainArgs a;
    a.X = arma::Row<float>(values);
    // Goes through a vector so that the 0 is clearly an element, the index of the only feature,
    // and not a length of zero.
    a.features = arma::Col<unsigned long long>(std::vector<unsigned long long>{0});
    a.y = arma::Mat<float>(targets.size(), values.size());
    // The checked at() makes a target row shorter than values throw here instead of feeding stray
    // memory to the training; extra targets in a longer row are ignored.
    for (std::size_t j = 0; j < targets.size(); ++j)
        for (std::size_t i = 0; i < values.size(); ++i)
            a.y(j, i) = targets[j].at(i);
    a.weights = arma::Row<float>(weights);
    return a;
}

// Samples 0..5 have values 3, 1, NaN, 4, 2, -inf and weights 1, 1, 0.5, 1, 3, 2;
// in value order the finite targets of output 0 are 1, 2, 9, 10 with weights
// 1, 3, 1, 1, those of output 1 are -1, -1, 4, 6. The depth limit keeps the
// root's one cut, after value 2.
TrainArgs workedExample(std::size_t outputs) {
    const std::vector<Values> targets = {{9, 1, 7, 10, 2, -2}, {4, -1, 3, 6, -1, 0.5f}};
    // outputs may be at most 2, the number of target rows above; first() has undefined behaviour
    // beyond that.
    const auto used = std::span(targets).first(outputs);
    TrainArgs a = dataset({3, 1, kNaNF, 4, 2, -kInfF},
                          std::vector<Values>(used.begin(), used.end()), {1, 1, 0.5f, 1, 3, 2});
    a.maxDepth = 1;
    return a;
}

template <class D>
void train(D& d, const TrainArgs& a) {
    // Train gets a mutable copy of the features, so the const arguments stay as they were and one
    // TrainArgs can serve several trainings, as the cases of WeightlessLeaf do.
    arma::Col<unsigned long long> features = a.features;
    d.Train(a.X, features, a.y, a.minLeafSize, a.minGainSplit, a.maxDepth, a.maxLeafNodes,
            a.weights);
}

std::string describe(const TrainArgs& a) {
    return describeTrain(a);
}

// What one criterion learns from a training set.
struct Expected {
    // One upper bound per leaf, ending in infinity. The missing bin has no threshold, so binStats
    // is one entry longer than this list.
    std::vector<double> thresholds;
    std::vector<Values> predictions;
    std::vector<NodeStats> binStats; // the missing bin last
};

// Compares a trained object with the expected values bin by bin. indices, counts and weights
// include the missing bin at the end, whereas e.thresholds and e.predictions cover the leaves
// alone.
template <class D>
void expectTrained(const D& d, const Indices& indices, const std::vector<std::size_t>& counts,
                   const std::vector<double>& weights, const Expected& e) {
    SCOPED_TRACE(::testing::PrintToString(snapshot(d)));
    // A failure here returns from this helper only, so the calling test goes on with its next
    // check.
    ASSERT_TRUE(d.isTrained());
    EXPECT_EQ(d.getNumLeaves(), e.thresholds.size());
    EXPECT_EQ(d.getThresholds(), e.thresholds);
    EXPECT_EQ(d.getBinPredictions(), e.predictions);
    EXPECT_EQ(d.binStats, e.binStats);
    EXPECT_EQ(d.getInSampleDiscretizations(), indices);
    EXPECT_EQ(d.getBinSampleCounts(), counts);
    EXPECT_EQ(d.getLeafNodeWeights(), weights);
}

// Left leaf of output 0: targets 1 and 2 with weights 1 and 3 give sum w*t = 1 + 6 = 7 and sum
// w*t*t = 1 + 12 = 13, so the mean is 7/4 = 1.75, while the weighted median is 2. Right leaf: 9
// and 10 with weight 1 each give 19 and 181, and both criteria predict 9.5.
TEST(UnivariateRegressionTrain, WorkedExample) {
    struct Case {
        std::size_t outputs;
        Expected squared;
        Expected absolute;
    };
    // Missing bin: samples 2 and 5, {0.5*7 + 2*(-2), 0.5*49 + 2*4} and
    // {0.5*3 + 2*0.5, 0.5*9 + 2*0.25}. Squared error keeps {sum w*t,
    // sum w*t*t} per leaf and predicts weighted means; absolute error keeps
    // nothing and predicts weighted medians (9.5: exactly half lies below 10).
    const std::vector<Case> cases = {
        {1,
         {{2.5, kInf}, {{1.75f}, {9.5f}}, {{{7, 13}}, {{19, 181}}, {{-0.5, 32.5}}}},
         {{2.5, kInf}, {{2}, {9.5f}}, {{{}}, {{}}, {{-0.5, 32.5}}}}},
        {2,
         {{2.5, kInf},
          {{1.75f, -1}, {9.5f, 5}},
          {{{7, 13}, {-4, 4}}, {{19, 181}, {10, 52}}, {{-0.5, 32.5}, {2.5, 5}}}},
         {{2.5, kInf}, {{2, -1}, {9.5f, 5}}, {{{}, {}}, {{}, {}}, {{-0.5, 32.5}, {2.5, 5}}}}},
    };
    // Both criteria make the same cut, so these three lists are shared by all the trainings below.
    // The weights per bin are 1 + 3 = 4, 1 + 1 = 2 and, for the missing bin, 0.5 + 2 = 2.5.
    const Indices indices = {{1, 4}, {0, 3}, {2, 5}};
    const std::vector<std::size_t> counts = {2, 2, 2};
    const std::vector<double> weights = {4, 2, 2.5};
    for (const Case& c : cases) {
        const TrainArgs a = workedExample(c.outputs);
        SCOPED_TRACE(describe(a));
        SquaredDiscretizer squared;
        train(squared, a);
        expectTrained(squared, indices, counts, weights, c.squared);
        AbsoluteDiscretizer absolute;
        train(absolute, a);
        expectTrained(absolute, indices, counts, weights, c.absolute);

        // Routing follows the learned thresholds.
        arma::Row<unsigned long> bins;
        // A value equal to a threshold belongs to the bin on its left, so 2.5 goes to bin 0 and
        // 2.6 to bin 1. Negative infinity goes to the missing bin, 2, and not to the lowest leaf.
        absolute.transform(arma::Mat<float>(arma::Row<float>{2.5f, 2.6f, -kInfF}), bins);
        EXPECT_EQ(std::vector<unsigned long>(bins.begin(), bins.end()),
                  (std::vector<unsigned long>{0, 1, 2}));
    }
}

// An empty fixture that only carries the type: each TYPED_TEST below runs once per discretizer,
// with TypeParam naming the one under test.
template <class D>
class RegressionTrainTest : public ::testing::Test {};
using Discretizers = ::testing::Types<SquaredDiscretizer, AbsoluteDiscretizer>;
TYPED_TEST_SUITE(RegressionTrainTest, Discretizers);

TYPED_TEST(RegressionTrainTest, ErrorsInCheckOrderLeaveTheObjectAsItWas) {
    struct Case {
        const char* name;
        std::function<void(TrainArgs&)> mutate;
        // type_index can be copied and stored, unlike type_info, so the expected exception type
        // can sit in the table of cases.
        std::type_index type;
        std::string message;
    };
    const std::type_index invalid = typeid(std::invalid_argument);
    const std::type_index outOfRange = typeid(std::out_of_range);
    // Each case also breaks every later check, so the order shows.
    const std::vector<Case> cases = {
        {"y columns",
         [](TrainArgs& a) {
             // Five target columns face six samples. The features and weights are broken too, so a
             // different error here would mean that a later check ran first.
             a.y = arma::Mat<float>(1, 5, arma::fill::ones);
             a.features.reset();
             a.weights = {1};
         },
         invalid, "y columns must equal X.n_cols"},
        {"features empty",
         [](TrainArgs& a) {
             a.features.reset();
             a.weights = {1};
         },
         outOfRange, kOutOfBounds},
        {"feature index",
         [](TrainArgs& a) {
             // X has a single row, so 0 is the only valid feature index and 1 is the first one
             // past the end.
             a.features = arma::Col<unsigned long long>(std::vector<unsigned long long>{1});
             a.weights = {1};
         },
         invalid, "features(0) must be < X.n_rows"},
        // Samples 2 (NaN) and 5 (-inf) have no weight; they are read first.
        {"weight of a missing-value sample", [](TrainArgs& a) { a.weights = {1, 1}; }, outOfRange,
         kOutOfBounds},
        {"weight of a finite sample",
         [](TrainArgs& a) {
             // Swaps the roles of two samples: 5 becomes finite and 0 becomes missing. With five
             // weights, the missing samples 0 and 2 still have theirs, and the first index without
             // one, 5, belongs to a finite sample, so the other message is reached.
             a.X(0, 5) = 5.0f;
             a.X(0, 0) = kNaNF;
             a.weights = {1, 1, 1, 1, 1};
         },
         invalid, "sample_weights index out of range for training sample order"},
    };
    for (const Case& c : cases) {
        TrainArgs bad = workedExample(2);
        c.mutate(bad);
        SCOPED_TRACE(std::string(c.name) + ": " + describe(bad));

        TypeParam fresh;
        expectError([&] { train(fresh, bad); }, c.type, c.message);
        expectUntrained(fresh);

        TypeParam trained;
        // The earlier model has one output and the failing call two, so even a partial overwrite
        // would show in the snapshot.
        train(trained, workedExample(1));
        const auto before = snapshot(trained);
        expectError([&] { train(trained, bad); }, c.type, c.message);
        EXPECT_EQ(snapshot(trained), before);
    }
}

// Squared error cannot predict for a leaf without weight; absolute error
// predicts 0 there.
TYPED_TEST(RegressionTrainTest, WeightlessLeaf) {
    struct Case {
        const char* name;
        TrainArgs args;
        std::vector<Values> absolutePredictions;
    };
    // The only weight lies on the NaN sample, so the total is 1 but the finite samples have none.
    // They stay in a single leaf, whose prediction cannot be rescued by the weight of the missing
    // bin.
    TrainArgs allZero = dataset({1, 2, 3, kNaNF}, {{4, 8, 6, 1}}, {0, 0, 0, 1});
    // The only cut allowed by minLeafSize 2 leaves samples 2 and 3 without
    // weight; its gain is exactly 0, which minGainSplit 0 accepts.
    TrainArgs zeroRight = dataset({1, 2, 3, 4}, {{0, 10, 3, 3}}, {1, 1, 0, 0});
    // The limit counts samples, not weight: the weightless pair still forms a leaf. The left leaf
    // holds targets 0 and 10 with equal weights, hence the median 5.
    zeroRight.minLeafSize = 2;
    zeroRight.minGainSplit = 0;
    const std::vector<Case> cases = {
        {"every weight 0", allZero, {{0}}},
        {"one leaf of weight 0", zeroRight, {{5}, {0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.args));
        TypeParam fresh;
        TypeParam trained;
        train(trained, workedExample(2));
        const auto before = snapshot(trained);
        if constexpr (std::is_same_v<TypeParam, SquaredDiscretizer>) {
            expectError([&] { train(fresh, c.args); }, typeid(std::runtime_error), kWeightZero);
            expectUntrained(fresh);
            // The leaf without weight exists only once the tree has been cut, so this error comes
            // later than those about the arguments, and the earlier model must survive it all the
            // same.
            expectError([&] { train(trained, c.args); }, typeid(std::runtime_error), kWeightZero);
            EXPECT_EQ(snapshot(trained), before);
        } else {
            train(fresh, c.args);
            EXPECT_EQ(fresh.getBinPredictions(), c.absolutePredictions);
            train(trained, c.args);
            // The previous training had two outputs and this one has one; equality with the fresh
            // object shows that nothing of the old model remains.
            EXPECT_EQ(snapshot(trained), snapshot(fresh));
        }
    }
}

TYPED_TEST(RegressionTrainTest, NoMissingValueGivesAnEmptyMissingBin) {
    TypeParam d;
    train(d, dataset({5, 1, 3, 2}, {{1, 2, 3, 4}, {-1, 0, 7, 7}}, {1, 2, 0.5f, 1}));
    ASSERT_TRUE(d.isTrained());
    // The missing bin follows the leaves, so its index equals the number of leaves. It exists even
    // when empty, with a pair of zeros for each output.
    const std::size_t missingBin = d.getNumLeaves();
    ASSERT_EQ(d.binStats.size(), missingBin + 1);
    EXPECT_EQ(d.binStats[missingBin], (NodeStats{{0, 0}, {0, 0}}));
    EXPECT_TRUE(d.getInSampleDiscretizations()[missingBin].empty());
    EXPECT_EQ(d.getBinSampleCounts()[missingBin], 0u);
    EXPECT_EQ(d.getLeafNodeWeights()[missingBin], 0.0);
}

// The tree learned with extra non-finite samples, whatever their targets, is
// the tree learned without them.
TYPED_TEST(RegressionTrainTest, MissingValuesReachOnlyTheMissingBin) {
    const TrainArgs finite =
        dataset({0.5f, 1, 2, 2.5f, 3, 7, 8}, {{1, 1, 4, 5, 4, 20, 21}, {0, 2, 0, 2, 0, 2, 0}},
                {1, 2, 1, 1, 0.5f, 1, 1});
    // Samples 7..9 have wild targets and heavy weights.
    const TrainArgs mixed =
        dataset({0.5f, 1, 2, 2.5f, 3, 7, 8, kNaNF, kInfF, -kInfF},
                {{1, 1, 4, 5, 4, 20, 21, 1e6f, -1e6f, 500}, {0, 2, 0, 2, 0, 2, 0, 9, -9, 1e5f}},
                {1, 2, 1, 1, 0.5f, 1, 1, 10, 20, 5});
    SCOPED_TRACE(describe(mixed));
    TypeParam without, with;
    train(without, finite);
    train(with, mixed);
    auto a = snapshot(without);
    auto b = snapshot(with);
    ASSERT_EQ(b.binStats.size(), a.binStats.size());
    // With a single leaf the comparison below would say little about where the cuts fall.
    ASSERT_GT(a.numLeaves, 1u);
    EXPECT_EQ(b.binSampleIndices.back(), (std::vector<std::size_t>{7, 8, 9}));
    EXPECT_EQ(b.binSampleCounts.back(), 3u);
    // The weights 10 + 20 + 5. The sums below are whole numbers that a double holds exactly, so
    // they can be compared without a tolerance; for output 0, 10 * 1e6 - 20 * 1e6 + 5 * 500.
    EXPECT_EQ(b.binWeights.back(), 35.0);
    EXPECT_EQ(b.binStats.back(), (NodeStats{{10e6 - 20e6 + 2500, 10e12 + 20e12 + 5 * 250000.0},
                                            {90 - 180 + 5e5, 810 + 1620 + 5e10}}));
    // Apart from the missing bin, both trainings agree exactly.
    for (auto* s : {&a, &b}) {
        // Drops the last entry of each list kept per bin, which is the missing bin in both
        // snapshots, and then the separate missing fields. The size and leaf checks above ensure
        // that there is an entry to drop.
        s->binSampleIndices.pop_back();
        s->binSampleCounts.pop_back();
        s->binWeights.pop_back();
        s->binStats.pop_back();
        s->missingStats.clear();
        s->missingCount = 0;
        s->missingWeight = 0;
        s->missingIndices.clear();
    }
    EXPECT_EQ(a, b);
}

// Having only missing values is not an error: Train returns normally but leaves no model, and an
// earlier one is discarded, unlike after a call that throws.
TYPED_TEST(RegressionTrainTest, NoFiniteValueLeavesTheObjectUntrained) {
    const TrainArgs none = dataset({kNaNF, kInfF, -kInfF}, {{1, 2, 3}});
    SCOPED_TRACE(describe(none));
    TypeParam fresh;
    train(fresh, none);
    expectUntrained(fresh);

    // A trained object ends exactly like the fresh one.
    TypeParam trained;
    train(trained, workedExample(2));
    train(trained, none);
    expectUntrained(trained);
    EXPECT_EQ(snapshot(trained), snapshot(fresh));
}

} // namespace
