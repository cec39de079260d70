/*
 * Checks the squared-error and absolute-error splitters in two ways: against figures worked out by
 * hand, and against slow oracles that recompute scores from the raw rows. The fixed cases build
 * samples from literal targets and weights, ask a splitter for its root, and compare score,
 * prediction and stored statistics. The randomized search check starts from the same kind of root
 * and walks down through the splits that findBestSplit picks. A node's statistics must be in
 * partitionStats before that node is searched, so the walk copies them there from childStats after
 * each split. Ranges are inclusive at both ends throughout.
 */
#include "TestSupport.hpp"
#include "splitters/AbsoluteErrorSplitter.hpp"
#include "splitters/Criterion.hpp"
#include "splitters/SquaredErrorSplitter.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace sorbinet;

namespace {

using sorbinet::testing::describe;

using Targets = std::vector<std::vector<float>>; // one vector per output

// The rows a splitter refers to; they must outlive it.
struct RegressionData {
    // One entry per position, ascending. Index k here, in weights and in the columns of targets
    // means the same sample.
    arma::Row<float> values;
    arma::Row<float> weights;
    arma::Mat<float> targets; // one row per output
};

// Feature values 1, 2, 3, ... (already sorted); unit weights when none given.
RegressionData data(const Targets& targets, std::vector<float> weights = {}) {
    // The first output sets the number of positions. The copy loop below reads n entries from the
    // other outputs without a bounds check, so none may be shorter; a call with no outputs throws
    // from at().
    const std::size_t n = targets.at(0).size();
    RegressionData d;
    d.values = arma::regspace<arma::Row<float>>(1, static_cast<float>(n));
    // An empty list means unit weights. A non-empty list is taken as it is, so it needs one weight
    // per position, and it may hold zero or negative weights, which some cases below rely on.
    d.weights = weights.empty() ? arma::Row<float>(n, arma::fill::ones) : arma::Row<float>(weights);
    d.targets = arma::Mat<float>(targets.size(), n);
    for (std::size_t j = 0; j < targets.size(); ++j)
        for (std::size_t k = 0; k < n; ++k)
            d.targets(j, k) = targets[j][k];
    return d;
}

// Joins the imported describe as an overload, so that traces can print samples and split
// candidates by one name. The call inside is to a differently named helper and cannot recurse.
std::string describe(const RegressionData& d) {
    return sorbinet::testing::describeSplitData(d.values, d.weights, d.targets);
}

// Builds a candidate by hand for the inclusive range begin..end, so node(1, 2, w) counts 2
// positions. The weight is taken on trust from the caller and not summed from any data. Score is
// left alone, and a caller that needs it sets it afterwards, as the search check does for
// children.
UnivariateSplitCandidate node(std::size_t begin, std::size_t end, double weight) {
    UnivariateSplitCandidate c;
    c.begin = begin;
    c.end = end;
    c.count = end - begin + 1;
    c.weight = weight;
    return c;
}

// ---------------------------------------------------------------------------
// Worked figures of both splitters

TEST(SquaredErrorSplitter, RootOfOneTwoThreeTen) {
    RegressionData d = data({{1, 2, 3, 10}});
    SquaredErrorSplitter splitter(d.values, d.weights, d.targets);
    const UnivariateSplitCandidate root = splitter.makeRoot();
    EXPECT_EQ(root.begin, 0u);
    EXPECT_EQ(root.end, 3u);
    EXPECT_EQ(root.count, 4u);
    EXPECT_EQ(root.weight, 4.0);
    // Variance from the two sums: 114 / 4 - (16 / 4)^2 = 28.5 - 16 = 12.5.
    EXPECT_EQ(root.score, 12.5);
    EXPECT_EQ(root.upperBound, std::numeric_limits<double>::infinity());
    EXPECT_EQ(splitter.getStats(root), (NodeStats{{16, 114}}));
    // The root's statistics must also be stored under its own range, because the table is where a
    // node's sums are kept between searches.
    EXPECT_EQ(splitter.partitionStats.at(0, 3), (NodeStats{{16, 114}}));
    EXPECT_EQ(splitter.predict(root), (std::vector<float>{4.0f}));
    EXPECT_EQ(splitter.score(root), 12.5);
}

// The root's sums are the ones every node's statistics derive from: each
// output's weighted sum and sum of squares, in position order, to the bit.
TEST(SquaredErrorSplitter, RootSumsInPositionOrder) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> target(-1e3f, 1e3f);
    std::uniform_real_distribution<float> weight(0.0f, 3.0f);
    for (const std::size_t outputs : {1u, 3u}) {
        const std::size_t n = 997;
        Targets targets(outputs, std::vector<float>(n));
        std::vector<float> weights(n);
        for (std::size_t k = 0; k < n; ++k) {
            weights[k] = weight(rng);
            for (auto& column : targets)
                column[k] = target(rng);
        }
        const RegressionData d = data(targets, weights);
        SquaredErrorSplitter splitter(d.values, d.weights, d.targets);
        const NodeStats stats = splitter.getStats(splitter.makeRoot());
        for (std::size_t j = 0; j < outputs; ++j) {
            // Both sums run in double from position 0 upwards. Floating-point addition is not
            // associative, so summing in blocks or backwards could change the last bits and fail
            // the exact comparison below.
            double sum = 0.0;
            double squares = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                // The cast comes before the product; without it, weight times target would be
                // rounded to float first and the sums would drift from the expected ones.
                const double wy = static_cast<double>(weights[k]) * targets[j][k];
                sum += wy;
                squares += wy * targets[j][k];
            }
            EXPECT_EQ(stats.at(j).at(0), sum) << "output " << j << " of " << outputs;
            EXPECT_EQ(stats.at(j).at(1), squares) << "output " << j << " of " << outputs;
        }
    }
}

