#pragma once

#include "core/SplitCandidate.hpp"
#include "splitters/NodeStats.hpp"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace sorbinet {

template <class V>
using RangeMap = std::unordered_map<std::size_t, std::unordered_map<std::size_t, V>>;

// A one-feature splitter: the training samples of one feature in ascending
// value order, so every node is a range begin..end of sorted positions and
// every split a cut between two neighbouring positions. S is the statistics of
// one output, P the prediction of a node (one entry per output).
template <class S, class P>
class Splitter {
public:
    using Prediction = P;

    Splitter(const arma::Row<float>& sortedValues, const arma::Row<float>& sortedWeights,
             std::size_t numOutputs)
        : sortedValues(sortedValues), sortedWeights(sortedWeights), numOutputs(numOutputs) {
        cumulativeWeights.resize(sortedWeights.n_elem + 1);
        cumulativeWeights[0] = 0.0;
        for (std::size_t k = 0; k < sortedWeights.n_elem; ++k)
            cumulativeWeights[k + 1] = cumulativeWeights[k] + static_cast<double>(sortedWeights[k]);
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
        const auto row = partitionStats.find(node.begin);
        if (row != partitionStats.end()) {
            const auto entry = row->second.find(node.end);
            if (entry != row->second.end())
                return entry->second;
        }
        throw std::runtime_error("stats for the given split partition does not exist");
    }
    virtual NodeStats makeEmptyStats() { return NodeStats(numOutputs, std::vector<double>{0.0}); }
    virtual void moveSample(NodeStats& from, NodeStats& to, std::size_t position) = 0;

    const arma::Row<float>& sortedValues;
    const arma::Row<float>& sortedWeights;
    std::size_t numOutputs;
    // For a node whose best cut is known: {left statistics, right statistics}.
    RangeMap<std::vector<NodeStats>> childStats;
    // Statistics of every node made, keyed by its first and last position.
    RangeMap<NodeStats> partitionStats;
    // n + 1 prefix sums of sortedWeights, summed in position order.
    std::vector<double> cumulativeWeights;
    // Per-cut estimates and replay checkpoints of the fast search, reused
    // from node to node.
    std::vector<double> scanBuffer;
    std::vector<double> checkpointBuffer;

protected:
    double rangeWeight(std::size_t begin, std::size_t end) const {
        return cumulativeWeights[end + 1] - cumulativeWeights[begin];
    }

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
        // node.count < 2 * minLeafSize, written so that a huge minLeafSize cannot wrap.
        if (node.count / 2 < minLeafSize || W <= 0.0 || e < b + 1)
            return false;
        const arma::Row<float>& values = self.sortedValues;
        if (e >= values.n_elem || e + 1 >= self.cumulativeWeights.size())
            throw std::out_of_range("Mat::operator(): index out of bounds");

