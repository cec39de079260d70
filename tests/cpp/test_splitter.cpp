/*
 * Checks the Gini and entropy classification splitters on small hand-worked cases and against
 * oracles that recompute statistics and cuts with plain loops. A SplitData owns rows indexed by
 * sorted position, and a splitter is built over them; makeRoot then files the root's class weights
 * in partitionStats under its begin and end. findBestSplit reads that entry, writes the chosen cut
 * into the node and leaves both sides' class weights in childStats. To grow further, those are
 * moved into partitionStats under the children's ranges, since reading a range without an entry
 * throws. A test can start from a hand-made node by seeding partitionStats itself.
 */
#include "TestSupport.hpp"
#include "splitters/EntropySplitter.hpp"
#include "splitters/GiniSplitter.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <limits>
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

using sorbinet::testing::describe;
using sorbinet::testing::describeSplitData;
using sorbinet::testing::expectError;
using sorbinet::testing::kOutOfBounds;

// The double infinity is the oracle's mark for "no admissible cut"; the two float constants are
// sample values.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// The rows a splitter refers to; they must outlive it.
struct SplitData {
    // Position i is the i-th sample of the sorted feature, and weights and label columns follow
    // the same order. Cuts are read off neighbouring positions, so the finite values have to
    // ascend.
    arma::Row<float> values;
    arma::Row<float> weights;
    arma::Mat<unsigned long> labels; // one row per output
    // Entry j is the class count of output j, so labels in row j have to stay below it.
    std::vector<unsigned long> nClasses;
};