TEST(AbsoluteErrorSplitter, RootOfOneTwoThreeTen) {
    RegressionData d = data({{1, 2, 3, 10}});
    AbsoluteErrorSplitter splitter(d.values, d.weights, d.targets);
    const UnivariateSplitCandidate root = splitter.makeRoot();
    EXPECT_EQ(root.end, 3u);
    EXPECT_EQ(root.count, 4u);
    EXPECT_EQ(root.weight, 4.0);
    // The weight below 3 is exactly half: the median is the midpoint of 2 and 3.
    EXPECT_EQ(root.score, 2.5);
    EXPECT_EQ(splitter.predict(root), (std::vector<float>{2.5f}));
    // The distances from 2.5 are 1.5, 0.5, 0.5 and 7.5; they add up to 10, and over weight 4 that
    // gives 2.5.
    EXPECT_EQ(splitter.score(root), 2.5);
    // Still empty after a root, a prediction and a score: this splitter gets its figures without
    // the table.
    EXPECT_TRUE(splitter.partitionStats.empty());
}

// Root score and prediction of both splitters on the same targets.
TEST(RegressionSplitters, RootScoresAndPredictions) {
    struct Case {
        const char* name;
        Targets targets;
        std::vector<float> weights;
        double squaredScore;
        std::vector<float> mean;
        double absoluteScore;
        std::vector<float> median;
    };
    // First case, worked: the weight is 7, the weighted sum 1 + 2 + 15 = 18 and the squares 1 + 4
    // + 45 = 50, so the variance is 50/7 - (18/7)^2 = 26/49. Half the weight is 3.5 and only 2
    // lies below target 3, so the median is 3 and the mean deviation (2 + 1) / 7.
    const std::vector<Case> cases = {
        {"heavy last target",
         {{1, 2, 3}},
         {1, 1, 5},
         26.0 / 49.0,
         {static_cast<float>(18.0 / 7.0)},
         3.0 / 7.0,
         {3}},
        // Scores add up over the outputs, they are not averaged.
        {"two outputs, one constant", {{0, 2}, {1, 1}}, {}, 1.0, {1, 1}, 1.0, {1, 1}},
        {"two outputs, both spread", {{0, 2}, {1, 5}}, {}, 5.0, {1, 3}, 3.0, {1, 3}},
        // Weight 3 on target 2 and weight 1 on target 6.
        {"weights scale the statistics", {{2, 6}}, {3, 1}, 3.0, {3}, 1.0, {2}},
    };
    for (const Case& c : cases) {
        RegressionData d = data(c.targets, c.weights);
        SCOPED_TRACE(std::string(c.name) + ": " + describe(d));
        SquaredErrorSplitter squared(d.values, d.weights, d.targets);
        const UnivariateSplitCandidate sRoot = squared.makeRoot();
        EXPECT_NEAR(sRoot.score, c.squaredScore, 1e-12);
        EXPECT_EQ(squared.predict(sRoot), c.mean);

        AbsoluteErrorSplitter absolute(d.values, d.weights, d.targets);
        const UnivariateSplitCandidate aRoot = absolute.makeRoot();
        EXPECT_NEAR(aRoot.score, c.absoluteScore, 1e-12);
        EXPECT_EQ(absolute.predict(aRoot), c.median);
    }
}

