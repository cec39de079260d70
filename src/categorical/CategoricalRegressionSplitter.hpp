#pragma once

#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CriterionType.hpp"
#include "splitters/Criterion.hpp"

#include <armadillo>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
            double total = 0.0;
            for (std::size_t j = 0; j < numOutputs; ++j)
                total += absoluteErrorOf(j, samples).mae;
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

private:
    // Criterion::absoluteError of the listed samples' targets of one output.
    // A long list is not sorted: the samples are picked, in order, from all
    // training samples sorted once the way absoluteError sorts, which yields
    // the same sequence of (target, weight) pairs and so the same result.
    AbsoluteErrorResult absoluteErrorOf(std::size_t output,
                                        const std::vector<std::size_t>& samples) {
        const std::size_t n = targets.n_cols;
        if (samples.size() * 8 < n || weights.n_elem != n)
            return Criterion::absoluteError(ysForSamples(output, samples), wsForSamples(samples));
        if (sortedSamples.empty()) {
            sortedSamples.resize(numOutputs);
            listed.assign(n, 0);
        }
        std::vector<std::size_t>& order = sortedSamples[output];
        if (order.empty()) {
            order.resize(n);
            for (std::size_t s = 0; s < n; ++s)
                order[s] = s;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) {
                return Criterion::targetBefore(targets(output, a), weights(a), targets(output, c),
                                               weights(c));
            });
        }
        for (const std::size_t s : samples)
            ++listed.at(s);
        std::vector<float> ys;
        std::vector<float> ws;
        ys.reserve(samples.size());
        ws.reserve(samples.size());
        for (const std::size_t s : order) {
            for (std::uint32_t copy = 0; copy < listed[s]; ++copy) {
                ys.push_back(targets(output, s));
                ws.push_back(weights(s));
            }
        }
        for (const std::size_t s : samples)
            listed[s] = 0;
        return Criterion::absoluteErrorPresorted(ys, ws);
    }

    std::vector<std::vector<std::size_t>> sortedSamples; // per output, built on first use
    std::vector<std::uint32_t> listed; // how often each sample is in the list at hand
};

} // namespace sorbinet
