#pragma once

#include "splitters/NodeStats.hpp"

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

// Gini impurity 1 - sum (w/T)^2 of the class weights of each output; an
// output whose weights total 0 or less contributes nothing.
double gini(const NodeStats& stats);

// Entropy -sum p log2 p over the positive class weights of each output.
double entropy(const NodeStats& stats);

// Weighted variance q/W - m^2 of each output from its {sum w*y, sum w*y*y},
// W the node weight; 0 when W <= 0. Not clamped: rounding after many
// incremental updates may leave a tiny negative value.
double squaredError(const NodeStats& stats, double weight);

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
