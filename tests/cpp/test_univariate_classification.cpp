/*
 * Trains single-feature classification discretizers on small hand-computed data and on seeded
 * random data, then checks bins, thresholds, statistics, routing and errors. Most tests build a
 * TrainArgs with dataset() or one of the ready examples, change a field or two, pass it through
 * train(), and read the result through getters or compare whole snapshots. Bins come in value
 * order, one per tree leaf, followed by one extra bin for NaN and infinite values, so per-bin
 * results that cover it are one entry longer than the thresholds. The last tests drive
 * GrowingLeaves directly, without a discretizer, and compare its leaf order with an ordered map.
 */
#include "core/UnivariateClassificationDiscretizer.hpp"
#include "splitters/EntropySplitter.hpp"
#include "splitters/GiniSplitter.hpp"

#include "TestSupport.hpp"
#include "UnivariateSnapshot.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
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

// Whether text holds number as a whole number, not as part of a longer one.
bool containsNumber(const std::string& text, const std::string& number) {
    // The search resumes one character after each rejected hit, so a later match still counts:
    // looking for "5" in "15 of 5", the hit inside 15 is rejected because a digit precedes it, and
    // the last one is accepted.
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t at = text.find(number); at != std::string::npos;
         at = text.find(number, at + 1)) {
        const std::size_t end = at + number.size();
        if ((at == 0 || !isDigit(text[at - 1])) && (end == text.size() || !isDigit(text[end])))
            return true;
    }
    return false;
}

using GiniDiscretizer = UnivariateClassificationDiscretizer<GiniSplitter>;
using EntropyDiscretizer = UnivariateClassificationDiscretizer<EntropySplitter>;
using Labels = std::vector<unsigned long>;

// Thresholds are doubles and sample values are floats, hence an infinity of each type.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// Inputs of one training call, held together so that a test can change a single field. Samples are
// columns of X and y; features are rows of X and outputs are rows of y. For maxDepth and
// maxLeafNodes, 0 means no limit.
struct TrainArgs {
    arma::Mat<float> X;
    arma::Col<unsigned long long> features;
    arma::Mat<unsigned long> y;
    std::vector<unsigned long> nClasses;
    unsigned long minLeafSize = 1;
    double minGainSplit = 1e-7;
    unsigned long maxDepth = 0;
    unsigned long maxLeafNodes = 0;
    // Left empty, this gives each sample weight 1; otherwise it needs an entry for each sample,
    // missing-value ones included.
    arma::Row<float> weights;
};

// One feature, one output per labels row, unit weights.
TrainArgs dataset(const std::vector<float>& values, const std::vector<Labels>& labels,
                  std::vector<unsigned long> nClasses) {
    // Each labels row must be as long as values. The loop below runs over the row's own length
    // while the matrix gets its columns from values, so a longer row would index past the last
    // column.
    TrainArgs a;
    a.X = arma::Row<float>(values);
    a.features = arma::Col<unsigned long long>(std::vector<unsigned long long>{0});
    a.y = arma::Mat<unsigned long>(labels.size(), values.size());
    for (std::size_t j = 0; j < labels.size(); ++j)
        for (std::size_t i = 0; i < labels[j].size(); ++i)
            a.y(j, i) = labels[j][i];
    a.nClasses = std::move(nClasses);
    return a;
}

// Values 1, 2, 3, 4, NaN with labels 0, 0, 1, 1, 1.
TrainArgs workedExample() {
    return dataset({1, 2, 3, 4, kNaNF}, {{0, 0, 1, 1, 1}}, {2});
}

// Values 1..8 with labels 0 0 1 1 0 0 1 1: the root cuts at 2.5 (gain 1/6),
// its right child at 4.5 (gain 1/12), that node's right child at 6.5 (gain 1/4).
TrainArgs eightSamples() {
    return dataset({1, 2, 3, 4, 5, 6, 7, 8}, {{0, 0, 1, 1, 0, 0, 1, 1}}, {2});
}

// Unpacks the arguments in the order Train expects. Several neighbouring parameters are plain
// numbers that convert into each other, so a swapped pair would still compile.
template <class D>
void train(D& d, TrainArgs& a) {
    d.Train(a.X, a.features, a.y, a.nClasses, a.minLeafSize, a.minGainSplit, a.maxDepth,
            a.maxLeafNodes, a.weights);
}

std::string describe(const TrainArgs& a) {
    return describeTrain(a);
}

// Feeds the row in as a one-row matrix, so it suits only discretizers trained on feature 0; one
// trained on a higher row would refuse the matrix.
std::vector<unsigned long> transformRow(const GiniDiscretizer& d, const std::vector<float>& row) {
    arma::Row<unsigned long> bins;
    d.transform(arma::Mat<float>(arma::Row<float>(row)), bins);
    return std::vector<unsigned long>(bins.begin(), bins.end());
}

// Runs the same expectations for both split criteria. The labels separate perfectly between 2 and
// 3, so the impurity measure has no influence on the cut.
template <class D>
class WorkedExampleTest : public ::testing::Test {};
using Discretizers = ::testing::Types<GiniDiscretizer, EntropyDiscretizer>;
TYPED_TEST_SUITE(WorkedExampleTest, Discretizers);

