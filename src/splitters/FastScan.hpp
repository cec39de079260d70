#pragma once

#include "splitters/SplitRules.hpp"
#include "splitters/Splitter.hpp"
#include "util/LargeBuffer.hpp"
#include "util/WeightSums.hpp"

#include <armadillo>

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace sorbinet {

// What a splitter provides to be searched fast: flat statistics (the
// per-output vectors laid end to end) with flatSize, flatFromStats,
// statsFromFlat, flatScore (score's arithmetic, bit for bit) and
// checkFlatBounds, and withKernel(f), which calls f with a kernel whose move is
// moveSample's arithmetic and whose proxy estimates weight * score together
// with a bound on its error.
template <class Self>
concept FastScannable =
    requires(Self& self, const NodeStats& stats, double* flat, const double* read, std::size_t i) {
        { self.flatSize() } -> std::convertible_to<std::size_t>;
        self.flatFromStats(stats, flat);
        { self.statsFromFlat(read) } -> std::same_as<NodeStats>;
        { self.flatScore(read, i, i) } -> std::convertible_to<double>;
        self.checkFlatBounds(i);
        { Self::kSkipsRuns } -> std::convertible_to<bool>;
    };

// A splitter whose fast search may skip the cuts inside runs of equal targets:
// it tells which samples share their targets and bounds the error of a node's
// estimates once for all of them.
template <class Self>
concept RunSkipping =
    FastScannable<Self> && Self::kSkipsRuns && requires(const Self& self, std::size_t i, double w) {
        { self.targetSamples() } -> std::convertible_to<std::size_t>;
        { self.sameTargets(i, i) } -> std::convertible_to<bool>;
        { self.errorCeiling(w, w) } -> std::convertible_to<double>;
        self.sumRun(static_cast<double*>(nullptr), i, i);
    };

// A run-skipping splitter that can bound the v of every cut whose sides lie
// in a box of class weights, so that the search may pass over whole blocks of
// cuts (see estimateRunBlocks).
template <class Self>
concept BlockBounded =
    RunSkipping<Self> && requires(const Self& self, const double* flat, double w) {
        { self.blockCeiling(flat, flat, flat, w) } -> std::convertible_to<double>;
    };

// The block table keeps the class weights of the positions before every
// multiple of kTableStride, for splitters of at most kBlockTableWidth flat
// statistics: at most 4 bytes per sample. Searches bound blocks of kRunBlock
// positions, and the table's finer steps within those that may hold the best.
inline constexpr std::size_t kTableStride = 32;
inline constexpr std::size_t kRunBlock = 4 * kTableStride;
inline constexpr std::size_t kBlockTableWidth = 16;

// Finding runs makes room for this many more run ends at a time.
inline constexpr std::size_t kRunsChunk = 4096;

// A fast-search kernel that can bound whole strides of cuts.
template <class Kernel>
concept StrideBounded =
    requires { typename Kernel::StrideBound; } && !std::is_void_v<typename Kernel::StrideBound>;

// How a fast search of one node ended.
enum class ScanOutcome {
    NoCut,     // no admissible cut
    Found,     // the best cut is recorded in the node
    Unbounded, // an estimate or its bound is not finite: scan plainly instead
};

// How one step of the estimating pass ended.
enum class ScanStep {
    Done,      // every cut of the step is estimated
    Stopped,   // it stopped early: a checkpoint is due, or a non-finite value ends the node
    Unbounded, // an estimate or its bound is not finite
};

// Where the fast search may skip cuts, decided on a splitter's first search.
struct SearchPlan {
    bool known = false;
    bool finiteValues = false; // no value check per cut is needed
    bool nonnegativeWeights = false;
    bool skipRuns = false;       // the runs are listed, as a whole or stretch by stretch
    bool blocksAllowed = false;  // blockSums may be made, on the first search that wants it
    double smallestWeight = 0.0; // the smallest positive weight, when skipping
};

// The buffers of the fast search, reused from node to node, and its plan.
struct FastScanScratch {
    // Per-cut estimates, the cuts they belong to when runs are skipped, and the
    // replay checkpoints: both sides' statistics at checkpointAt positions.
    LargeVector<double> estimates;
    LargeVector<std::size_t> cuts;
    LargeVector<double> checkpoints;
    LargeVector<std::size_t> checkpointAt;
    SearchPlan plan;
    // The runs of the whole feature, once runsListed; until then each search
    // lists those of the stretches it scans into stretchRunEnds and
    // stretchRunIsPure, and counts the positions it read in listedApart.
    LargeVector<std::size_t> runEnds;
    LargeVector<unsigned char> runIsPure;
    bool runsListed = false;
    LargeVector<std::size_t> stretchRunEnds;
    LargeVector<unsigned char> stretchRunIsPure;
    std::size_t listedApart = 0;
    // When the runs are few: each run's flat class weights, so that a search
    // moves a whole run, pure or not, in one step. Empty otherwise.
    LargeVector<double> runSums;
    // Row k: the flat class weights of positions 0 .. k * kTableStride - 1, once
    // a search has passed over blocks; empty before and where blocks are not
    // allowed.
    LargeVector<double> blockSums;
    // A node's block boundaries and its left side's class weights at each.
    LargeVector<std::size_t> blockAt;
    LargeVector<double> blockSides;
    // Where the listed cuts of each stretch scanned start, when the search
    // passed over blocks; empty when the cuts are one stretch.
    LargeVector<std::size_t> stretches;
    // Without skipping runs: {the index of its first estimate, its first cut}
    // for each stretch of consecutive cuts estimated, in order. Strides that
    // cannot hold the winner take no room among the estimates.
    std::vector<std::array<std::size_t, 2>> estimatedStretches;
    // The winning cut's flat statistics of each side, kept between searches
    // so that a node costs no allocation for them.
    std::vector<double> bestLeft;
    std::vector<double> bestRight;
    // Blocks of cuts passed over in the splitter's searches so far.
    std::size_t blocksPassedOver = 0;
};

// The last position up to last that holds v[i]'s value, v sorted: found by
// galloping and bisecting, so that a feature of few values costs a search per
// value rather than a step per position.
inline std::size_t lastOfTie(const float* v, std::size_t i, std::size_t last) {
    std::size_t step = 1;
    while (i + step <= last && v[i + step] == v[i]) {
        i += step;
        step *= 2;
    }
    const std::size_t end = std::min(i + step, last + 1);
    return static_cast<std::size_t>(std::upper_bound(v + i, v + end, v[i]) - v) - 1;
}

// The first position from first up that holds v[i]'s value, the same way.
inline std::size_t firstOfTie(const float* v, std::size_t i, std::size_t first) {
    std::size_t step = 1;
    while (i >= first + step && v[i - step] == v[i]) {
        i -= step;
        step *= 2;
    }
    const std::size_t begin = i >= first + step ? i - step : first;
    return static_cast<std::size_t>(std::lower_bound(v + begin, v + i, v[i]) - v);
}

// The first position p from i up to last whose value is separable from the
// next one, or a position past last; none inside a tie is.
inline std::size_t nextSeparable(const float* v, std::size_t i, std::size_t last) {
    for (; i <= last; ++i) {
        if (valuesSeparable(v[i], v[i + 1]))
            return i;
        if (v[i] == v[i + 1])
            i = lastOfTie(v, i, last + 1) - 1;
    }
    return i;
}

// Row k of the block table: the flat class weights of positions before
// k * kTableStride, each row summed on from the one before.
template <class Self>
void makeBlockTable(const Self& self, FastScanScratch& scratch) {
    const std::size_t n = self.sortedValues.n_elem;
    const std::size_t flat = self.flatSize();
    const std::size_t rows = n / kTableStride + 1;
    auto& table = scratch.blockSums;
    table.assign(rows * flat, 0.0);
    for (std::size_t k = 1; k < rows; ++k) {
        double* row = table.data() + k * flat;
        std::copy(row - flat, row, row);
        self.sumRun(row, (k - 1) * kTableStride, k * kTableStride - 1);
    }
}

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
        scratch.cuts.clear();
        scratch.estimates.clear();
        scratch.checkpointAt.clear();
        scratch.checkpoints.clear();
        scratch.stretches.clear();
        scratch.estimatedStretches.clear();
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
    // positions, so the replay makes few moves to reach a candidate.
    static constexpr std::size_t kStride = 128;
    // Strides bounded as a whole are shorter: a stride's bound grows with the
    // spread of its sides, and a tighter one spares more cuts their estimate
    // than its own ceiling and checkpoint cost (on 1e6 samples, 32 leaves:
    // 128 kept 18% of the cuts; 64 was faster than 32, 96 and 128).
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
        scratch.checkpointAt.push_back(at);
        scratch.checkpoints.insert(scratch.checkpoints.end(), L.begin(), L.end());
        scratch.checkpoints.insert(scratch.checkpoints.end(), R.begin(), R.end());
    }

    void restore(std::size_t c) {
        const double* slot = scratch.checkpoints.data() + c * 2 * size;
        std::copy(slot, slot + size, L.begin());
        std::copy(slot + size, slot + 2 * size, R.begin());
        reached = scratch.checkpointAt[c];
    }

    // Moves samples reached..end - 1 into the left side; with SummedRuns, each
    // whole run in one step, so that reaching a cut costs a step per run.
    template <bool SummedRuns = false>
    void moveTo(std::size_t end) {
        if constexpr (SummedRuns) {
            const auto& ends = scratch.runEnds;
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
        scratch.cuts[estimated] = cut;
        scratch.estimates[estimated] = v;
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
        if constexpr (Self::kSkipsRuns)
            largestError = self.errorCeiling(W, plan.smallestWeight);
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
        scratch.cuts.resize(estimated);
        scratch.estimates.resize(estimated);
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
        if (!scratch.runSums.empty()) {
            const auto& ends = scratch.runEnds;
            const auto runs = std::upper_bound(ends.begin(), ends.end(), lastScored) -
                              std::upper_bound(ends.begin(), ends.end(), first);
            if (static_cast<std::size_t>(runs) <= (lastScored - first) / kRunBlock)
                return false;
        }
        if (scratch.blockSums.empty())
            makeBlockTable(self, scratch);
        return true;
    }

    // Lists cut first, which is admissible, every run end after it and cut
    // last, moving the sides on from reached.
    bool listRuns(std::size_t first, std::size_t last) {
        if constexpr (RunSkipping<Self>) {
            if (!scratch.runsListed && scratch.listedApart + (last - first) > values.n_elem)
                listAllRuns(self, scratch);
        }
        // Room for every run end, and the first and last cut: only what a
        // stretch needs is touched, as blocks may pass over most of a node.
        std::size_t room = 0;
        if (scratch.runsListed) {
            const auto& ends = scratch.runEnds;
            const auto runsFrom = std::upper_bound(ends.begin(), ends.end(), first);
            const auto runsEnd = std::upper_bound(runsFrom, ends.end(), last);
            room = estimated + static_cast<std::size_t>(runsEnd - runsFrom) + 2;
            nextRun = static_cast<std::size_t>(runsFrom - ends.begin());
            runEnds = ends.data();
            runIsPure = scratch.runIsPure.data();
        } else if constexpr (RunSkipping<Self>) {
            // The stretch's own list starts with cut first, recorded below.
            listRunEnds(self, first + 1, last, true, scratch.stretchRunEnds,
                        scratch.stretchRunIsPure);
            scratch.listedApart += last - first + 1;
            room = estimated + scratch.stretchRunEnds.size();
            nextRun = 1;
            runEnds = scratch.stretchRunEnds.data();
            runIsPure = scratch.stretchRunIsPure.data();
        }
        if (scratch.cuts.size() < room) {
            scratch.cuts.resize(room);
            scratch.estimates.resize(room);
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
        auto& at = scratch.blockAt;
        auto& sides = scratch.blockSides;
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
                ++scratch.blocksPassedOver;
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
                    ++scratch.blocksPassedOver;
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
                scratch.stretches.push_back(estimated);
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
        const double* table = scratch.blockSums.data() + row * runSumSize;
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
        std::size_t* cuts = scratch.cuts.data();
        double* estimates = scratch.estimates.data();
        const std::size_t last = stretchLast;
        const std::size_t checkpointed = scratch.checkpointAt.back();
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
            if (at - checkpointed >= kStride) {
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
        const auto& ends = scratch.runEnds;
        if (scratch.runSums.empty() || ends[k] != to || from != (k == 0 ? 0 : ends[k - 1] + 1))
            return false;
        if constexpr (Self::kSkipsRuns)
            kernel.moveSummed(right, left, scratch.runSums.data() + k * runSumSize);
        return true;
    }

    // Every cut, in strides that start at a checkpoint, each on copies of the
    // statistics; strides bounded as a whole where the kernel can.
    bool estimateEveryCut() {
        if constexpr (StrideBounded<Kernel>) {
            if (plan.finiteValues && plan.nonnegativeWeights)
                return estimateStrides();
        }
        scratch.estimates.resize(lastScored - firstScored + 1);
        scratch.estimatedStretches.push_back({0, firstScored});
        for (std::size_t from = b; from <= lastScored; from += kStride) {
            if (from > b)
                keep(from);
            const std::size_t to = std::min(lastScored, from + kStride - 1);
            const ScanStep step = onCopies(
                [&](auto& left, auto& right) { return estimateCuts(left, right, from, to); });
            if (step == ScanStep::Unbounded)
                return false;
            if (step == ScanStep::Stopped)
                break;
        }
        scratch.estimates.resize(lastScored + 1 > firstScored ? lastScored + 1 - firstScored : 0);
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
        double* out = scratch.estimates.data() - skippedCuts;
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
        const auto& checkpoints = scratch.checkpoints;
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
            const std::size_t count = scratch.estimates.size();
            skippedCuts = first - firstScored - count;
            scratch.estimates.resize(count + (to + 1 - first));
            if (scratch.estimatedStretches.empty() ||
                scratch.estimatedStretches.back()[1] +
                        (count - scratch.estimatedStretches.back()[0]) !=
                    first)
                scratch.estimatedStretches.push_back({count, first});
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

    // Scores the cut after i exactly, with both sides at i; when it beats best,
    // records it in the node and keeps both sides. From here on exactly the
    // plain scan's arithmetic.
    bool considerCut(std::size_t i, double& best, std::vector<double>& bestLeft,
                     std::vector<double>& bestRight) {
        const double leftWeight = weightOf(b, i);
        const double rightWeight = weightOf(i + 1, e);
        const double leftScore = self.flatScore(L.data(), b, i);
        const double rightScore = self.flatScore(R.data(), i + 1, e);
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
        // is kept out of line; W12, which never takes it, costs the same either
        // way (1,524M instructions when this was measured).
        return scratch.runSums.empty() ? replayNear<false>(bestLeft, bestRight)
                                       : replayNearSummed(bestLeft, bestRight);
    }

    [[gnu::noinline]] ScanOutcome replayNearSummed(std::vector<double>& bestLeft,
                                                   std::vector<double>& bestRight) {
        return replayNear<true>(bestLeft, bestRight);
    }

    template <bool SummedRuns>
    ScanOutcome replayNear(std::vector<double>& bestLeft, std::vector<double>& bestRight) {
        const bool skipping = plan.skipRuns;
        const auto& cuts = scratch.cuts;
        const auto& estimate = scratch.estimates;
        const auto& checkpointAt = scratch.checkpointAt;
        // Cut j of the estimates: listed when skipping, else the cuts of the
        // stretches estimated, in order; j only grows.
        const auto& listed = scratch.estimatedStretches;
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
        const auto& stretches = scratch.stretches;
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

// The runs of the cuts after positions start - 1 .. last, into ends and pure.
// A run is a stretch of samples with the same targets whose cuts are all
// admissible or inside ties; ends are the admissible cuts at which one ends,
// and pure[k] tells whether the samples after ends[k - 1] up to ends[k] all
// share their targets. With listedFirst, cut start - 1 is admissible and
// listed first, and no sample before start is read: since a cut ends a run by
// the samples between the admissible cuts on either side of it, the run ends
// between two listed cuts are the same whichever stretch is listed, and pure
// tells the same of the samples after the stretch's first cut. Otherwise start
// is 0 and the first admissible cut is listed. last is listed when admissible;
// the stretch's last admissible cut always is.
template <class Self>
void listRunEnds(const Self& self, std::size_t start, std::size_t last, bool listedFirst,
                 LargeVector<std::size_t>& ends, LargeVector<unsigned char>& pure) {
    ends.clear();
    pure.clear();
    // Each admissible cut writes the pending one into the next slot and keeps
    // it only when it ends a run: with noisy targets, whether it does is a
    // coin toss that a branch would mispredict half the time.
    std::size_t count = 0;
    std::size_t unitStart = 0; // first sample after the last run end
    // A chunk more at a time: the vectors' capacity still doubles, but only
    // the slots in use are touched, so the rest costs no pages.
    const auto makeRoom = [&] {
        ends.resize(count + kRunsChunk + 1);
        pure.resize(count + kRunsChunk + 1);
    };
    const auto write = [&](std::size_t cut, std::size_t runStartAtCut) {
        if (count == ends.size())
            makeRoom();
        ends[count] = cut;
        pure[count] = runStartAtCut <= unitStart;
    };
    // A cut is decided once the tie group after it is known: it ends a run
    // unless the groups on both sides share one target throughout.
    std::size_t runStart = start;   // first sample of the stretch of equal targets
    std::size_t groupStart = start; // first sample after the last admissible cut
    bool pending = listedFirst;
    bool pendingIsFirst = listedFirst;
    std::size_t pendingCut = start - 1; // unused unless listedFirst
    std::size_t pendingGroupStart = start;
    std::size_t pendingRunStart = start;
    // A tie is crossed by galloping to its last position; the stretch of
    // equal targets that reaches there is found looking back from it, no
    // further than the tie's first position.
    const float* v = self.sortedValues.memptr();
    const unsigned long* labels = nullptr;
    if constexpr (requires { self.singleOutputLabels(); })
        labels = self.singleOutputLabels();
    for (std::size_t i = start; i <= last; ++i) {
        if (i > start)
            runStart = self.sameTargets(i - 1, i) ? runStart : i;
        if (!valuesSeparable(v[i], v[i + 1])) {
            if (v[i] == v[i + 1]) {
                const std::size_t tieLast = lastOfTie(v, i, last + 1);
                std::size_t k = tieLast - 1;
                while (k > i && self.sameTargets(k - 1, k))
                    --k;
                if (k > i)
                    runStart = k;
                i = tieLast - 1; // the loop goes on at the tie's last position
            }
            continue;
        }
        const bool endsRun = pending & (pendingIsFirst | (runStart > pendingGroupStart));
        write(pendingCut, pendingRunStart);
        count += endsRun;
        unitStart = endsRun ? pendingCut + 1 : unitStart;
        pendingIsFirst = !pending;
        pending = true;
        pendingCut = i;
        pendingGroupStart = groupStart;
        pendingRunStart = runStart;
        groupStart = i + 1;
        // Along admissible cuts that each follow an admissible one, the
        // groups are single samples: a cut ends a run exactly when the labels
        // on its two sides differ, which one output's labels tell directly.
        if (labels == nullptr || pendingIsFirst || pendingGroupStart != pendingCut)
            continue;
        std::size_t j = i + 1;
        for (bool separable = true; separable && j <= last;) {
            const std::size_t stop = std::min(last + 1, j + kRunsChunk);
            if (ends.size() < count + kRunsChunk + 1)
                makeRoom();
            for (; j < stop; ++j) {
                separable = valuesSeparable(v[j], v[j + 1]);
                if (!separable)
                    break;
                const bool differ = labels[j - 1] != labels[j];
                ends[count] = j - 1;
                pure[count] = runStart <= unitStart;
                count += differ;
                unitStart = differ ? j : unitStart;
                runStart = differ ? j : runStart;
            }
        }
        // Cut j - 1 is the pending one now.
        pendingCut = j - 1;
        pendingGroupStart = j - 1;
        pendingRunStart = runStart;
        groupStart = j;
        i = j - 1;
    }
    if (pending) {
        write(pendingCut, pendingRunStart);
        ++count;
    }
    ends.resize(count);
    pure.resize(count);
}

// The runs of the whole feature, into runEnds and runIsPure.
template <class Self>
void listAllRuns(const Self& self, FastScanScratch& scratch) {
    listRunEnds(self, 0, self.sortedValues.n_elem - 2, false, scratch.runEnds, scratch.runIsPure);
    scratch.runsListed = true;
}

// Whether more than limit cuts are admissible, and so may end runs. Ties are
// galloped over, and the count stops once past the limit.
inline bool moreAdmissibleCutsThan(const float* v, std::size_t n, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < n && count <= limit; ++i) {
        if (valuesSeparable(v[i], v[i + 1]))
            ++count;
        else if (v[i] == v[i + 1])
            i = lastOfTie(v, i, n - 1) - 1; // on at the tie's last position
    }
    return count > limit;
}

// Decides once per splitter whether the fast search may skip the cuts inside
// runs. Skipping needs a splitter that allows it, finite values, and weights
// >= 0 whose sums are all exact in any order (weightSumsAreExact). Where
// searches pass over blocks, most of a long feature is never scanned, and
// unless its admissible cuts are few enough for its runs to be summed (below),
// each search lists the runs of the stretches it scans; should those add up to
// more than the feature, its runs are listed as a whole, once, and read from
// then on. (Runs of many distinct values that are few all the same are most
// often pure, and a pure run moves in one step without its sums.)
template <class Self>
void planRuns(const Self& self, FastScanScratch& scratch, const WeightFacts& weights) {
    const arma::Row<float>& values = self.sortedValues;
    const std::size_t n = values.n_elem;
    if (!scratch.plan.finiteValues || n < 2 || n != self.sortedWeights.n_elem ||
        n > self.targetSamples() || !weights.sumsExact || !weights.finiteNonnegative)
        return;
    scratch.plan.smallestWeight = weights.smallestPositive;
    scratch.plan.skipRuns = true;
    scratch.runsListed = false;
    scratch.listedApart = 0;
    scratch.runEnds.clear();
    scratch.runIsPure.clear();
    auto& sums = scratch.runSums;
    sums.clear();
    // Long features may get the block table, so that searches pass over blocks.
    scratch.blockSums.clear();
    const std::size_t flat = self.flatSize();
    if constexpr (BlockBounded<Self>)
        scratch.plan.blocksAllowed = n >= 4 * kRunBlock && flat <= kBlockTableWidth;
    // A feature of few distinct values has few runs, most of them with mixed
    // targets: their sums, one pass now, spare every search moving their
    // samples one by one. At most a byte per sample.
    const std::size_t fewRuns = n / sizeof(double) / std::max<std::size_t>(flat, 1);
    if (scratch.plan.blocksAllowed && moreAdmissibleCutsThan(values.memptr(), n, fewRuns))
        return;
    listAllRuns(self, scratch);
    const auto& ends = scratch.runEnds;
    if (!ends.empty() && ends.size() <= fewRuns) {
        sums.assign(ends.size() * flat, 0.0);
        for (std::size_t k = 0; k < ends.size(); ++k)
            self.sumRun(sums.data() + k * flat, k == 0 ? 0 : ends[k - 1] + 1, ends[k]);
    }
}

// Whether every value is finite: a block at a time, each without a branch
// per value, so that it vectorises and a non-finite value stops it in its block.
inline bool allFinite(const float* v, std::size_t n) {
    constexpr std::size_t kBlock = 1024;
    for (std::size_t start = 0; start < n; start += kBlock) {
        bool finite = true;
        const std::size_t end = std::min(n, start + kBlock);
        for (std::size_t i = start; i < end; ++i)
            finite &= std::fabs(v[i]) < INFINITY;
        if (!finite)
            return false;
    }
    return true;
}

template <class Self>
const SearchPlan& planSearch(const Self& self, FastScanScratch& scratch) {
    SearchPlan& plan = scratch.plan;
    if (plan.known)
        return plan;
    plan.known = true;
    const arma::Row<float>& values = self.sortedValues;
    plan.finiteValues = allFinite(values.memptr(), values.n_elem);
    // The splitter has told unit weights apart already; their facts need no
    // second reading.
    const WeightFacts weights = self.hasUnitWeights()
                                    ? constantWeightFacts(1.0f, self.sortedWeights.n_elem)
                                    : weightFacts(self.sortedWeights);
    plan.nonnegativeWeights = weights.finiteNonnegative;
    if constexpr (Self::kSkipsRuns) {
        static_assert(RunSkipping<Self>);
        planRuns(self, scratch, weights);
    }
    return plan;
}

// The fast search of one node; Unbounded asks the caller for the plain scan.
template <FastScannable Self>
ScanOutcome scanFast(Self& self, FastScanScratch& scratch, UnivariateSplitCandidate& node,
                     std::size_t minLeafSize) {
    const std::size_t b = node.begin;
    const std::size_t e = node.end;
    if (!nodeAdmitsSplit(node.count, node.weight, b, e, minLeafSize))
        return ScanOutcome::NoCut;
    if (e >= self.sortedValues.n_elem || e >= self.sortedWeights.n_elem)
        throw std::out_of_range("Mat::operator(): index out of bounds");
    self.checkFlatBounds(e);
    planSearch(self, scratch);

    std::vector<double>& bestLeft = scratch.bestLeft;
    std::vector<double>& bestRight = scratch.bestRight;
    // The kernel moves samples and estimates cuts, with the layout fixed at
    // compile time (statistics in registers) where it is small.
    const ScanOutcome outcome = self.withKernel([&](const auto& kernel) {
        return self.withWeightPrefix([&](const auto& prefix) {
            FastScan<Self, std::decay_t<decltype(kernel)>, std::decay_t<decltype(prefix)>> search(
                self, kernel, prefix, scratch, node, minLeafSize);
            return search.run(bestLeft, bestRight);
        });
    });
    if (outcome == ScanOutcome::Found) {
        storeChildStats(self.childStats(b, e), self.statsFromFlat(bestLeft.data()),
                        self.statsFromFlat(bestRight.data()));
    }
    return outcome;
}

// Completes a concrete splitter with the best-cut search bound to it (the fast
// one where Self::kFastScan) and the standard node-record score.
template <class Self, class Base>
class ScanningSplitter : public Base {
public:
    using Base::Base;
    using Base::score;

    double score(const UnivariateSplitCandidate& node) override {
        return this->score(this->getStats(node), node.begin, node.end);
    }
    bool findBestSplit(UnivariateSplitCandidate& node, std::size_t minLeafSize) override {
        if constexpr (Self::kFastScan) {
            const ScanOutcome outcome =
                scanFast(static_cast<Self&>(*this), fastScratch, node, minLeafSize);
            if (outcome != ScanOutcome::Unbounded)
                return outcome == ScanOutcome::Found;
        }
        return Base::scanForBestSplit(static_cast<Self&>(*this), node, minLeafSize);
    }

    // The search exactly as written, one exact score per cut: the reference
    // that the fast search is checked against.
    bool findBestSplitPlain(UnivariateSplitCandidate& node, std::size_t minLeafSize) {
        return Base::scanForBestSplit(static_cast<Self&>(*this), node, minLeafSize);
    }

    const FastScanScratch& fastSearch() const { return fastScratch; }

private:
    FastScanScratch fastScratch;
};

} // namespace sorbinet
