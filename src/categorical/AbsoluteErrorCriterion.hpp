#pragma once

#include "categorical/AbsoluteErrorSides.hpp"
#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CategoryIndex.hpp"
#include "categorical/TargetCriterion.hpp"
#include "splitters/Criterion.hpp"
#include "splitters/NodeStats.hpp"
#include "util/WeightSums.hpp"

#include <armadillo>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace sorbinet {

// Weighted mean absolute deviation from the weighted median of each output,
// summed; it keeps no statistics. Lists are scored from the training samples
// sorted once per output the way absoluteError sorts, and the chain's rest
// node is followed with every category's two sides scored in one pass.
class AbsoluteErrorCriterion {
public:
    using CategorySides =
        CategoricalSplitter<std::vector<double>, std::vector<float>>::CategorySides;

    AbsoluteErrorCriterion(const arma::Mat<float>& y, const arma::Row<float>& w)
        : targets(y), weights(w), numOutputs(y.n_rows) {}

    NodeStats statsForSamples(const std::vector<std::size_t>& /*samples*/) const {
        return NodeStats(numOutputs);
    }

    double score(const std::vector<std::size_t>& samples, double /*W*/) {
        double total = 0.0;
        for (std::size_t j = 0; j < numOutputs; ++j)
            total += absoluteErrorOf(j, samples).mae;
        return total;
    }

    std::vector<float> predict(const std::vector<std::size_t>& samples, double /*W*/) {
        std::vector<float> result(numOutputs, 0.0f);
        for (std::size_t j = 0; j < numOutputs; ++j)
            result[j] = static_cast<float>(absoluteErrorOf(j, samples).median); // float predictions
        return result;
    }

    // The chain needs weights that are finite, not negative and whose sums
    // are exact (AbsoluteErrorSides), finite targets, and no more samples
    // than the sides' 32-bit positions count.
    bool canFollowChain(std::size_t dataColumns) const {
        const std::size_t n = targets.n_cols;
        if (numOutputs == 0 || weights.n_elem != n || dataColumns != n ||
            n > std::numeric_limits<std::uint32_t>::max() || !weightSumsAreExact(weights))
            return false;
        for (const float w : weights) {
            if (w < 0.0f)
                return false;
        }
        return targets.is_finite();
    }

    // The rest node keeps, per output, its samples in absoluteError's order.
    void startChain(CategoricalSplitCandidate& root, const CategoryIndex& index,
                    const std::vector<std::size_t>& features) {
        const std::size_t n = targets.n_cols;
        restOrders.assign(numOutputs, {});
        root.score = 0.0;
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const std::vector<std::size_t>& sorted = targetOrder(j);
            std::vector<RestSample>& order = restOrders[j];
            order.resize(n);
            std::vector<float> ys(n);
            std::vector<float> ws(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t s = sorted[i];
                order[i] = {targets.at(j, s), weights[s], index.code(s), s};
                ys[i] = order[i].y;
                ws[i] = order[i].w;
            }
            root.score += Criterion::absoluteErrorPresorted(ys, ws).mae;
        }
        restCount = n;
        restWeight = 0.0;
        for (const float w : weights)
            restWeight += static_cast<double>(w);
        if (n == 0 || restWeight <= 0.0)
            root.score = 0.0;
        root.features = features;
        root.count = restCount;
        root.weight = restWeight;
        sideScores.assign(index.distinctRows(), {});
    }

    bool searchChain(CategoricalSplitCandidate& node, const CategoryIndex& index,
                     std::size_t minLeafSize) {
        const ActiveCategories active(index, node.features);
        const std::size_t A = active.size();
        std::vector<CategorySides> sides(A);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const AbsoluteErrorSides output(restOrders[j], active);
            for (std::size_t a = 0; a < A; ++a) {
                if (j == 0) {
                    sides[a].inCount = output.inCount(a);
                    sides[a].inWeight = output.inWeight(a);
                }
                sides[a].inScore += output.inError(a);
                sides[a].outScore += output.outError(a);
            }
        }
        for (std::size_t a = 0; a < A; ++a)
            sideScores[active.id(a)] = sides[a];
        return CategoricalSplitter<std::vector<double>, std::vector<float>>::chooseSplit(
            node, restCount, restWeight, node.score, minLeafSize,
            [&](std::size_t f) { return sides[active.slotOfRow(f)]; });
    }

    void splitChain(const CategoricalSplitCandidate& parent, CategoricalSplitCandidate& rest,
                    CategoricalSplitCandidate& category, const CategoryIndex& index) {
        const std::uint32_t chosen = index.idOfRow(parent.splitFeature);
        const CategorySides& side = sideScores[chosen];
        category.count = side.inCount;
        category.weight = side.inWeight;
        category.score = side.inScore;
        restCount -= side.inCount;
        restWeight -= side.inWeight;
        rest.count = restCount;
        rest.weight = restWeight;
        rest.score = side.outScore;
        for (std::vector<RestSample>& order : restOrders)
            std::erase_if(order, [&](const RestSample& r) { return r.has(index, chosen); });
    }