TYPED_TEST(WorkedExampleTest, BinsThresholdsAndRouting) {
    TypeParam d;
    TrainArgs a = workedExample();
    train(d, a);
    SCOPED_TRACE(::testing::PrintToString(snapshot(d)));

    EXPECT_TRUE(d.isTrained());
    // The cut is the midpoint of 2 and 3, and the last leaf is closed by infinity. Thresholds and
    // predictions have one entry per leaf, while the index lists, counts, weights and statistics
    // below have a third entry for sample 4, whose value is NaN.
    EXPECT_EQ(d.getThresholds(), (std::vector<double>{2.5, kInf}));
    EXPECT_EQ(d.getBinPredictions(), (std::vector<Labels>{{0}, {1}}));
    EXPECT_EQ(d.getInSampleDiscretizations(),
              (std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}, {4}}));
    EXPECT_EQ(d.getBinSampleCounts(), (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(d.getLeafNodeWeights(), (std::vector<double>{2, 2, 1}));
    // Indexed by bin, then output, then class; each number is the summed sample weight of that
    // class.
    EXPECT_EQ(d.binStats, (std::vector<NodeStats>{{{2, 0}}, {{0, 2}}, {{0, 1}}}));
    EXPECT_EQ(d.getNumLeaves(), 2u);
    // This is the last position of the root's left side in ascending value order: positions 0 and
    // 1 hold the values 1 and 2.
    EXPECT_EQ(d.rootSplitEnd, 1u);
    // One entry per bin: 0 for left of the root cut, 1 for right of it, and the argument itself
    // for the missing bin. The 7 is used because it can't be mistaken for a side.
    EXPECT_EQ(d.getRootSplitSides(7), (std::vector<std::size_t>{0, 1, 7}));

    const std::vector<float> values = {0.5f, 2.5f, 2.6f, 100.0f, kNaNF};
    const std::vector<unsigned long> bins = {0, 0, 1, 1, 2};
    arma::Row<unsigned long> out;
    d.transform(arma::Mat<float>(arma::Row<float>(values)), out);
    EXPECT_EQ(std::vector<unsigned long>(out.begin(), out.end()), bins);
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(d.routeToBin({values[i]}), bins[i]) << "value " << values[i];
}

// Each faulty input is tried on a fresh and on a trained object. Both must raise the expected
// error and keep their state, so Train may not overwrite results before its checks have passed.
TEST(UnivariateTrain, ErrorsInCheckOrderLeaveTheObjectAsItWas) {
    struct Case {
        const char* name;
        std::function<void(TrainArgs&)> mutate;
        std::type_index type;
        std::string message; // empty: the label message, checked below
    };
    const std::type_index invalid = typeid(std::invalid_argument);
    const std::type_index outOfRange = typeid(std::out_of_range);
    // Each case also breaks every later check, so the order shows.
    const std::vector<Case> cases = {
        {"y columns",
         [](TrainArgs& a) {
             // Four label columns face five samples. Label 9, the second output without a class
             // count and the empty feature list would each fail a later check.
             a.y = arma::Mat<unsigned long>(2, 4, arma::fill::value(9));
             a.features.reset();
         },
         invalid, "y columns must equal X.n_cols"},
        {"features empty",
         [](TrainArgs& a) {
             // With no element 0 to read, the bounds error has to appear before the two class
             // counts for a single output are noticed.
             a.features.reset();
             a.nClasses = {2, 2};
         },
         outOfRange, kOutOfBounds},
        {"feature index",
         [](TrainArgs& a) {
             // X has one row, so 1 is the smallest index that is out of range.
             a.features = arma::Col<unsigned long long>(std::vector<unsigned long long>{1});
             a.nClasses = {2, 2};
         },
         invalid, "features(0) must be < X.n_rows"},
        // The label check would read past a short numClasses.
        {"numClasses length",
         [](TrainArgs& a) {
             a.nClasses = {};
             a.y(0, 0) = 9;
         },
         invalid, "nClassesPerOutput length must equal y.n_rows"},
        {"label of a finite sample",
         [](TrainArgs& a) {
             // Label 5 of output 1 is beyond its three classes, whose valid labels are 0 to 2.
             // Sample 2 has the finite value 3. The weights are too short as well, which must not
             // be reported first.
             a.y = arma::Mat<unsigned long>(2, 5, arma::fill::zeros);
             a.y(1, 2) = 5;
             a.nClasses = {2, 3};
             a.weights = {1, 1};
         },
         invalid, ""},
        // Rejected up front although this sample never enters the tree.
        {"label of a missing-value sample",
         [](TrainArgs& a) {
             a.y = arma::Mat<unsigned long>(2, 5, arma::fill::zeros);
             a.y(1, 4) = 5;
             a.nClasses = {2, 3};
         },
         invalid, ""},
        // Missing-value weights are read before the finite ones.
        {"weight of a missing-value sample", [](TrainArgs& a) { a.weights = {1, 1, 1}; },
         outOfRange, kOutOfBounds},
        {"weight of a finite sample",
         [](TrainArgs& a) {
             // Moves the missing value to sample 0, which has a weight, and makes sample 4 finite.
             // Reading the missing-value weights then succeeds, and the error comes from the
             // finite sample at index 4, one past the four weights.
             a.X(0, 0) = kNaNF;
             a.X(0, 4) = 5.0f;
             a.weights = {1, 1, 1, 1};
         },
         invalid, "sample_weights index out of range for training sample order"},
    };
    for (const Case& c : cases) {
        // Built anew for each case so that one mutation can't leak into the next.
        TrainArgs bad = workedExample();
        c.mutate(bad);
        SCOPED_TRACE(std::string(c.name) + ": " + describe(bad));
        const auto check = [&](GiniDiscretizer& d) {
            if (!c.message.empty()) {
                expectError([&] { train(d, bad); }, c.type, c.message);
                return;
            }
            // Label errors are checked for exception type and for the numbers they name, not for
            // exact wording.
            try {
                train(d, bad);
                ADD_FAILURE() << "no exception for a label beyond its class count";
            } catch (const std::exception& e) {
                // typeid on the caught reference yields the dynamic type, so an exception merely
                // derived from the expected class fails here.
                EXPECT_EQ(std::type_index(typeid(e)), c.type) << e.what();
                // Names output 1, label 5 and class count 3.
                const std::string what = e.what();
                for (const char* number : {"1", "5", "3"})
                    EXPECT_TRUE(containsNumber(what, number))
                        << number << " missing from \"" << what << "\"";
            }
        };

        GiniDiscretizer fresh;
        check(fresh);
        expectUntrained(fresh);

        GiniDiscretizer trained;
        // Trained on different data from the faulty input, with four leaves instead of two, so
        // that a partial overwrite would change the snapshot.
        TrainArgs good = eightSamples();
        train(trained, good);
        const auto before = snapshot(trained);
        check(trained);
        EXPECT_EQ(snapshot(trained), before);
    }
}

TEST(UnivariateTrain, ProcessLeavesGuards) {
    TrainArgs a = workedExample();
    // Only the four finite samples go into the splitter, already in ascending order, since
    // positions in the tree refer to this order. The worked example supplies just the class
    // counts.
    arma::Row<float> values = {1, 2, 3, 4};
    arma::Row<float> weights = {1, 1, 1, 1};
    arma::Mat<unsigned long> labels = {{0, 0, 1, 1}};
    GiniSplitter splitter(values, weights, labels, a.nClasses);

    GiniDiscretizer d;
    expectError([&] { d.processLeaves({0, 1, 2, 3}, splitter); }, typeid(std::runtime_error),
                "tree must be fit before leaves are processed");
    // The numbers match the TrainArgs defaults, giving the leaves 0..1 and 2..3. Passing an order
    // of two entries afterwards covers the first leaf but not the second.
    d.buildTree(splitter, 1, 1e-7, 0, 0);
    // The leaf over positions 2..3 lies beyond an order of two positions.
    expectError([&] { d.processLeaves({0, 1}, splitter); }, typeid(std::out_of_range),
                "Col::subvec(): indices out of bounds or incorrectly used");
}

// Each value goes through routeToBin on its own and through transform as part of one row, and both
// must give the same bin. The thresholds are 2.5 and infinity, so bins 0 and 1 are leaves and bin
// 2 is the missing bin.
TEST(UnivariateRouting, ValuesAroundThresholdsAndNonFinite) {
    GiniDiscretizer d;
    TrainArgs a = workedExample();
    train(d, a);
    struct Case {
        float value;
        unsigned long bin;
    };
    // Positive infinity needs its own check in the routing: a plain search for the first threshold
    // not below the value would stop at the infinite last threshold and give bin 1, whereas the
    // expected bin is 2.
    const std::vector<Case> cases = {
        {2.5f, 0}, // equal to a threshold: the bin it closes
        {std::nextafter(2.5f, 3.0f), 1},
        {-FLT_MAX, 0},
        {FLT_MAX, 1}, // the last threshold is +inf
        {kInfF, 2},
        {-kInfF, 2},
        {kNaNF, 2},
        {-kNaNF, 2},
    };
    std::vector<float> row;
    std::vector<unsigned long> bins;
    for (const Case& c : cases) {
        // Entries after the first are ignored.
        EXPECT_EQ(d.routeToBin({c.value, 0.0f, kNaNF}), c.bin)
            << std::setprecision(9) << "value " << c.value;
        row.push_back(c.value);
        bins.push_back(c.bin);
    }
    EXPECT_EQ(transformRow(d, row), bins);
}

TEST(UnivariateRouting, SingleLeafSendsEveryFiniteValueToBinZero) {
    GiniDiscretizer d;
    // The only sample with label 0 has an infinite value, so it goes to the missing bin and the
    // tree sees three samples of class 1. There is nothing to separate, and the root stays the
    // single leaf.
    TrainArgs a = dataset({1, 2, 3, kInfF}, {{1, 1, 1, 0}}, {2});
    train(d, a);
    EXPECT_EQ(d.getThresholds(), (std::vector<double>{kInf}));
    // SIZE_MAX marks a tree whose root was never cut. Position 0 couldn't serve as the marker,
    // because a cut after the first sample is possible.
    EXPECT_EQ(d.rootSplitEnd, SIZE_MAX);
    EXPECT_TRUE(d.getRootSplitSides(1).empty());
    // With one leaf, the missing bin has index 1.
    EXPECT_EQ(transformRow(d, {-FLT_MAX, 0.0f, 2.0f, FLT_MAX, kNaNF, -kInfF, kInfF}),
              (std::vector<unsigned long>{0, 0, 0, 0, 1, 1, 1}));
}

TEST(UnivariateRouting, MatrixShapes) {
    GiniDiscretizer d;
    // Trained on row 1 of a two-row matrix.
    TrainArgs a = workedExample();
    // The added row 0 is constant and offers no cut, so thresholds could not come from it by
    // mistake.
    a.X = arma::join_cols(arma::Mat<float>(1, 5, arma::fill::value(50.0f)), a.X);
    a.features = arma::Col<unsigned long long>(std::vector<unsigned long long>{1});
    train(d, a);

    // Starts with three stale entries, so the check for zero elements shows that transform resizes
    // its output.
    arma::Row<unsigned long> bins(3, arma::fill::value(9));
    d.transform(arma::Mat<float>(2, 0), bins);
    EXPECT_EQ(bins.n_elem, 0u);

    // Extra rows are accepted; only row 1 is read.
    arma::Mat<float> wide = {{100, 100, 100}, {1, 3, kNaNF}, {-5, -5, -5}, {7, 7, 7}};
    // The output enters empty from the previous call and has to grow to three entries.
    d.transform(wide, bins);
    EXPECT_EQ(std::vector<unsigned long>(bins.begin(), bins.end()),
              (std::vector<unsigned long>{0, 1, 2}));

    // The trained feature is row 1, which a one-row matrix doesn't have.
    expectError([&] { d.transform(arma::Mat<float>(1, 3, arma::fill::zeros), bins); },
                typeid(std::invalid_argument), "Trained feature must be an index < X.n_rows");
    expectError([&] { d.routeToBin({}); }, typeid(std::runtime_error), "featureValues is empty");

    // The training check comes first.
    GiniDiscretizer fresh;
    // These inputs are faulty in themselves, too: the matrix has no rows and the vector is empty.
    // The untrained error must win over those.
    expectError([&] { fresh.transform(arma::Mat<float>(0, 3), bins); }, typeid(std::runtime_error),
                kUntrained);
    expectError([&] { fresh.routeToBin({}); }, typeid(std::runtime_error), kUntrained);
}

// The numLeaves field can be written from outside and getNumLeaves reports what was written, but
// routing must not depend on it. With the true count at 2, NaN still has to land in bin 2 for each
// written value.
TEST(UnivariateRouting, WritingNumLeavesMovesNothing) {
    GiniDiscretizer d;
    TrainArgs a = workedExample();
    train(d, a);
    const auto trained = snapshot(d);
    for (const std::size_t written : {0ul, 1ul, 7ul}) {
        d.numLeaves = written;
        EXPECT_EQ(d.getNumLeaves(), written);
        EXPECT_EQ(transformRow(d, {1.0f, 3.0f, kNaNF}), (std::vector<unsigned long>{0, 1, 2}));
        EXPECT_EQ(d.routeToBin({kNaNF}), 2u);
    }
    // Retraining must bring back the real count along with everything else.
    train(d, a);
    EXPECT_EQ(snapshot(d), trained);
}

TEST(UnivariateTrain, GrowthLimits) {
    struct Case {
        const char* name;
        unsigned long minLeafSize;
        double minGainSplit;
        unsigned long maxDepth;
        unsigned long maxLeafNodes;
        std::vector<double> thresholds;
    };
    // All cases train on the eight samples. With maxDepth 2, the left leaf is pure and only the
    // right child splits, giving three leaves. A minGainSplit of 0.1 lets the root through (1/6)
    // but not its child (1/12). With minLeafSize 3, cuts after the third and after the fifth value
    // tie at a gain of 1/30 and the lower one, 3.5, is expected; the right side's five samples
    // can't then form two leaves of three.
    const std::vector<Case> cases = {
        {"no limits", 1, 1e-7, 0, 0, {2.5, 4.5, 6.5, kInf}},
        {"minLeafSize 0", 0, 1e-7, 0, 0, {2.5, 4.5, 6.5, kInf}},
        {"maxLeafNodes 1", 1, 1e-7, 0, 1, {kInf}},
        {"maxLeafNodes 2", 1, 1e-7, 0, 2, {2.5, kInf}},
        {"maxLeafNodes 3", 1, 1e-7, 0, 3, {2.5, 4.5, kInf}},
        {"maxDepth 1", 1, 1e-7, 1, 0, {2.5, kInf}},
        {"maxDepth 2", 1, 1e-7, 2, 0, {2.5, 4.5, kInf}},
        {"maxDepth 3", 1, 1e-7, 3, 0, {2.5, 4.5, 6.5, kInf}},
        {"minGainSplit huge", 1, 1e9, 0, 0, {kInf}},
        // The right child (gain 1/12) is not split, so neither is its child
        // of gain 1/4.
        {"minGainSplit between the gains", 1, 0.1, 0, 0, {2.5, kInf}},
        {"minLeafSize above half the data", 5, 1e-7, 0, 0, {kInf}},
        // The one admissible cut, 4 | 4, leaves both halves as mixed as the
        // root: gain 0.
        {"minLeafSize half the data", 4, 1e-7, 0, 0, {kInf}},
        {"minLeafSize 3", 3, 1e-7, 0, 0, {3.5, kInf}},
    };
    for (const Case& c : cases) {
        TrainArgs a = eightSamples();
        a.minLeafSize = c.minLeafSize;
        a.minGainSplit = c.minGainSplit;
        a.maxDepth = c.maxDepth;
        a.maxLeafNodes = c.maxLeafNodes;
        SCOPED_TRACE(std::string(c.name) + ": " + describe(a));
        GiniDiscretizer d;
        train(d, a);
        EXPECT_EQ(d.getThresholds(), c.thresholds);
        // One threshold closes each leaf, so the two counts must be equal.
        EXPECT_EQ(d.getNumLeaves(), c.thresholds.size());
        // Every tree bin holds the values between its thresholds.
        std::vector<std::size_t> counts(c.thresholds.size() + 1, 0);
        // Recounts the values by the routing rule, where a value belongs to the first threshold
        // not below it. For thresholds 3.5 and infinity this gives 3, 5 and, in the untouched last
        // slot for the missing bin, 0.
        for (float v = 1; v <= 8; ++v)
            ++counts[static_cast<std::size_t>(
                std::distance(c.thresholds.begin(),
                              std::lower_bound(c.thresholds.begin(), c.thresholds.end(), v)))];
        EXPECT_EQ(d.getBinSampleCounts(), counts);
    }
}

TEST(UnivariateTrain, RootSplitSidesFollowTheRootCut) {
    GiniDiscretizer d;
    TrainArgs a = eightSamples();
    train(d, a);
    // Root cut after position 1; the right side was cut twice more.
    EXPECT_EQ(d.getRootSplitSides(0), (std::vector<std::size_t>{0, 1, 1, 1, 0}));
    // An untrained object answers with an empty list here instead of throwing, unlike routeToBin
    // and transform.
    GiniDiscretizer fresh;
    EXPECT_TRUE(fresh.getRootSplitSides(1).empty());
}

// Weights drive the cuts, bin weights, class statistics and predictions, while index lists and
// sample counts ignore them. Entries for indices, counts, binWeights and stats include the missing
// bin; thresholds and predictions don't.
TEST(UnivariateTrain, SampleWeights) {
    struct Case {
        const char* name;
        std::vector<float> weights;
        std::vector<double> thresholds;
        std::vector<std::vector<std::size_t>> indices;
        std::vector<std::size_t> counts;
        std::vector<double> binWeights;
        std::vector<NodeStats> stats;
        std::vector<Labels> predictions;
    };
    // In the first case, cuts at 1.5 and 2.5 separate the weighted samples equally well, and the
    // lower one is expected. Its second bin then weighs 0 + 2 + 1 = 3, with nothing for class 0
    // although sample 1 carries that label. The weights are exact in binary, which lets the sums
    // be compared with plain equality.
    const std::vector<Case> cases = {
        // Sample 1 weighs nothing, so cutting after sample 0 already leaves
        // both sides pure; the weightless sample still counts.
        {"zero weights",
         {1, 0, 2, 1, 0},
         {1.5, kInf},
         {{0}, {1, 2, 3}, {4}},
         {1, 3, 1},
         {1, 3, 0},
         {{{1, 0}}, {{0, 3}}, {{0, 0}}},
         {{0}, {1}}},
        // Nothing weighs anything: one leaf, predicting the lowest class.
        {"all zero",
         {0, 0, 0, 0, 0},
         {kInf},
         {{0, 1, 2, 3}, {4}},
         {4, 1},
         {0, 0},
         {{{0, 0}}, {{0, 0}}},
         {{0}}},
        {"scaled",
         {0.5f, 0.5f, 0.25f, 0.25f, 2},
         {2.5, kInf},
         {{0, 1}, {2, 3}, {4}},
         {2, 2, 1},
         {1, 0.5, 2},
         {{{1, 0}}, {{0, 0.5}}, {{0, 2}}},
         {{0}, {1}}},
    };
    for (const Case& c : cases) {
        TrainArgs a = workedExample();
        a.weights = arma::Row<float>(c.weights);
        SCOPED_TRACE(std::string(c.name) + ": " + describe(a));
        GiniDiscretizer d;
        train(d, a);
        EXPECT_EQ(d.getThresholds(), c.thresholds);
        EXPECT_EQ(d.getInSampleDiscretizations(), c.indices);
        EXPECT_EQ(d.getBinSampleCounts(), c.counts);
        EXPECT_EQ(d.getLeafNodeWeights(), c.binWeights);
        EXPECT_EQ(d.binStats, c.stats);
        EXPECT_EQ(d.getBinPredictions(), c.predictions);
    }
}

TEST(UnivariateTrain, SeveralOutputs) {
    GiniDiscretizer d;
    // Impurities add up over the outputs. At the root, a cut at 2.5 leaves 0.25 in total, from the
    // second output alone, while one at 3.5 leaves 1/3 from the first, so 2.5 comes first. The
    // second output then still has labels 2 and 0 at the values 3 and 4, which leads to the cut at
    // 3.5.
    TrainArgs a = dataset({1, 2, 3, 4, kNaNF}, {{0, 0, 1, 1, 1}, {2, 2, 2, 0, 1}}, {2, 3});
    train(d, a);
    SCOPED_TRACE(::testing::PrintToString(snapshot(d)));
    // The root scores 0.5 + 0.375; after 2.5 only the second output is mixed.
    EXPECT_EQ(d.getThresholds(), (std::vector<double>{2.5, 3.5, kInf}));
    EXPECT_EQ(d.getBinPredictions(), (std::vector<Labels>{{0, 2}, {1, 2}, {1, 0}}));
    EXPECT_EQ(d.getInSampleDiscretizations(),
              (std::vector<std::vector<std::size_t>>{{0, 1}, {2}, {3}, {4}}));
    // Each output has as many class slots as its own class count, here two and three.
    EXPECT_EQ(
        d.binStats,
        (std::vector<NodeStats>{
            {{2, 0}, {0, 0, 2}}, {{0, 1}, {0, 0, 1}}, {{0, 1}, {1, 0, 0}}, {{0, 1}, {0, 1, 0}}}));
    EXPECT_EQ(d.getRootSplitSides(0), (std::vector<std::size_t>{0, 1, 1, 0}));
}

// The missing bin exists even when no sample falls into it, so index numLeaves can be used without
// checking. Its statistics still have one zero for each class.
TEST(UnivariateTrain, NoMissingValueStillHasAMissingBin) {
    GiniDiscretizer d;
    TrainArgs a = eightSamples();
    train(d, a);
    EXPECT_TRUE(d.getInSampleDiscretizations().back().empty());
    EXPECT_EQ(d.getBinSampleCounts().back(), 0u);
    EXPECT_EQ(d.getLeafNodeWeights().back(), 0.0);
    EXPECT_EQ(d.binStats.back(), (NodeStats{{0, 0}}));
    EXPECT_EQ(d.binStats.size(), d.getNumLeaves() + 1);
}

TEST(UnivariateTrain, ExtraFeaturesAreIgnored) {
    TrainArgs one = workedExample();
    one.X = arma::join_cols(arma::Mat<float>(1, 5, arma::fill::value(-1.0f)), one.X);
    one.features = arma::Col<unsigned long long>(std::vector<unsigned long long>{1});
    TrainArgs many = one;
    // Only the first entry selects the trained row. Index 99 is far beyond the two rows of X and
    // still must not be rejected.
    many.features = arma::Col<unsigned long long>(std::vector<unsigned long long>{1, 0, 99});
    GiniDiscretizer a, b;
    train(a, one);
    train(b, many);
    EXPECT_EQ(snapshot(a), snapshot(b));
    EXPECT_EQ(b.featureIndex, 1u);
    // Train receives the feature list but has to leave its entries and their order alone.
    EXPECT_EQ(std::vector<unsigned long long>(many.features.begin(), many.features.end()),
              (std::vector<unsigned long long>{1, 0, 99}));
}

// Data without a finite value is not an error. Train returns normally and clears the object, in
// contrast to a rejected input, which leaves earlier results in place.
TEST(UnivariateTrain, NoFiniteValueLeavesTheObjectUntrained) {
    const std::vector<std::vector<float>> rows = {{kNaNF}, {kNaNF, kInfF, -kInfF}};
    for (const auto& row : rows) {
        TrainArgs a = dataset(row, {Labels(row.size(), 1)}, {2});
        SCOPED_TRACE(describe(a));
        GiniDiscretizer fresh;
        train(fresh, a);
        expectUntrained(fresh);
        EXPECT_EQ(fresh.getNumLeaves(), 0u);

        // A trained object ends exactly like the fresh one.
        GiniDiscretizer trained;
        TrainArgs good = workedExample();
        train(trained, good);
        train(trained, a);
        expectUntrained(trained);
        EXPECT_EQ(snapshot(trained), snapshot(fresh));
        EXPECT_TRUE(trained.getRootSplitSides(0).empty());
    }
}

TEST(UnivariateTrain, RetrainingReplacesEverything) {
    // The first tree has more leaves than the second, so entries left over from it would show in
    // the snapshot.
    TrainArgs first = eightSamples();
    TrainArgs second = workedExample();
    GiniDiscretizer retrained, fresh;
    train(retrained, first);
    retrained.numLeaves = 42;
    train(retrained, second);
    train(fresh, second);
    EXPECT_EQ(snapshot(retrained), snapshot(fresh));
}

// Random data, random limits: the bins must partition the samples, agree
// with the thresholds, with routing and with plain sums over their samples.
TEST(UnivariateTrain, BinsAreConsistentOnRandomData) {
    // There are only six distinct finite values, and 1 is listed twice, so ties are frequent and
    // equal values must end up in the same bin.
    const std::vector<float> pool = {-2, -1, 0, 0.5f, 1, 1, 3, kNaNF, kInfF, -kInfF};
    for (unsigned seed = 0; seed < 200; ++seed) {
        // A new generator for each seed makes a failure repeatable from the traced seed alone. The
        // draws below depend on their order, so inserting one changes the data of the seeds that
        // reach it.
        std::mt19937 rng(seed);
        const std::size_t n = 1 + rng() % 25;
        const std::size_t outputs = 1 + rng() % 2;
        std::vector<float> values(n);
        for (float& v : values)
            v = pool[rng() % pool.size()];
        std::vector<unsigned long> nClasses(outputs);
        std::vector<Labels> labels(outputs, Labels(n));
        for (std::size_t j = 0; j < outputs; ++j) {
            nClasses[j] = 2 + rng() % 2;
            for (auto& l : labels[j])
                l = rng() % nClasses[j];
        }
        TrainArgs a = dataset(values, labels, nClasses);
        // About half the rounds use weights from 0 to 2 in steps of 0.5, zero included; the others
        // leave them empty.
        if (rng() % 2) {
            a.weights = arma::Row<float>(n);
            for (float& w : a.weights)
                w = 0.5f * static_cast<float>(rng() % 5);
        }
        // The ranges include 0, which means no limit for depth and leaf count and acts like 1 for
        // the leaf size.
        a.minLeafSize = rng() % 4;
        a.maxDepth = rng() % 4;
        a.maxLeafNodes = rng() % 6;
        a.minGainSplit = std::vector<double>{0.0, 1e-7, 0.01}[rng() % 3];
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + describe(a));

        GiniDiscretizer d;
        train(d, a);
        const bool anyFinite =
            std::any_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
        if (!anyFinite) {
            EXPECT_FALSE(d.isTrained());
            continue;
        }
        const std::size_t leaves = d.getNumLeaves();
        const auto& thresholds = d.getThresholds();
        const auto& indices = d.getInSampleDiscretizations();
        // These sizes are asserted, not just expected, because the loops below index by bin and
        // would read out of range otherwise.
        ASSERT_EQ(thresholds.size(), leaves);
        ASSERT_EQ(d.getBinPredictions().size(), leaves);
        ASSERT_EQ(indices.size(), leaves + 1);
        ASSERT_EQ(d.getBinSampleCounts().size(), leaves + 1);
        ASSERT_EQ(d.getLeafNodeWeights().size(), leaves + 1);
        ASSERT_EQ(d.binStats.size(), leaves + 1);
        EXPECT_EQ(thresholds.back(), kInf);
        // Looks for a neighbouring pair where the first is greater than or equal to the second.
        // Finding none means strictly ascending thresholds, so duplicates fail as well.
        EXPECT_TRUE(std::adjacent_find(thresholds.begin(), thresholds.end(),
                                       std::greater_equal<double>()) == thresholds.end());
        if (a.maxLeafNodes != 0) {
            EXPECT_LE(leaves, a.maxLeafNodes);
        }
        if (a.maxDepth != 0) {
            // A binary tree of depth d has at most 2^d leaves, for example 8 at depth 3.
            EXPECT_LE(leaves, std::size_t{1} << a.maxDepth);
        }

        arma::Row<unsigned long> routed;
        d.transform(a.X, routed);
        std::vector<int> seen(n, 0);
        // Runs one past the last leaf to cover the missing bin.
        for (std::size_t bin = 0; bin <= leaves; ++bin) {
            const auto& members = indices[bin];
            EXPECT_EQ(d.getBinSampleCounts()[bin], members.size()) << "bin " << bin;
            // Rebuilds weight and class sums from the listed samples, independently of what
            // training stored.
            NodeStats stats(outputs);
            for (std::size_t j = 0; j < outputs; ++j)
                stats[j].assign(nClasses[j], 0.0);
            double weight = 0.0;
            for (std::size_t k = 0; k < members.size(); ++k) {
                const std::size_t i = members[k];
                ++seen.at(i);
                EXPECT_EQ(routed[i], bin) << "sample " << i;
                const double w = a.weights.is_empty() ? 1.0 : a.weights[i];
                weight += w;
                for (std::size_t j = 0; j < outputs; ++j)
                    stats[j][labels[j][i]] += w;
                if (k == 0)
                    continue;
                // Tree bins list samples by ascending value, the missing bin by index.
                if (bin < leaves) {
                    EXPECT_LE(values[members[k - 1]], values[i]) << "bin " << bin;
                } else {
                    EXPECT_LT(members[k - 1], i);
                }
            }
            EXPECT_NEAR(d.getLeafNodeWeights()[bin], weight, 1e-9) << "bin " << bin;
            for (std::size_t j = 0; j < outputs; ++j)
                for (std::size_t m = 0; m < nClasses[j]; ++m)
                    EXPECT_NEAR(d.binStats[bin][j][m], stats[j][m], 1e-9)
                        << "bin " << bin << " output " << j << " class " << m;
            // The missing bin has no prediction and no minimum size, so the remaining checks apply
            // to leaves only.
            if (bin == leaves)
                continue;
            // An uncut root may be smaller than minLeafSize, for example one sample with a minimum
            // of 3. The bound holds only once a cut was made.
            if (leaves > 1) {
                EXPECT_GE(members.size(), std::max<unsigned long>(a.minLeafSize, 1));
            }
            for (std::size_t j = 0; j < outputs; ++j) {
                const auto& s = d.binStats[bin][j];
                // max_element returns the first of equal maxima, so ties, including all-zero
                // weights, must predict the lowest class.
                const auto heaviest = std::max_element(s.begin(), s.end()) - s.begin();
                EXPECT_EQ(d.getBinPredictions()[bin][j], static_cast<unsigned long>(heaviest));
            }
        }
        // Each sample was listed exactly once over all bins: none lost, none in two bins.
        EXPECT_EQ(seen, std::vector<int>(n, 1));
    }
}

} // namespace