// Builds data with a single label row. The label matrix takes its width from labels, not from
// values, so a test can pass rows of different lengths on purpose.
SplitData oneOutput(std::vector<float> values, std::vector<unsigned long> labels,
                    unsigned long nClasses = 2, std::vector<float> weights = {}) {
    SplitData d;
    d.values = arma::Row<float>(values);
    // An empty weight list means unit weights, one for each value; a list that is given is used as
    // it is, even if its length differs from the values.
    d.weights = weights.empty() ? arma::Row<float>(values.size(), arma::fill::ones)
                                : arma::Row<float>(weights);
    d.labels = arma::Mat<unsigned long>(1, labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        d.labels(0, i) = labels[i];
    d.nClasses = {nClasses};
    return d;
}

// Adds an overload beside the imported ones, so that traces can print a whole dataset as well as a
// split candidate through the same name.
std::string describe(const SplitData& d) {
    return describeSplitData(d.values, d.weights, d.labels, d.nClasses);
}

// Expected texts of the two runtime errors. The second is also expected when the offending value
// is -inf, not just for NaN.
const std::string kMissingStats = "stats for the given split partition does not exist";
const std::string kNaNMessage = "NaN value passed to findBestSplit";

// Impurities written out with plain loops, for the typed tests and the oracle.
double naiveImpurity(const GiniSplitter*, const NodeStats& stats) {
    // Impurities of the outputs are added, not averaged, so a node with two outputs can score up
    // to the sum of both maxima.
    double result = 0.0;
    for (const auto& w : stats) {
        double t = 0.0;
        for (double x : w)
            t += x;
        // An output without classes or without positive weight adds nothing; going on would divide
        // by a zero or negative total.
        if (w.empty() || t <= 0.0)
            continue;
        double s = 0.0;
        for (double x : w)
            s += (x / t) * (x / t);
        // Gini is one minus the sum of squared class shares: {2, 2} gives 1 - (0.25 + 0.25) = 0.5,
        // and a pure {2, 0} gives 0.
        result += 1.0 - s;
    }
    return result;
}

// Entropy in bits, added over the outputs: {2, 2} gives 0.5 + 0.5 = 1. The unnamed pointer
// parameter just selects this overload by splitter type.
double naiveImpurity(const EntropySplitter*, const NodeStats& stats) {
    double result = 0.0;
    for (const auto& w : stats) {
        double t = 0.0;
        for (double x : w)
            t += x;
        if (w.empty() || t <= 0.0)
            continue;
        // A class of zero weight has to be skipped: log2(0) is -inf, and 0 times -inf is NaN,
        // which would spoil the whole sum.
        for (double x : w)
            if (x > 0.0)
                result -= (x / t) * std::log2(x / t);
    }
    return result;
}

// Picks the matching naiveImpurity by the static type of a null pointer. Neither overload names
// that parameter, so it is not dereferenced and no splitter has to be built.
template <class S>
double impurity(const NodeStats& stats) {
    return naiveImpurity(static_cast<const S*>(nullptr), stats);
}

// The fixture holds no state; it exists so that the typed tests run once for each splitter, with
// TypeParam as the splitter under test.
template <class S>
class ClassificationSplitterTest : public ::testing::Test {};
using Criteria = ::testing::Types<GiniSplitter, EntropySplitter>;
TYPED_TEST_SUITE(ClassificationSplitterTest, Criteria);

// By hand, output 0 has class 0 at positions 0 and 3, 0.5 + 1.0 = 1.5, class 1 at 1 and 2, 1.5 +
// 2.0 = 3.5, and class 2 at 4, 0.25. Output 1 has class 0 at position 2 alone, 2.0, and 3.25 for
// class 1.
TYPED_TEST(ClassificationSplitterTest, MakeRootSumsClassWeightsOfEveryOutput) {
    SplitData d;
    d.values = {1, 2, 3, 4, 5};
    d.weights = {0.5f, 1.5f, 2.0f, 1.0f, 0.25f};
    d.labels = {{0, 1, 1, 0, 2}, {1, 1, 0, 1, 1}};
    d.nClasses = {3, 2};
    TypeParam s(d.values, d.weights, d.labels, d.nClasses);
    // An earlier entry for the same range is replaced.
    s.partitionStats(0, 4) = {{9.0}};

    const UnivariateSplitCandidate root = s.makeRoot();
    // All weights are multiples of a quarter, so these sums are exact in binary and can be
    // compared without a tolerance.
    const NodeStats expected = {{1.5, 3.5, 0.25}, {2.0, 3.25}};
    EXPECT_EQ(s.getStats(root), expected);
    // Fields not set here keep their defaults, so the comparison also requires makeRoot to leave
    // the cut fields as a fresh candidate has them.
    UnivariateSplitCandidate want;
    want.end = 4;
    want.count = 5;
    want.weight = 5.25;
    want.score = root.score; // compared below, up to rounding
    EXPECT_EQ(describe(root), describe(want));
    EXPECT_DOUBLE_EQ(root.score, impurity<TypeParam>(expected));
    // Scoring the filed statistics again must give the score that makeRoot stored.
    EXPECT_DOUBLE_EQ(s.score(root), root.score);
}

// The cut after position 1 separates the classes, so both sides have impurity 0 and the whole root
// score becomes gain.
TYPED_TEST(ClassificationSplitterTest, WorkedExampleCutsBetweenTheClasses) {
    SplitData d = oneOutput({1, 2, 3, 4}, {0, 0, 1, 1});
    TypeParam s(d.values, d.weights, d.labels, d.nClasses);
    UnivariateSplitCandidate root = s.makeRoot();
    // Gini 0.5 for two balanced classes, entropy 1 bit.
    const double rootScore = impurity<TypeParam>({{2, 2}});
    ASSERT_DOUBLE_EQ(root.score, rootScore);

    ASSERT_TRUE(s.findBestSplit(root, 1));
    UnivariateSplitCandidate want;
    want.end = 3;
    want.count = 4;
    want.weight = 4.0;
    want.score = root.score;
    want.gain = rootScore; // fraction 1, both sides pure
    // Midpoint of the values on either side of the cut, 0.5 * 2 + 0.5 * 3.
    want.threshold = 2.5;
    want.leftBegin = 0;
    want.leftEnd = 1;
    want.rightBegin = 2;
    want.rightEnd = 3;
    want.leftCount = 2;
    want.rightCount = 2;
    want.leftWeight = 2.0;
    want.rightWeight = 2.0;
    EXPECT_EQ(describe(root), describe(want));
    // Class weights of the left side, then of the right. They are filed under the range of the
    // node that was split, not under the ranges of the children.
    const ChildStats children = {NodeStats{{2, 0}}, NodeStats{{0, 2}}};
    EXPECT_EQ(s.childStats.at(0, 3), children);
}

// Two neighbours count as separated only if lower + 1e-7, rounded to single precision, is still
// below upper. The outcome therefore depends on float spacing at that magnitude, and each case
// sits close to that limit or at an extreme.
TEST(FindBestSplit, SinglePrecisionTolerance) {
    struct Case {
        const char* name;
        float lower;
        float upper;
        bool separated;
        // Checked only where a cut is expected; the zeros in the other rows are fillers.
        double threshold;
    };
    // Floats just above 0.5 are 2^-24 apart, about 6e-8, so 1e-7 is about 1.7 steps and rounds to
    // two. One step up is thus too close, while three steps pass, with the midpoint 1.5 steps
    // above 0.5.
    const float above05 = std::nextafter(0.5f, 1.0f);
    const std::vector<Case> cases = {
        {"0.5 and the next float", 0.5f, above05, false, 0},
        // 0.5 + 1e-7 rounds to two ulps above 0.5.
        {"0.5 and three ulps up", 0.5f, std::nextafter(std::nextafter(above05, 1.0f), 1.0f), true,
         0.5 + 0x1.8p-24},
        {"1.0 and the next float", 1.0f, std::nextafter(1.0f, 2.0f), false, 0},
        // 2.0 + 1e-7 rounds back to 2.0 in single precision.
        {"2.0 and the next float", 2.0f, std::nextafter(2.0f, 3.0f), true, 2.0 + 0x1p-23},
        // The tolerance is absolute, not relative.
        {"straddling zero", -1e-8f, 1e-8f, false, 0},
        {"equal", 3.0f, 3.0f, false, 0},
        {"extremes", -FLT_MAX, FLT_MAX, true, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(oneOutput({c.lower, c.upper}, {0, 1})));
        SplitData d = oneOutput({c.lower, c.upper}, {0, 1});
        GiniSplitter s(d.values, d.weights, d.labels, d.nClasses);
        // makeRoot comes first because it files the statistics that findBestSplit looks up for the
        // node.
        UnivariateSplitCandidate root = s.makeRoot();
        EXPECT_EQ(s.findBestSplit(root, 1), c.separated);
        if (c.separated) {
            // The threshold must match exactly, as the cases differ by single float steps; 17
            // digits are enough to tell any two doubles apart in the message.
            EXPECT_EQ(root.threshold, c.threshold) << std::setprecision(17) << root.threshold;
        }
    }
}

// When several cuts score the same, the earliest position has to win, so that a tree does not
// depend on how the scan breaks ties.
TEST(FindBestSplit, EqualCutsGoToTheSmallestPosition) {
    struct Case {
        std::vector<float> values;
        std::vector<unsigned long> labels;
        std::size_t leftEnd;
    };
    // In the six-sample case, cutting after position 1 or after position 3 leaves a pure pair and
    // a {2, 2} side of four: weighted impurity 4 * 0.5 = 2 both times. The other cuts are worse,
    // for example 5 * 0.48 = 2.4 after position 0.
    const std::vector<Case> cases = {
        // After position 0 and after position 2 both leave one pure side of
        // one sample and a {1, 2} side of three.
        {{1, 2, 3, 4}, {0, 1, 0, 1}, 0},
        {{1, 2, 3, 4, 5, 6}, {0, 0, 1, 1, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SplitData d = oneOutput(c.values, c.labels);
        SCOPED_TRACE(describe(d));
        GiniSplitter s(d.values, d.weights, d.labels, d.nClasses);
        UnivariateSplitCandidate root = s.makeRoot();
        ASSERT_TRUE(s.findBestSplit(root, 1));
        EXPECT_EQ(root.leftEnd, c.leftEnd);
    }
}

// A refusal must return false without touching the candidate or childStats. The first case is the
// control: four samples with a leaf size of 2 leave exactly one admissible cut.
TEST(FindBestSplit, NoAdmissibleCutLeavesTheNodeUntouched) {
    const float one = 1.0f;
    // Near 1.0 floats are about 1.2e-7 apart, so adding 1e-7 rounds up to the next float and
    // reaches the neighbour. The run as a whole spans more than 1e-7, but only adjacent values are
    // compared.
    const float u1 = std::nextafter(one, 2.0f);
    const float u2 = std::nextafter(u1, 2.0f);
    const float u3 = std::nextafter(u2, 2.0f);
    struct Case {
        const char* name;
        SplitData data;
        std::size_t minLeafSize;
        bool found;
    };
    // The negative-weight row sums to 1 - 3 + 1 + 0.5 = -0.5. A node total of zero or below rules
    // out every cut, whatever the values and labels are.
    std::vector<Case> cases = {
        {"exactly twice minLeafSize", oneOutput({1, 2, 3, 4}, {0, 0, 1, 1}), 2, true},
        {"fewer than twice minLeafSize", oneOutput({1, 2, 3, 4}, {0, 0, 1, 1}), 3, false},
        // Twice this would wrap around.
        {"huge minLeafSize", oneOutput({1, 2, 3, 4}, {0, 0, 1, 1}), SIZE_MAX, false},
        {"zero weight", oneOutput({1, 2, 3, 4}, {0, 0, 1, 1}, 2, {0, 0, 0, 0}), 1, false},
        {"negative weight", oneOutput({1, 2, 3, 4}, {0, 0, 1, 1}, 2, {1, -3, 1, 0.5f}), 1, false},
        {"all values equal", oneOutput({2, 2, 2, 2}, {0, 1, 0, 1}), 1, false},
        // Each neighbour within 1e-7 of the previous one: no gap anywhere.
        {"run of neighbouring floats", oneOutput({one, u1, u2, u3}, {0, 1, 0, 1}), 1, false},
        // The scan ends at the first non-finite next value.
        {"one finite value before +inf", oneOutput({1, kInfF, kInfF, kInfF}, {0, 1, 1, 1}), 1,
         false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.data) + "; minLeafSize " +
                     std::to_string(c.minLeafSize));
        GiniSplitter s(c.data.values, c.data.weights, c.data.labels, c.data.nClasses);
        UnivariateSplitCandidate root = s.makeRoot();
        // Taken after makeRoot, so it holds the root as findBestSplit receives it, and a
        // difference in any printed field shows up.
        const std::string before = describe(root);
        EXPECT_EQ(s.findBestSplit(root, c.minLeafSize), c.found);
        if (!c.found) {
            EXPECT_EQ(describe(root), before);
            EXPECT_TRUE(s.childStats.empty());
        }
    }
}

// The node covers position 2 alone, so no cut can leave samples on both sides. No statistics are
// filed for it, yet the result is false and not the missing-statistics error, so the refusal has
// to come before the lookup.
TEST(FindBestSplit, SinglePositionNodeIsNotSplit) {
    SplitData d = oneOutput({1, 2, 3, 4}, {0, 0, 1, 1});
    GiniSplitter s(d.values, d.weights, d.labels, d.nClasses);
    UnivariateSplitCandidate node;
    node.begin = node.end = 2;
    node.count = 2; // even a count that claims more
    node.weight = 1.0;
    node.score = 0.5;
    const std::string before = describe(node);
    EXPECT_FALSE(s.findBestSplit(node, 0));
    EXPECT_EQ(describe(node), before);
    EXPECT_TRUE(s.childStats.empty());
}

// Finite values come before a trailing +inf or NaN run, and only -inf or NaN may stand in front.
// What happens depends on whether the scan reaches the bad position: it throws, skips it or stops
// early.
TEST(FindBestSplit, NonFiniteValues) {
    struct Case {
        const char* name;
        std::vector<float> values;
        std::size_t minLeafSize;
        // If set, the call must throw and leave everything as it was, and found and leftEnd are
        // not read.
        bool throws;
        bool found;
        std::size_t leftEnd;
    };
    // With minLeafSize 2 the only candidate is the cut after position 1, between 1 and 2, so the
    // -inf at position 0 merely falls into the left side. With 0 or 1 the scan starts at position
    // 0 and meets it.
    const std::vector<Case> cases = {
        {"-inf first, minLeafSize 1", {-kInfF, 1, 2, 3}, 1, true, false, 0},
        {"-inf first, minLeafSize 0", {-kInfF, 1, 2, 3}, 0, true, false, 0},
        {"NaN first", {kNaNF, 1, 2, 3}, 1, true, false, 0},
        // The cut after the -inf position is never examined.
        {"-inf first, minLeafSize 2", {-kInfF, 1, 2, 3}, 2, false, true, 1},
        // The second -inf ends the scan before the first is looked at.
        {"two -inf first", {-kInfF, -kInfF, 2, 3}, 1, false, false, 0},
        // A trailing non-finite run is never cut off, though cutting after
        // position 1 would leave both sides pure.
        {"+inf run last", {1, 2, kInfF, kInfF}, 1, false, true, 0},
        {"NaN run last", {1, 2, kNaNF, kNaNF}, 1, false, true, 0},
    };
    for (const Case& c : cases) {
        // The labels change after position 1. In the trailing-run cases that pure cut is out of
        // reach, because the next value is not finite, and the cut after position 0 is the one
        // left.
        SplitData d = oneOutput(c.values, {0, 0, 1, 1});
        SCOPED_TRACE(std::string(c.name) + ": " + describe(d));
        GiniSplitter s(d.values, d.weights, d.labels, d.nClasses);
        UnivariateSplitCandidate root = s.makeRoot();
        const std::string before = describe(root);
        if (c.throws) {
            expectError([&] { s.findBestSplit(root, c.minLeafSize); }, typeid(std::runtime_error),
                        kNaNMessage);
            EXPECT_EQ(describe(root), before);
            EXPECT_TRUE(s.childStats.empty());
            // One entry means that only the root's statistics are filed, with nothing added by the
            // failed call.
            EXPECT_EQ(s.partitionStats.size(), 1u);
            continue;
        }
        EXPECT_EQ(s.findBestSplit(root, c.minLeafSize), c.found);
        if (c.found) {
            EXPECT_EQ(root.leftEnd, c.leftEnd);
        }
    }
}

// The node holds four of six samples, so its gain must be multiplied by its share of the whole
// dataset and not just be the impurity decrease inside the node.
TEST(FindBestSplit, GainIsScaledByTheNodeShare) {
    struct Case {
        const char* name;
        std::vector<float> weights;
        double fraction;
    };
    // The last two weights lie outside the node and change only the total: 4 + 2 + 6 = 12 gives
    // 4/12, while 4 - 2 - 2 = 0 and 4 - 3 - 3 = -2 cannot serve as a divisor, so 4 of 6 samples is
    // used.
    const std::vector<Case> cases = {
        {"unit weights", {1, 1, 1, 1, 1, 1}, 4.0 / 6.0},
        {"weight share", {1, 1, 1, 1, 2, 6}, 4.0 / 12.0},
        // Total weight 0 or below: the share of the sample count instead.
        {"total weight zero", {1, 1, 1, 1, -2, -2}, 4.0 / 6.0},
        {"total weight negative", {1, 1, 1, 1, -3, -3}, 4.0 / 6.0},
    };
    for (const Case& c : cases) {
        SplitData d = oneOutput({1, 2, 3, 4, 5, 6}, {0, 0, 1, 1, 0, 0}, 2, c.weights);
        SCOPED_TRACE(std::string(c.name) + ": " + describe(d));
        GiniSplitter s(d.values, d.weights, d.labels, d.nClasses);
        // The node over positions 0..3 as its parent's split would have made it.
        s.partitionStats(0, 3) = {{2, 2}};
        UnivariateSplitCandidate node;
        node.end = 3;
        node.count = 4;
        node.weight = 4.0;
        node.score = 0.5;
        ASSERT_TRUE(s.findBestSplit(node, 1));
        EXPECT_EQ(node.leftEnd, 1u);
        // The node's impurity is 0.5 and the cut after position 1 leaves both sides pure, so the
        // decrease is the full 0.5 before scaling.
        EXPECT_DOUBLE_EQ(node.gain, c.fraction * 0.5);
    }
}

// For each output, the class with the largest weight wins and the lower index wins a tie. The {-3,
// -1} case shows that the search must not start from an assumed maximum of 0, or class 0 would be
// returned.
TEST(ClassificationSplitter, PredictTakesTheLowestOfTheHeaviestClasses) {
    struct Case {
        std::vector<unsigned long> nClasses;
        NodeStats stats;
        std::vector<unsigned long> expected;
    };
    const std::vector<Case> cases = {
        {{3}, {{2, 2, 1}}, {0}},
        {{3}, {{1, 3, 3}}, {1}},
        {{3}, {{0, 0, 0}}, {0}},
        {{2}, {{-3, -1}}, {1}},
        {{2, 3}, {{0, 1}, {5, 5, 6}}, {1, 2}},
        // An output without classes predicts 0.
        {{0, 2}, {{}, {0, 1}}, {0, 1}},
    };
    for (const Case& c : cases) {
        SplitData d;
        d.values = {1};
        d.weights = {1};
        // One sample is enough, because the class weights are seeded below and not summed from
        // these labels; the matrix only needs one row per output.
        d.labels = arma::Mat<unsigned long>(c.nClasses.size(), 1, arma::fill::zeros);
        d.nClasses = c.nClasses;
        GiniSplitter s(d.values, d.weights, d.labels, d.nClasses);
        s.partitionStats(0, 0) = c.stats;
        UnivariateSplitCandidate node;
        node.count = 1;
        // The address difference is the index of the case, since c refers to an element inside the
        // vector.
        EXPECT_EQ(s.predict(node), c.expected) << "stats of case " << (&c - cases.data());
    }
}

// Each operation that needs class weights must report a missing entry by the same error, whether
// the splitter has no entries at all or just one for another range.
TEST(ClassificationSplitter, MissingPartitionStats) {
    SplitData d = oneOutput({1, 2, 3, 4}, {0, 0, 1, 1});
    UnivariateSplitCandidate node;
    node.end = 3;
    node.count = 4;
    node.weight = 4.0;
    node.score = 0.5;
    const std::vector<std::function<void(GiniSplitter&)>> operations = {
        [&](GiniSplitter& s) { s.getStats(node); },
        [&](GiniSplitter& s) { s.predict(node); },
        [&](GiniSplitter& s) { s.score(node); },
        [&](GiniSplitter& s) { s.findBestSplit(node, 1); },
    };
    for (std::size_t k = 0; k < operations.size(); ++k) {
        SCOPED_TRACE("operation " + std::to_string(k));
        GiniSplitter fresh(d.values, d.weights, d.labels, d.nClasses);
        expectError([&] { operations[k](fresh); }, typeid(std::runtime_error), kMissingStats);
        // Known begin, unknown end.
        GiniSplitter other(d.values, d.weights, d.labels, d.nClasses);
        // Shares the node's begin but ends at 2 instead of 3, so a lookup that matched on begin
        // alone would wrongly succeed.
        other.partitionStats(0, 2) = {{2, 1}};
        expectError([&] { operations[k](other); }, typeid(std::runtime_error), kMissingStats);
    }
}

// Rows that are too short must raise out_of_range, both while the root is summed and while a node
// is scanned.
TEST(ClassificationSplitter, IndexOutOfBoundsInTheSortedRows) {
    struct Case {
        const char* name;
        SplitData data;
        bool viaRoot; // else findBestSplit on node 0..3 with seeded statistics
    };
    std::vector<Case> cases = {
        {"weights shorter than labels", oneOutput({1, 2, 3, 4}, {0, 0, 1, 1}, 2, {1, 1, 1}), true},
        {"weights shorter than the node", oneOutput({1, 2, 3, 4}, {0, 0, 1, 1}, 2, {1, 1, 1}),
         false},
        {"values shorter than the node", oneOutput({1, 2, 3}, {0, 0, 1, 1}), false},
    };
    // Fewer label rows than outputs.
    SplitData fewRows = oneOutput({1, 2, 3, 4}, {0, 0, 1, 1});
    // Two outputs are announced but the label matrix still has one row, so reading the second
    // output runs off the matrix.
    fewRows.nClasses = {2, 2};
    cases.push_back({"fewer label rows, makeRoot", fewRows, true});
    cases.push_back({"fewer label rows, findBestSplit", fewRows, false});
    for (Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + describe(c.data));
        GiniSplitter s(c.data.values, c.data.weights, c.data.labels, c.data.nClasses);
        if (c.viaRoot) {
            expectError([&] { s.makeRoot(); }, typeid(std::out_of_range), kOutOfBounds);
            continue;
        }
        // One {2, 2} for each declared output lets the statistics lookup succeed, so the expected
        // error has to come from the short row and not from a missing entry.
        s.partitionStats(0, 3) = NodeStats(c.data.nClasses.size(), {2.0, 2.0});
        UnivariateSplitCandidate node;
        node.end = 3;
        node.count = 4;
        node.weight = 4.0;
        // Each output with {2, 2} has Gini 0.5 and the outputs add up, so two outputs score 1.0.
        node.score = 0.5 * static_cast<double>(c.data.nClasses.size());
        expectError([&] { s.findBestSplit(node, 1); }, typeid(std::out_of_range), kOutOfBounds);
    }
}

// The given ranges of positions below n and count random ones, each first <= last.
std::vector<std::pair<std::size_t, std::size_t>>
withRandomRanges(std::vector<std::pair<std::size_t, std::size_t>> ranges, std::mt19937& rng,
                 std::size_t n, int count) {
    for (int k = 0; k < count; ++k) {
        // The two draws are separate statements so that their order, and with it the sequence of
        // ranges for a seed, is fixed; function arguments could be evaluated in either order.
        const std::size_t a = rng() % n;
        const std::size_t b = rng() % n;
        ranges.emplace_back(std::min(a, b), std::max(a, b));
    }
    return ranges;
}

// A range's weight comes from prefix sums, which unit weights imply rather
// than store; either way it is the weights summed in position order. Rows
// longer than the block in which unit weights are recognised.
TEST(Splitter, RangeWeightsAreSumsInPositionOrder) {
    const std::size_t n = 3000;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> spread(0.1f, 2.0f);
    std::vector<float> varied(n);
    for (float& w : varied)
        w = spread(rng);
    // The single different weight lies well inside the row, so a check that looked at the
    // beginning alone would take the row for unit weights and give wrong sums after position 2500.
    std::vector<float> lateOther(n, 1.0f);
    lateOther[2500] = 1.5f;
    const std::vector<std::pair<const char*, std::vector<float>>> rows = {
        {"unit", std::vector<float>(n, 1.0f)},
        {"alike, not unit", std::vector<float>(n, 0.1f)},
        {"unit but one, past the first block", lateOther},
        {"varied", varied},
    };
    std::vector<float> values(n);
    std::vector<unsigned long> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(i);
        labels[i] = i % 2;
    }
    // The fixed ranges cover the whole row, single positions at both ends, and 2499..2501 around
    // the odd weight.
    const auto ranges = withRandomRanges(
        {{0, n - 1}, {0, 0}, {1, 2}, {1023, 1024}, {2499, 2501}, {n - 1, n - 1}}, rng, n, 50);
    for (const auto& [name, weights] : rows) {
        SCOPED_TRACE(name);
        const SplitData d = oneOutput(values, labels, 2, weights);
        const GiniSplitter s(d.values, d.weights, d.labels, d.nClasses);
        // before[p] is the sum of the first p weights, so positions b..e weigh before[e + 1] -
        // before[b]. For unit weights 2499..2501 gives 2502 - 2499 = 3.
        std::vector<double> before(n + 1, 0.0);
        for (std::size_t p = 0; p < n; ++p)
            before[p + 1] = before[p] + static_cast<double>(weights[p]);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(s.totalWeight()),
                  std::bit_cast<std::uint64_t>(before[n]));
        // Bits are compared, so the splitter has to subtract the same two prefix sums. Adding up
        // the range from zero may round differently for weights such as 0.1f and would fail here.
        for (const auto& [b, e] : ranges)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(s.rangeWeight(b, e)),
                      std::bit_cast<std::uint64_t>(before[e + 1] - before[b]))
                << b << ".." << e;
    }
}

