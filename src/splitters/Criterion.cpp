/*
 * Scores a set of samples under several split criteria. The classification and squared-error
 * functions add up one term per entry of the node statistics, leaving the formula for a single
 * term to helpers. The absolute-error path works on raw targets and weights instead: the unsorted
 * entry point orders both arrays together, then hands them to the presorted one, which finds a
 * weighted median and the mean deviation around it.
 */
#include "splitters/Criterion.hpp"
#include "splitters/SplitRules.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace sorbinet::Criterion {

double gini(const NodeStats& stats) {
    double result = 0.0;
    double term = 0.0;
    for (const auto& weights : stats) {
        // The term variable outlives each iteration, so it may be added only when the helper
        // returns true; otherwise an earlier entry's value could be counted again.
        if (giniTerm(weights.data(), weights.size(), term))
            result += term;
    }
    return result;
}

double entropy(const NodeStats& stats) {
    double result = 0.0;
    double term = 0.0;
    for (const auto& weights : stats) {
        if (entropyTerm(weights.data(), weights.size(), term))
            result += term;
    }
    return result;
}

double squaredError(const NodeStats& stats, double weight) {
    if (weight <= 0.0)
        return 0.0;
    double result = 0.0;
    for (const auto& moments : stats) {
        if (moments.size() >= 2)
            result += squaredErrorTerm(moments[0], moments[1], weight);
    }
    return result;
}

// Requires ys in ascending order with ws aligned to it. Empty input, mismatched sizes or a
// negative weight give a default result.
AbsoluteErrorResult absoluteErrorPresorted(const std::vector<float>& ys,
                                           const std::vector<float>& ws) {
    const std::size_t n = ys.size();
    if (n == 0 || ws.size() != n)
        return {};
    double sum = 0.0;
    for (const float w : ws) {
        if (w < 0.0f)
            return {};
        sum += static_cast<double>(w);
    }
    if (sum <= 0.0)
        return {0.0, 0.0, sum};
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        total += static_cast<double>(ys[i]) * static_cast<double>(ws[i]);
    const double half = 0.5 * sum;

    // b and p: weight and weighted sum of the targets before position k.
    std::size_t k = n - 1;
    double b = 0.0;
    double p = 0.0;
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = static_cast<double>(ws[i]);
        // The strict comparison lets a prefix of exactly half the weight pass, so b can equal half
        // at position k for the tie check below.
        if (b + w > half) {
            k = i;
            found = true;
            break;
        }
        b += w;
        p += static_cast<double>(ys[i]) * w;
    }
    if (!found) {
        b = sum - static_cast<double>(ws[n - 1]);
        p = total - static_cast<double>(ys[n - 1]) * static_cast<double>(ws[n - 1]);
    }
    double d = static_cast<double>(ys[k]);
    // Exactly half the weight below: the two middle targets share the median.
    if (k >= 1 && isMedianTie(b, half))
        d = (static_cast<double>(ys[k]) + static_cast<double>(ys[k - 1])) * 0.5;
    // Prefix sums replace a second pass over the deviations. For ys 1, 2, 4 and ws 1, 1, 2: b = 2,
    // p = 3, total = 11, d = 3, giving (3 + 2) / 4 = 1.25.
    const double mae = ((b * d - p) + ((total - p) - (sum - b) * d)) / sum;
    return {d, mae, sum};
}

AbsoluteErrorResult absoluteError(const std::vector<float>& ys, const std::vector<float>& ws) {
    const std::size_t n = ys.size();
    if (n == 0 || ws.size() != n)
        return {};
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting indices rather than values keeps each target paired with its weight.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) {
        return targetBefore(ys[a], ws[a], ys[c], ws[c]);
    });
    std::vector<float> sortedYs(n);
    std::vector<float> sortedWs(n);
    for (std::size_t i = 0; i < n; ++i) {
        sortedYs[i] = ys[order[i]];
        sortedWs[i] = ws[order[i]];
    }
    return absoluteErrorPresorted(sortedYs, sortedWs);
}

// Needs at least two elements, since at() throws otherwise. With v = {-6, 3} and lambda = 1 the
// result is 36 / 4 = 9.
double gainAndHessian(const std::vector<float>& v, double lambda) {
    const double g = static_cast<double>(v.at(0));
    const double h = static_cast<double>(v.at(1));
    return (g * g) / (h + lambda);
}

} // namespace sorbinet::Criterion
