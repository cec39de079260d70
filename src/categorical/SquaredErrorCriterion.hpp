/*
 * Turns a list of samples into two weighted sums per output in a single pass, and derives both the
 * score and the prediction from them. Nothing is kept between calls, so every call walks its list
 * again.
 */
#pragma once

#include "categorical/TargetCriterion.hpp"
#include "splitters/Criterion.hpp"
#include "splitters/NodeStats.hpp"

#include <armadillo>

#include <cstddef>
#include <vector>

namespace sorbinet {

// Weighted variance and mean of each output, from its sums of w * y and
// w * y * y over the list.
class SquaredErrorCriterion {
public:
    SquaredErrorCriterion(const arma::Mat<float>& y, const arma::Row<float>& w)
        : targets(y), weights(w), numOutputs(y.n_rows) {}

    NodeStats statsForSamples(const std::vector<std::size_t>& samples) const {
        // Slot 0 holds the sum of w * y and slot 1 that of w * y * y; targets 1 and 3 with weights
        // 2 and 1 give 5 and 11.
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

    // W must be the total weight of these same samples; it is not checked here.
    double score(const std::vector<std::size_t>& samples, double W) const {
        return Criterion::squaredError(statsForSamples(samples), W);
    }

    std::vector<float> predict(const std::vector<std::size_t>& samples, double W) const {
        std::vector<float> result(numOutputs, 0.0f);
        const NodeStats stats = statsForSamples(samples);
        // Without positive weight the zeros stay and no division by zero occurs; sums of 5 over W
        // = 3 predict about 1.667.
        if (W > 0.0) {
            for (std::size_t j = 0; j < numOutputs; ++j)
                result[j] = static_cast<float>(stats[j][0] / W); // predictions are float
        }
        return result;
    }

private:
    const arma::Mat<float>& targets;
    const arma::Row<float>& weights;
    std::size_t numOutputs;
};

static_assert(TargetCriterion<SquaredErrorCriterion>);

} // namespace sorbinet
