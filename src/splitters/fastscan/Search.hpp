#pragma once

// The fast search of one node: estimates with proven error bounds, then an
// exact replay of the cuts near the best estimate.

#include "splitters/SplitRules.hpp"
#include "splitters/Splitter.hpp"
#include "splitters/fastscan/Concepts.hpp"
#include "splitters/fastscan/Plan.hpp"
#include "splitters/fastscan/Runs.hpp"
#include "splitters/fastscan/Scratch.hpp"
#include "splitters/fastscan/Ties.hpp"

#include <armadillo>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace sorbinet {

// A stride's first sweep as written: moves positions from..to into the left
// side and adds each cut from firstScored on to the stride's summary. A kernel
// may bring a sweep of its own (see estimateStrides), which matches this one
// to the bit.
template <class Kernel, class Bound>
void sweepStride(const Kernel& kernel, double* left, double* right, std::size_t from,
                 std::size_t to, std::size_t firstScored, Bound& bound) {
    for (std::size_t i = from; i <= to; ++i) {
        kernel.move(right, left, i);
        if (i >= firstScored)
            bound.add(left, right);
    }
}

// The same search as the plain scan, and the same result to the last bit, at a
// fraction of the cost. The exact score of a cut needs a division per class and
// side (and a logarithm for entropy); a cheap estimate of -v with a proven error
// bound needs one division per side. The estimating pass finds the best
// estimate; only cuts whose estimate lies near it can have the best exact v, and
// replayNearBest replays the node and scores just those exactly, in position
// order with the strict rule. The bounds are computed from the statistics
// themselves, so they hold for any finite weights; a node whose estimate or
// bound is not finite is reported Unbounded, and its caller scans plainly.
//
// The estimating pass takes one of three stages:
// - estimateRuns, where the splitter allows it (see planRuns): only the cuts
//   that end a run of equal targets; between two such cuts v is convex, so no
//   cut inside can beat both ends by more than the error bounds, and the replay
//   scores the inside of a run exactly only when an end came close; on a
//   long node of a splitter that bounds blocks (estimateRunBlocks), only in
//   the blocks whose ceiling reaches what a cut is known to score, each
//   listed as a stretch of its own;
// - estimateStrides, for a kernel that bounds whole strides of cuts: strides
//   whose bound cannot reach the best are not estimated;
// - estimateEveryCut otherwise.
template <class Self, class Kernel, class WeightPrefix>
class FastScan {
public:
    FastScan(Self& splitter, const Kernel& splitKernel, WeightPrefix weightPrefix,
             FastScanScratch& buffers, UnivariateSplitCandidate& searched, std::size_t minLeafSize)
        : self(splitter), kernel(splitKernel), before(weightPrefix), scratch(buffers),
          plan(buffers.plan), node(searched), values(splitter.sortedValues), b(searched.begin),
          e(searched.end), W(searched.weight),
          firstScored(minLeafSize > 1 ? b + minLeafSize - 1 : b),
          lastScored(e - std::max<std::size_t>(minLeafSize, 1)), L(kernel.zero()), R(kernel.zero()),
          size(L.size()) {}

    // Runs the search; with Found, bestLeft and bestRight hold the winner's
    // flat statistics.
    ScanOutcome run(std::vector<double>& bestLeft, std::vector<double>& bestRight) {
        self.flatFromStats(self.getStats(node), R.data());
        kernel.prepare(R.data());
        scratch.pass.cuts.clear();
        scratch.pass.estimates.clear();
        scratch.pass.checkpointAt.clear();
        scratch.pass.checkpoints.clear();
        scratch.pass.stretches.clear();
        scratch.pass.estimatedStretches.clear();
        // Sized here, so that keeping a better cut's sides is a copy.
        bestLeft.resize(size);
        bestRight.resize(size);
        if (lastScored < firstScored + kScoreEveryCutBelow)
            return scoreEveryCut(bestLeft, bestRight);
        keep(b);
        reached = b;
        const bool bounded = plan.skipRuns ? estimateRuns() : estimateEveryCut();
        if (!bounded)
            return ScanOutcome::Unbounded;
        if (bestEstimate == kNotAdmissible)
            return ScanOutcome::NoCut;
        return replayNearBest(bestLeft, bestRight);
    }

private:
    using Stats = typename Kernel::Stats;
    static constexpr double kNotAdmissible = -std::numeric_limits<double>::infinity();
    static constexpr double kEps = std::numeric_limits<double>::epsilon();
    // The estimating pass keeps both sides' statistics about every kStride
    // positions, so the replay makes few moves to reach a candidate; wide
    // statistics (many classes) every `size` positions instead, so that the
    // checkpoints hold at most 16 bytes per position.
    static constexpr std::size_t kStride = 128;
    // Strides bounded as a whole are shorter: a stride's bound grows with the
    // spread of its sides, and a tighter one spares more cuts their estimate
    // than its own ceiling and checkpoint cost.
    static constexpr std::size_t kBoundStride = 64;
    // A node with fewer cuts than this is scored cut by cut: estimating, and
    // keeping what the replay needs, would cost more than it saves.
    static constexpr std::size_t kScoreEveryCutBelow = 8;

