#pragma once

#include "core/Frontiers.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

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

// A split makes two children: the right one first, so that a depth-first
// stack expands the left one first.
template <class T>
using Children = std::array<T, 2>;

template <class T>
using CanSplit = std::function<bool(T&, std::size_t)>;
template <class T>
using MakeChildren = std::function<Children<T>(T&)>;
template <class T>
using RecordSplit = std::function<void(T&, Children<T>&)>;

// The one growth loop of every tree. A candidate is pushed only once canSplit
// has found its best split, so whatever waits in the frontier carries its gain.
// The unsigned "limit - 1" tests make a limit of 0 mean "none". The callbacks
// are the caller's own types (CanSplit and the others describe them), called
// once or twice a node without a call through a std::function.
template <class T, class CanSplitF, class MakeChildrenF, class RecordSplitF>
    requires std::invocable<CanSplitF&, T&, std::size_t> &&
             std::same_as<std::invoke_result_t<MakeChildrenF&, T&>, Children<T>> &&
             std::invocable<RecordSplitF&, T&, Children<T>&>
void growTree(const GrowthLimits& limits, T& root, CanSplitF&& canSplit,
              MakeChildrenF&& makeChildren, RecordSplitF&& recordSplit) {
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
        Children<T> children = makeChildren(cand);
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
