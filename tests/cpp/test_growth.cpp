#include "core/Frontiers.hpp"
#include "core/GrowTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace sorbinet;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = 2.220446049250313e-16;
const double kPosNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), 1.0);
const double kNegNaN = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);

std::string show(double x) {
    std::ostringstream out;
    out << std::setprecision(17) << (std::isnan(x) && std::signbit(x) ? "-" : "") << x;
    return out.str();
}

struct Item {
    double gain = 0.0;
    int id = 0;
};

// Rank of a gain in the frontier order: negative NaN, the numbers, positive NaN.
int nanRank(double g) {
    return !std::isnan(g) ? 1 : (std::signbit(g) ? 0 : 2);
}
bool orderedBelow(double a, double b) {
    if (nanRank(a) != nanRank(b))
        return nanRank(a) < nanRank(b);
    return nanRank(a) == 1 && a < b;
}
bool orderedSame(double a, double b) {
    return !orderedBelow(a, b) && !orderedBelow(b, a);
}

TEST(Frontiers, StackIsLastInFirstOut) {
    frontiers::Stack<Item> stack;
    EXPECT_TRUE(stack.empty());
    // Gains are ignored by the stack.
    for (int id : {1, 2, 3})
        stack.push({10.0 - id, id});
    EXPECT_EQ(stack.size(), 3u);
    std::vector<int> popped;
    while (!stack.empty()) {
        popped.push_back(stack.top().id);
        stack.pop();
    }
    EXPECT_EQ(popped, (std::vector<int>{3, 2, 1}));
}

TEST(Frontiers, HeapPopsInDescendingGainWithNaNAtBothEnds) {
    frontiers::Heap<Item> heap;
    const std::vector<double> gains = {0.5, kNegNaN, -kInf, 2.0, kPosNaN, -0.0, kInf, -3.0, 0.0};
    for (std::size_t i = 0; i < gains.size(); ++i)
        heap.push({gains[i], static_cast<int>(i)});
    std::vector<double> popped;
    while (!heap.empty()) {
        popped.push_back(heap.top().gain);
        heap.pop();
    }
    ASSERT_EQ(popped.size(), gains.size());
    EXPECT_TRUE(std::isnan(popped.front()) && !std::signbit(popped.front()))
        << "first " << show(popped.front());
    EXPECT_TRUE(std::isnan(popped.back()) && std::signbit(popped.back()))
        << "last " << show(popped.back());
    const std::vector<double> middle(popped.begin() + 1, popped.end() - 1);
    // +0 and -0 are equal, so their order is free; compare by value.
    EXPECT_EQ(middle, (std::vector<double>{kInf, 2.0, 0.5, 0.0, 0.0, -3.0, -kInf}));
}

// Random pushes and pops against a plain reference: every top must be a
// greatest pending gain under the total order.
TEST(Frontiers, HeapTopIsAlwaysAGreatestPendingGain) {
    const std::vector<double> pool = {kNegNaN, kPosNaN, -kInf, kInf,   -1.0, -0.0,
                                      0.0,     0.25,    0.25,  1e-300, 7.0};
    for (unsigned seed = 0; seed < 50; ++seed) {
        std::mt19937 rng(seed);
        frontiers::Heap<Item> heap;
        std::vector<double> pending;
        for (int step = 0; step < 60; ++step) {
            if (pending.empty() || rng() % 3 != 0) {
                const double g = pool[rng() % pool.size()];
                heap.push({g, step});
                pending.push_back(g);
            } else {
                const double top = heap.top().gain;
                const auto greatest =
                    std::max_element(pending.begin(), pending.end(), orderedBelow);
                ASSERT_TRUE(orderedSame(top, *greatest))
                    << "seed " << seed << " step " << step << ": top " << show(top)
                    << ", greatest pending " << show(*greatest);
                const auto it = std::find_if(pending.begin(), pending.end(),
                                             [&](double g) { return orderedSame(g, top); });
                pending.erase(it);
                heap.pop();
            }
            ASSERT_EQ(heap.size(), pending.size());
        }
    }
}

// --- growTree with a scripted tree ---------------------------------------

struct Node {
    std::size_t depth = 0;
    double score = 0.0;
    double gain = 0.0;
    int id = 1;
};

// Node k has children 2k and 2k+1, returned as {2k+1, 2k}: right child first,
// as the one-feature builder does. A node is splittable when
// it appears in gains; every node's score comes from scores (default 0.5).
struct Script {
    std::map<int, double> gains;
    std::map<int, double> scores;

