#pragma once

#include "categorical/CategoricalTree.hpp"
#include "categorical/CategoryIndex.hpp"
#include "splitters/NodeStats.hpp"

#include <armadillo>

#include <concepts>
#include <cstddef>
#include <vector>

namespace sorbinet {

// What the categorical regression splitter asks of its criterion about any
// list of training samples: the statistics a bin records, and, for a list of
// positive weight W, its score and its prediction (for any weight, 0 where
// there is none).
template <class C>
concept TargetCriterion =
    requires(C& criterion, const std::vector<std::size_t>& samples, double W) {
        { criterion.statsForSamples(samples) } -> std::same_as<NodeStats>;
        { criterion.score(samples, W) } -> std::same_as<double>;
        { criterion.predict(samples, W) } -> std::same_as<std::vector<float>>;
    };

// A criterion that can follow the chain's rest node itself, with results to
// the last bit of the plain search. canFollowChain tells, from the data alone,
// whether it can; then startChain sets up the root (count, weight, score and
// features), searchChain finds the rest node's best category, and splitChain
// splits it off, as CategoricalSplitter's methods of the same names describe.
template <class C>
concept FollowsChain = TargetCriterion<C> &&
                       requires(C& criterion, const C& unchanged, CategoricalSplitCandidate& node,
                                const CategoricalSplitCandidate& parent, const CategoryIndex& index,
                                const std::vector<std::size_t>& features, std::size_t size) {
                           { unchanged.canFollowChain(size) } -> std::same_as<bool>;
                           criterion.startChain(node, index, features);
                           { criterion.searchChain(node, index, size) } -> std::same_as<bool>;
                           criterion.splitChain(parent, node, node, index);
                       };

// The targets of one output and the weights of the listed samples, in list order.
inline std::vector<float> targetsOf(const arma::Mat<float>& targets, std::size_t output,
                                    const std::vector<std::size_t>& samples) {
    std::vector<float> ys(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ys[i] = targets(output, samples[i]);
    return ys;
}

inline std::vector<float> weightsOf(const arma::Row<float>& weights,
                                    const std::vector<std::size_t>& samples) {
    std::vector<float> ws(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ws[i] = weights(samples[i]);
    return ws;
}

} // namespace sorbinet