// Class weights summed over a range, into statistics that may already hold
// anything, must be each class's weights added in position order, as a
// sample-by-sample loop adds them: for every layout (fixed class counts, a
// free one, two outputs), unit weights (which count) and others, and the
// node's root statistics likewise.
TEST(ClassificationSplitter, ClassSumsAreAddedInPositionOrder) {
    const std::size_t n = 700;
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> spread(0.1f, 2.0f);
    // Calls weightOf once per position in ascending order, so the random rows are the same in each
    // run of one standard library.
    const auto row = [&](auto weightOf) {
        std::vector<float> w(n);
        for (std::size_t i = 0; i < n; ++i)
            w[i] = weightOf(i);
        return w;
    };
    const std::vector<std::pair<const char*, std::vector<float>>> weightRows = {
        {"unit", std::vector<float>(n, 1.0f)},
        {"alike, not unit", std::vector<float>(n, 0.1f)},
        {"unit but one", row([](std::size_t i) { return i == 650 ? 2.0f : 1.0f; })},
        {"varied", row([&](std::size_t) { return spread(rng); })},
        // -0.0 and +0.0 weights: a class of zeros stays +0.0 or -0.0 as it began
        {"signed zeros", row([](std::size_t i) { return i % 3 == 0 ? -0.0f : 0.0f; })},
        {"negatives", row([&](std::size_t i) { return i % 4 == 0 ? -spread(rng) : spread(rng); })},
        {"a NaN", row([](std::size_t i) { return i == 300 ? NAN : 1.0f; })},
    };
    // This is 2^52. Whole doubles are exact up to 2^53, so below that adding 1.0 k times equals
    // adding k once; from 2^53 on they are two apart, and each single addition rounds for itself.
    const double kTwo52 = 4503599627370496.0;
    // What the statistics hold before the sum.
    const std::vector<std::pair<const char*, double>> starts = {
        {"zero", 0.0},
        {"negative zero", -0.0}, // stays -0.0 only where nothing but -0.0 is added
        {"whole", 7.0},
        {"negative whole", -5.0},
        {"fraction", 0.5},
        {"near 2^52", kTwo52 - 3.0},       // counting would pass 2^52: added one by one
        {"past 2^53", 2.0 * kTwo52 + 2.0}, // adding 1.0 changes nothing
        {"NaN", NAN},
    };
    struct Layout {
        std::size_t outputs;
        unsigned long classes;
    };
    const Layout layouts[] = {{1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 8}, {1, 7}, {2, 3}};
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(i);
    // The range 6..5 is empty, so the sum must leave the statistics as they were. The range
    // 640..660 contains position 650, the one weight that is not 1 in the "unit but one" row.
    const auto ranges = withRandomRanges(
        {{0, n - 1}, {5, 5}, {6, 5}, {0, 31}, {640, 660}, {n - 1, n - 1}}, rng, n, 20);
    // Comparing bits tells -0.0 from +0.0, which compare equal as doubles, and lets a NaN match a
    // NaN of the same bits, which compare unequal.
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (const Layout& layout : layouts) {
        SplitData d;
        d.values = arma::Row<float>(values);
        d.nClasses.assign(layout.outputs, layout.classes);
        d.labels = arma::Mat<unsigned long>(layout.outputs, n);
        // Three neighbouring positions share i / 3: with four classes, positions 9 to 11 take
        // class 3 in output 0, except where the one-in-four draw puts class 0. Short ranges
        // therefore miss some classes, whose start values must survive untouched.
        for (std::size_t i = 0; i < n; ++i) // runs of a class, and classes never seen
            for (std::size_t j = 0; j < layout.outputs; ++j)
                d.labels(j, i) = rng() % 4 == 0 ? 0 : (i / 3 + j) % layout.classes;
        // The flat statistics hold the outputs one after another, class m of output j at j *
        // classes + m. With two outputs of three classes, class 2 of output 1 is at index 5.
        const std::size_t width = layout.outputs * layout.classes;
        for (const auto& [weightName, weights] : weightRows) {
            d.weights = arma::Row<float>(weights);
            GiniSplitter s(d.values, d.weights, d.labels, d.nClasses);
            SCOPED_TRACE("outputs " + std::to_string(layout.outputs) + " classes " +
                         std::to_string(layout.classes) + ", weights " + weightName);
            // Takes the start values by copy and adds one sample at a time, both ends included.
            // Each float weight is widened before the addition, so the rounding is that of a
            // double sum.
            const auto oracle = [&](std::vector<double> flat, std::size_t first, std::size_t last) {
                for (std::size_t i = first; i <= last; ++i)
                    for (std::size_t j = 0; j < layout.outputs; ++j)
                        flat[j * layout.classes + d.labels(j, i)] +=
                            static_cast<double>(weights[i]);
                return flat;
            };
            for (const auto& [startName, start] : starts) {
                for (const auto& [first, last] : ranges) {
                    // A fresh array for each range, because sumRun adds to what is already there
                    // and results would otherwise carry over.
                    std::vector<double> flat(width, start);
                    s.sumRun(flat.data(), first, last);
                    const std::vector<double> expected =
                        oracle(std::vector<double>(width, start), first, last);
                    for (std::size_t m = 0; m < width; ++m)
                        ASSERT_EQ(bits(flat[m]), bits(expected[m]))
                            << "from " << startName << ", positions " << first << ".." << last
                            << ", class " << m << ": " << std::setprecision(17) << flat[m] << " vs "
                            << expected[m];
                }
            }
            // The root's sums start at +0.0. Adding -0.0 to +0.0 gives +0.0, so even the row of
            // signed zeros must not leave a negative zero in the root.
            const NodeStats root = s.getStats(s.makeRoot());
            const std::vector<double> expected = oracle(std::vector<double>(width, 0.0), 0, n - 1);
            for (std::size_t j = 0; j < layout.outputs; ++j)
                for (std::size_t m = 0; m < layout.classes; ++m)
                    ASSERT_EQ(bits(root[j][m]), bits(expected[j * layout.classes + m]))
                        << "root, output " << j << " class " << m;
        }
    }
}