    double scoreOf(int id) const {
        const auto it = scores.find(id);
        return it == scores.end() ? 0.5 : it->second;
    }
};

struct Growth {
    std::vector<int> expanded; // in makeChildren order
    std::vector<int> asked;    // canSplit calls
    std::set<int> leaves;      // root, minus split parents, plus children
    std::set<std::size_t> leafSizesPassed;
};

Growth grow(const Script& script, GrowthLimits limits, Node root = {}) {
    Growth run;
    root.score = script.scoreOf(root.id);
    run.leaves.insert(root.id);
    CanSplit<Node> canSplit = [&](Node& node, std::size_t minLeafSize) {
        run.asked.push_back(node.id);
        run.leafSizesPassed.insert(minLeafSize);
        const auto it = script.gains.find(node.id);
        if (it == script.gains.end())
            return false;
        node.gain = it->second;
        return true;
    };
    MakeChildren<Node> makeChildren = [&](Node& parent) {
        run.expanded.push_back(parent.id);
        Children<Node> children;
        for (std::size_t k = 0; k < 2; ++k) {
            const int id = 2 * parent.id + (k == 0 ? 1 : 0);
            children[k] = {parent.depth + 1, script.scoreOf(id), 0.0, id};
        }
        return children;
    };
    RecordSplit<Node> recordSplit = [&](Node& parent, Children<Node>& children) {
        EXPECT_EQ(run.expanded.back(), parent.id);
        run.leaves.erase(parent.id);
        for (const Node& child : children)
            run.leaves.insert(child.id);
    };
    growTree(limits, root, canSplit, makeChildren, recordSplit);
    return run;
}

GrowthLimits limitsOf(std::size_t maxDepth, std::size_t maxLeafNodes, double minGainSplit = 1e-7,
                      std::size_t minLeafSize = 1) {
    return {minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kEps};
}

// A complete tree of depth 3: nodes 1..7 splittable, 8..15 not. Gains are
// chosen so that best-first and depth-first orders differ.
Script fullTree() {
    return {{{1, 0.9}, {2, 0.1}, {3, 0.5}, {4, 0.05}, {5, 0.04}, {6, 0.4}, {7, 0.3}}, {}};
}

