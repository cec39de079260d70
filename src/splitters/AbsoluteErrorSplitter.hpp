#pragma once

#include "splitters/Splitter.hpp"
#include "splitters/WaveletTreeMAE.hpp"

#include <armadillo>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace sorbinet {

// Real targets scored by the weighted mean absolute deviation from the weighted
// median. It keeps no running statistics: one wavelet tree per output over the
// targets in sorted-feature order answers the median of any range of positions
// in O(log distinct values), so a cut is scored without re-sorting a side.
class AbsoluteErrorSplitter final
    : public ScanningSplitter<AbsoluteErrorSplitter,
                              Splitter<std::vector<double>, std::vector<float>>> {
public:
    AbsoluteErrorSplitter(const arma::Row<float>& sortedValues,
                          const arma::Row<float>& sortedWeights,
                          const arma::Mat<float>& sortedTargets)
        : ScanningSplitter(sortedValues, sortedWeights, sortedTargets.n_rows),
          sortedTargets(sortedTargets), numOutputs(sortedTargets.n_rows),
          emptyStats(sortedTargets.n_rows) {
        // Tree positions are int.
        if (sortedTargets.n_cols > static_cast<std::size_t>(INT_MAX))
            throw std::invalid_argument(
                "absolute_error supports at most 2147483647 samples with a finite feature value");
        trees.reserve(numOutputs);
        largestTarget.assign(numOutputs, 0.0);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const arma::Row<float> targets = sortedTargets.row(j);
            trees.push_back(std::make_unique<WaveletTreeMAE>(targets, sortedWeights));
            for (const float y : targets)
                largestTarget[j] = std::max(largestTarget[j], std::fabs(static_cast<double>(y)));
        }
    }

    // The same cut as the plain search, to the last bit, with far fewer exact
    // scores. With weights >= 0, the left side's weighted absolute deviation
    // A_L(i) = leftScore * leftWeight never falls as the cut moves right, and
    // the right side's A_R never rises; so between two scored cuts lo < hi no
    // cut has v = -(A_L + A_R) above -(A_L(lo) + A_R(hi)), up to the rounding
    // of the exact scores. Where that plain bound is not enough, each inner cut
    // gets a tighter one: every sample that has joined a side since the scored
    // cut adds at least its weighted distance from where that side's median
    // can lie. The search scores a coarse grid of cuts, then only refines the
    // gaps and scores the cuts whose bound still reaches the best exact v;
    // every cut it skips scores strictly below the winner, so the winner (the
    // first cut of greatest v) is among those scored exactly.
    bool findBestSplit(UnivariateSplitCandidate& node, std::size_t minLeafSize) override;

    UnivariateSplitCandidate makeRoot() override {
        const std::size_t n = sortedTargets.n_cols;
        return makeRootRecord(n, score(emptyStats, 0, n - 1));
    }

    // The weighted median of each output; 0 for a node without positive weight.
    std::vector<float> predict(const UnivariateSplitCandidate& node) override {
        std::vector<float> result(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            result[j] =
                static_cast<float>(trees[j]
                                       ->quantileStatsForMedian(static_cast<int>(node.begin),
                                                                static_cast<int>(node.end))
                                       .median);
        return result;
    }

    double score(const NodeStats&, std::size_t begin, std::size_t end) override {
        double total = 0.0;
        for (const auto& tree : trees)
            total +=
                tree->quantileStatsForMedian(static_cast<int>(begin), static_cast<int>(end)).mae;
        return total;
    }

    double score(const UnivariateSplitCandidate& node) override {
        return score(emptyStats, node.begin, node.end);
    }

    const NodeStats& getStats(const UnivariateSplitCandidate&) override { return emptyStats; }
    NodeStats makeEmptyStats() override { return NodeStats(numOutputs); }
    void moveSample(NodeStats&, NodeStats&, std::size_t) override {}

    static constexpr bool kFastScan = false;

    const arma::Mat<float>& sortedTargets;
    std::size_t numOutputs;
    std::vector<std::unique_ptr<WaveletTreeMAE>> trees;
    NodeStats emptyStats;

private:
    // The largest |target| of each output, for the rounding bounds.
    std::vector<double> largestTarget;
};

} // namespace sorbinet
