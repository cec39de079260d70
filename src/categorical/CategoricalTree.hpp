#pragma once

#include <armadillo>

#include <cstddef>
#include <vector>

namespace sorbinet {

// A sample has category f when X(f, s) >= 0.5 in single precision; NaN and
// every smaller value mean it has not. Growth, leaf processing and routing all
// use this one test.
inline bool hasCategory(float indicator) {
    return indicator >= 0.5f;
}

// A node of categorical growth: its samples, the categories that may still
// split it, and its best split once findBestSplit has found one.
struct CategoricalSplitCandidate {
    std::size_t depth = 0;
    std::size_t nodeIndex = 0;
    std::vector<std::size_t> samples;  // ascending
    std::vector<std::size_t> features; // in featureIndices order
    std::size_t count = 0;
    double weight = 0.0;
    double score = 0.0;
    double gain = 0.0;
    std::size_t splitFeature = 0;
    std::vector<std::size_t> inSamples;  // have splitFeature, in samples order
    std::vector<std::size_t> outSamples; // the others, in samples order
    bool terminal = false;               // a category leaf: never split
};

// One entry of the trained chain. An internal node asks for splitFeature:
// samples that have it land in bin inBin, the rest go on to restChild.
struct CategoricalTreeNode {
    bool isLeaf = true;
    std::size_t bin = 0;
    std::size_t splitFeature = 0;
    std::size_t restChild = 0;
    std::size_t inBin = 0;
};

struct CategoricalLeaf {
    std::vector<std::size_t> samples;
};

} // namespace sorbinet