// Empty, reversed and weightless ranges score 0; only squared error refuses
// to predict for a node without weight.
TEST(RegressionSplitters, EmptyAndWeightlessRanges) {
    RegressionData d = data({{1, 5, 2, 8}, {3, -4, 7, 0}}, {2, -1, 0, 1});
    SquaredErrorSplitter squared(d.values, d.weights, d.targets);
    AbsoluteErrorSplitter absolute(d.values, d.weights, d.targets);
    // Sums far from zero, so that a score wrongly computed from them would show. Over a weight of
    // 1, for instance, they would give (200 - 100) + (50 - 9) = 141 instead of 0.
    const NodeStats someStats = {{10, 200}, {-3, 50}};

    // end < begin, even where the weights from end to begin add up to 1.
    EXPECT_EQ(squared.score(someStats, 2, 1), 0.0);
    EXPECT_EQ(absolute.score(someStats, 2, 1), 0.0);
    EXPECT_EQ(squared.score(someStats, 2, 0), 0.0);
    EXPECT_EQ(absolute.score(someStats, 2, 0), 0.0);
    // Positions 1..2 weigh less than nothing.
    EXPECT_EQ(squared.score(someStats, 1, 2), 0.0);
    EXPECT_EQ(absolute.score(someStats, 1, 2), 0.0);

    const UnivariateSplitCandidate weightless = node(1, 2, 0.0);
    // The entry is stored first so that a lookup of this range succeeds and the refusal can only
    // come from the zero weight.
    squared.partitionStats(1, 2) = NodeStats{{0, 0}, {0, 0}};
    // Caught by hand because the message is checked too, not just the exception type. The
    // ADD_FAILURE is reached only when nothing is thrown.
    try {
        squared.predict(weightless);
        ADD_FAILURE() << "no exception for a node of weight 0";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not possible to have a partition of weight 0 for a decision tree");
    }
    // One zero per output, not an empty vector: the prediction keeps its length even without
    // weight.
    EXPECT_EQ(absolute.predict(weightless), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(absolute.score(weightless), 0.0);
}

TEST(AbsoluteErrorSplitter, KeepsNoStatistics) {
    RegressionData d = data({{1, 2, 3}, {4, 5, 6}});
    AbsoluteErrorSplitter splitter(d.values, d.weights, d.targets);
    const NodeStats empty(2);
    for (const auto& [begin, end] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 2}, {1, 1}, {5, 9} /* never a node of these samples */}) {
        EXPECT_EQ(splitter.getStats(node(begin, end, 1.0)), empty) << begin << ".." << end;
    }
    EXPECT_EQ(splitter.makeEmptyStats(), empty);
    NodeStats from = {{1.0}, {}};
    // Left without entries on purpose of the check: moveSample must not index into it or resize
    // it.
    NodeStats to;
    splitter.moveSample(from, to, 0);
    EXPECT_EQ(from, (NodeStats{{1.0}, {}}));
    EXPECT_TRUE(to.empty());
}

