// Each rule that the searches and growth share, pinned at its edges.
#include "core/GrowTree.hpp"
#include "splitters/SplitRules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

using namespace sorbinet;

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

TEST(Rules, ValuesCloserThanTheSeparationAreNeverCut) {
    struct Case {
        float cur;
        float next;
        bool separable;
    };
    // From 2.0 up the float spacing is more than twice 1e-7, so the sum
    // rounds back to cur and the next float up is already apart; at 1.0 it
    // rounds up to that neighbour, and below, past it.
    const Case cases[] = {
        {0.0f, 1e-7f, false},
        {0.0f, std::nextafter(1e-7f, 1.0f), true},
        {0.0f, 0.0f, false},
        {2.0f, std::nextafter(2.0f, 3.0f), true},
        {1.0f, std::nextafter(1.0f, 2.0f), false},
        {0.5f, std::nextafter(0.5f, 1.0f), false},
        {-1e-7f, 0.0f, false},
        {1.0f, 0.0f, false},
        {0.0f, kInff, true},
        {kNaNf, 1.0f, false},
        {0.0f, kNaNf, false},
        {-kInff, 0.0f, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valuesSeparable(c.cur, c.next), c.separable) << c.cur << " | " << c.next;
}

TEST(Rules, CutThresholdIsTheMidpointUnlessItWouldLeaveTheGap) {
    const float big = std::numeric_limits<float>::max();
    const float one = 1.0f;
    const float above = std::nextafter(one, 2.0f);
    struct Case {
        float cur;
        float next;
        double threshold;
    };
    const Case cases[] = {
        {1.0f, 3.0f, 2.0},
        {-3.0f, -1.0f, -2.0},
        // Both at the top of the float range: halves first, no overflow.
        {big, big, static_cast<double>(big)},
        {-big, big, 0.0},
        // Neighbouring floats: the double midpoint lies strictly between.
        {one, above, 0.5 * static_cast<double>(above) + 0.5},
        // A non-finite neighbour: the threshold falls back to cur.
        {1.0f, kInff, 1.0},
        {-kInff, 1.0f, -static_cast<double>(kInff)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cutThreshold(c.cur, c.next), c.threshold) << c.cur << " | " << c.next;
    // The midpoint never equals next, so next stays right of the cut.
    EXPECT_LT(cutThreshold(one, above), static_cast<double>(above));
}

TEST(Rules, NodeAdmissionNeedsTwoLeavesPositiveWeightAndTwoPositions) {
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t count;
        double weight;
        std::size_t begin;
        std::size_t end;
        std::size_t minLeafSize;
        bool admitted;
    };
    const Case cases[] = {
        {2, 2.0, 0, 1, 1, true},
        {4, 4.0, 0, 3, 2, true},
        {5, 5.0, 0, 4, 3, false}, // 5 / 2 < 3
        {6, 6.0, 0, 5, 3, true},
        {1, 1.0, 0, 0, 1, false}, // one position
        {2, 2.0, 3, 3, 1, false},
        {2, 0.0, 0, 1, 1, false},
        {2, -1.0, 0, 1, 1, false},
        {2, std::numeric_limits<double>::quiet_NaN(), 0, 1, 1, true},
        {kHuge, 1.0, 0, 1, kHuge, false}, // 2 * minLeafSize would wrap
        {2, 2.0, 0, 1, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nodeAdmitsSplit(c.count, c.weight, c.begin, c.end, c.minLeafSize), c.admitted)
            << c.count << " " << c.weight << " " << c.begin << ".." << c.end << " min "
            << c.minLeafSize;
}

TEST(Rules, MedianTieIsHalfTheWeightWithinItsTolerance) {
    struct Case {
        double below;
        double half;
        bool tie;
    };
    const Case cases[] = {
        // Exactly the tolerance away still ties; one step more does not.
        {1.0, 1.0, true},
        {1e-12, 0.0, true},
        {-1e-12, 0.0, true},
        {std::nextafter(1e-12, 1.0), 0.0, false},
        {0.0, -std::nextafter(1e-12, 1.0), false},
        {1.0, 1.0 + 2e-12, false},
        {1e6, 1e6 + 1e-9, false},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isMedianTie(c.below, c.half), c.tie) << c.below << " vs " << c.half;
    EXPECT_EQ(kMedianTieTolerance, 1e-12);
}

TEST(Rules, GrowthPushesOnlyImpureNodesWithinTheDepthLimit) {
    struct Node {
        double score;
        std::size_t depth;
    };
    struct Case {
        Node node;
        std::size_t maxDepth;
        bool grows;
    };
    const Case cases[] = {
        {{1.0, 0}, 0, true}, // maxDepth 0: no limit
        {{1.0, 1000}, 0, true},
        {{1.0, 0}, 1, true},
        {{1.0, 1}, 1, false},
        {{1.0, 2}, 3, true},
        {{1.0, 3}, 3, false},
        {{kGrowthEpsilon, 0}, 0, false},
        {{2.0 * kGrowthEpsilon, 0}, 0, true},
        {{0.0, 0}, 0, false},
        {{std::numeric_limits<double>::quiet_NaN(), 0}, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mayGrow(c.node, kGrowthEpsilon, c.maxDepth - 1), c.grows)
            << c.node.score << " depth " << c.node.depth << " max " << c.maxDepth;
}

} // namespace
