#pragma once

#include "splitters/Criterion.hpp"
#include "splitters/Splitter.hpp"

#include <armadillo>

#include <cstddef>
#include <vector>

namespace sorbinet {

// Statistics are weighted class histograms, one per output. Labels must be
// below their output's class count: the training entries check them before a
// splitter is built, so the histograms are indexed without a test here.
class ClassificationSplitter : public Splitter<std::vector<double>, std::vector<unsigned long>> {
public:
    ClassificationSplitter(const arma::Row<float>& sortedValues,
                           const arma::Row<float>& sortedWeights,
                           const arma::Mat<unsigned long>& sortedLabels,
                           const std::vector<unsigned long>& nClassesPerOutput)
        : Splitter(sortedValues, sortedWeights, nClassesPerOutput.size()),
          sortedLabels(sortedLabels),
          nClassesPerOutput(nClassesPerOutput.begin(), nClassesPerOutput.end()),
          numOutputs(nClassesPerOutput.size()) {}

    UnivariateSplitCandidate makeRoot() override {
        const std::size_t n = sortedLabels.n_cols;
        NodeStats stats = makeEmptyStats();
        for (std::size_t k = 0; k < n; ++k) {
            const double w = static_cast<double>(sortedWeights(k));
            for (std::size_t j = 0; j < numOutputs; ++j)
                stats[j][sortedLabels(j, k)] += w;
        }
        const UnivariateSplitCandidate root = makeRootRecord(n, score(stats, 0, n - 1));
        partitionStats[0][n - 1] = std::move(stats);
        return root;
    }

    // Per output the class of largest weight; the lowest index wins a tie.
    std::vector<unsigned long> predict(const UnivariateSplitCandidate& node) override {
        const NodeStats& stats = getStats(node);
        std::vector<unsigned long> result(numOutputs, 0);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const std::vector<double>& weights = stats[j];
            std::size_t bestClass = 0;
            for (std::size_t m = 1; m < weights.size(); ++m) {
                if (weights[m] > weights[bestClass])
                    bestClass = m;
            }
            result[j] = bestClass;
        }
        return result;
    }

    NodeStats makeEmptyStats() override {
        NodeStats stats(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            stats[j].assign(nClassesPerOutput[j], 0.0);
        return stats;
    }

    // Bounds-tested access: a label matrix with fewer rows than outputs must
    // raise out_of_range rather than read the next column's labels.
    void moveSample(NodeStats& from, NodeStats& to, std::size_t position) override {
        const double w = static_cast<double>(sortedWeights(position));
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const unsigned long m = sortedLabels(j, position);
            to[j][m] += w;
            from[j][m] -= w;
        }
    }

    const arma::Mat<unsigned long>& sortedLabels;
    std::vector<std::size_t> nClassesPerOutput;
    std::size_t numOutputs;
};

class GiniSplitter final : public ScanningSplitter<GiniSplitter, ClassificationSplitter> {
public:
    using ScanningSplitter::ScanningSplitter;
    using ScanningSplitter::score;

    double score(const NodeStats& stats, std::size_t, std::size_t) override {
        return Criterion::gini(stats);
    }
};

class EntropySplitter final : public ScanningSplitter<EntropySplitter, ClassificationSplitter> {
public:
    using ScanningSplitter::ScanningSplitter;
    using ScanningSplitter::score;

    double score(const NodeStats& stats, std::size_t, std::size_t) override {
        return Criterion::entropy(stats);
    }
};

} // namespace sorbinet
