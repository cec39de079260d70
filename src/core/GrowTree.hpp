#pragma once

#include "core/Frontiers.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace sorbinet {

// 2^-52, the double machine epsilon: scores and gains within it of a limit are
// treated as reaching it.
inline constexpr double kGrowthEpsilon = 2.220446049250313e-16;

struct GrowthLimits {
    std::size_t minLeafSize = 1;
    double minGainSplit = 1e-7;
    std::size_t maxDepth = 0;     // 0: no limit
    std::size_t maxLeafNodes = 0; // 0: no limit, depth-first; else best-first
    double epsilon = kGrowthEpsilon;
};

// Whether a node goes on to be searched for a split and pushed: impurity
// above eps and depth within the limit (depthLimit is maxDepth - 1, so a
// maxDepth of 0 wraps to no limit).
template <class T>
bool mayGrow(const T& node, double eps, std::size_t depthLimit) {
    return node.score > eps && node.depth <= depthLimit;
}

template <class T>
using CanSplit = std::function<bool(T&, std::size_t)>;
template <class T>
using MakeChildren = std::function<std::vector<T>(T&)>;
template <class T>
using RecordSplit = std::function<void(T&, std::vector<T>&)>;

// The one growth loop of every tree. A candidate is pushed only once canSplit
// has found its best split, so whatever waits in the frontier carries its gain.
// The unsigned "limit - 1" tests make a limit of 0 mean "none".
template <class T>
void growTree(const GrowthLimits& limits, T& root, const CanSplit<T>& canSplit,
              const MakeChildren<T>& makeChildren, const RecordSplit<T>& recordSplit) {
    std::unique_ptr<frontiers::IFrontier<T>> frontier;
    if (limits.maxLeafNodes != 0)
        frontier = std::make_unique<frontiers::Heap<T>>();
    else
        frontier = std::make_unique<frontiers::Stack<T>>();

    const double eps = limits.epsilon;
    const std::size_t depthLimit = limits.maxDepth - 1;
    std::size_t leafCount = 0;
    // The root is asked on its score alone; its depth is tested when it is popped.
    if (root.score > eps && canSplit(root, limits.minLeafSize)) {
        frontier->push(root);
        leafCount = 1;
    }
    while (!frontier->empty()) {
        // Checked before each pop, so with two children per split the tree
        // never ends with more than maxLeafNodes leaves.
        if (leafCount > limits.maxLeafNodes - 1)
            break;
        T cand = std::move(frontier->top()); // popped right away
        frontier->pop();
        if (eps >= cand.score)
            continue;
        if (limits.minGainSplit > eps + cand.gain)
            continue;
        if (cand.depth > depthLimit)
            continue;
        std::vector<T> children = makeChildren(cand);
        recordSplit(cand, children);
        leafCount = leafCount + children.size() - 1;
        // A split that gives the tree its last leaves ends the growth: its children would never
        // be popped, so searching them would be wasted.
        if (leafCount > limits.maxLeafNodes - 1)
            break;
        for (T& child : children) {
            if (mayGrow(child, eps, depthLimit) && canSplit(child, limits.minLeafSize))
                frontier->push(std::move(child)); // children are not used again
        }
    }
}

} // namespace sorbinet