private:
    // Criterion::absoluteError of the listed samples' targets of one output.
    // A long list is not sorted: the samples are picked, in order, from all
    // training samples sorted once the way absoluteError sorts, which yields
    // the same sequence of (target, weight) pairs and so the same result.
    AbsoluteErrorResult absoluteErrorOf(std::size_t output,
                                        const std::vector<std::size_t>& samples) {
        const std::size_t n = targets.n_cols;
        if (samples.size() * 8 < n || weights.n_elem != n) {
            std::vector<float> ys = targetsOf(targets, output, samples);
            std::vector<float> ws = weightsOf(weights, samples);
            if (output >= ranks.size() || ranks[output].empty())
                return Criterion::absoluteError(ys, ws);
            // A short list in the known order: sorted by rank, not by value.
            const std::vector<std::size_t>& rank = ranks[output];
            std::vector<std::pair<std::size_t, std::size_t>> byRank(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i)
                byRank[i] = {rank[samples[i]], i};
            std::sort(byRank.begin(), byRank.end());
            std::vector<float> sortedYs(samples.size());
            std::vector<float> sortedWs(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                sortedYs[i] = ys[byRank[i].second];
                sortedWs[i] = ws[byRank[i].second];
            }
            return Criterion::absoluteErrorPresorted(sortedYs, sortedWs);
        }
        const std::vector<std::size_t>& order = targetOrder(output);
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

    // All training samples in absoluteError's order of one output's (target,
    // weight) pairs, sorted on first use; weights as long as the targets.
    const std::vector<std::size_t>& targetOrder(std::size_t output) {
        const std::size_t n = targets.n_cols;
        if (sortedSamples.empty()) {
            sortedSamples.resize(numOutputs);
            ranks.resize(numOutputs);
            listed.assign(n, 0);
        }
        std::vector<std::size_t>& order = sortedSamples[output];
        if (!order.empty() || n == 0)
            return order;
        order.resize(n);
        if (!orderByKeys(output, order)) {
            for (std::size_t s = 0; s < n; ++s)
                order[s] = s;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) {
                return Criterion::targetBefore(targets(output, a), weights(a), targets(output, c),
                                               weights(c));
            });
        }
        std::vector<std::size_t>& rank = ranks[output];
        rank.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            rank[order[i]] = i;
        return order;
    }

    // targetBefore, for finite targets and finite weights that are not
    // negative, as integer keys: the target's value (both zeros as one), the
    // weight's value descending, then the signs of zero targets and zero
    // weights, plus first. Integer comparisons sort several times faster.
    bool orderByKeys(std::size_t output, std::vector<std::size_t>& order) const {
        const std::size_t n = targets.n_cols;
        struct Keyed {
            std::uint64_t key;
            std::uint32_t zeroSigns;
            std::size_t sample;
        };
        std::vector<Keyed> keyed(n);
        const float* y = targets.memptr();
        for (std::size_t s = 0; s < n; ++s) {
            const float target = y[s * numOutputs + output];
            const float weight = weights[s];
            if (!std::isfinite(target) || !std::isfinite(weight) || weight < 0.0f)
                return false;
            const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
            const std::uint32_t yBits = target == 0.0f ? 0u : bits(target);
            // Ascending unsigned order of floats: negatives reversed below positives.
            const std::uint32_t yKey = (yBits >> 31) != 0 ? ~yBits : (yBits | 0x80000000u);
            const std::uint32_t wKey = ~(weight == 0.0f ? 0u : bits(weight));
            const std::uint32_t zeroSigns = (target == 0.0f ? (bits(target) >> 31) << 1 : 0u) |
                                            (weight == 0.0f ? bits(weight) >> 31 : 0u);
            keyed[s] = {(static_cast<std::uint64_t>(yKey) << 32) | wKey, zeroSigns, s};
        }
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& c) {
            return a.key != c.key ? a.key < c.key : a.zeroSigns < c.zeroSigns;
        });
        for (std::size_t i = 0; i < n; ++i)
            order[i] = keyed[i].sample;
        return true;
    }

    const arma::Mat<float>& targets;
    const arma::Row<float>& weights;
    std::size_t numOutputs;
    std::vector<std::vector<std::size_t>> sortedSamples; // per output, built on first use
    std::vector<std::vector<std::size_t>> ranks;         // per output, positions in sortedSamples
    std::vector<std::uint32_t> listed;               // how often each sample is in the list at hand
    std::vector<std::vector<RestSample>> restOrders; // per output, the chain's rest node
    std::size_t restCount = 0;
    double restWeight = 0.0;
    std::vector<CategorySides> sideScores; // per category id, from the last search
};

static_assert(FollowsChain<AbsoluteErrorCriterion>);

} // namespace sorbinet