// --- oracle --------------------------------------------------------------

SplitData randomData(unsigned seed) {
    // The generator's output is fixed by the C++ standard and is used here without a library
    // distribution, so a seed names the same dataset everywhere. It has 2 to 12 samples.
    std::mt19937 rng(seed);
    const std::size_t n = 2 + rng() % 11;
    // Few distinct values, so duplicates are common; one pair within 1e-7.
    const std::vector<float> pool = {-1.0f, 0.0f, 0.5f, 1.0f, std::nextafter(1.0f, 2.0f),
                                     2.5f,  3.0f};
    std::vector<float> values(n);
    for (float& v : values)
        v = pool[rng() % pool.size()];
    // Sorting comes before the rows are filled, since splitters take a position's neighbour to be
    // the next larger or equal value.
    std::sort(values.begin(), values.end());
    SplitData d;
    d.values = arma::Row<float>(values);
    d.weights = arma::Row<float>(n);
    for (float& w : d.weights)
        w = rng() % 8 == 0 ? 0.0f : 0.25f * static_cast<float>(1 + rng() % 12);
    const std::size_t outputs = 1 + rng() % 3;
    d.nClasses.resize(outputs);
    d.labels = arma::Mat<unsigned long>(outputs, n);
    for (std::size_t j = 0; j < outputs; ++j) {
        d.nClasses[j] = 2 + rng() % 3;
        for (std::size_t i = 0; i < n; ++i)
            d.labels(j, i) = rng() % d.nClasses[j];
    }
    return d;
}

