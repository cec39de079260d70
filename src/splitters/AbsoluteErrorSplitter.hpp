#pragma once

#include "splitters/MedianSweep.hpp"
#include "splitters/WaveletTreeMAE.hpp"
#include "splitters/fastscan/ScanningSplitter.hpp"
#include "util/RangeMap.hpp"
#include "util/WeightSums.hpp"

#include <armadillo>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorbinet {

// Real targets scored by the weighted mean absolute deviation from the weighted
// median. It keeps no running statistics: one wavelet tree per output over the
// targets in sorted-feature order answers the median of any range of positions
// in O(log distinct values), so a cut is scored without re-sorting a side.
class AbsoluteErrorSplitter final
    : public ScanningSplitter<AbsoluteErrorSplitter,
                              Splitter<std::vector<double>, std::vector<float>>> {
public:
    AbsoluteErrorSplitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                          const arma::Mat<float>& targets, ScratchArena* scratch = nullptr)
        : ScanningSplitter(values, weights, targets.n_rows, scratch), sortedTargets(targets),
          numOutputs(targets.n_rows), emptyStats(targets.n_rows) {
        // Tree positions are int.
        if (sortedTargets.n_cols > static_cast<std::size_t>(INT_MAX))
            throw std::invalid_argument(
                "absolute_error supports at most 2147483647 samples with a finite feature value");
        trees.reserve(numOutputs);
        weightSumsExact = weightSumsAreExact(sortedWeights);
        // The sweeps start from each output's target order, which the trees sort anyway.
        const std::size_t n = sortedTargets.n_cols;
        if (hasUnitWeights() && n > 0)
            byTarget.resize(numOutputs * n);
        largestTarget.assign(numOutputs, 0.0);
        targetRange.assign(numOutputs, 0.0);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            // The targets of one output lie side by side and are read in place; a row of
            // several is gathered.
            const arma::Row<float> outputTargets =
                numOutputs == 1 ? arma::Row<float>(const_cast<float*>(sortedTargets.memptr()),
                                                   sortedTargets.n_cols, false, true)
                                : arma::Row<float>(sortedTargets.row(j));
            trees.push_back(std::make_unique<WaveletTreeMAE>(
                outputTargets, sortedWeights, storedWeightPrefix(),
                WaveletTreeMAE::WeightSums::countedWhenUnit,
                byTarget.empty() ? nullptr : byTarget.data() + j * n));
            double low = INFINITY;
            double high = -INFINITY;
            for (const float y : outputTargets) {
                largestTarget[j] = std::max(largestTarget[j], std::fabs(static_cast<double>(y)));
                if (std::isfinite(y)) {
                    low = std::min(low, static_cast<double>(y));
                    high = std::max(high, static_cast<double>(y));
                }
            }
            targetRange[j] = high >= low ? high - low : 0.0;
            // Each product exact; the sum of at most 2^31 terms is off by at most 2^-22 of itself.
            double mass = 0.0;
            for (std::size_t k = 0; k < outputTargets.n_elem; ++k)
                mass += std::fabs(static_cast<double>(sortedWeights[k]) *
                                  static_cast<double>(outputTargets[k]));
            absoluteMass += mass * (1.0 + 0x1p-20);
        }
        sideMemos.resize(2 * numOutputs);
        if (!byTarget.empty())
            targetOrdered(0, n - 1) = kOrdered;
        for (std::size_t j = 0; j < numOutputs; ++j) {
            targetScale += largestTarget[j];
            tie += 2.0 * kMedianTieTolerance * targetRange[j];
        }
        int depth = 0;
        for (const auto& tree : trees)
            depth = std::max(depth, tree->depth());
        // The rates of deviationRounding.
        const double D = depth;
        massRate = 0.75 * (6.0 * D + 6.0);
        roundingRate = weightSumsExact ? 0.0 : 0.75 * (14.0 * D + 18.0);
        constantRate = 0.75 * (10.0 * D + 34.0) + static_cast<double>(numOutputs) + 2.0;
        slackRate = (weightSumsExact ? 0.0 : 2.0 * D + 4.0) + D + 3.0;
    }

    // The same cut as the plain search, to the last bit, with far fewer exact
    // scores. With weights >= 0, the left side's weighted absolute deviation
    // A_L(i) = leftScore * leftWeight never falls as the cut moves right, and
    // the right side's A_R never rises; so between two scored cuts lo < hi no
    // cut has v = -(A_L + A_R) above -(A_L(lo) + A_R(hi)), up to the rounding
    // of the exact scores. Where that plain bound is not enough, each inner cut
    // gets a tighter one: every sample that has joined a side since the scored
    // cut adds at least its weighted distance from where that side's median
    // can lie. The search scores a coarse grid of cuts, then only refines the
    // gaps and scores the cuts whose bound still reaches the best exact v;
    // every cut it skips scores strictly below the winner, so the winner (the
    // first cut of greatest v) is among those scored exactly.
    bool findBestSplit(UnivariateSplitCandidate& node, std::size_t minLeafSize) override;

    UnivariateSplitCandidate makeRoot() override {
        const std::size_t n = sortedTargets.n_cols;
        return makeRootRecord(n, score(emptyStats, 0, n - 1));
    }

    // The weighted median of each output; 0 for a node without positive weight.
    std::vector<float> predict(const UnivariateSplitCandidate& node) override {
        std::vector<float> result(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            result[j] =
                static_cast<float>(trees[j]
                                       ->quantileStatsForMedian(static_cast<int>(node.begin),
                                                                static_cast<int>(node.end))
                                       .median);
        return result;
    }

    double score(const NodeStats&, std::size_t begin, std::size_t end) override {
        return deviationSum(begin, end, nullptr);
    }

    // The score of one side of the cuts of a search, its end shared with the side's earlier
    // ranges: left sides [b, i] share b, right sides [i + 1, e] share e, and each keeps a memo
    // per output. The same sum as score.
    enum class Side { left, right };
    double sideScore(std::size_t begin, std::size_t end, Side side) {
        return deviationSum(begin, end, &sideMemos[side == Side::left ? 0 : numOutputs]);
    }

    double score(const UnivariateSplitCandidate& node) override {
        return score(emptyStats, node.begin, node.end);
    }

    const NodeStats& getStats(const UnivariateSplitCandidate&) override { return emptyStats; }
    NodeStats takeStats(const UnivariateSplitCandidate&) override { return emptyStats; }
    NodeStats makeEmptyStats() override { return NodeStats(numOutputs); }
    void moveSample(NodeStats&, NodeStats&, std::size_t) override {}

    static constexpr bool kFastScan = false;

    // How the fast search bounds the cuts it does not score: by sweeps of each node's sides
    // (they need weights whose sums are exact) or by gaps between scored cuts. Automatic takes
    // sweeps for unit weights and gaps for any others: a sweep costs the same on every node
    // whatever the data, where the gaps cost little on nodes whose best cut stands out and
    // much where many cuts score alike; with weights the sweep's median may move by many
    // samples at a time, and the gaps are kept there. A test can force either, to compare
    // each with the plain search.
    enum class Bounds { automatic, sweepsWhereExact, gaps };
    void useBounds(Bounds choice) { bounds = choice; }

    // How far a side's deviation term A^ (score * weight, as the plain search computes it)
    // can lie from A*, the least weighted absolute deviation of the side in exact arithmetic.
    // Per output, for a side that ends at position r: L its largest |target|, C the weight of
    // positions 0..r (weights >= 0, so no sum a query forms exceeds it), u = eps / 2, and D
    // the most inner nodes a query passes in any output's tree. Every prefix sum that the
    // tree or the weight prefix sums hold up to r adds at most r + 1 terms from 0.0 in order,
    // each partial sum a sum over some of the positions 0..r, so it is off by at most g C
    // (weights) or g M (w y, each product exact), with g = (r + 1) u (1 + 2^-20) <= (r + 2) u
    // and M = min(C L, T), T the sum of w |y| over all positions; g' is g for the weight sums,
    // or 0 when every sum of weights is exact. Then:
    // - a weight sum of a query (the range's, the weight below or through the median) adds or
    //   subtracts at most 2D + 2 stored sums in at most D + 1 roundings: off by at most
    //   (2D + 2) g' C + (D + 1) u C; a sum of w y likewise, (2D + 2) g M + (D + 1) u C L;
    // - the numerator (three weight sums times the median, |m| <= L, and three sums of w y)
    //   inherits three times both and rounds in about 8 operations on terms up to 2 C L;
    // - the division by the tree's weight and the product with the weight prefix sums add 4 u C L,
    //   and the two weights differ by at most 4 g' C + 2 u C, times mae <= 2 L;
    // - the median itself: the median rule's choice lies where the weight below differs from half
    //   the weight by at most 1e-12 plus rho = (2D + 1) g' C + (D + 1) u C, the rounding of
    //   both. Where 0 is not in the deviation's subgradient at m its distance from it is at
    //   most twice that, and convexity gives A(m) - A* <= 2 (1e-12 + rho) (the range, <= 2 L).
    // In all, A^ - A* <= (6D + 6) g M + ((14D + 18) g' + (10D + 34) u) C L + 2e-12 range, and
    // A^ >= A* less all but the last term, as A(m) >= A*. The sum over the outputs rounds by
    // at most outputs * u of each term (each at most 2 C L), and the difference of two terms
    // that makes v by u of both. Summed over the outputs (the sum of the outputs' M at most
    // min(C, sum of L, sum of T)), with half again for room, that is
    // eps ((r + 2) (0.75 (6D + 6) M_all + 0.75 (14D + 18 unless g' = 0) C L_all)
    // + (0.75 (10D + 34) + outputs + 2) C L_all), plus the tie term: roundingRate,
    // massRate and the constant rate below.
    double deviationRounding(std::size_t end) const;
    // The tie tolerance's share: 2e-12 times the spread of each output's targets.
    double tieAllowance() const { return tie; }

    // Where the weighted median of one side can lie once some of a gap's samples join it.
    struct Band {
        double low;
        double high;
        double distance(double y) const { return std::max({low - y, y - high, 0.0}); }
    };
    // The band of the side [l, r] of weight sideWeight for any part of a gap of weight
    // gapWeight (see findBestSplit), widened by slack.
    static Band medianBand(const WaveletTreeMAE& tree, std::size_t l, std::size_t r,
                           double sideWeight, double gapWeight, double slack);
    // The slack that covers the rounding of a band's thresholds and of the tree's running
    // weight in a node that ends at e: the thresholds, from the weight prefix sums, are off by at
    // most 2 g' C + 2 u C, and a query's running weight by (2D + 2) g' C + (D + 1) u C (see
    // deviationRounding, with r = e), in all at most half of slackRate (e + 2) eps C.
    double bandSlack(std::size_t e) const;

    const arma::Mat<float>& sortedTargets;
    std::size_t numOutputs;
    std::vector<std::unique_ptr<WaveletTreeMAE>> trees;
    NodeStats emptyStats;

    // Side scores a node's parent already has: its exact scores of [begin, i] for a left
    // child, or of [i + 1, end] for a right child, by cut i in increasing order. These are the
    // node's own side scores at those cuts, so its search scores only the other side there.
    struct KnownSides {
        std::vector<std::pair<std::size_t, double>> left;
        std::vector<std::pair<std::size_t, double>> right;
    };

private:
    // The sum over the outputs, in their order, of the mean absolute deviation of [begin, end];
    // through memos[j] for output j when memos is given.
    double deviationSum(std::size_t begin, std::size_t end, WaveletTreeMAE::EndMemo* memos) const {
        const int first = static_cast<int>(begin);
        const int last = static_cast<int>(end);
        double total = 0.0;
        for (std::size_t j = 0; j < numOutputs; ++j)
            total += (memos != nullptr ? trees[j]->quantileStatsForMedian(first, last, memos[j])
                                       : trees[j]->quantileStatsForMedian(first, last))
                         .mae;
        return total;
    }

    // By node, until the node's search takes them.
    RangeMap<KnownSides> knownSides;

    // The sweeps' terms of every cut of node [b, e] into leftTerms and rightTerms, where the
    // node does not have them from its parent; false when a sweep's rounding outgrew its bound.
    bool sweepSides(std::size_t b, std::size_t e);
    // Puts the node's positions in target order within byTarget, unless they are already;
    // returns what is known of the node (see targetOrdered).
    std::uint8_t& orderByTarget(std::size_t b, std::size_t e);
    // Hands the node's target order on to its children [b, c] and [c + 1, e].
    void splitTargetOrder(std::size_t b, std::size_t c, std::size_t e);

    Bounds bounds = Bounds::automatic;
    // Per output, n positions: those of each node in the map in order of that output's target
    // (ties by position), so that a node's sweep knows where each sample ranks among the node's
    // without sorting them again; a split partitions a node's order into its children's.
    LargeVector<std::uint32_t> byTarget;
    // By node in target order (kOrdered), whether leftTerms and rightTerms hold its sides too.
    static constexpr std::uint8_t kOrdered = 1;
    static constexpr std::uint8_t kLeftSides = 2;
    static constexpr std::uint8_t kRightSides = 4;
    RangeMap<std::uint8_t> targetOrdered;
    // By cut i of a node [b, e] in the map: the sum over the outputs of (error - deviation) of
    // the sweeps' left side [b, i] and right side [i + 1, e].
    LargeVector<double> leftTerms;
    LargeVector<double> rightTerms;
    // Sweep scratch: each position's local rank, the values and weights by local rank.
    std::vector<std::uint32_t> localRanks;
    std::vector<float> rankValues;
    std::vector<float> rankWeights;
    MedianSweep sweep;
    // sideScore's memos: each output's for left sides, then each output's for right sides.
    std::vector<WaveletTreeMAE::EndMemo> sideMemos;
    // The largest |target| of each output and the spread of its finite targets, for the
    // rounding bounds, and whether every sum of weights is exact.
    std::vector<double> largestTarget;
    std::vector<double> targetRange;
    bool weightSumsExact = false;
    double targetScale = 0.0; // the sum of largestTarget
    double tie = 0.0;
    double roundingRate = 0.0;
    double massRate = 0.0;
    double constantRate = 0.0;
    // The sum over the outputs of T, the sum of w |y| over all positions, a little above.
    double absoluteMass = 0.0;
    double slackRate = 0.0;
};

} // namespace sorbinet
