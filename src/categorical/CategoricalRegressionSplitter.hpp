#pragma once

#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CriterionType.hpp"
#include "splitters/Criterion.hpp"

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace sorbinet {

inline constexpr const char* kRegressionCriterionMessage =
    "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";

// Real targets of any list of samples: weighted variance and mean under
// SquaredError, weighted mean absolute deviation and median under
// AbsoluteError (which keeps no statistics).
class CategoricalRegressionSplitter final
    : public CategoricalSplitter<std::vector<double>, std::vector<float>> {
public:
    CategoricalRegressionSplitter(const arma::Mat<float>& data, const arma::Row<float>& weights,
                                  const std::vector<std::size_t>& featureIndices,
                                  const arma::Mat<float>& targets, int criterion)
        : CategoricalSplitter(data, weights, featureIndices), targets(targets),
          numOutputs(targets.n_rows), criterion(criterion) {}

    std::vector<float> ysForSamples(std::size_t output,
                                    const std::vector<std::size_t>& samples) const {
        std::vector<float> ys(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            ys[i] = targets(output, samples[i]);
        return ys;
    }

    std::vector<float> wsForSamples(const std::vector<std::size_t>& samples) const {
        std::vector<float> ws(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            ws[i] = weights(samples[i]);
        return ws;
    }

    NodeStats statsForSamples(const std::vector<std::size_t>& samples) override {
        if (criterion == AbsoluteError)
            return NodeStats(numOutputs);
        if (criterion != SquaredError)
            throw std::invalid_argument(kRegressionCriterionMessage);
        NodeStats stats(numOutputs, std::vector<double>{0.0, 0.0});
        for (const std::size_t s : samples) {
            const double w = static_cast<double>(weights(s));
            for (std::size_t j = 0; j < numOutputs; ++j) {
                const double y = static_cast<double>(targets(j, s));
                stats[j][0] += y * w;
                stats[j][1] += y * (w * y);
            }
        }
        return stats;
    }

    double score(const std::vector<std::size_t>& samples) override {
        if (samples.empty())
            return 0.0;
        const double W = weightOf(samples);
        if (W <= 0.0)
            return 0.0;
        if (criterion == AbsoluteError) {
            const std::vector<float> ws = wsForSamples(samples);
            double total = 0.0;
            for (std::size_t j = 0; j < numOutputs; ++j)
                total += Criterion::absoluteError(ysForSamples(j, samples), ws).mae;
            return total;
        }
        if (criterion == SquaredError)
            return Criterion::squaredError(statsForSamples(samples), W);
        throw std::invalid_argument(kRegressionCriterionMessage);
    }

    // The weighted median (AbsoluteError) or mean (SquaredError) of each
    // output; 0.0 for a list without positive weight.
    std::vector<float> predict(const std::vector<std::size_t>& samples) override {
        const double W = weightOf(samples);
        std::vector<float> result(numOutputs, 0.0f);
        if (criterion == AbsoluteError) {
            const std::vector<float> ws = wsForSamples(samples);
            for (std::size_t j = 0; j < numOutputs; ++j)
                result[j] = static_cast<float>(
                    Criterion::absoluteError(ysForSamples(j, samples), ws).median);
            return result;
        }
        if (criterion != SquaredError)
            throw std::invalid_argument(kRegressionCriterionMessage);
        const NodeStats stats = statsForSamples(samples);
        if (W > 0.0) {
            for (std::size_t j = 0; j < numOutputs; ++j)
                result[j] = static_cast<float>(stats[j][0] / W);
        }
        return result;
    }

    const arma::Mat<float>& targets;
    std::size_t numOutputs;
    int criterion;
};

} // namespace sorbinet