// Leaves split in any order, left or right child first, come out in ascending
// order of position with each one's own fields: against an ordered map of the
// same leaves, the way a tree's leaves may be kept without links.
TEST(GrowingLeaves, AnySplitOrderGivesTheLeavesInPositionOrder) {
    std::mt19937 rng(20270104);
    // Size 1 covers a root that can't be cut; the larger sizes give long chains of splits.
    for (const std::size_t n : {1u, 2u, 3u, 17u, 600u}) {
        for (int round = 0; round < 20; ++round) {
            UnivariateSplitCandidate root;
            // Both ends of a node's range are inclusive, so n positions end at n - 1 and count is
            // end - begin + 1.
            root.end = n - 1;
            root.count = n;
            root.weight = static_cast<double>(n);
            GrowingLeaves grown(root, round % 2 == 0 ? n : 0); // too little room is no error
            // Keyed by first position. A left child starts where its parent did and replaces the
            // parent's entry, while the right child adds a new one, so the map always holds
            // exactly the current leaves.
            std::map<std::size_t, UnivariateSplitCandidate> expected{{0, root}};
            std::vector<UnivariateSplitCandidate> open{root};
            while (!open.empty()) {
                const std::size_t pick = rng() % open.size();
                // Taken as a copy, since the erase below would invalidate a reference into the
                // vector.
                const UnivariateSplitCandidate parent = open[pick];
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
                if (parent.end == parent.begin || rng() % 4 == 0)
                    continue; // stays a leaf
                // The cut is the last position of the left side and lies in begin..end - 1, so
                // neither side is empty. For 0..2 it is 0 or 1.
                const std::size_t cut = parent.begin + rng() % (parent.end - parent.begin);
                UnivariateSplitCandidate left = parent;
                left.end = cut;
                left.count = cut - parent.begin + 1;
                // Only the left child gets a new bound; the right one keeps its parent's. Likewise
                // only the right child gets a new weight, so a mix-up between siblings shows in
                // the comparison.
                left.upperBound = static_cast<double>(cut) + 0.5;
                UnivariateSplitCandidate right = parent;
                right.begin = cut + 1;
                right.count = parent.end - cut;
                right.weight = 0.25 * static_cast<double>(right.count);
                Children<UnivariateSplitCandidate> children =
                    rng() % 2 == 0 ? Children<UnivariateSplitCandidate>{right, left}
                                   : Children<UnivariateSplitCandidate>{left, right};
                // Until this call both children still carry the leafRecord copied from the parent.
                // They are stored in the map and in open only afterwards, so later splits start
                // from the children as split left them.
                grown.split(parent, children);
                for (const UnivariateSplitCandidate& child : children) {
                    expected[child.begin] = child;
                    open.push_back(child);
                }
            }
            // takeInOrder is called on an rvalue, so grown is given up here; each round builds its
            // own.
            const std::vector<UnivariateLeaf> leaves = std::move(grown).takeInOrder();
            ASSERT_EQ(leaves.size(), expected.size()) << "n " << n << ", round " << round;
            std::size_t k = 0;
            // The map iterates in ascending order of begin, which is the order the leaves must
            // have.
            for (const auto& [begin, node] : expected) {
                const UnivariateLeaf& leaf = leaves[k++];
                EXPECT_EQ(leaf.begin, begin);
                EXPECT_EQ(leaf.end, node.end);
                EXPECT_EQ(leaf.count, node.count);
                EXPECT_EQ(leaf.weight, node.weight);
                EXPECT_EQ(leaf.upperBound, node.upperBound);
            }
        }
    }
}

TEST(GrowingLeaves, SplitOfAnUnknownRecordIsRefused) {
    UnivariateSplitCandidate root;
    root.end = 3;
    root.count = 4;
    GrowingLeaves grown(root, 4);
    UnivariateSplitCandidate stranger = root;
    // The stranger equals the root in everything but this index, and only the root's own record
    // exists yet. The room reserved for four leaves must not make index 5, or any unused record,
    // count as known.
    stranger.leafRecord = 5;
    Children<UnivariateSplitCandidate> children{root, root};
    EXPECT_THROW(grown.split(stranger, children), std::logic_error);
}