// Each move takes w*y and w*y*y of one position from one side to the other.
TEST(SquaredErrorSplitter, MovedStatisticsMatchDirectSums) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> target(-50.0f, 50.0f);
    std::uniform_real_distribution<float> weight(0.0f, 3.0f);
    const std::size_t n = 30;
    Targets targets(2, std::vector<float>(n));
    std::vector<float> weights(n);
    for (std::size_t k = 0; k < n; ++k) {
        targets[0][k] = target(rng);
        targets[1][k] = target(rng);
        weights[k] = weight(rng);
    }
    RegressionData d = data(targets, weights);
    SquaredErrorSplitter splitter(d.values, d.weights, d.targets);
    const UnivariateSplitCandidate root = splitter.makeRoot();
    // Copies of the root's sums and of a zero pair per output. The loop then carries samples from
    // right to left in position order, as a scan over cuts does.
    NodeStats right = splitter.getStats(root);
    NodeStats left = splitter.makeEmptyStats();
    ASSERT_EQ(left, (NodeStats{{0, 0}, {0, 0}}));

    // The replay starts from the same values and applies the same updates in the same order, which
    // is why it can be compared for exact equality. Changing the order of the moves on one side
    // only would break that.
    NodeStats replayLeft = left;
    NodeStats replayRight = right;
    for (std::size_t k = 0; k < n; ++k) {
        splitter.moveSample(right, left, k);
        const double w = d.weights[k];
        for (std::size_t j = 0; j < 2; ++j) {
            const double y = d.targets(j, k);
            replayRight[j][0] = (-w) * y + replayRight[j][0];
            replayLeft[j][0] = replayLeft[j][0] + w * y;
            replayRight[j][1] = replayRight[j][1] - (w * y) * y;
            replayLeft[j][1] = (w * y) * y + replayLeft[j][1];
        }
        ASSERT_EQ(left, replayLeft) << "after moving position " << k;
        ASSERT_EQ(right, replayRight) << "after moving position " << k;

        for (std::size_t j = 0; j < 2; ++j) {
            // Fresh sums over both sides, with position k already on the left. The moved right
            // side is what remains after repeated subtraction, so it carries rounding that these
            // sums lack and needs a tolerance. After the last move the right side here is exactly
            // 0.
            double sL = 0, qL = 0, sR = 0, qR = 0;
            for (std::size_t p = 0; p < n; ++p) {
                const double wp = d.weights[p];
                const double y = d.targets(j, p);
                (p <= k ? sL : sR) += wp * y;
                (p <= k ? qL : qR) += wp * y * y;
            }
            // Sums reach about 1e5; rounding stays far below 1e-6.
            EXPECT_NEAR(left[j][0], sL, 1e-6) << "k " << k << " j " << j;
            EXPECT_NEAR(left[j][1], qL, 1e-6) << "k " << k << " j " << j;
            EXPECT_NEAR(right[j][0], sR, 1e-6) << "k " << k << " j " << j;
            EXPECT_NEAR(right[j][1], qR, 1e-6) << "k " << k << " j " << j;
        }
    }
}

// ---------------------------------------------------------------------------
// Criterion functions

TEST(CriterionAbsoluteError, AnyOrderOfOneTwoThreeTen) {
    // Must start in ascending order: next_permutation stops after the last ordering, so only a
    // sorted start visits all 24. The weights are equal and need no permuting along.
    std::vector<float> ys = {1, 2, 3, 10};
    const std::vector<float> ws(4, 1.0f);
    do {
        const AbsoluteErrorResult r = Criterion::absoluteError(ys, ws);
        EXPECT_EQ(r.median, 2.5) << ys[0] << " " << ys[1] << " " << ys[2] << " " << ys[3];
        EXPECT_EQ(r.mae, 2.5) << ys[0] << " " << ys[1] << " " << ys[2] << " " << ys[3];
        EXPECT_EQ(r.totalWeight, 4.0);
    } while (std::next_permutation(ys.begin(), ys.end()));
}

