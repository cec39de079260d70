#pragma once

#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CriterionType.hpp"
#include "splitters/Criterion.hpp"

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace sorbinet {

inline constexpr const char* kClassificationCriterionMessage =
    "CategoricalClassificationSplitter requires Gini or Entropy";

// Weighted class histograms of any list of samples, scored by Gini impurity or
// entropy. Labels are checked against their class counts before a splitter is
// built, so the histograms are indexed without a test here.
class CategoricalClassificationSplitter final
    : public CategoricalSplitter<std::vector<double>, std::vector<unsigned long>> {
public:
    CategoricalClassificationSplitter(const arma::Mat<float>& data, const arma::Row<float>& weights,
                                      const arma::Mat<unsigned long>& labels,
                                      const std::vector<std::size_t>& nClassesPerOutput,
                                      const std::vector<std::size_t>& featureIndices, int criterion)
        : CategoricalSplitter(data, weights, featureIndices), labels(labels),
          nClassesPerOutput(nClassesPerOutput), numOutputs(labels.n_rows), criterion(criterion) {
        if (static_cast<unsigned>(criterion) >= 2)
            throw std::invalid_argument(kClassificationCriterionMessage);
        if (nClassesPerOutput.size() != numOutputs)
            throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
    }

    NodeStats classCounts(const std::vector<std::size_t>& samples) const {
        NodeStats counts(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            counts[j].assign(nClassesPerOutput[j], 0.0);
        for (const std::size_t s : samples) {
            const double w = static_cast<double>(weights(s));
            for (std::size_t j = 0; j < numOutputs; ++j)
                counts[j][labels(j, s)] += w;
        }
        return counts;
    }

    NodeStats statsForSamples(const std::vector<std::size_t>& samples) override {
        return classCounts(samples);
    }

    double score(const std::vector<std::size_t>& samples) override {
        if (samples.empty())
            return 0.0;
        if (weightOf(samples) <= 0.0)
            return 0.0;
        const NodeStats counts = classCounts(samples);
        switch (criterion) {
        case Entropy:
            return Criterion::entropy(counts);
        case Gini:
            return Criterion::gini(counts);
        default:
            throw std::invalid_argument(kClassificationCriterionMessage);
        }
    }

    // Per output the class of largest weight; the lowest index wins a tie.
    std::vector<unsigned long> predict(const std::vector<std::size_t>& samples) override {
        const NodeStats counts = classCounts(samples);
        std::vector<unsigned long> result(numOutputs, 0);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            if (counts[j].size() < 2)
                continue;
            std::size_t bestClass = 0;
            for (std::size_t m = 1; m < counts[j].size(); ++m) {
                if (counts[j][m] > counts[j][bestClass])
                    bestClass = m;
            }
            result[j] = bestClass;
        }
        return result;
    }

    const arma::Mat<unsigned long>& labels;
    std::vector<std::size_t> nClassesPerOutput;
    std::size_t numOutputs;
    int criterion;
};

} // namespace sorbinet
