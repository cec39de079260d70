#pragma once

// The base that binds a concrete splitter to its best-cut searches, fast and
// plain.

#include "splitters/Splitter.hpp"
#include "splitters/fastscan/Concepts.hpp"
#include "splitters/fastscan/Plan.hpp"
#include "splitters/fastscan/Scratch.hpp"
#include "splitters/fastscan/Search.hpp"

#include <stdexcept>
#include <type_traits>
#include <vector>

namespace sorbinet {

// The fast search of one node; Unbounded asks the caller for the plain scan.
template <FastScannable Self>
ScanOutcome scanFast(Self& self, FastScanScratch& scratch, UnivariateSplitCandidate& node,
                     std::size_t minLeafSize) {
    const std::size_t b = node.begin;
    const std::size_t e = node.end;
    if (!nodeAdmitsSplit(node.count, node.weight, b, e, minLeafSize))
        return ScanOutcome::NoCut;
    if (e >= self.sortedValues.n_elem || e >= self.sortedWeights.n_elem)
        throw std::out_of_range(kIndexOutOfBounds);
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
