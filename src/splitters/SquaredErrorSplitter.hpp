#pragma once

#include "splitters/Criterion.hpp"
#include "splitters/Splitter.hpp"

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace sorbinet {

// Real targets scored by weighted variance: two running sums per output,
// {sum w*y, sum w*y*y}, make a move and a score O(outputs).
class SquaredErrorSplitter final
    : public ScanningSplitter<SquaredErrorSplitter,
                              Splitter<std::vector<double>, std::vector<float>>> {
public:
    SquaredErrorSplitter(const arma::Row<float>& sortedValues,
                         const arma::Row<float>& sortedWeights,
                         const arma::Mat<float>& sortedTargets)
        : ScanningSplitter(sortedValues, sortedWeights, sortedTargets.n_rows),
          sortedTargets(sortedTargets), numOutputs(sortedTargets.n_rows) {}

    using ScanningSplitter::score;

    UnivariateSplitCandidate makeRoot() override {
        const std::size_t n = sortedTargets.n_cols;
        NodeStats stats = makeEmptyStats();
        for (std::size_t k = 0; k < n; ++k) {
            const double w = static_cast<double>(sortedWeights(k));
            for (std::size_t j = 0; j < numOutputs; ++j) {
                const double y = static_cast<double>(sortedTargets(j, k));
                stats[j][0] += w * y;
                stats[j][1] += (w * y) * y;
            }
        }
        const UnivariateSplitCandidate root = makeRootRecord(n, score(stats, 0, n - 1));
        partitionStats[0][n - 1] = std::move(stats);
        return root;
    }

    // The weighted mean of each output.
    std::vector<float> predict(const UnivariateSplitCandidate& node) override {
        const double W = node.weight;
        if (W <= 0.0)
            throw std::runtime_error(
                "Not possible to have a partition of weight 0 for a decision tree");
        const NodeStats& stats = getStats(node);
        std::vector<float> result(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            result[j] = static_cast<float>(stats[j][0] / W);
        return result;
    }

    double score(const NodeStats& stats, std::size_t begin, std::size_t end) override {
        if (end < begin)
            return Criterion::squaredError(stats, 0.0);
        return Criterion::squaredError(stats, rangeWeight(begin, end));
    }

    NodeStats makeEmptyStats() override {
        return NodeStats(numOutputs, std::vector<double>{0.0, 0.0});
    }

    void moveSample(NodeStats& from, NodeStats& to, std::size_t position) override {
        const double w = static_cast<double>(sortedWeights[position]);
        const float* targets = sortedTargets.colptr(position);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const double y = static_cast<double>(targets[j]);
            from[j][0] = (-w) * y + from[j][0];
            to[j][0] = to[j][0] + w * y;
            from[j][1] = from[j][1] - (w * y) * y;
            to[j][1] = (w * y) * y + to[j][1];
        }
    }

    const arma::Mat<float>& sortedTargets;
    std::size_t numOutputs;
};

} // namespace sorbinet
