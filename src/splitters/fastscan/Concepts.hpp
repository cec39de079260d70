#pragma once

// What the fast best-cut search asks of a splitter and of its kernel, and how a
// search and its steps end.

#include "splitters/Splitter.hpp"

#include <concepts>
#include <cstddef>
#include <type_traits>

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

} // namespace sorbinet
