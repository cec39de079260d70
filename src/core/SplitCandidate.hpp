#pragma once

#include <cstddef>
#include <limits>

namespace sorbinet {

// A node of a one-feature tree: a contiguous range begin..end (inclusive) of
// sorted positions, plus the best cut of that range once findBestSplit found it.
struct UnivariateSplitCandidate {
    std::size_t depth = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t count = 0;
    double weight = 0.0;
    double score = 0.0;
    double gain = 0.0;
    double threshold = 0.0;
    // Upper end of the node's feature interval: +inf for the root, the parent's
    // threshold for a left child, the parent's upperBound for a right child.
    double upperBound = std::numeric_limits<double>::infinity();
    std::size_t leftBegin = 0;
    std::size_t leftEnd = 0;
    std::size_t rightBegin = 0;
    std::size_t rightEnd = 0;
    std::size_t leftCount = 0;
    std::size_t rightCount = 0;
    double leftWeight = 0.0;
    double rightWeight = 0.0;
    double leftScore = 0.0;
    double rightScore = 0.0;
    // The node's leaf record while the tree grows (see GrowingLeaves).
    std::size_t leafRecord = 0;
};

} // namespace sorbinet