// Class weights of positions begin..end, both included, summed anew from the labels. Classes that
// do not occur keep a 0 entry, so the shape matches the splitter's.
NodeStats naiveStats(const SplitData& d, std::size_t begin, std::size_t end) {
    NodeStats stats(d.nClasses.size());
    for (std::size_t j = 0; j < stats.size(); ++j) {
        stats[j].assign(d.nClasses[j], 0.0);
        for (std::size_t i = begin; i <= end; ++i)
            stats[j][d.labels(j, i)] += d.weights[i];
    }
    return stats;
}

// Widens each weight to double before adding; both ends of the range are included.
double naiveWeight(const SplitData& d, std::size_t begin, std::size_t end) {
    double w = 0.0;
    for (std::size_t i = begin; i <= end; ++i)
        w += d.weights[i];
    return w;
}

// The size checks have to come first, as they guard the indexing below. A failed ASSERT returns
// from this helper only, and the calling test goes on.
void expectNearStats(const NodeStats& got, const NodeStats& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(got[j].size(), want[j].size());
        for (std::size_t m = 0; m < got[j].size(); ++m)
            EXPECT_NEAR(got[j][m], want[j][m], 1e-9) << "output " << j << " class " << m;
    }
}

// Grows every node of a random dataset with the splitter and checks each
// decision against all cuts recomputed from scratch.
TYPED_TEST(ClassificationSplitterTest, ChosenCutIsOptimalAgainstNaiveRecomputation) {
    for (unsigned seed = 0; seed < 300; ++seed) {
        const SplitData d = randomData(seed);
        // A generator of its own keeps the dataset of a seed independent of this draw. The result
        // is 0 to 4, so leaf sizes that forbid all cuts on small nodes occur too.
        const std::size_t minLeafSize = std::mt19937(seed + 1000)() % 5;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", minLeafSize " +
                     std::to_string(minLeafSize) + ": " + describe(d));
        TypeParam s(d.values, d.weights, d.labels, d.nClasses);
        const std::size_t n = d.values.n_elem;
        const double total = naiveWeight(d, 0, n - 1);
        // Nodes still to be split, used as a stack. A node goes in only after its statistics are
        // filed in partitionStats, because the next step reads them.
        std::vector<UnivariateSplitCandidate> pending = {s.makeRoot()};
        while (!pending.empty()) {
            // A copy, since findBestSplit writes the cut into the node and later pushes may move
            // the vector's elements.
            UnivariateSplitCandidate node = pending.back();
            pending.pop_back();
            const std::size_t b = node.begin;
            const std::size_t e = node.end;
            SCOPED_TRACE("node " + describe(node));
            // For a child this checks what the parent's split handed over: statistics, weight and
            // score must equal those recomputed over the child's own range.
            expectNearStats(s.getStats(node), naiveStats(d, b, e));
            ASSERT_NEAR(node.weight, naiveWeight(d, b, e), 1e-9);
            ASSERT_NEAR(node.score, impurity<TypeParam>(naiveStats(d, b, e)), 1e-9);

            // Every admissible cut's v, with plain loops.
            const std::size_t leafSize = std::max<std::size_t>(minLeafSize, 1);
            // Stays at -infinity if no cut is admissible, which is then compared with the return
            // value of findBestSplit.
            double bestV = -kInf;
            // NaN marks a position where cutting is not allowed, so that a chosen position can be
            // told apart from an admissible one with a poor value.
            std::vector<double> v(n, std::numeric_limits<double>::quiet_NaN());
            for (std::size_t i = b; i < e; ++i) {
                // Kept in single precision on purpose, to round as the splitter does. For 1.0 and
                // the next float, the pool's close pair, the sum reaches the neighbour and the cut
                // is refused; in double it would stay below.
                const float guard = d.values[i] + 1e-7f;
                if (i - b + 1 < leafSize || e - i < leafSize || guard >= d.values[i + 1] ||
                    node.weight <= 0.0)
                    continue;
                // Minus the weighted impurity of both sides. The gain is fraction * (score + v /
                // weight), so for a positive node weight the largest v also has the largest gain.
                // For labels 0 0 1 1 with unit weights v is 0 after position 1 and -4/3 after
                // position 0.
                v[i] = -naiveWeight(d, i + 1, e) * impurity<TypeParam>(naiveStats(d, i + 1, e)) -
                       impurity<TypeParam>(naiveStats(d, b, i)) * naiveWeight(d, b, i);
                bestV = std::max(bestV, v[i]);
            }

            const bool found = s.findBestSplit(node, minLeafSize);
            ASSERT_EQ(found, bestV > -kInf);
            if (!found)
                continue;
            const std::size_t i = node.leftEnd;
            ASSERT_TRUE(i >= b && i < e && !std::isnan(v[i])) << "inadmissible cut " << i;
            // The value is compared and not the position, because cuts that are equal in theory
            // may differ in the last bits between the two computations.
            EXPECT_NEAR(v[i], bestV, 1e-9) << "cut after " << i << " is not optimal";
            // Exact equality is meant: the same two halves are added in double precision, so there
            // is no rounding to allow for.
            EXPECT_EQ(node.threshold, 0.5 * static_cast<double>(d.values[i + 1]) +
                                          0.5 * static_cast<double>(d.values[i]));
            EXPECT_EQ(node.leftBegin, b);
            EXPECT_EQ(node.rightBegin, i + 1);
            EXPECT_EQ(node.rightEnd, e);
            EXPECT_EQ(node.leftCount, i - b + 1);
            EXPECT_EQ(node.rightCount, e - i);
            const double lw = naiveWeight(d, b, i);
            const double rw = naiveWeight(d, i + 1, e);
            const double ls = impurity<TypeParam>(naiveStats(d, b, i));
            const double rs = impurity<TypeParam>(naiveStats(d, i + 1, e));
            EXPECT_NEAR(node.leftWeight, lw, 1e-9);
            EXPECT_NEAR(node.rightWeight, rw, 1e-9);
            EXPECT_NEAR(node.leftScore, ls, 1e-9);
            EXPECT_NEAR(node.rightScore, rs, 1e-9);
            const double fraction = total > 0
                                        ? node.weight / total
                                        : static_cast<double>(node.count) / static_cast<double>(n);
            EXPECT_NEAR(node.gain,
                        fraction * (node.score - (lw / node.weight * ls + rw / node.weight * rs)),
                        1e-9);

            // Hand the children's statistics over as tree growth does.
            ChildStats& cached = s.childStats.at(b, e);
            ASSERT_EQ(cached.size(), 2u);
            // Only the fields that describe a node are copied, so the children start without a cut
            // of their own.
            UnivariateSplitCandidate left, right;
            left.depth = right.depth = node.depth + 1;
            left.begin = b;
            left.end = i;
            left.count = node.leftCount;
            left.weight = node.leftWeight;
            left.score = node.leftScore;
            right.begin = i + 1;
            right.end = e;
            right.count = node.rightCount;
            right.weight = node.rightWeight;
            right.score = node.rightScore;
            // The child's range becomes the key. Without these entries the getStats call for the
            // popped child would throw.
            s.partitionStats(left.begin, left.end) = std::move(cached[0]);
            s.partitionStats(right.begin, right.end) = std::move(cached[1]);
            pending.push_back(left);
            pending.push_back(right);
        }
    }
}

// A leaf size of 0 must not admit an empty side. Two splitters over the same rows are used because
// findBestSplit records its result in the splitter, and both records are compared at the end.
TYPED_TEST(ClassificationSplitterTest, MinLeafSizeZeroActsAsOne) {
    for (unsigned seed = 0; seed < 100; ++seed) {
        const SplitData d = randomData(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + describe(d));
        TypeParam zero(d.values, d.weights, d.labels, d.nClasses);
        TypeParam one(d.values, d.weights, d.labels, d.nClasses);
        UnivariateSplitCandidate a = zero.makeRoot();
        UnivariateSplitCandidate b = one.makeRoot();
        EXPECT_EQ(zero.findBestSplit(a, 0), one.findBestSplit(b, 1));
        EXPECT_EQ(describe(a), describe(b));
        // Also holds when neither call finds a cut, as both are then empty.
        EXPECT_EQ(zero.childStats, one.childStats);
    }
}

} // namespace
