#pragma once

#include "core/SplitCandidate.hpp"
#include "splitters/NodeStats.hpp"
#include "splitters/SplitRules.hpp"
#include "util/LargeBuffer.hpp"
#include "util/WeightSums.hpp"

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

// A fast-search kernel that can bound whole strides of cuts.
template <class Kernel>
concept StrideBounded =
    requires { typename Kernel::StrideBound; } && !std::is_void_v<typename Kernel::StrideBound>;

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
    LargeVector<double> cumulativeWeights;
    // Per-cut estimates and replay checkpoints of the fast search, reused
    // from node to node.
    LargeVector<double> scanBuffer;
    LargeVector<std::size_t> scanCuts;
    LargeVector<double> checkpointBuffer;
    LargeVector<std::size_t> checkpointPositions;
    // Where the fast search may skip cuts, decided on its first call.
    struct SearchPlan {
        bool known = false;
        bool finiteValues = false; // no value check per cut is needed
        bool nonnegativeWeights = false;
        bool skipRuns = false;       // runEnds and runIsPure hold the runs
        double smallestWeight = 0.0; // the smallest positive weight, when skipping
    };
    SearchPlan searchPlan;
    LargeVector<std::size_t> runEnds;
    LargeVector<unsigned char> runIsPure;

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
        if (!nodeAdmitsSplit(node.count, W, b, e, minLeafSize))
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
    // bound needs one division per side. Pass 1 estimates cuts and finds the
    // best estimate; only cuts whose estimate lies near it can have the best
    // exact v, and pass 2 replays the node and scores just those exactly, in
    // position order with the strict rule. The bounds are computed from the
    // statistics themselves, so they hold for any finite weights; a node whose
    // estimate or bound is not finite takes the plain scan.
    //
    // Where the splitter allows it (see planRuns), pass 1 estimates only the
    // cuts that end a run of equal targets: between two such cuts v is convex,
    // so no cut inside can beat both ends by more than the error bounds, and
    // pass 2 scores the inside of a run exactly only when an end came close.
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
        if (!nodeAdmitsSplit(node.count, W, b, e, minLeafSize))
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
        const SearchPlan& plan = planSearch(self);
        const bool skipping = plan.skipRuns;

        std::vector<double> bestLeft;
        std::vector<double> bestRight;
        const NodeStats& parent = self.getStats(node);
        constexpr double kNotAdmissible = -std::numeric_limits<double>::infinity();
        constexpr double eps = std::numeric_limits<double>::epsilon();
        // Pass 1 keeps both sides' statistics about every kStride positions, so
        // pass 2 replays few moves to reach a candidate.
        constexpr std::size_t kStride = 128;
        const auto admissible = [&values](std::size_t i) {
            return valuesSeparable(values[i], values[i + 1]);
        };

        // The kernel moves samples and estimates cuts, with the layout fixed
        // at compile time (statistics in registers) where it is small.
        const int outcome = self.withKernel([&](const auto& kernel) -> int {
            using Kernel = std::decay_t<decltype(kernel)>;
            typename Kernel::Stats L = kernel.zero();
            typename Kernel::Stats R = kernel.zero();
            const std::size_t size = L.size();
            self.flatFromStats(parent, R.data());
            kernel.prepare(R.data());
            auto& cuts = self.scanCuts;
            auto& estimate = self.scanBuffer;
            auto& checkpointAt = self.checkpointPositions;
            auto& checkpoints = self.checkpointBuffer;
            cuts.clear();
            estimate.clear();
            checkpointAt.clear();
            checkpoints.clear();
            const auto keep = [&](std::size_t reached) {
                checkpointAt.push_back(reached);
                checkpoints.insert(checkpoints.end(), L.begin(), L.end());
                checkpoints.insert(checkpoints.end(), R.begin(), R.end());
            };
            keep(b);
            std::size_t reached = b; // the next sample to move into L
            double bestEstimate = kNotAdmissible;
            double largestError = 0.0;
            // The estimate of the cut after position i from both sides'
            // statistics; error receives its bound.
            const auto estimateOf = [&](const double* left, const double* right, std::size_t i,
                                        double& error) {
                const double leftWeight = self.rangeWeight(b, i);
                const double rightWeight = self.rangeWeight(i + 1, e);
                if constexpr (requires { kernel.pair(left, 0.0, right, 0.0, error); }) {
                    return kernel.pair(left, leftWeight, right, rightWeight, error);
                } else {
                    double errorL = 0.0;
                    double errorR = 0.0;
                    const double termL = kernel.proxy(left, leftWeight, errorL);
                    const double termR = kernel.proxy(right, rightWeight, errorR);
                    // The sum here and the plain search's difference of its
                    // two products each round by u of both terms' sizes.
                    error = errorL + errorR + 4.0 * eps * (std::fabs(termL) + std::fabs(termR));
                    return -(termR + termL);
                }
            };
            // Skipping runs, the node has one bound (errorCeiling), so a cut
            // needs only its estimate.
            const auto valueOf = [&](const double* left, const double* right, std::size_t i) {
                if constexpr (Self::kSkipsRuns)
                    return -(kernel.exactProxy(right, self.rangeWeight(i + 1, e)) +
                             kernel.exactProxy(left, self.rangeWeight(b, i)));
                else
                    return 0.0; // never skips
            };
            // Runs f(left, right) on copies of fixed-size statistics, which the
            // compiler keeps in registers rather than reloading them after every
            // move, and copies them back.
            const auto onCopies = [&](auto&& f) -> int {
                if constexpr (std::is_same_v<typename Kernel::Stats, std::vector<double>>) {
                    return f(L, R);
                } else {
                    auto left = L;
                    auto right = R;
                    const int status = f(left, right);
                    L = left;
                    R = right;
                    return status;
                }
            };
            const auto moveTo = [&](std::size_t end) { // moves samples reached..end - 1
                for (; reached < end; ++reached)
                    kernel.move(R.data(), L.data(), reached);
            };

            if (skipping) {
                // The first and last admissible cuts in range, and every
                // run end between them.
                std::size_t first = firstScored;
                while (first <= lastScored && !admissible(first))
                    ++first;
                if (first > lastScored)
                    return 0;
                while (!admissible(lastScored))
                    --lastScored;
                if constexpr (Self::kSkipsRuns)
                    largestError = self.errorCeiling(W, plan.smallestWeight);
                if (!(largestError < INFINITY))
                    return -1;
                const auto& ends = self.runEnds;
                auto k = static_cast<std::size_t>(
                    std::upper_bound(ends.begin(), ends.end(), first) - ends.begin());
                const auto kEnd = static_cast<std::size_t>(
                    std::upper_bound(ends.begin(), ends.end(), lastScored) - ends.begin());
                cuts.resize(kEnd - k + 2);
                estimate.resize(kEnd - k + 2);
                std::size_t count = 0; // cuts estimated
                const auto record = [&](std::size_t cut, double v) {
                    cuts[count] = cut;
                    estimate[count] = v;
                    ++count;
                    bestEstimate = std::max(bestEstimate, v);
                    return std::fabs(v) < INFINITY;
                };
                moveTo(first + 1);
                if (!record(first, valueOf(L.data(), R.data(), first)))
                    return -1;
                // Run by run up to the next checkpoint, on copies of the
                // statistics as in the strides below; 1 at a checkpoint, -1
                // when an estimate is not finite.
                const auto runs = [&](auto& left, auto& right) -> int {
                    while (cuts[count - 1] != lastScored) {
                        const std::size_t cut = std::min(ends[k], lastScored);
                        // Within one run the samples all carry the same targets
                        // and every sum of weights is exact, so moving them in
                        // one step adds exactly what moving them one by one adds.
                        if (self.runIsPure[k]) {
                            if constexpr (Self::kSkipsRuns)
                                kernel.moveWeight(right.data(), left.data(), cut,
                                                  self.cumulativeWeights[cut + 1] -
                                                      self.cumulativeWeights[reached]);
                            reached = cut + 1;
                        } else {
                            for (; reached <= cut; ++reached)
                                kernel.move(right.data(), left.data(), reached);
                        }
                        ++k;
                        if (!record(cut, valueOf(left.data(), right.data(), cut)))
                            return -1;
                        if (reached - checkpointAt.back() >= kStride)
                            return 1;
                    }
                    return 0;
                };
                for (int status = 1; status == 1;) {
                    status = onCopies(runs);
                    if (status < 0)
                        return -1;
                    if (status == 1)
                        keep(reached);
                }
                cuts.resize(count);
                estimate.resize(count);
            } else {
                // Every cut, in strides that start at a checkpoint, each on
                // copies of the statistics.
                estimate.resize(lastScored - firstScored + 1);
                double* out = estimate.data();
                // 1 when a non-finite next value ends the scan, -1 when an
                // estimate or its bound is not finite.
                const auto stride = [&](auto& left, auto& right, std::size_t from, std::size_t to,
                                        auto checkValues) -> int {
                    constexpr bool check = decltype(checkValues)::value;
                    for (std::size_t i = from; i <= to; ++i) {
                        if (check && !std::isfinite(values[i + 1])) {
                            lastScored = i - 1; // wraps below b when i == b: nothing scored
                            return 1;
                        }
                        kernel.move(right.data(), left.data(), i);
                        if (i < firstScored)
                            continue;
                        if (check && !std::isfinite(values[i]))
                            throw std::runtime_error("NaN value passed to findBestSplit");
                        double v = kNotAdmissible;
                        if (admissible(i)) {
                            double error = 0.0;
                            v = estimateOf(left.data(), right.data(), i, error);
                            if (!(std::fabs(v) < INFINITY) || !(error < INFINITY))
                                return -1;
                            bestEstimate = std::max(bestEstimate, v);
                            largestError = std::max(largestError, error);
                        }
                        out[i - firstScored] = v;
                    }
                    return 0;
                };
                const auto run = [&](auto& left, auto& right, std::size_t from, std::size_t to) {
                    return plan.finiteValues ? stride(left, right, from, to, std::false_type{})
                                             : stride(left, right, from, to, std::true_type{});
                };
                bool estimated = false;
                if constexpr (StrideBounded<Kernel>) {
                    if (plan.finiteValues && plan.nonnegativeWeights) {
                        if (boundedStrides(self, kernel, node, firstScored, lastScored, keep,
                                           onCopies, run, out, estimateOf) < 0)
                            return -1;
                        estimated = true;
                    }
                }
                for (std::size_t from = b; !estimated && from <= lastScored; from += kStride) {
                    if (from > b)
                        keep(from);
                    const std::size_t to = std::min(lastScored, from + kStride - 1);
                    const int status = onCopies(
                        [&](auto& left, auto& right) { return run(left, right, from, to); });
                    if (status < 0)
                        return -1;
                    if (status > 0)
                        break;
                }
                estimate.resize(lastScored + 1 > firstScored ? lastScored + 1 - firstScored : 0);
            }
            if (bestEstimate == kNotAdmissible)
                return 0;
            // Cut j of pass 1: listed when skipping, else every position from
            // firstScored on.
            const auto cutAt = [&](std::size_t j) { return skipping ? cuts[j] : firstScored + j; };

            // A cut can win only if its estimate is within 2 errors of the
            // best; a cut inside a run only if an end of the run is within 4
            // (one more for each end's distance to its exact value, one for
            // the winner's). Every admissible cut between a close cut's
            // neighbours is scored exactly: with every cut estimated, that is
            // the close cut alone.
            const double cutoff = bestEstimate - (skipping ? 4.0 : 2.0) * largestError;
            double best = kNotAdmissible;
            bool found = false;
            const double total = self.cumulativeWeights.back();
            const std::size_t n = values.n_elem;
            std::size_t checkpoint = 0;
            const auto restore = [&](std::size_t c) {
                const double* slot = checkpoints.data() + c * 2 * size;
                std::copy(slot, slot + size, L.begin());
                std::copy(slot + size, slot + 2 * size, R.begin());
                reached = checkpointAt[c];
            };
            restore(0);
            std::size_t scoredUpTo = firstScored; // cuts below were scored or skipped
            for (std::size_t j = 0; j < estimate.size(); ++j) {
                if (estimate[j] < cutoff)
                    continue;
                std::size_t from = cutAt(j);
                std::size_t to = from;
                if (skipping) {
                    from = std::max(scoredUpTo, j > 0 ? cuts[j - 1] + 1 : firstScored);
                    to = j + 1 < cuts.size() ? cuts[j + 1] - 1 : lastScored;
                }
                for (std::size_t i = from; i <= to; ++i) {
                    if (!admissible(i))
                        continue;
                    // Resume from the last checkpoint at or before sample i + 1
                    // unless the replay is already past it.
                    while (checkpoint + 1 < checkpointAt.size() &&
                           checkpointAt[checkpoint + 1] <= i + 1)
                        ++checkpoint;
                    if (checkpointAt[checkpoint] > reached)
                        restore(checkpoint);
                    moveTo(i + 1);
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
                scoredUpTo = to + 1;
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

    // Every cut of a node in strides, for a kernel whose StrideBound bounds
    // from above the exact v of every cut of a stride from a summary of its
    // statistics (open and close see both sides before the stride's first
    // move and after its last, add them at each cut). A first sweep only
    // moves the samples, summarises each stride and estimates its last cut; a
    // stride whose bound lies below what some estimated cut is known to reach
    // (its estimate less its error) holds no winner and is not estimated; the
    // others are replayed from their checkpoint and estimated cut by cut.
    // Values must be finite and weights >= 0, so that each side's weight only
    // grows towards its far end.
    template <class Self, class Kernel, class Keep, class OnCopies, class Run, class EstimateOf>
    static int boundedStrides(Self& self, const Kernel& kernel,
                              const UnivariateSplitCandidate& node, std::size_t firstScored,
                              std::size_t lastScored, Keep& keep, OnCopies& onCopies, Run& run,
                              double* out, EstimateOf& estimateOf) {
        constexpr double kNotAdmissible = -std::numeric_limits<double>::infinity();
        constexpr std::size_t kStride = 128;
        const std::size_t b = node.begin;
        const std::size_t e = node.end;
        const arma::Row<float>& values = self.sortedValues;
        const auto& checkpoints = self.checkpointBuffer;
        std::vector<typename Kernel::StrideBound> bounds;
        bounds.reserve((lastScored - b) / kStride + 1);
        double floor = kNotAdmissible;
        // The node's weight, and how far the sides' weights may add up away
        // from it: all three are differences of the same prefix sums, which
        // add up exactly, each rounded once, by at most u of the total.
        const double W = self.rangeWeight(b, e);
        // The node's own statistics: the right side of the first checkpoint
        // (copied, as keeping checkpoints may move them).
        const std::vector<double> parent(checkpoints.begin() + checkpoints.size() / 2,
                                         checkpoints.end());
        const double weightDev =
            4.0 * std::numeric_limits<double>::epsilon() * std::fabs(self.cumulativeWeights.back());
        for (std::size_t from = b; from <= lastScored; from += kStride) {
            if (from > b)
                keep(from);
            const std::size_t to = std::min(lastScored, from + kStride - 1);
            typename Kernel::StrideBound bound(parent.data());
            const int status = onCopies([&](auto& left, auto& right) {
                bound.open(left.data(), right.data());
                for (std::size_t i = from; i <= to; ++i) {
                    kernel.move(right.data(), left.data(), i);
                    if (i >= firstScored)
                        bound.add(left.data(), right.data());
                }
                bound.close(left.data(), right.data());
                if (to < firstScored || !valuesSeparable(values[to], values[to + 1]))
                    return 0;
                double error = 0.0;
                const double v = estimateOf(left.data(), right.data(), to, error);
                if (!(std::fabs(v) < INFINITY) || !(error < INFINITY))
                    return -1;
                floor = std::max(floor, v - error);
                return 0;
            });
            if (status < 0)
                return -1;
            bounds.push_back(bound);
        }
        const std::size_t size = checkpoints.size() / bounds.size() / 2;
        for (std::size_t k = 0; k < bounds.size(); ++k) {
            const std::size_t from = b + k * kStride;
            const std::size_t to = std::min(lastScored, from + kStride - 1);
            if (to < firstScored)
                continue;
            const std::size_t first = std::max(from, firstScored);
            if (bounds[k].ceiling(self.rangeWeight(b, first), self.rangeWeight(b, to), W,
                                  weightDev) < floor) {
                std::fill(out + (first - firstScored), out + (to + 1 - firstScored),
                          kNotAdmissible);
                continue;
            }
            const int status = onCopies([&](auto& left, auto& right) {
                const double* slot = checkpoints.data() + k * 2 * size;
                std::copy(slot, slot + size, left.begin());
                std::copy(slot + size, slot + 2 * size, right.begin());
                return run(left, right, from, to);
            });
            if (status < 0)
                return -1;
        }
        return 0;
    }

    // Decides once per splitter whether every value is finite and whether
    // the fast search may skip the cuts inside runs, and finds the runs.
    // Skipping needs a splitter that allows it, finite values, and weights
    // >= 0 whose sums are all exact in any order (weightSumsAreExact). A run
    // is a stretch of samples with the same targets whose cuts are all
    // admissible or inside ties; runEnds are the admissible cuts at which one
    // ends (plus the first and last admissible cut), and runIsPure[k] tells
    // whether the samples after runEnds[k - 1] up to runEnds[k] all share
    // their targets.
    template <class Self>
    static const SearchPlan& planSearch(Self& self) {
        SearchPlan& plan = self.searchPlan;
        if (plan.known)
            return plan;
        plan.known = true;
        const arma::Row<float>& values = self.sortedValues;
        plan.finiteValues =
            std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
        plan.nonnegativeWeights = std::all_of(self.sortedWeights.begin(), self.sortedWeights.end(),
                                              [](float w) { return w >= 0.0f && w < INFINITY; });
        if constexpr (Self::kSkipsRuns)
            planRuns(self);
        return plan;
    }

    template <class Self>
    static void planRuns(Self& self) {
        const arma::Row<float>& values = self.sortedValues;
        const std::size_t n = values.n_elem;
        if (!self.searchPlan.finiteValues || n < 2 || n != self.sortedWeights.n_elem ||
            n > self.targetSamples() || !weightSumsAreExact(self.sortedWeights))
            return;
        float smallest = INFINITY;
        for (const float w : self.sortedWeights) {
            if (!(w >= 0.0f))
                return;
            if (w > 0.0f)
                smallest = std::min(smallest, w);
        }
        self.searchPlan.smallestWeight = smallest;
        auto& ends = self.runEnds;
        auto& pure = self.runIsPure;
        ends.clear();
        pure.clear();
        const auto push = [&](std::size_t cut, std::size_t runStartAtCut) {
            const std::size_t unitStart = ends.empty() ? 0 : ends.back() + 1;
            pure.push_back(runStartAtCut <= unitStart);
            ends.push_back(cut);
        };
        // A cut is decided once the tie group after it is known: it ends a
        // run unless the groups on both sides share one target throughout.
        std::size_t runStart = 0;   // first sample of the stretch of equal targets
        std::size_t groupStart = 0; // first sample after the last admissible cut
        bool pending = false;
        bool pendingIsFirst = false;
        std::size_t pendingCut = 0;
        std::size_t pendingGroupStart = 0;
        std::size_t pendingRunStart = 0;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (i > 0 && !self.sameTargets(i - 1, i))
                runStart = i;
            if (!valuesSeparable(values[i], values[i + 1]))
                continue;
            if (pending && (pendingIsFirst || runStart > pendingGroupStart))
                push(pendingCut, pendingRunStart);
            pendingIsFirst = !pending;
            pending = true;
            pendingCut = i;
            pendingGroupStart = groupStart;
            pendingRunStart = runStart;
            groupStart = i + 1;
        }
        if (pending)
            push(pendingCut, pendingRunStart);
        self.searchPlan.skipRuns = true;
    }

    // Writes the cut after position i into the node: threshold, both sides, gain.
    static void recordCut(UnivariateSplitCandidate& node, float cur, float next, std::size_t i,
                          double leftWeight, double rightWeight, double leftScore,
                          double rightScore, double W, double total, std::size_t n) {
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
