#pragma once

// What a splitter's first fast search decides for all of them: whether runs
// are skipped, listed or summed, and whether blocks may be passed over.

#include "splitters/fastscan/Concepts.hpp"
#include "splitters/fastscan/Runs.hpp"
#include "splitters/fastscan/Scratch.hpp"
#include "splitters/fastscan/Ties.hpp"
#include "util/WeightSums.hpp"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace sorbinet {

// Row k of the block table: the flat class weights of positions before
// k * kTableStride, each row summed on from the one before.
template <class Self>
void makeBlockTable(const Self& self, FastScanScratch& scratch) {
    const std::size_t n = self.sortedValues.n_elem;
    const std::size_t flat = self.flatSize();
    const std::size_t rows = n / kTableStride + 1;
    auto& table = scratch.blocks.table;
    table.assign(rows * flat, 0.0);
    for (std::size_t k = 1; k < rows; ++k) {
        double* row = table.data() + k * flat;
        std::copy(row - flat, row, row);
        self.sumRun(row, (k - 1) * kTableStride, k * kTableStride - 1);
    }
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
    scratch.runs.listed = false;
    scratch.runs.listedApart = 0;
    scratch.runs.ends.clear();
    scratch.runs.isPure.clear();
    auto& sums = scratch.runs.sums;
    sums.clear();
    // Long features may get the block table, so that searches pass over blocks.
    scratch.blocks.table.clear();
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
    const auto& ends = scratch.runs.ends;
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

} // namespace sorbinet