TEST(CriterionAbsoluteError, Presorted) {
    struct Case {
        const char* name;
        std::vector<float> ys;
        std::vector<float> ws;
        double median;
        double mae;
        double totalWeight;
    };
    // The negative-weight case has a total of 1 - 1 + 5 = 5, so a check of the total alone would
    // let it through; the result is still all zeros, totalWeight included. Lists of different
    // length are voided the same way.
    const std::vector<Case> cases = {
        {"heavy last target", {1, 2, 3}, {1, 1, 5}, 3, 3.0 / 7.0, 7},
        {"exactly half below", {1, 2, 3, 10}, {1, 1, 1, 1}, 2.5, 2.5, 4},
        // A weight below 0 anywhere voids the whole result.
        {"negative weight", {1, 2, 3}, {1, -1, 5}, 0, 0, 0},
        {"all weights zero", {1, 2, 3}, {0, 0, 0}, 0, 0, 0},
        {"empty", {}, {}, 0, 0, 0},
        {"lengths differ", {1, 2, 3}, {1, 1}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        std::ostringstream trace;
        // Nine significant digits are enough to identify a float exactly, so a failing case can be
        // rebuilt from its trace.
        trace << std::setprecision(9) << c.name << ": ys";
        for (const float y : c.ys)
            trace << " " << y;
        trace << "; ws";
        for (const float w : c.ws)
            trace << " " << w;
        SCOPED_TRACE(trace.str());
        const AbsoluteErrorResult r = Criterion::absoluteErrorPresorted(c.ys, c.ws);
        EXPECT_NEAR(r.median, c.median, 1e-15);
        EXPECT_NEAR(r.mae, c.mae, 1e-15);
        EXPECT_EQ(r.totalWeight, c.totalWeight);
    }
}

TEST(CriterionAbsoluteError, GainAndHessian) {
    EXPECT_EQ(Criterion::gainAndHessian({2, 3}, 1.0), 1.0);
}

// ---------------------------------------------------------------------------
// Best-split search against a brute-force oracle

// The weighted variance of each output from direct sums, summed over outputs.
double oracleSquaredError(const RegressionData& d, std::size_t b, std::size_t e) {
    double W = 0;
    for (std::size_t k = b; k <= e; ++k)
        W += d.weights[k];
    // Avoids a division by zero and agrees with the splitters, which score weightless ranges 0.
    // The random weights include 0, so such ranges do occur.
    if (W <= 0)
        return 0;
    double total = 0;
    for (std::size_t j = 0; j < d.targets.n_rows; ++j) {
        double s = 0, q = 0;
        for (std::size_t k = b; k <= e; ++k) {
            s += static_cast<double>(d.weights[k]) * d.targets(j, k);
            q += static_cast<double>(d.weights[k]) * d.targets(j, k) * d.targets(j, k);
        }
        total += q / W - (s / W) * (s / W);
    }
    return total;
}

// Sorts each output's targets: the median is the first target whose cumulative
// weight passes half the total, or the midpoint with the target before it
// when exactly half lies below; then the weighted mean of |y - median|.
double oracleAbsoluteError(const RegressionData& d, std::size_t b, std::size_t e) {
    double total = 0;
    for (std::size_t j = 0; j < d.targets.n_rows; ++j) {
        std::vector<std::pair<double, double>> items; // (target, weight)
        for (std::size_t k = b; k <= e; ++k)
            items.emplace_back(d.targets(j, k), d.weights[k]);
        // Pairs sort by target first; the weight only orders equal targets, which does not affect
        // the median.
        std::sort(items.begin(), items.end());
        double W = 0;
        for (const auto& [y, w] : items)
            W += w;
        if (W <= 0)
            continue;
        double below = 0;
        double median = items.back().first;
        for (std::size_t k = 0; k < items.size(); ++k) {
            // The comparison is strict so that reaching exactly half moves on to the next target.
            // For 1, 2, 3, 10 with unit weights, half is 2: target 2 only reaches 2, target 3
            // passes it with 2 below, and the median becomes (3 + 2) / 2 = 2.5.
            if (below + items[k].second > W / 2) {
                median = items[k].first;
                // Exact equality is sound for the search check because its weights are multiples
                // of 0.5, whose small sums are exact in double. The target before may itself have
                // weight 0; the midpoint then shifts, but any point between the two halves gives
                // the same total deviation.
                if (k > 0 && below == W / 2)
                    median = (items[k].first + items[k - 1].first) / 2;
                break;
            }
            below += items[k].second;
        }
        double deviation = 0;
        for (const auto& [y, w] : items)
            deviation += w * std::fabs(y - median);
        total += deviation / W;
    }
    return total;
}

struct OracleCut {
    std::size_t i; // cut between positions i and i + 1
    // Negated weighted impurity of the two sides, so larger is better and 0 means both sides are
    // pure.
    double v;
};

// Every admissible cut of the node with its value -(wR*scoreR) - (scoreL*wL).
template <class Score>
std::vector<OracleCut> admissibleCuts(const RegressionData& d, const UnivariateSplitCandidate& c,
                                      std::size_t minLeafSize, Score score) {
    std::vector<OracleCut> cuts;
    // With minLeafSize 0 the first test admits any count, and the last one still demands two
    // positions. Returning no cuts here means findBestSplit is expected to return false.
    if (c.count < 2 * minLeafSize || c.weight <= 0 || c.end < c.begin + 1)
        return cuts;
    for (std::size_t i = c.begin; i < c.end; ++i) {
        // Position i belongs to the left side. For a node 0..3 cut at i = 1, both sides count 2.
        const std::size_t leftCount = i - c.begin + 1;
        const std::size_t rightCount = c.end - i;
        if (leftCount < minLeafSize || rightCount < minLeafSize)
            continue;
        // Computed in float on purpose of matching the values' own type. Equal neighbours are
        // never separated, so a run of duplicates stays on one side.
        const float guard = d.values[i] + 1e-7f;
        if (guard >= d.values[i + 1])
            continue;
        double wL = 0, wR = 0;
        for (std::size_t k = c.begin; k <= i; ++k)
            wL += d.weights[k];
        for (std::size_t k = i + 1; k <= c.end; ++k)
            wR += d.weights[k];
        // For targets 1, 2, 3, 10 with unit weights under squared error, the cut after 3 has
        // variance 2/3 and weight 3 on the left and 0 on the right, giving -2. A side without
        // weight scores 0 and adds nothing, yet the cut stays admissible.
        cuts.push_back({i, -(wR * score(d, i + 1, c.end)) - (score(d, c.begin, i) * wL)});
    }
    return cuts;
}

// Draws small random samples and follows the splitter down its own splits, comparing each node
// with an exhaustive list of cuts. Score takes the data and an inclusive range and must compute
// the same criterion as SplitterType.
template <class SplitterType, class Score>
void checkAgainstOracle(Score score, const char* criterion) {
    // The pools repeat entries so that ties are common: equal values forbid cuts, equal targets
    // make pure sides, and zero weights make weightless ones.
    const std::vector<float> valuePool = {-1.5f, 0, 0, 0.25f, 1, 2, 2, 3.5f, 8};
    const std::vector<float> targetPool = {-2, 0, 0, 1, 1, 3, 4.5f, 10};
    const std::vector<float> weightPool = {0, 0.5f, 1, 1, 1.5f, 2, 4};
    for (unsigned seed = 0; seed < 300; ++seed) {
        std::mt19937 rng(seed);
        // Taking the generator's output modulo a size, instead of using a distribution, gives the
        // same samples on every standard library, so a reported seed can be reproduced.
        const std::size_t n = 1 + rng() % 12;
        const std::size_t outputs = 1 + rng() % 2;
        const std::size_t minLeafSize = rng() % 4;
        Targets targets(outputs, std::vector<float>(n));
        std::vector<float> weights(n);
        for (auto& row : targets)
            for (float& t : row)
                t = targetPool[rng() % targetPool.size()];
        for (float& w : weights)
            w = weightPool[rng() % weightPool.size()];
        RegressionData d = data(targets, weights);
        for (float& v : d.values)
            v = valuePool[rng() % valuePool.size()];
        // Sorting the values alone is harmless, since targets and weights were drawn independently
        // of them; the search needs ascending values.
        std::sort(d.values.begin(), d.values.end());
        SCOPED_TRACE(std::string(criterion) + ", seed " + std::to_string(seed) + ", minLeafSize " +
                     std::to_string(minLeafSize) + ": " + describe(d));

        SplitterType splitter(d.values, d.weights, d.targets);
        const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
        UnivariateSplitCandidate root = splitter.makeRoot();
        EXPECT_NEAR(root.score, score(d, 0, n - 1), 1e-9);
        // Every node the search splits is searched again through its children,
        // whose statistics come from the parent's scan.
        std::vector<UnivariateSplitCandidate> pending = {root};
        // Ends because both children of a split are non-empty and smaller than their parent, so n
        // positions allow at most n - 1 splits.
        while (!pending.empty()) {
            UnivariateSplitCandidate c = pending.back();
            pending.pop_back();
            SCOPED_TRACE("node " + describe(c));
            const std::vector<OracleCut> cuts = admissibleCuts(d, c, minLeafSize, score);
            // Kept because findBestSplit writes into the candidate; a failed search must leave its
            // printed form as it was.
            const UnivariateSplitCandidate before = c;
            const bool found = splitter.findBestSplit(c, minLeafSize);
            ASSERT_EQ(found, !cuts.empty());
            if (!found) {
                EXPECT_EQ(describe(c), describe(before));
                continue;
            }
            double best = -std::numeric_limits<double>::infinity();
            for (const OracleCut& cut : cuts)
                best = std::max(best, cut.v);
            // Several cuts may share the best value, so the test does not fix which one wins. It
            // asks only that the chosen cut is admissible and comes within the tolerance of the
            // best.
            const std::size_t i = c.leftEnd;
            const auto chosen = std::find_if(cuts.begin(), cuts.end(),
                                             [i](const OracleCut& cut) { return cut.i == i; });
            ASSERT_NE(chosen, cuts.end()) << "the chosen cut after " << i << " is not admissible";
            EXPECT_NEAR(chosen->v, best, 1e-9 * (1 + std::fabs(best)))
                << std::setprecision(17) << "cut after " << i;

            const double cur = d.values[i];
            const double next = d.values[i + 1];
            // Compared exactly, so the halves are taken in double before adding: neighbours 0.25
            // and 1 give 0.625.
            EXPECT_EQ(c.threshold, 0.5 * next + 0.5 * cur);
            EXPECT_EQ(c.leftBegin, c.begin);
            EXPECT_EQ(c.rightBegin, i + 1);
            EXPECT_EQ(c.rightEnd, c.end);
            EXPECT_EQ(c.leftCount, i - c.begin + 1);
            EXPECT_EQ(c.rightCount, c.end - i);
            EXPECT_NEAR(c.leftWeight + c.rightWeight, c.weight, 1e-12);
            EXPECT_NEAR(c.leftScore, score(d, c.begin, i), 1e-9);
            EXPECT_NEAR(c.rightScore, score(d, i + 1, c.end), 1e-9);
            const double decrease = c.score - (c.leftWeight / c.weight * c.leftScore +
                                               c.rightWeight / c.weight * c.rightScore);
            // The drop in impurity is scaled by the node's share of the whole sample's weight. For
            // the root 1, 2, 3, 10 cut after 3, the drop is 12.5 - 3/4 * 2/3 = 12, and the share
            // is 1.
            EXPECT_NEAR(c.gain, c.weight / total * decrease, 1e-9);

            // Hand the cached side statistics to the children, as growth does.
            auto& cached = splitter.childStats.at(c.begin, c.end);
            // Left side first, then right. The splitter that keeps no statistics must still
            // provide both entries, as the hand-over below is the same for both.
            ASSERT_EQ(cached.size(), 2u);
            splitter.partitionStats(c.begin, i) = cached[0];
            splitter.partitionStats(i + 1, c.end) = cached[1];
            // Weight and score come from the splitter's own results, not from the oracle, so an
            // error in either carries into the gain check one level down.
            UnivariateSplitCandidate left = node(c.begin, i, c.leftWeight);
            left.score = c.leftScore;
            UnivariateSplitCandidate right = node(i + 1, c.end, c.rightWeight);
            right.score = c.rightScore;
            // The right child goes in first, so the left one is popped and searched next.
            pending.push_back(right);
            pending.push_back(left);
        }
    }
}

TEST(SquaredErrorSplitter, BestSplitMatchesBruteForce) {
    checkAgainstOracle<SquaredErrorSplitter>(oracleSquaredError, "squared error");
}

TEST(AbsoluteErrorSplitter, BestSplitMatchesBruteForce) {
    checkAgainstOracle<AbsoluteErrorSplitter>(oracleAbsoluteError, "absolute error");
}

} // namespace
