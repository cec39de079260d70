#include "splitters/Criterion.hpp"

#include <cmath>
#include <numeric>

namespace sorbinet::Criterion {

namespace {

// Sums in entry order, so that every caller sees the same rounding.
double total(const std::vector<double>& weights) {
    return std::accumulate(weights.begin(), weights.end(), 0.0);
}

} // namespace

double gini(const NodeStats& stats) {
    double result = 0.0;
    for (const auto& weights : stats) {
        const double T = total(weights);
        if (weights.empty() || T <= 0.0)
            continue;
        double sumSquares = 0.0;
        for (const double w : weights)
            sumSquares += (w / T) * (w / T);
        result += 1.0 - sumSquares;
    }
    return result;
}

double entropy(const NodeStats& stats) {
    double result = 0.0;
    for (const auto& weights : stats) {
        const double T = total(weights);
        if (weights.empty() || T <= 0.0)
            continue;
        double sum = 0.0;
        for (const double w : weights) {
            if (w <= 0.0)
                continue;
            const double p = w / T;
            sum += p * std::log2(p);
        }
        result += -sum;
    }
    return result;
}

} // namespace sorbinet::Criterion
