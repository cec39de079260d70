#pragma once

#include "core/SplitCandidate.hpp"
#include "splitters/NodeStats.hpp"
#include "splitters/SplitRules.hpp"
#include "util/LargeBuffer.hpp"
#include "util/RangeMap.hpp"
#include "util/WeightSums.hpp"

#include <armadillo>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace sorbinet {

// What a search that would read targets, weights or values past their end
// raises, in the text of the matrix library's own bounds check, so that the
// fast paths and the plain ones, which read through that check, fail alike.
inline constexpr const char* kIndexOutOfBounds = "Mat::operator(): index out of bounds";

// A node's {left, right} statistics once its best cut is known; held in place,
// not in an array of their own: an unlimited tree makes about a node per
// sample, and one more allocation and release per split.
using ChildStats = std::array<NodeStats, 2>;

// Fills a childStats entry with a node's {left, right} statistics, replacing
// what it held.
inline void storeChildStats(ChildStats& slot, NodeStats&& left, NodeStats&& right) {
    slot[0] = std::move(left);
    slot[1] = std::move(right);
}

// Writes the cut after position i into the node: threshold, both sides, gain.
inline void recordCut(UnivariateSplitCandidate& node, float cur, float next, std::size_t i,
                      double leftWeight, double rightWeight, double leftScore, double rightScore,
                      double W, double total, std::size_t n) {
    node.threshold = cutThreshold(cur, next);
    node.leftBegin = node.begin;
    node.leftEnd = i;
    node.leftCount = i - node.begin + 1;
    node.leftWeight = leftWeight;
    node.leftScore = leftScore;
    node.rightBegin = i + 1;
    node.rightEnd = node.end;
    node.rightCount = node.end - i;
    node.rightWeight = rightWeight;
    node.rightScore = rightScore;
    // The node's share of the training weight (of the sample count when
    // the total weight is not positive) scales its impurity decrease.
    const double fraction =
        total > 0.0 ? W / total : static_cast<double>(node.count) / static_cast<double>(n);
    node.gain =
        fraction * (node.score - ((leftWeight / W) * leftScore + (rightWeight / W) * rightScore));
}

// The weight of sorted positions 0..p-1, summed in position order, and
// range(from, to), that of positions from..to. Unit weights sum to their
// count, exactly while below 2^53, so their prefix sums are the positions
// themselves and a range's weight its count; other weights' are stored.
struct UnitWeightPrefix {
    // Through a signed integer, which converts in one instruction; p < 2^63.
    double operator()(std::size_t p) const {
        return static_cast<double>(static_cast<std::int64_t>(p));
    }
    double range(std::size_t from, std::size_t to) const { return (*this)(to + 1 - from); }
};
struct StoredWeightPrefix {
    const double* sums;
    double operator()(std::size_t p) const { return sums[p]; }
    double range(std::size_t from, std::size_t to) const { return sums[to + 1] - sums[from]; }
};

// A one-feature splitter: the training samples of one feature in ascending
// value order, so every node is a range begin..end of sorted positions and
// every split a cut between two neighbouring positions. S is the statistics of
// one output, P the prediction of a node (one entry per output).
template <class S, class P>
class Splitter {
public:
    using Prediction = P;

    // The weights' prefix sums come from scratch's block where they fit (see
    // UnivariateDiscretizer::trainScratchBytes); it must outlive the splitter.
    Splitter(const arma::Row<float>& values, const arma::Row<float>& weights,
             std::size_t outputCount, ScratchArena* scratch = nullptr)
        : sortedValues(values), sortedWeights(weights), numOutputs(outputCount),
          unitWeights(sorbinet::unitWeights(weights)),
          cumulativeWeights(LargeAllocator<double>(scratch)) {
        if (unitWeights)
            return;
        cumulativeWeights.resize(weights.n_elem + 1);
        cumulativeWeights[0] = 0.0;
        for (std::size_t k = 0; k < weights.n_elem; ++k)
            cumulativeWeights[k + 1] = cumulativeWeights[k] + static_cast<double>(weights[k]);
    }
    virtual ~Splitter() = default;
    Splitter(const Splitter&) = delete;
    Splitter& operator=(const Splitter&) = delete;

    virtual UnivariateSplitCandidate makeRoot() = 0;
    virtual P predict(const UnivariateSplitCandidate& node) = 0;
    virtual double score(const NodeStats& stats, std::size_t begin, std::size_t end) = 0;
    virtual double score(const UnivariateSplitCandidate& node) = 0;
    // Finds the best admissible cut of the node and records it (gain, threshold,
    // both sides) together with both sides' statistics in childStats.
    virtual bool findBestSplit(UnivariateSplitCandidate& node, std::size_t minLeafSize) = 0;

    virtual const NodeStats& getStats(const UnivariateSplitCandidate& node) {
        return storedStats(node);
    }
    // What getStats returns, moved out for a caller that has done with the node
    // (the leaves, once the tree is grown): no copy of every leaf's statistics.
    virtual NodeStats takeStats(const UnivariateSplitCandidate& node) {
        return std::move(storedStats(node));
    }
    virtual NodeStats makeEmptyStats() { return NodeStats(numOutputs, std::vector<double>{0.0}); }
    virtual void moveSample(NodeStats& from, NodeStats& to, std::size_t position) = 0;

