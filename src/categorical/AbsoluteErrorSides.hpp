#pragma once

#include "categorical/CategoryIndex.hpp"
#include "splitters/SplitRules.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace sorbinet {

// One sample of the chain's rest node, for one output.
struct RestSample {
    float y;
    float w;
    std::uint32_t code; // CategoryIndex::code of the sample
    std::size_t sample;

    bool has(const CategoryIndex& index, std::uint32_t id) const {
        if (!CategoryIndex::isMultiCode(code))
            return code == id;
        return index.has(sample, id);
    }
};

// The categories a chain search asks about, numbered by slot in the order the
// node lists them; a category listed twice has one slot.
class ActiveCategories {
public:
    static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

    ActiveCategories(const CategoryIndex& categories, const std::vector<std::size_t>& features)
        : index(categories), slotOfId(categories.distinctRows(), kNoSlot) {
        for (const std::size_t f : features) {
            const std::uint32_t id = index.idOfRow(f);
            if (slotOfId[id] == kNoSlot) {
                // Ids are 32 bits, so are slots.
                slotOfId[id] = static_cast<std::uint32_t>(idOfSlot.size());
                idOfSlot.push_back(id);
            }
        }
    }

    std::size_t size() const { return idOfSlot.size(); }
    std::uint32_t id(std::size_t slot) const { return idOfSlot[slot]; }
    std::uint32_t slotOfRow(std::size_t row) const { return slotOfId[index.idOfRow(row)]; }
    // The slot of a category id; kNoSlot when the node does not ask about it.
    std::uint32_t slotOf(std::uint32_t id) const { return slotOfId[id]; }

    // Calls visit(slot) for each active category the sample has.
    template <class Visit>
    void forEachSlot(const RestSample& r, Visit&& visit) const {
        if (r.code == CategoryIndex::kNone)
            return;
        if (!CategoryIndex::isMultiCode(r.code)) {
            if (slotOfId[r.code] != kNoSlot)
                visit(slotOfId[r.code]);
            return;
        }
        index.forEachId(r.sample, [&](std::uint32_t own) {
            if (slotOfId[own] != kNoSlot)
                visit(slotOfId[own]);
        });
    }

private:
    const CategoryIndex& index;
    std::vector<std::uint32_t> slotOfId;
    std::vector<std::uint32_t> idOfSlot;
};

// The absolute error of both sides of every active category of the rest node,
// for one output, without splitting the node into lists: each side's error is
// Criterion::absoluteErrorPresorted of that side's samples, to the last bit.
//
// The samples come in absoluteError's order, with weights that are finite,
// not negative and whose sums are exact. The weight below any position of a
// side is then the rest's weight below it less the category's (or the
// category's alone), so the median of every side is found by bisection; only
// the sums of target times weight, which are not exact, run through the
// samples in order, as absoluteError adds them. The stages: sum the rest's
// weights, group the positions by category, place every side's median, then
// one pass in order that records each side's sums before its median.
class AbsoluteErrorSides {
public:
    // Keeps both references: the errors read their medians' targets from rest.
    AbsoluteErrorSides(const std::vector<RestSample>& rest, const ActiveCategories& categories)
        : order(rest), active(categories), m(rest.size()), A(categories.size()) {
        sumRestWeights();
        groupByCategory();
        placeMedians();
        sumInOrder();
    }

    // The samples of the rest that have the category of this slot, and their weight.
    std::size_t inCount(std::size_t slot) const { return starts[slot + 1] - starts[slot]; }
    double inWeight(std::size_t slot) const { return in[slot].sum; }
    // The mean absolute deviation of each side from its weighted median; 0
    // for a side without positive weight.
    double inError(std::size_t slot) const {
        return sideError(in[slot], inTotals[slot], inBefore[slot]);
    }
    double outError(std::size_t slot) const {
        return sideError(out[slot], outTotals[slot], outBefore[slot]);
    }

private:
    // One category's samples: their positions in the rest, ascending, and the
    // category's weight before each (count + 1 entries, from 0).
    struct CategorySamples {
        const std::uint32_t* positions;
        const double* weightBelow;
        std::size_t count;
    };

    // The median of one side: its position k in the rest, the weight below it
    // within the side, the position of the side's sample before it (m when
    // there is none), and the side's weight.
    struct Median {
        std::size_t k = 0;
        double below = 0.0;
        std::size_t previous = 0;
        double sum = 0.0;
    };

