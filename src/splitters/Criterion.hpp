#pragma once

#include "splitters/NodeStats.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorbinet {

// Weighted median of a list of targets, the weighted mean absolute deviation
// from it, and the list's total weight.
struct AbsoluteErrorResult {
    double median = 0.0;
    double mae = 0.0;
    double totalWeight = 0.0;
};

} // namespace sorbinet

// Stateless impurity and error functions. Over several outputs every result
// is the sum of the per-output values, never their mean.
namespace sorbinet::Criterion {

// The contribution of one output, shared by the functions below and by the
// splitters' flat statistics so both round alike. False when the output
// contributes nothing (no classes, or a class total of 0 or less).
inline bool giniTerm(const double* weights, std::size_t count, double& term) {
    double T = 0.0;
    for (std::size_t m = 0; m < count; ++m)
        T += weights[m];
    if (count == 0 || T <= 0.0)
        return false;
    double sumSquares = 0.0;
    for (std::size_t m = 0; m < count; ++m)
        sumSquares += (weights[m] / T) * (weights[m] / T);
    term = 1.0 - sumSquares;
    return true;
}

inline bool entropyTerm(const double* weights, std::size_t count, double& term) {
    double T = 0.0;
    for (std::size_t m = 0; m < count; ++m)
        T += weights[m];
    if (count == 0 || T <= 0.0)
        return false;
    double sum = 0.0;
    for (std::size_t m = 0; m < count; ++m) {
        if (weights[m] <= 0.0)
            continue;
        const double p = weights[m] / T;
        sum += p * std::log2(p);
    }
    term = -sum;
    return true;
}

// The sum over the outputs, in order, of what term gives each one's class
// weights: flat holds them end to end, output j's from offsets[j] on.
template <class Term>
double sumOfOutputTerms(const double* flat, const std::vector<std::size_t>& offsets,
                        const std::vector<std::size_t>& classes, Term term) {
    double result = 0.0;
    double value = 0.0;
    for (std::size_t j = 0; j < classes.size(); ++j) {
        if (term(flat + offsets[j], classes[j], value))
            result += value;
    }
    return result;
}

// One output's weighted variance from s = sum w*y and q = sum w*y*y, for W > 0,
// evaluated in exactly this order.
inline double squaredErrorTerm(double s, double q, double W) {
    const double m = s / W;
    return ((m * W) * m + ((m * -2.0) * s + q)) / W;
}

// Gini impurity 1 - sum (w/T)^2 of the class weights of each output; an
// output whose weights total 0 or less contributes nothing.
double gini(const NodeStats& stats);

// Entropy -sum p log2 p over the positive class weights of each output.
double entropy(const NodeStats& stats);

// Weighted variance q/W - m^2 of each output from its {sum w*y, sum w*y*y},
// W the node weight; 0 when W <= 0. Not clamped: rounding after many
// incremental updates may leave a tiny negative value.
double squaredError(const NodeStats& stats, double weight);

// The order in which absoluteError takes its targets: ascending, NaN last;
// among equal targets the heavier first (a weightless one must not stand
// between the median target and the weight below it); what is still equal is
// told apart by bit pattern (signed zeros, NaN payloads). So the sequence of
// (target, weight) pairs is unique, and any caller that orders its pairs this
// way, by any algorithm, gets exactly absoluteError's result.
inline bool targetBefore(float ya, float wa, float yb, float wb) {
    const auto less = [](float a, float c) { return (!std::isnan(a) && std::isnan(c)) || a < c; };
    if (less(ya, yb) || less(yb, ya))
        return less(ya, yb);
    if (less(wb, wa) || less(wa, wb))
        return less(wb, wa);
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    if (bits(ya) != bits(yb))
        return bits(ya) < bits(yb);
    return bits(wa) < bits(wb);
}

// Median and mean absolute deviation of targets already sorted ascending. The
// median is the first target whose cumulative weight passes half the total;
// when the weight below it is exactly half, the midpoint of it and the target
// before. All zeros for an empty list, mismatched lengths or a negative
// weight; median and error 0 when the weights sum to 0 or less.
AbsoluteErrorResult absoluteErrorPresorted(const std::vector<float>& ys,
                                           const std::vector<float>& ws);

// The same for targets in any order.
AbsoluteErrorResult absoluteError(const std::vector<float>& ys, const std::vector<float>& ws);

// v[0]^2 / (v[1] + lambda).
double gainAndHessian(const std::vector<float>& v, double lambda);

} // namespace sorbinet::Criterion