    const arma::Row<float>& sortedValues;
    const arma::Row<float>& sortedWeights;
    std::size_t numOutputs;
    // For a node whose best cut is known: {left statistics, right statistics}.
    RangeMap<ChildStats> childStats;
    // Statistics of every node made and not split, keyed by its first and last
    // position.
    RangeMap<NodeStats> partitionStats;
    // The weight of positions 0..p-1 (p <= n), summed in position order.
    double weightBefore(std::size_t p) const {
        return withWeightPrefix([p](const auto& before) { return before(p); });
    }
    // Calls f with the weights' prefix sums as a type of their own, so that a
    // hot loop reads them without testing for unit weights at every cut.
    template <class F>
    decltype(auto) withWeightPrefix(F&& f) const {
        if (unitWeights)
            return f(UnitWeightPrefix{});
        return f(StoredWeightPrefix{cumulativeWeights.data()});
    }
    // The weight of positions begin..end, from the prefix sums.
    double rangeWeight(std::size_t begin, std::size_t end) const {
        return withWeightPrefix([&](const auto& before) { return before.range(begin, end); });
    }
    double totalWeight() const { return weightBefore(sortedWeights.n_elem); }
    // The n + 1 stored prefix sums of the weights; null for unit weights, which have none.
    const double* storedWeightPrefix() const {
        return unitWeights ? nullptr : cumulativeWeights.data();
    }
    bool hasUnitWeights() const { return unitWeights; }

private:
    NodeStats& storedStats(const UnivariateSplitCandidate& node) {
        if (NodeStats* stats = partitionStats.find(node.begin, node.end))
            return *stats;
        throw std::runtime_error("stats for the given split partition does not exist");
    }

    // Unit weights' n + 1 prefix sums (8 bytes a sample) are not stored.
    bool unitWeights;
    LargeVector<double> cumulativeWeights;

protected:
    // The root record over all n sorted positions; a splitter that keeps
    // statistics stores them under (0, n - 1) itself.
    UnivariateSplitCandidate makeRootRecord(std::size_t n, double rootScore) const {
        UnivariateSplitCandidate root;
        root.end = n - 1;
        root.count = n;
        root.weight = rangeWeight(0, n - 1);
        root.score = rootScore;
        return root;
    }

    // The best-cut search, written once for every splitter. Each final splitter
    // calls it with itself, so moveSample and score bind statically in the
    // per-position loop.
    template <class Self>
    static bool scanForBestSplit(Self& self, UnivariateSplitCandidate& node,
                                 std::size_t minLeafSize) {
        const std::size_t b = node.begin;
        const std::size_t e = node.end;
        const double W = node.weight;
        if (!nodeAdmitsSplit(node.count, W, b, e, minLeafSize))
            return false;
        const arma::Row<float>& values = self.sortedValues;
        if (e >= values.n_elem || e >= self.sortedWeights.n_elem)
            throw std::out_of_range(kIndexOutOfBounds);

        NodeStats L = self.makeEmptyStats();
        NodeStats R = self.getStats(node);
        NodeStats bestLeft;
        NodeStats bestRight;
        double best = -std::numeric_limits<double>::infinity();
        bool found = false;
        const double total = self.totalWeight();
        const std::size_t n = values.n_elem;

        // Invariant at the top of iteration i: L holds positions b..i-1 and R
        // positions i..e; the cut under test lies between i and i + 1.
        for (std::size_t i = b; i < e; ++i) {
            const float next = values[i + 1];
            // Non-finite values sort last: nothing beyond can be cut off.
            if (!std::isfinite(next))
                break;
            self.moveSample(R, L, i);
            const std::size_t leftCount = i - b + 1;
            if (leftCount < minLeafSize)
                continue;
            const std::size_t rightCount = e - i;
            if (rightCount < minLeafSize)
                break; // the right side only shrinks from here
            const float cur = values[i];
            if (!std::isfinite(cur))
                throw std::runtime_error("NaN value passed to findBestSplit");
            if (!valuesSeparable(cur, next))
                continue;
            const double leftWeight = self.rangeWeight(b, i);
            const double rightWeight = self.rangeWeight(i + 1, e);
            const double leftScore = self.score(L, b, i);
            const double rightScore = self.score(R, i + 1, e);
            // Minus the weighted impurity of the two sides; strictly better only,
            // so among equal cuts the one at the smallest position wins.
            const double v = (-rightWeight * rightScore) - (leftScore * leftWeight);
            if (best >= v)
                continue;

            recordCut(node, cur, next, i, leftWeight, rightWeight, leftScore, rightScore, W, total,
                      n);
            bestLeft = L;
            bestRight = R;
            best = v;
            found = true;
        }
        if (found)
            storeChildStats(self.childStats(b, e), std::move(bestLeft), std::move(bestRight));
        return found;
    }
};

} // namespace sorbinet