TEST(GrowTree, LeafBudgetAndDepthLimit) {
    struct Case {
        std::size_t maxDepth;
        std::size_t maxLeafNodes;
        std::vector<int> expanded;
    };
    const std::vector<Case> cases = {
        // No limits: depth-first, left child first.
        {0, 0, {1, 2, 4, 5, 3, 6, 7}},
        // The root is pushed but the budget is spent before it is popped.
        {0, 1, {}},
        {0, 2, {1}},
        // Best-first: node 3 (0.5) before node 2 (0.1), then 6 (0.4), 7 (0.3).
        {0, 3, {1, 3}},
        {0, 5, {1, 3, 6, 7}},
        {0, 100, {1, 3, 6, 7, 2, 4, 5}},
        {1, 0, {1}},
        {2, 0, {1, 2, 3}},
        {3, 0, {1, 2, 4, 5, 3, 6, 7}},
        {2, 3, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("maxDepth " + std::to_string(c.maxDepth) + ", maxLeafNodes " +
                     std::to_string(c.maxLeafNodes));
        const Growth run = grow(fullTree(), limitsOf(c.maxDepth, c.maxLeafNodes, 1e-7, 3));
        EXPECT_EQ(run.expanded, c.expanded);
        EXPECT_EQ(run.leaves.size(), c.expanded.size() + 1);
        if (c.maxLeafNodes != 0) {
            EXPECT_LE(run.leaves.size(), c.maxLeafNodes);
        }
        EXPECT_EQ(run.leafSizesPassed, (std::set<std::size_t>{3}));
    }
}

TEST(GrowTree, ChildrenBeyondTheDepthLimitAreNotEvenAsked) {
    const Growth run = grow(fullTree(), limitsOf(1, 0));
    EXPECT_EQ(run.asked, (std::vector<int>{1}));
}

TEST(GrowTree, ChildrenOfTheSplitThatFillsTheLeafBudgetAreNotAsked) {
    // Best-first over the full tree expands 1, 3, 6, 7, 2, ...: the split that brings the tree
    // to maxLeafNodes leaves ends the growth, so its children are never searched, while every
    // earlier split's are.
    struct Case {
        std::size_t maxLeafNodes;
        std::vector<int> asked;
    };
    const std::vector<Case> cases = {
        {2, {1}},
        {3, {1, 3, 2}},
        {4, {1, 3, 2, 7, 6}},
        {100, {1, 3, 2, 7, 6, 13, 12, 15, 14, 5, 4, 9, 8, 11, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("maxLeafNodes " + std::to_string(c.maxLeafNodes));
        EXPECT_EQ(grow(fullTree(), limitsOf(0, c.maxLeafNodes)).asked, c.asked);
    }
}

TEST(GrowTree, RootDeeperThanTheLimitIsAskedButNeverExpanded) {
    // The root is pushed on score and canSplit alone; the depth test comes
    // when it is popped.
    Node root;
    root.depth = 1;
    const Growth run = grow(fullTree(), limitsOf(1, 0), root);
    EXPECT_EQ(run.asked, (std::vector<int>{1}));
    EXPECT_TRUE(run.expanded.empty());
}

TEST(GrowTree, MinGainSplitBoundary) {
    struct Case {
        double gain;
        double minGainSplit;
        bool split;
    };
    const std::vector<Case> cases = {
        {0.25, 0.25, true},
        {0.25, 1e9, false},
        // Short by half an epsilon (one ulp of 0.5) still reaches it...
        {0.5, std::nextafter(0.5, 1.0), true},
        // ...short by two epsilons does not.
        {0.5, 0.5 + 2 * kEps, false},
        // A zero gain passes a minimum of exactly epsilon, or less.
        {0.0, kEps, true},
        {0.0, kEps / 2, true},
        {0.0, 1.5 * kEps, false},
        {1e-7, 1e-7, true},
        // No comparison with NaN is true, so a NaN gain is never skipped.
        {kPosNaN, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("gain " + show(c.gain) + ", minGainSplit " + show(c.minGainSplit));
        const Script script{{{1, c.gain}}, {}};
        const Growth run = grow(script, limitsOf(0, 0, c.minGainSplit));
        EXPECT_EQ(run.expanded, c.split ? std::vector<int>{1} : std::vector<int>{});
    }
}

TEST(GrowTree, NodesScoredAtMostEpsilonAreNeverSplit) {
    struct Case {
        double rootScore;
        bool split;
    };
    const std::vector<Case> cases = {
        {0.0, false},
        {kEps, false},
        {std::nextafter(kEps, 1.0), true},
        {-1.0, false},
        // A NaN score never passes a test that requires it to be greater.
        {kPosNaN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("root score " + show(c.rootScore));
        const Script script{fullTree().gains, {{1, c.rootScore}}};
        const Growth run = grow(script, limitsOf(1, 0));
        EXPECT_EQ(run.expanded, c.split ? std::vector<int>{1} : std::vector<int>{});
        // The score test comes first: canSplit is not even asked.
        EXPECT_EQ(run.asked, c.split ? std::vector<int>{1} : std::vector<int>{});
    }
}

TEST(GrowTree, PureChildIsNotAsked) {
    // Child 3 scores exactly epsilon, child 2 is impure.
    const Script script{fullTree().gains, {{3, kEps}}};
    const Growth run = grow(script, limitsOf(2, 0));
    EXPECT_EQ(run.asked, (std::vector<int>{1, 2}));
    EXPECT_EQ(run.expanded, (std::vector<int>{1, 2}));
    EXPECT_EQ(run.leaves, (std::set<int>{3, 4, 5}));
}

TEST(GrowTree, BestFirstFollowsGainsIncludingNaN) {
    struct Case {
        const char* name;
        std::map<int, double> gains;
        std::vector<int> expanded;
    };
    const std::vector<Case> cases = {
        {"deeper candidate with larger gain goes first",
         {{1, 1.0}, {2, 0.6}, {3, 0.2}, {4, 0.1}, {5, 0.7}},
         {1, 2, 5, 3, 4}},
        // A positive NaN outranks every number, a negative NaN ranks below
        // every number, even a negative gain.
        {"NaN gains", {{1, 1.0}, {2, kNegNaN}, {3, -5.0}, {6, kPosNaN}, {7, 0.3}}, {1, 3, 6, 7, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Growth run = grow(Script{c.gains, {}}, limitsOf(0, 100, -kInf));
        EXPECT_EQ(run.expanded, c.expanded);
    }
}

} // namespace
