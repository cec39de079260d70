#pragma once

// Listing the runs of equal targets, whose inner cuts the fast search may skip.

#include "splitters/SplitRules.hpp"
#include "splitters/fastscan/Scratch.hpp"
#include "splitters/fastscan/Ties.hpp"
#include "util/LargeBuffer.hpp"

#include <algorithm>
#include <cstddef>

namespace sorbinet {

// Finding runs makes room for this many more run ends at a time.
inline constexpr std::size_t kRunsChunk = 4096;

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

// The runs of the whole feature, into the run lists.
template <class Self>
void listAllRuns(const Self& self, FastScanScratch& scratch) {
    listRunEnds(self, 0, self.sortedValues.n_elem - 2, false, scratch.runs.ends,
                scratch.runs.isPure);
    scratch.runs.listed = true;
}

} // namespace sorbinet