    // Where the pass in order records a side's running sum of target times
    // weight: just before the side's median.
    struct Snapshot {
        std::size_t position;
        std::uint32_t slot;
        bool inside;
    };

    CategorySamples category(std::size_t a) const {
        return {positions.data() + starts[a], inBelow.data() + starts[a] + a, inCount(a)};
    }

    // below[i]: the rest's weight before position i; exact.
    void sumRestWeights() {
        below.resize(m + 1);
        below[0] = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            below[i + 1] = below[i] + static_cast<double>(order[i].w);
    }

    // Every category's positions, ascending, and its weight before each.
    void groupByCategory() {
        starts.assign(A + 1, 0);
        for (std::size_t i = 0; i < m; ++i)
            active.forEachSlot(order[i], [&](std::uint32_t a) { ++starts[a + 1]; });
        for (std::size_t a = 0; a < A; ++a)
            starts[a + 1] += starts[a];
        // Positions below m; the chain keeps no more samples than 32 bits count.
        positions.resize(starts[A]);
        inBelow.resize(starts[A] + A);
        {
            std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
            for (std::size_t i = 0; i < m; ++i)
                active.forEachSlot(order[i], [&](std::uint32_t a) {
                    positions[next[a]++] = static_cast<std::uint32_t>(i);
                });
        }
        for (std::size_t a = 0; a < A; ++a) {
            double* cumulative = inBelow.data() + starts[a] + a;
            cumulative[0] = 0.0;
            for (std::size_t t = starts[a]; t < starts[a + 1]; ++t)
                cumulative[t - starts[a] + 1] =
                    cumulative[t - starts[a]] + static_cast<double>(order[positions[t]].w);
        }
    }

    // Both medians of every category with weight on that side, and the
    // snapshots before them, by position.
    void placeMedians() {
        in.resize(A);
        out.resize(A);
        snapshots.reserve(2 * A);
        for (std::size_t a = 0; a < A; ++a) {
            const CategorySamples own = category(a);
            in[a].sum = own.weightBelow[own.count];
            out[a].sum = below[m] - in[a].sum;
            const auto slot = static_cast<std::uint32_t>(a);
            if (in[a].sum > 0.0) {
                in[a] = inMedian(own, in[a].sum);
                snapshots.push_back({in[a].k, slot, true});
            }
            if (out[a].sum > 0.0) {
                out[a] = outMedian(own, out[a].sum);
                snapshots.push_back({out[a].k, slot, false});
            }
        }
        std::sort(snapshots.begin(), snapshots.end(),
                  [](const Snapshot& x, const Snapshot& z) { return x.position < z.position; });
    }

    // The median of the samples that have the category: the first whose
    // weight takes the side past half.
    Median inMedian(const CategorySamples& own, double sum) const {
        const double half = 0.5 * sum;
        const double* past =
            std::upper_bound(own.weightBelow + 1, own.weightBelow + own.count + 1, half);
        const auto t = static_cast<std::size_t>(past - (own.weightBelow + 1));
        return {own.positions[t], own.weightBelow[t], t >= 1 ? own.positions[t - 1] : m, sum};
    }

    // Weight before position i of the samples that lack the category.
    double outBelow(const CategorySamples& own, std::size_t i) const {
        const auto t = static_cast<std::size_t>(
            std::lower_bound(own.positions, own.positions + own.count, i) - own.positions);
        return below[i] - own.weightBelow[t];
    }

