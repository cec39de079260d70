#pragma once

#include "splitters/NodeStats.hpp"

// Stateless impurity and error functions. Over several outputs every result
// is the sum of the per-output values, never their mean.
namespace sorbinet::Criterion {

// Gini impurity 1 - sum (w/T)^2 of the class weights of each output; an
// output whose weights total 0 or less contributes nothing.
double gini(const NodeStats& stats);

// Entropy -sum p log2 p over the positive class weights of each output.
double entropy(const NodeStats& stats);

} // namespace sorbinet::Criterion