    // The weight of positions from..to, from the prefix sums.
    double weightOf(std::size_t from, std::size_t to) const { return before.range(from, to); }

    bool admissible(std::size_t i) const { return valuesSeparable(values[i], values[i + 1]); }

    // The first admissible cut from i up to last, or a position past last.
    std::size_t nextAdmissible(std::size_t i, std::size_t last) const {
        return nextSeparable(values.memptr(), i, last);
    }

    // The last admissible cut from i down to first, which is admissible. The
    // cuts inside the tie of i + 1's value are not: the next candidate is the
    // cut before the tie's first position, or i - 1 when the tie starts at i + 1.
    std::size_t previousAdmissible(std::size_t i, std::size_t first) const {
        while (!admissible(i))
            i = std::min(firstOfTie(values.memptr(), i + 1, first + 1), i) - 1;
        return i;
    }

    void keep(std::size_t at) {
        scratch.pass.checkpointAt.push_back(at);
        scratch.pass.checkpoints.insert(scratch.pass.checkpoints.end(), L.begin(), L.end());
        scratch.pass.checkpoints.insert(scratch.pass.checkpoints.end(), R.begin(), R.end());
    }

    void restore(std::size_t c) {
        const double* slot = scratch.pass.checkpoints.data() + c * 2 * size;
        std::copy(slot, slot + size, L.begin());
        std::copy(slot + size, slot + 2 * size, R.begin());
        reached = scratch.pass.checkpointAt[c];
    }