    // The median of the samples that lack the category, by bisection over
    // the rest's positions.
    Median outMedian(const CategorySamples& own, double sum) const {
        const double half = 0.5 * sum;
        // Smallest i in [1, m] with outBelow(i) > half; the sample at i - 1
        // lacks the category, since only such samples raise it.
        std::size_t lo = 1;
        std::size_t hi = m;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (outBelow(own, mid) > half)
                hi = mid;
            else
                lo = mid + 1;
        }
        const std::size_t k = lo - 1;
        Median median{k, outBelow(own, k), m, sum};
        // Walk back over the category's own samples just before k.
        std::size_t ownBefore = static_cast<std::size_t>(
            std::lower_bound(own.positions, own.positions + own.count, k) - own.positions);
        for (std::size_t i = k; i > 0;) {
            --i;
            if (ownBefore > 0 && own.positions[ownBefore - 1] == i) {
                --ownBefore;
                continue;
            }
            median.previous = i;
            break;
        }
        return median;
    }

    // One pass in order: every side adds target times weight of its own
    // samples, exactly as absoluteError adds them. A sample is added to the
    // out side of every category, then the out sides of its own categories
    // get their previous totals back. The pass works on locals: addToAll's
    // vector stores may alias any memory, and members would be reloaded after
    // every sample.
    void sumInOrder() {
        std::vector<double> inSums(A, 0.0);
        std::vector<double> outSums(A + A % 2, 0.0); // even: two lanes at a time
        std::vector<double> inSumsBefore(A, 0.0);
        std::vector<double> outSumsBefore(A, 0.0);
        const RestSample* rest = order.data();
        const std::size_t count = m;
        const Snapshot* snapshot = snapshots.data();
        const Snapshot* lastSnapshot = snapshot + snapshots.size();
        std::vector<std::uint32_t> ownSlots;
        std::vector<double> saved;
        for (std::size_t i = 0; i < count; ++i) {
            for (; snapshot != lastSnapshot && snapshot->position == i; ++snapshot) {
                if (snapshot->inside)
                    inSumsBefore[snapshot->slot] = inSums[snapshot->slot];
                else
                    outSumsBefore[snapshot->slot] = outSums[snapshot->slot];
            }
            const RestSample& r = rest[i];
            const double yw = static_cast<double>(r.y) * static_cast<double>(r.w);
            std::uint32_t own = ActiveCategories::kNoSlot;
            if (CategoryIndex::isMultiCode(r.code)) {
                ownSlots.clear();
                active.forEachSlot(r, [&](std::uint32_t a) { ownSlots.push_back(a); });
                saved.resize(ownSlots.size());
                for (std::size_t o = 0; o < ownSlots.size(); ++o)
                    saved[o] = outSums[ownSlots[o]];
            } else if (r.code != CategoryIndex::kNone) {
                own = active.slotOf(r.code);
            }
            const double ownTotal = own != ActiveCategories::kNoSlot ? outSums[own] : 0.0;
            addToAll(outSums, yw);
            if (own != ActiveCategories::kNoSlot) {
                outSums[own] = ownTotal;
                inSums[own] += yw;
            } else if (CategoryIndex::isMultiCode(r.code)) {
                for (std::size_t o = 0; o < ownSlots.size(); ++o) {
                    outSums[ownSlots[o]] = saved[o];
                    inSums[ownSlots[o]] += yw;
                }
            }
        }
        inTotals = std::move(inSums);
        outTotals = std::move(outSums);
        inBefore = std::move(inSumsBefore);
        outBefore = std::move(outSumsBefore);
    }

    // totals[a] += value for every a; totals has an even length.
    static void addToAll(std::vector<double>& totals, double value) {
        double* t = totals.data();
        const std::size_t count = totals.size();
#if defined(__SSE2__)
        const __m128d add = _mm_set1_pd(value);
        for (std::size_t a = 0; a < count; a += 2)
            _mm_storeu_pd(t + a, _mm_add_pd(_mm_loadu_pd(t + a), add));
#else
        for (std::size_t a = 0; a < count; ++a)
            t[a] += value;
#endif
    }

    // absoluteErrorPresorted's error from the side's median, its total of
    // target times weight and that total before the median.
    double sideError(const Median& median, double total, double before) const {
        if (median.sum <= 0.0)
            return 0.0;
        const double y = static_cast<double>(order[median.k].y);
        const double half = 0.5 * median.sum;
        double d = y;
        // Exactly half the weight below: the two middle targets share it.
        if (median.previous != m && isMedianTie(median.below, half))
            d = (y + static_cast<double>(order[median.previous].y)) * 0.5;
        const double b = median.below;
        const double sum = median.sum;
        const double p = before;
        return ((b * d - p) + ((total - p) - (sum - b) * d)) / sum;
    }

    const std::vector<RestSample>& order;
    const ActiveCategories& active;
    std::size_t m; // samples in the rest
    std::size_t A; // active categories
    std::vector<double> below;
    std::vector<std::size_t> starts; // category a's positions: starts[a] .. starts[a + 1] - 1
    std::vector<std::uint32_t> positions;
    std::vector<double> inBelow; // per category: count + 1 entries
    std::vector<Median> in;
    std::vector<Median> out;
    std::vector<Snapshot> snapshots;
    std::vector<double> inTotals;
    std::vector<double> outTotals;
    std::vector<double> inBefore;
    std::vector<double> outBefore;
};

} // namespace sorbinet