        NodeStats L = self.makeEmptyStats();
        NodeStats R = self.getStats(node);
        NodeStats bestLeft;
        NodeStats bestRight;
        double best = -std::numeric_limits<double>::infinity();
        bool found = false;
        const double total = self.cumulativeWeights.back();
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
            // Values this close are never separated; the sum is a float sum.
            const float guard = cur + 1e-7f;
            if (guard >= next)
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
        if (found) {
            auto& slot = self.childStats[b][e];
            slot.clear();
            slot.push_back(std::move(bestLeft));
            slot.push_back(std::move(bestRight));
        }
        return found;
    }

    // The same search, and the same result to the last bit, at a fraction of
    // the cost. The exact score of a cut needs a division per class and side
    // (and a logarithm for entropy); a cheap estimate of -v with a proven error
    // bound needs one division per side. Pass 1 estimates every cut and finds
    // the best estimate; only cuts whose estimate lies within twice the largest
    // error of it can have the best exact v, and pass 2 replays the node and
    // scores just those exactly, in position order with the strict rule. The
    // bounds are computed from the statistics themselves, so they hold for any
    // finite weights; a node whose estimate or bound is not finite takes the
    // plain scan.
    //
    // Self provides flat statistics (the per-output vectors laid end to end):
    // flatSize, flatFromStats, statsFromFlat, flatScore (score's arithmetic),
    // checkFlatBounds, and withKernel(f), which calls f with a kernel whose
    // move is moveSample's arithmetic and whose proxy estimates weight * score
    // together with a bound on its error.
    template <class Self>
    static bool scanFast(Self& self, UnivariateSplitCandidate& node, std::size_t minLeafSize) {
        const std::size_t b = node.begin;
        const std::size_t e = node.end;
        const double W = node.weight;
        if (node.count / 2 < minLeafSize || W <= 0.0 || e < b + 1)
            return false;
        const arma::Row<float>& values = self.sortedValues;
        const arma::Row<float>& weights = self.sortedWeights;
        if (e >= values.n_elem || e >= weights.n_elem || e + 1 >= self.cumulativeWeights.size())
            throw std::out_of_range("Mat::operator(): index out of bounds");

        // The cuts the plain scan scores: after position i with at least
        // minLeafSize samples on each side, before any non-finite next value.
        const std::size_t firstScored = minLeafSize > 1 ? b + minLeafSize - 1 : b;
        // At most this far; pass 1 stops earlier before a non-finite next value.
        std::size_t lastScored = e - std::max<std::size_t>(minLeafSize, 1);
        self.checkFlatBounds(e);

        std::vector<double> bestLeft;
        std::vector<double> bestRight;
        const NodeStats& parent = self.getStats(node);
        std::vector<double>& estimate = self.scanBuffer;
        estimate.resize(lastScored - b + 1);
        constexpr double kNotAdmissible = -std::numeric_limits<double>::infinity();
        constexpr double eps = std::numeric_limits<double>::epsilon();
        // Pass 1 keeps both sides' statistics every kStride positions, so pass 2
        // replays at most kStride moves to reach a candidate.
        constexpr std::size_t kStride = 128;

        // The kernel moves samples and estimates cuts, with the layout fixed
        // at compile time (statistics in registers) where it is small.
        const int outcome = self.withKernel([&](const auto& kernel) -> int {
            using Kernel = std::decay_t<decltype(kernel)>;
            typename Kernel::Stats L = kernel.zero();
            typename Kernel::Stats R = kernel.zero();
            const std::size_t size = L.size();
            self.flatFromStats(parent, R.data());
            std::vector<double>& checkpoints = self.checkpointBuffer;
            checkpoints.resize(((lastScored - b) / kStride + 1) * 2 * size);
            double bestEstimate = kNotAdmissible;
            double largestError = 0.0;
            for (std::size_t i = b; i <= lastScored; ++i) {
                if (!std::isfinite(values[i + 1])) {
                    lastScored = i - 1; // wraps below b when i == b: nothing scored
                    break;
                }
                if ((i - b) % kStride == 0) {
                    double* slot = checkpoints.data() + (i - b) / kStride * 2 * size;
                    std::copy(L.begin(), L.end(), slot);
                    std::copy(R.begin(), R.end(), slot + size);
                }
                kernel.move(R.data(), L.data(), i);
                if (i < firstScored)
                    continue;
                const float cur = values[i];
                if (!std::isfinite(cur))
                    throw std::runtime_error("NaN value passed to findBestSplit");
                if (cur + 1e-7f >= values[i + 1]) {
                    estimate[i - b] = kNotAdmissible;
                    continue;
                }
                double errorL = 0.0;
                double errorR = 0.0;
                const double termL = kernel.proxy(L.data(), self.rangeWeight(b, i), errorL);
                const double termR = kernel.proxy(R.data(), self.rangeWeight(i + 1, e), errorR);
                const double v = -(termR + termL);
                const double error =
                    errorL + errorR + 4.0 * eps * (std::fabs(termL) + std::fabs(termR));
                if (!(std::fabs(v) < INFINITY) || !(error < INFINITY))
                    return -1; // the bound does not hold: scan plainly
                estimate[i - b] = v;
                bestEstimate = std::max(bestEstimate, v);
                largestError = std::max(largestError, error);
            }
            if (bestEstimate == kNotAdmissible || lastScored + 1 <= b || lastScored < firstScored)
                return 0;

            const double cutoff = bestEstimate - 2.0 * largestError;
            double best = kNotAdmissible;
            bool found = false;
            const double total = self.cumulativeWeights.back();
            const std::size_t n = values.n_elem;
            std::size_t reached = b; // the next sample to move into L and R
            for (std::size_t i = firstScored; i <= lastScored; ++i) {
                if (estimate[i - b] < cutoff)
                    continue;
                // Resume from the last checkpoint unless the replay is already
                // in this stride, then move up to and including sample i.
                const std::size_t stride = (i - b) / kStride;
                if (reached > i + 1 || (reached - b) / kStride < stride || reached == b) {
                    const double* slot = checkpoints.data() + stride * 2 * size;
                    std::copy(slot, slot + size, L.begin());
                    std::copy(slot + size, slot + 2 * size, R.begin());
                    reached = b + stride * kStride;
                }
                for (; reached <= i; ++reached)
                    kernel.move(R.data(), L.data(), reached);
                // From here on exactly the plain scan's arithmetic.
                const double leftWeight = self.rangeWeight(b, i);
                const double rightWeight = self.rangeWeight(i + 1, e);
                const double leftScore = self.flatScore(L.data(), b, i);
                const double rightScore = self.flatScore(R.data(), i + 1, e);
                const double v = (-rightWeight * rightScore) - (leftScore * leftWeight);
                if (best >= v)
                    continue;
                recordCut(node, values[i], values[i + 1], i, leftWeight, rightWeight, leftScore,
                          rightScore, W, total, n);
                bestLeft.assign(L.begin(), L.end());
                bestRight.assign(R.begin(), R.end());
                best = v;
                found = true;
            }
            return found ? 1 : 0;
        });
        if (outcome < 0)
            return scanForBestSplit(self, node, minLeafSize);
        if (outcome == 1) {
            auto& slot = self.childStats[b][e];
            slot.clear();
            slot.push_back(self.statsFromFlat(bestLeft.data()));
            slot.push_back(self.statsFromFlat(bestRight.data()));
        }
        return outcome == 1;
    }

    // Writes the cut after position i into the node: threshold, both sides, gain.
    static void recordCut(UnivariateSplitCandidate& node, float cur, float next, std::size_t i,
                          double leftWeight, double rightWeight, double leftScore,
                          double rightScore, double W, double total, std::size_t n) {
        // Halves first: the sum of the two values could overflow.
        const double mid = 0.5 * static_cast<double>(next) + 0.5 * static_cast<double>(cur);
        node.threshold = (std::isfinite(mid) && mid != static_cast<double>(next))
                             ? mid
                             : static_cast<double>(cur);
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
        node.gain = fraction *
                    (node.score - ((leftWeight / W) * leftScore + (rightWeight / W) * rightScore));
    }
};

// Completes a concrete splitter with the shared best-cut search bound to it and
// the standard node-record score.
template <class Self, class Base>
class ScanningSplitter : public Base {
public:
    using Base::Base;
    using Base::score;

    double score(const UnivariateSplitCandidate& node) override {
        return this->score(this->getStats(node), node.begin, node.end);
    }
    bool findBestSplit(UnivariateSplitCandidate& node, std::size_t minLeafSize) override {
        if constexpr (Self::kFastScan)
            return Base::scanFast(static_cast<Self&>(*this), node, minLeafSize);
        else
            return Base::scanForBestSplit(static_cast<Self&>(*this), node, minLeafSize);
    }

    // The search exactly as written, one exact score per cut: the reference
    // that the fast search is checked against.
    bool findBestSplitPlain(UnivariateSplitCandidate& node, std::size_t minLeafSize) {
        return Base::scanForBestSplit(static_cast<Self&>(*this), node, minLeafSize);
    }
};

} // namespace sorbinet
