/*
 * Freezes the results of a one-feature discretizer as plain values so that a test can take them
 * before and after a call and compare. snapshot copies the members out of the live object, the
 * defaulted equality decides whether anything moved, and the stream operator with its helper put
 * prints both sides when it did. The copy shares no storage with the vectors it came from, so
 * later changes to the discretizer leave it alone.
 */
#pragma once

// Every trained output of a one-feature discretizer, copied, comparable and
// printable in full precision: a failed call must leave all of it unchanged.
#include "splitters/NodeStats.hpp"

#include <cstddef>
#include <iomanip>
#include <ostream>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorbinet::testing {

template <class Prediction>
struct Snapshot {
    int trainState = 0;
    int treeState = 0;
    std::size_t numLeaves = 0;
    std::size_t featureIndex = 0;
    std::size_t rootSplitEnd = 0;
    std::vector<std::vector<std::size_t>> binSampleIndices;
    std::vector<std::size_t> binSampleCounts;
    std::vector<double> binWeights;
    std::vector<NodeStats> binStats;
    std::vector<Prediction> binPredictions;
    std::vector<double> thresholds;
    // Leaves are reduced to their begin and end, in the order the discretizer holds them; a
    // reordering counts as a change.
    std::vector<std::pair<std::size_t, std::size_t>> leafKeys;
    NodeStats missingStats;
    std::size_t missingCount = 0;
    double missingWeight = 0.0;
    std::vector<std::size_t> missingIndices;

    // Doubles compare by value here, so 0.0 equals -0.0 and a record holding a NaN is unequal even
    // to its own copy.
    bool operator==(const Snapshot&) const = default;
};

template <class D>
auto snapshot(const D& d) {
    // The prediction type is read off the discretizer's own vector, so one function serves every
    // discretizer with these members.
    Snapshot<typename std::decay_t<decltype(d.binPredictions)>::value_type> s;
    s.trainState = d.trainState;
    s.treeState = d.treeState;
    s.numLeaves = d.numLeaves;
    s.featureIndex = d.featureIndex;
    s.rootSplitEnd = d.rootSplitEnd;
    s.binSampleIndices = d.binSampleIndices;
    s.binSampleCounts = d.binSampleCounts;
    s.binWeights = d.binWeights;
    s.binStats = d.binStats;
    s.binPredictions = d.binPredictions;
    s.thresholds = d.thresholds;
    for (const auto& leaf : d.leaves)
        s.leafKeys.push_back({leaf.begin, leaf.end});
    s.missingStats = d.missingStats;
    s.missingCount = d.missingCount;
    s.missingWeight = d.missingWeight;
    s.missingIndices = d.missingIndices;
    return s;
}

template <class T>
void put(std::ostream& out, const std::vector<T>& v) {
    out << "{";
    for (std::size_t i = 0; i < v.size(); ++i) {
        out << (i ? ", " : "");
        // Elements that have a size are printed recursively, giving {{0, 1}, {2}} for nested
        // lists.
        if constexpr (requires { v[i].size(); })
            put(out, v[i]);
        else
            out << v[i];
    }
    out << "}";
}

template <class Prediction>
std::ostream& operator<<(std::ostream& out, const Snapshot<Prediction>& s) {
    out << std::setprecision(17) << "trainState " << s.trainState << ", treeState " << s.treeState
        << ", numLeaves " << s.numLeaves << ", featureIndex " << s.featureIndex << ", rootSplitEnd "
        << s.rootSplitEnd << "\n  indices ";
    put(out, s.binSampleIndices);
    out << "\n  counts ";
    put(out, s.binSampleCounts);
    out << "\n  weights ";
    put(out, s.binWeights);
    out << "\n  stats ";
    put(out, s.binStats);
    out << "\n  predictions ";
    put(out, s.binPredictions);
    out << "\n  thresholds ";
    put(out, s.thresholds);
    out << "\n  leaves";
    for (const auto& [b, e] : s.leafKeys)
        out << " " << b << ".." << e;
    out << "\n  missing " << s.missingCount << " weight " << s.missingWeight << " stats ";
    put(out, s.missingStats);
    out << " indices ";
    put(out, s.missingIndices);
    return out;
}

} // namespace sorbinet::testing