    // Moves samples reached..end - 1 into the left side; with SummedRuns, each
    // whole run in one step, so that reaching a cut costs a step per run.
    template <bool SummedRuns = false>
    void moveTo(std::size_t end) {
        if constexpr (SummedRuns) {
            const auto& ends = scratch.runs.ends;
            auto k = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), reached) -
                                              ends.begin());
            for (; k < ends.size() && ends[k] < end; ++k) {
                if (!moveSummedRun(k, reached, ends[k], L.data(), R.data())) {
                    for (; reached <= ends[k]; ++reached)
                        kernel.move(R.data(), L.data(), reached);
                }
                reached = ends[k] + 1;
            }
        }
        for (; reached < end; ++reached)
            kernel.move(R.data(), L.data(), reached);
    }

    // The estimate of the cut after position i from both sides' statistics;
    // error receives its bound.
    double estimateOf(const double* left, const double* right, std::size_t i, double& error) const {
        const double leftWeight = weightOf(b, i);
        const double rightWeight = weightOf(i + 1, e);
        if constexpr (requires { kernel.pair(left, 0.0, right, 0.0, error); }) {
            return kernel.pair(left, leftWeight, right, rightWeight, error);
        } else {
            double errorL = 0.0;
            double errorR = 0.0;
            const double termL = kernel.proxy(left, leftWeight, errorL);
            const double termR = kernel.proxy(right, rightWeight, errorR);
            // The sum here and the plain search's difference of its two
            // products each round by u of both terms' sizes.
            error = errorL + errorR + 4.0 * kEps * (std::fabs(termL) + std::fabs(termR));
            return -(termR + termL);
        }
    }

    // Skipping runs, the node has one bound (errorCeiling), so a run end needs
    // only its estimate.
    double runEndEstimate(const double* left, const double* right, std::size_t i) const {
        if constexpr (Self::kSkipsRuns)
            return -(kernel.exactProxy(right, weightOf(i + 1, e)) +
                     kernel.exactProxy(left, weightOf(b, i)));
        else
            return 0.0; // never skips
    }

    // Runs f(left, right) on copies of fixed-size statistics, which the
    // compiler keeps in registers rather than reloading them after every move,
    // and copies them back.
    template <class F>
    ScanStep onCopies(F&& f) {
        if constexpr (std::is_same_v<Stats, std::vector<double>>) {
            return f(L, R);
        } else {
            auto left = L;
            auto right = R;
            const ScanStep step = f(left, right);
            L = left;
            R = right;
            return step;
        }
    }

    // Estimates the cut that closes a run; false when its estimate is not finite.
    bool recordRunEnd(std::size_t cut, double v) {
        scratch.pass.cuts[estimated] = cut;
        scratch.pass.estimates[estimated] = v;
        ++estimated;
        bestEstimate = std::max(bestEstimate, v);
        return std::fabs(v) < INFINITY;
    }

    // The first and last admissible cuts in range, and every run end between
    // them. Needs finite values and exact weight sums (see planRuns).
    bool estimateRuns() {
        const std::size_t first = nextAdmissible(firstScored, lastScored);
        if (first > lastScored)
            return true; // no admissible cut
        lastScored = previousAdmissible(lastScored, first);
        if constexpr (Self::kSkipsRuns) {
            largestError = self.errorCeiling(W, plan.smallestWeight);
            if constexpr (requires { kernel.runningSumError(W, W, b); })
                largestError += kernel.runningSumError(W, plan.smallestWeight, e - b + 1);
        }
        if (!(largestError < INFINITY))
            return false;
        estimated = 0;
        bool bounded = false;
        if constexpr (BlockBounded<Self>) {
            bounded =
                passesOverBlocks(first) ? estimateRunBlocks(first) : listRuns(first, lastScored);
        } else {
            bounded = listRuns(first, lastScored);
        }
        if (!bounded)
            return false;
        scratch.pass.cuts.resize(estimated);
        scratch.pass.estimates.resize(estimated);
        return true;
    }

    // Whether the cuts from first to lastScored are bounded block by block
    // rather than listed run by run. Blocks pay where a stretch is long, unless
    // its runs are summed and fewer than its blocks: then listing them costs
    // less than reading the table at every block. The table is made on the
    // first search that passes over blocks.
    bool passesOverBlocks(std::size_t first)
        requires BlockBounded<Self>
    {
        if (!plan.blocksAllowed || lastScored - first < 4 * kRunBlock)
            return false;
        if (!scratch.runs.sums.empty()) {
            const auto& ends = scratch.runs.ends;
            const auto runs = std::upper_bound(ends.begin(), ends.end(), lastScored) -
                              std::upper_bound(ends.begin(), ends.end(), first);
            if (static_cast<std::size_t>(runs) <= (lastScored - first) / kRunBlock)
                return false;
        }
        if (scratch.blocks.table.empty())
            makeBlockTable(self, scratch);
        return true;
    }

    // Lists cut first, which is admissible, every run end after it and cut
    // last, moving the sides on from reached.
    bool listRuns(std::size_t first, std::size_t last) {
        if constexpr (RunSkipping<Self>) {
            if (!scratch.runs.listed && scratch.runs.listedApart + (last - first) > values.n_elem)
                listAllRuns(self, scratch);
        }
        // Room for every run end, and the first and last cut: only what a
        // stretch needs is touched, as blocks may pass over most of a node.
        std::size_t room = 0;
        if (scratch.runs.listed) {
            const auto& ends = scratch.runs.ends;
            const auto runsFrom = std::upper_bound(ends.begin(), ends.end(), first);
            const auto runsEnd = std::upper_bound(runsFrom, ends.end(), last);
            room = estimated + static_cast<std::size_t>(runsEnd - runsFrom) + 2;
            nextRun = static_cast<std::size_t>(runsFrom - ends.begin());
            runEnds = ends.data();
            runIsPure = scratch.runs.isPure.data();
        } else if constexpr (RunSkipping<Self>) {
            // The stretch's own list starts with cut first, recorded below.
            listRunEnds(self, first + 1, last, true, scratch.runs.stretchEnds,
                        scratch.runs.stretchIsPure);
            scratch.runs.listedApart += last - first + 1;
            room = estimated + scratch.runs.stretchEnds.size();
            nextRun = 1;
            runEnds = scratch.runs.stretchEnds.data();
            runIsPure = scratch.runs.stretchIsPure.data();
        }
        if (scratch.pass.cuts.size() < room) {
            scratch.pass.cuts.resize(room);
            scratch.pass.estimates.resize(room);
        }
        if (nextRun > 0 && moveSummedRun(nextRun - 1, reached, first, L.data(), R.data()))
            reached = first + 1;
        else
            moveTo(first + 1);
        if (!recordRunEnd(first, runEndEstimate(L.data(), R.data(), first)))
            return false;
        stretchLast = last;
        for (ScanStep step = ScanStep::Stopped; step == ScanStep::Stopped;) {
            step = onCopies(
                [&](auto& left, auto& right) { return estimateRunsToCheckpoint(left, right); });
            if (step == ScanStep::Unbounded)
                return false;
            if (step == ScanStep::Stopped)
                keep(reached);
        }
        return true;
    }

    // With weights >= 0 whose sums are all exact, a side's class weights at
    // any position follow from the block table, equal to what moving the
    // samples one by one gives. The node's cuts fall into blocks between the
    // table's grid points; the cuts at their boundaries are estimated first.
    // A block whose ceiling (over the boxes that its sides' class weights stay
    // in) lies below what one of those cuts is known to reach holds no winner
    // and is passed over; each other block is listed as a stretch of its own,
    // from sides read off the table.
    bool estimateRunBlocks(std::size_t first)
        requires BlockBounded<Self>
    {
        auto& at = scratch.blocks.at;
        auto& sides = scratch.blocks.sides;
        const std::size_t width = runSumSize;
        at.clear();
        at.push_back(first + 1);
        for (std::size_t q = (first + 1) / kRunBlock * kRunBlock + kRunBlock; q <= lastScored;
             q += kRunBlock)
            at.push_back(q);
        at.push_back(lastScored + 1);
        const Stats parent = R;
        outside = prefixAt(b);
        sides.resize(at.size() * width);
        for (std::size_t k = 0; k < at.size(); ++k)
            leftAt(at[k], sides.data() + k * width);
        double floor = kNotAdmissible;
        for (std::size_t k = 0; k < at.size(); ++k) {
            const std::size_t cut = at[k] - 1;
            if (!admissible(cut))
                continue;
            setSides(sides.data() + k * width, parent);
            const double v = runEndEstimate(L.data(), R.data(), cut);
            if (!(std::fabs(v) < INFINITY))
                return false;
            floor = std::max(floor, v - largestError);
        }
        // A block that may hold the winner is looked at again in the table's
        // finer steps, each with a tighter box of its own.
        std::array<std::size_t, kRunBlock / kTableStride + 2> fineAt{};
        std::array<double, (kRunBlock / kTableStride + 2) * kBlockTableWidth> fineSides{};
        for (std::size_t k = 0; k + 1 < at.size(); ++k) {
            const double* low = sides.data() + k * width;
            if (self.blockCeiling(low, low + width, parent.data(), W) < floor) {
                ++scratch.blocks.passedOver;
                continue;
            }
            std::size_t steps = 0;
            fineAt[0] = at[k];
            std::copy(low, low + width, fineSides.begin());
            for (std::size_t q = at[k] / kTableStride * kTableStride + kTableStride; q < at[k + 1];
                 q += kTableStride) {
                fineAt[++steps] = q;
                leftAt(q, fineSides.data() + steps * width);
            }
            fineAt[++steps] = at[k + 1];
            std::copy(low + width, low + 2 * width, fineSides.begin() + steps * width);
            for (std::size_t f = 0; f < steps; ++f) {
                const double* fineLow = fineSides.data() + f * width;
                if (steps > 1 &&
                    self.blockCeiling(fineLow, fineLow + width, parent.data(), W) < floor) {
                    ++scratch.blocks.passedOver;
                    continue;
                }
                // The step's cuts: those after positions fineAt[f] - 1 ..
                // fineAt[f + 1] - 2, and lastScored for the node's last step.
                const bool lastStep = k + 2 == at.size() && f + 1 == steps;
                const std::size_t to = lastStep ? lastScored : fineAt[f + 1] - 2;
                const std::size_t from = nextAdmissible(fineAt[f] - 1, to);
                if (from > to)
                    continue;
                setSides(fineLow, parent);
                reached = fineAt[f];
                keep(reached);
                scratch.pass.stretches.push_back(estimated);
                if (!listRuns(from, previousAdmissible(to, from)))
                    return false;
                // What the listed cuts reach raises the floor for the rest.
                floor = std::max(floor, bestEstimate - largestError);
            }
        }
        return true;
    }

    // The left side's class weights when it holds positions b .. q - 1.
    void leftAt(std::size_t q, double* left) const {
        const Stats prefix = prefixAt(q);
        for (std::size_t m = 0; m < runSumSize; ++m)
            left[m] = prefix[m] - outside[m];
    }

    // The class weights of positions 0 .. p - 1: the table's row at or before
    // p, and the samples after it summed as the table's rows are.
    Stats prefixAt(std::size_t p) const {
        Stats sums = kernel.zero();
        const std::size_t row = p / kTableStride;
        const double* table = scratch.blocks.table.data() + row * runSumSize;
        for (std::size_t m = 0; m < runSumSize; ++m) // a few: no call to memmove
            sums[m] = table[m];
        if (p > row * kTableStride)
            self.sumRun(sums.data(), row * kTableStride, p - 1);
        return sums;
    }

    // Sets both sides from the left side's class weights.
    void setSides(const double* left, const Stats& parent) {
        for (std::size_t m = 0; m < runSumSize; ++m) {
            L[m] = left[m];
            R[m] = parent[m] - left[m];
        }
        kernel.prepare(L.data());
        kernel.prepare(R.data());
    }

    // Run by run up to the next checkpoint (Stopped) or the last cut (Done).
    // The cursors are locals while the loop runs, so that the stores to the
    // estimate lists cannot be taken to change them.
    template <class Side>
    ScanStep estimateRunsToCheckpoint(Side& left, Side& right) {
        const std::size_t* ends = runEnds;
        const unsigned char* pure = runIsPure;
        std::size_t* cuts = scratch.pass.cuts.data();
        double* estimates = scratch.pass.estimates.data();
        const std::size_t last = stretchLast;
        const std::size_t checkpointed = scratch.pass.checkpointAt.back();
        std::size_t at = reached;
        std::size_t runEnd = nextRun;
        std::size_t count = estimated;
        double most = bestEstimate;
        ScanStep step = ScanStep::Done;
        while (cuts[count - 1] != last) {
            const std::size_t cut = std::min(ends[runEnd], last);
            // Within one run the samples all carry the same targets and every
            // sum of weights is exact, so moving them in one step adds exactly
            // what moving them one by one adds.
            if (pure[runEnd]) {
                if constexpr (Self::kSkipsRuns)
                    kernel.moveWeight(right.data(), left.data(), cut, before.range(at, cut));
                at = cut + 1;
            } else if (moveSummedRun(runEnd, at, cut, left.data(), right.data())) {
                at = cut + 1;
            } else {
                for (; at <= cut; ++at)
                    kernel.move(right.data(), left.data(), at);
            }
            ++runEnd;
            const double v = runEndEstimate(left.data(), right.data(), cut);
            cuts[count] = cut;
            estimates[count] = v;
            ++count;
            most = std::max(most, v);
            if (!(std::fabs(v) < INFINITY)) {
                step = ScanStep::Unbounded;
                break;
            }
            if (at - checkpointed >= stride) {
                step = ScanStep::Stopped;
                break;
            }
        }
        reached = at;
        nextRun = runEnd;
        estimated = count;
        bestEstimate = most;
        return step;
    }

    // Moves samples from..to into the left side in one step when they are
    // exactly run k and its sums are kept; false, moving nothing, otherwise.
    bool moveSummedRun(std::size_t k, std::size_t from, std::size_t to, double* left,
                       double* right) const {
        const auto& ends = scratch.runs.ends;
        if (scratch.runs.sums.empty() || ends[k] != to || from != (k == 0 ? 0 : ends[k - 1] + 1))
            return false;
        if constexpr (Self::kSkipsRuns)
            kernel.moveSummed(right, left, scratch.runs.sums.data() + k * runSumSize);
        return true;
    }

    // Every cut, in strides that start at a checkpoint, each on copies of the
    // statistics; strides bounded as a whole where the kernel can.
    bool estimateEveryCut() {
        if constexpr (StrideBounded<Kernel>) {
            if (plan.finiteValues && plan.nonnegativeWeights)
                return estimateStrides();
        }
        scratch.pass.estimates.resize(lastScored - firstScored + 1);
        scratch.pass.estimatedStretches.push_back({0, firstScored});
        for (std::size_t from = b; from <= lastScored; from += stride) {
            if (from > b)
                keep(from);
            const std::size_t to = std::min(lastScored, from + stride - 1);
            const ScanStep step = onCopies(
                [&](auto& left, auto& right) { return estimateCuts(left, right, from, to); });
            if (step == ScanStep::Unbounded)
                return false;
            if (step == ScanStep::Stopped)
                break;
        }
        scratch.pass.estimates.resize(lastScored + 1 > firstScored ? lastScored + 1 - firstScored
                                                                   : 0);
        return true;
    }

    // Estimates the cuts after positions from..to, moving their samples; the
    // estimate of cut i goes to estimates[i - firstScored] less the cuts
    // passed over before it (skippedCuts).
    template <class Side>
    ScanStep estimateCuts(Side& left, Side& right, std::size_t from, std::size_t to) {
        return plan.finiteValues ? estimateCutsChecked<false>(left, right, from, to)
                                 : estimateCutsChecked<true>(left, right, from, to);
    }

    // Stopped when a non-finite next value ends the node's cuts. The best
    // estimate and largest error are locals while the loop runs, so that the
    // stores of the estimates cannot be taken to change them.
    template <bool CheckValues, class Side>
    ScanStep estimateCutsChecked(Side& left, Side& right, std::size_t from, std::size_t to) {
        double* out = scratch.pass.estimates.data() - skippedCuts;
        double most = bestEstimate;
        double largest = largestError;
        ScanStep step = ScanStep::Done;
        for (std::size_t i = from; i <= to; ++i) {
            if (CheckValues && !std::isfinite(values[i + 1])) {
                lastScored = i - 1; // wraps below b when i == b: nothing scored
                step = ScanStep::Stopped;
                break;
            }
            kernel.move(right.data(), left.data(), i);
            if (i < firstScored)
                continue;
            if (CheckValues && !std::isfinite(values[i]))
                throw std::runtime_error("NaN value passed to findBestSplit");
            double v = kNotAdmissible;
            if (admissible(i)) {
                double error = 0.0;
                v = estimateOf(left.data(), right.data(), i, error);
                if (!(std::fabs(v) < INFINITY) || !(error < INFINITY)) {
                    step = ScanStep::Unbounded;
                    break;
                }
                most = std::max(most, v);
                largest = std::max(largest, error);
            }
            out[i - firstScored] = v;
        }
        bestEstimate = most;
        largestError = largest;
        return step;
    }

    // Every cut of the node in strides, for a kernel whose StrideBound bounds
    // from above the exact v of every cut of a stride from a summary of its
    // statistics (open and close see both sides before the stride's first move
    // and after its last, add them at each cut). A first sweep only moves the
    // samples, summarises each stride and estimates its last cut; a stride
    // whose bound lies below what some estimated cut is known to reach (its
    // estimate less its error) holds no winner and is not estimated; the others
    // are replayed from their checkpoint and estimated cut by cut. Values must
    // be finite and weights >= 0, so that each side's weight only grows towards
    // its far end.
    bool estimateStrides()
        requires StrideBounded<Kernel>
    {
        std::vector<typename Kernel::StrideBound> bounds;
        bounds.reserve((lastScored - b) / kBoundStride + 1);
        double floor = kNotAdmissible;
        // How far the sides' weights may add up away from the node's: all
        // three are differences of the same prefix sums, which add up exactly,
        // each rounded once, by at most u of the total.
        const double nodeWeight = weightOf(b, e);
        // The node's own statistics: the right side of the first checkpoint
        // (copied, as keeping checkpoints may move them).
        const auto& checkpoints = scratch.pass.checkpoints;
        const std::vector<double> parent(checkpoints.begin() + std::ssize(checkpoints) / 2,
                                         checkpoints.end());
        const double weightDev =
            4.0 * std::numeric_limits<double>::epsilon() * std::fabs(self.totalWeight());
        for (std::size_t from = b; from <= lastScored; from += kBoundStride) {
            if (from > b)
                keep(from);
            const std::size_t to = std::min(lastScored, from + kBoundStride - 1);
            typename Kernel::StrideBound bound(parent.data());
            const ScanStep step = onCopies([&](auto& left, auto& right) {
                bound.open(left.data(), right.data());
                if constexpr (requires {
                                  kernel.sweep(left.data(), right.data(), from, to, firstScored,
                                               bound);
                              }) {
                    kernel.sweep(left.data(), right.data(), from, to, firstScored, bound);
                } else {
                    sweepStride(kernel, left.data(), right.data(), from, to, firstScored, bound);
                }
                bound.close(left.data(), right.data());
                if (to < firstScored || !admissible(to))
                    return ScanStep::Done;
                double error = 0.0;
                const double v = estimateOf(left.data(), right.data(), to, error);
                if (!(std::fabs(v) < INFINITY) || !(error < INFINITY))
                    return ScanStep::Unbounded;
                floor = std::max(floor, v - error);
                return ScanStep::Done;
            });
            if (step == ScanStep::Unbounded)
                return false;
            bounds.push_back(bound);
        }
        const std::size_t slotSize = checkpoints.size() / bounds.size() / 2;
        for (std::size_t k = 0; k < bounds.size(); ++k) {
            const std::size_t from = b + k * kBoundStride;
            const std::size_t to = std::min(lastScored, from + kBoundStride - 1);
            if (to < firstScored)
                continue;
            const std::size_t first = std::max(from, firstScored);
            if (bounds[k].ceiling(weightOf(b, first), weightOf(b, to), nodeWeight, weightDev) <
                floor)
                continue;
            // The stride's estimates follow those of the strides kept before it.
            const std::size_t count = scratch.pass.estimates.size();
            skippedCuts = first - firstScored - count;
            scratch.pass.estimates.resize(count + (to + 1 - first));
            if (scratch.pass.estimatedStretches.empty() ||
                scratch.pass.estimatedStretches.back()[1] +
                        (count - scratch.pass.estimatedStretches.back()[0]) !=
                    first)
                scratch.pass.estimatedStretches.push_back({count, first});
            const ScanStep step = onCopies([&](auto& left, auto& right) {
                const double* slot = checkpoints.data() + k * 2 * slotSize;
                std::copy(slot, slot + slotSize, left.begin());
                std::copy(slot + slotSize, slot + 2 * slotSize, right.begin());
                return estimateCuts(left, right, from, to);
            });
            if (step == ScanStep::Unbounded)
                return false;
        }
        return true;
    }

    // The plain scan on flat statistics: every admissible cut scored exactly,
    // in position order, with the strict rule.
    ScanOutcome scoreEveryCut(std::vector<double>& bestLeft, std::vector<double>& bestRight) {
        double best = kNotAdmissible;
        bool found = false;
        for (std::size_t i = b; i < e; ++i) {
            const float next = values[i + 1];
            // Non-finite values sort last: nothing beyond can be cut off.
            if (!std::isfinite(next))
                break;
            kernel.move(R.data(), L.data(), i);
            if (i < firstScored)
                continue;
            if (i > lastScored)
                break;
            const float cur = values[i];
            if (!std::isfinite(cur))
                throw std::runtime_error("NaN value passed to findBestSplit");
            if (!valuesSeparable(cur, next))
                continue;
            if (considerCut(i, best, bestLeft, bestRight))
                found = true;
        }
        return found ? ScanOutcome::Found : ScanOutcome::NoCut;
    }

    // The exact score of a side of positions from..to: the kernel's, where it
    // brings flatScore's arithmetic with the layout fixed.
    double scoreOf(const double* flat, std::size_t from, std::size_t to) const {
        if constexpr (requires { kernel.score(flat); })
            return kernel.score(flat);
        else
            return self.flatScore(flat, from, to);
    }

    // Scores the cut after i exactly, with both sides at i; when it beats best,
    // records it in the node and keeps both sides. From here on exactly the
    // plain scan's arithmetic.
    bool considerCut(std::size_t i, double& best, std::vector<double>& bestLeft,
                     std::vector<double>& bestRight) {
        const double leftWeight = weightOf(b, i);
        const double rightWeight = weightOf(i + 1, e);
        const double leftScore = scoreOf(L.data(), b, i);
        const double rightScore = scoreOf(R.data(), i + 1, e);
        const double v = (-rightWeight * rightScore) - (leftScore * leftWeight);
        if (best >= v)
            return false;
        recordCut(node, values[i], values[i + 1], i, leftWeight, rightWeight, leftScore, rightScore,
                  W, self.totalWeight(), values.n_elem);
        std::copy(L.begin(), L.end(), bestLeft.begin());
        std::copy(R.begin(), R.end(), bestRight.begin());
        best = v;
        return true;
    }

    // A cut can win only if its estimate is within 2 errors of the best; a cut
    // inside a run only if an end of the run is within 4 (one more for each
    // end's distance to its exact value, one for the winner's). Every
    // admissible cut between a close cut's neighbours is scored exactly: with
    // every cut estimated, that is the close cut alone.
    ScanOutcome replayNearBest(std::vector<double>& bestLeft, std::vector<double>& bestRight) {
        // Two loops: one that moves samples alone, whose few moves per cut
        // stay cheap, and one that moves whole runs by their sums. The second
        // is kept out of line, so that it adds nothing to the first, which
        // most features take.
        return scratch.runs.sums.empty() ? replayNear<false>(bestLeft, bestRight)
                                         : replayNearSummed(bestLeft, bestRight);
    }

    [[gnu::noinline]] ScanOutcome replayNearSummed(std::vector<double>& bestLeft,
                                                   std::vector<double>& bestRight) {
        return replayNear<true>(bestLeft, bestRight);
    }

    template <bool SummedRuns>
    ScanOutcome replayNear(std::vector<double>& bestLeft, std::vector<double>& bestRight) {
        const bool skipping = plan.skipRuns;
        const auto& cuts = scratch.pass.cuts;
        const auto& estimate = scratch.pass.estimates;
        const auto& checkpointAt = scratch.pass.checkpointAt;
        // Cut j of the estimates: listed when skipping, else the cuts of the
        // stretches estimated, in order; j only grows.
        const auto& listed = scratch.pass.estimatedStretches;
        std::size_t stretchOfJ = 0;
        const auto cutAt = [&](std::size_t j) {
            if (skipping)
                return cuts[j];
            while (stretchOfJ + 1 < listed.size() && listed[stretchOfJ + 1][0] <= j)
                ++stretchOfJ;
            return listed[stretchOfJ][1] + (j - listed[stretchOfJ][0]);
        };
        const double cutoff = bestEstimate - (skipping ? 4.0 : 2.0) * largestError;
        double best = kNotAdmissible;
        bool found = false;
        std::size_t checkpoint = 0;
        restore(0);
        std::size_t scoredUpTo = firstScored; // cuts below were scored or skipped
        // The stretch of listed cuts that holds cut j: its cuts from opens on,
        // before closes. Cuts outside the stretches were passed over.
        const auto& stretches = scratch.pass.stretches;
        std::size_t stretch = 0;
        std::size_t opens = 0;
        std::size_t closes = cuts.size();
        // Most estimates lie below the cutoff: a loop of its own passes them.
        const auto nextNear = [&](std::size_t j) {
            while (j < estimate.size() && estimate[j] < cutoff)
                ++j;
            return j;
        };
        for (std::size_t j = nextNear(0); j < estimate.size(); j = nextNear(j + 1)) {
            std::size_t from = cutAt(j);
            std::size_t to = from;
            if (skipping) {
                if (!stretches.empty()) {
                    while (stretch + 1 < stretches.size() && stretches[stretch + 1] <= j)
                        ++stretch;
                    opens = stretches[stretch];
                    closes = stretch + 1 < stretches.size() ? stretches[stretch + 1] : cuts.size();
                }
                // The first and last listed cut of a stretch are its first
                // and last admissible cuts.
                from = std::max(scoredUpTo, j > opens ? cuts[j - 1] + 1 : cuts[j]);
                to = j + 1 < closes ? cuts[j + 1] - 1 : cuts[j];
            }
            for (std::size_t i = nextAdmissible(from, to); i <= to; i = nextAdmissible(i + 1, to)) {
                // Resume from the last checkpoint at or before sample i + 1
                // unless the replay is already past it.
                while (checkpoint + 1 < checkpointAt.size() &&
                       checkpointAt[checkpoint + 1] <= i + 1)
                    ++checkpoint;
                if (checkpointAt[checkpoint] > reached)
                    restore(checkpoint);
                moveTo<SummedRuns>(i + 1);
                if (considerCut(i, best, bestLeft, bestRight))
                    found = true;
            }
            scoredUpTo = to + 1;
        }
        return found ? ScanOutcome::Found : ScanOutcome::NoCut;
    }

    Self& self;
    const Kernel& kernel;
    const WeightPrefix before;
    FastScanScratch& scratch;
    const SearchPlan& plan;
    UnivariateSplitCandidate& node;
    const arma::Row<float>& values;
    const std::size_t b;
    const std::size_t e;
    const double W;
    // The cuts the plain scan scores: after position i with at least
    // minLeafSize samples on each side, before any non-finite next value.
    const std::size_t firstScored;
    // At most this far; the estimating pass stops earlier before a non-finite
    // next value.
    std::size_t lastScored;
    Stats L;
    Stats R;
    const std::size_t size;
    const std::size_t stride = std::max(kStride, size);
    std::size_t reached = 0; // the next sample to move into L, from b on
    double bestEstimate = kNotAdmissible;
    double largestError = 0.0;
    // The run ends and purity that the stretch being listed reads, and its
    // next run end there.
    const std::size_t* runEnds = nullptr;
    const unsigned char* runIsPure = nullptr;
    std::size_t nextRun = 0;
    std::size_t stretchLast = 0;   // the last cut of the stretch being listed
    Stats outside = kernel.zero(); // class weights before b, when passing over blocks
    std::size_t estimated = 0;     // run ends estimated
    std::size_t skippedCuts = 0;   // cuts before those being estimated that have no estimate
    const std::size_t runSumSize = self.flatSize();
};

} // namespace sorbinet
