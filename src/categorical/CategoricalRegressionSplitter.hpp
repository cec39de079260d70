#pragma once

#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CategoryIndex.hpp"
#include "categorical/CriterionType.hpp"
#include "splitters/Criterion.hpp"
#include "splitters/SplitRules.hpp"

#include <armadillo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorbinet {

inline constexpr const char* kRegressionCriterionMessage =
    "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";

// Real targets of any list of samples: weighted variance and mean under
// SquaredError, weighted mean absolute deviation and median under
// AbsoluteError (which keeps no statistics).
class CategoricalRegressionSplitter final
    : public CategoricalSplitter<std::vector<double>, std::vector<float>> {
public:
    CategoricalRegressionSplitter(const arma::Mat<float>& data, const arma::Row<float>& weights,
                                  const std::vector<std::size_t>& featureIndices,
                                  const arma::Mat<float>& targets, CriterionType criterion)
        : CategoricalSplitter(data, weights, featureIndices), targets(targets),
          numOutputs(targets.n_rows), criterion(criterion) {}

    std::vector<float> ysForSamples(std::size_t output,
                                    const std::vector<std::size_t>& samples) const {
        std::vector<float> ys(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            ys[i] = targets(output, samples[i]);
        return ys;
    }

    std::vector<float> wsForSamples(const std::vector<std::size_t>& samples) const {
        std::vector<float> ws(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            ws[i] = weights(samples[i]);
        return ws;
    }

    NodeStats statsForSamples(const std::vector<std::size_t>& samples) override {
        if (criterion == AbsoluteError)
            return NodeStats(numOutputs);
        if (criterion != SquaredError)
            throw std::invalid_argument(kRegressionCriterionMessage);
        NodeStats stats(numOutputs, std::vector<double>{0.0, 0.0});
        for (const std::size_t s : samples) {
            const double w = static_cast<double>(weights(s));
            for (std::size_t j = 0; j < numOutputs; ++j) {
                const double y = static_cast<double>(targets(j, s));
                stats[j][0] += y * w;
                stats[j][1] += y * (w * y);
            }
        }
        return stats;
    }

    double score(const std::vector<std::size_t>& samples) override {
        if (samples.empty())
            return 0.0;
        const double W = weightOf(samples);
        if (W <= 0.0)
            return 0.0;
        if (criterion == AbsoluteError) {
            double total = 0.0;
            for (std::size_t j = 0; j < numOutputs; ++j)
                total += absoluteErrorOf(j, samples).mae;
            return total;
        }
        if (criterion == SquaredError)
            return Criterion::squaredError(statsForSamples(samples), W);
        throw std::invalid_argument(kRegressionCriterionMessage);
    }

    // The weighted median (AbsoluteError) or mean (SquaredError) of each
    // output; 0.0 for a list without positive weight.
    std::vector<float> predict(const std::vector<std::size_t>& samples) override {
        const double W = weightOf(samples);
        std::vector<float> result(numOutputs, 0.0f);
        if (criterion == AbsoluteError) {
            for (std::size_t j = 0; j < numOutputs; ++j)
                result[j] = static_cast<float>(absoluteErrorOf(j, samples).median);
            return result;
        }
        if (criterion != SquaredError)
            throw std::invalid_argument(kRegressionCriterionMessage);
        const NodeStats stats = statsForSamples(samples);
        if (W > 0.0) {
            for (std::size_t j = 0; j < numOutputs; ++j)
                result[j] = static_cast<float>(stats[j][0] / W);
        }
        return result;
    }

    const arma::Mat<float>& targets;
    std::size_t numOutputs;
    CriterionType criterion;

    // Absolute error along a chain. The rest node keeps, per output, its
    // samples in absoluteError's order; every category's two sides are scored
    // in one pass over it. Weights must be finite, not negative and their
    // sums exact: the weight below any position of a side is then the rest's
    // weight below it less the category's, so the median of every side is
    // found by bisection, and only the sums of target times weight, which are
    // not exact, run through the samples in order, as absoluteError adds them.
    bool startChain(CategoricalSplitCandidate& root) override {
        const std::size_t n = targets.n_cols;
        if (criterion != AbsoluteError || numOutputs == 0 || weights.n_elem != n ||
            data.n_cols != n || !weightSumsAreExact(weights))
            return false;
        for (const float w : weights) {
            if (w < 0.0f)
                return false;
        }
        if (!targets.is_finite())
            return false;
        const CategoryIndex& index = categoryIndex();
        restOrders.assign(numOutputs, {});
        root.score = 0.0;
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const std::vector<std::size_t>& sorted = targetOrder(j);
            std::vector<RestSample>& order = restOrders[j];
            order.resize(n);
            std::vector<float> ys(n);
            std::vector<float> ws(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t s = sorted[i];
                order[i] = {targets.at(j, s), weights[s], index.code(s), s};
                ys[i] = order[i].y;
                ws[i] = order[i].w;
            }
            root.score += Criterion::absoluteErrorPresorted(ys, ws).mae;
        }
        restCount = n;
        restWeight = 0.0;
        for (const float w : weights)
            restWeight += static_cast<double>(w);
        if (n == 0 || restWeight <= 0.0)
            root.score = 0.0;
        root.features = featureIndices;
        root.count = restCount;
        root.weight = restWeight;
        sideScores.assign(index.distinctRows(), {});
        return true;
    }

    bool searchChain(CategoricalSplitCandidate& node, std::size_t minLeafSize) override {
        const CategoryIndex& index = categoryIndex();
        std::vector<std::uint32_t> slotOf(index.distinctRows(), kNoSlot);
        std::vector<std::uint32_t> idOfSlot;
        for (const std::size_t f : node.features) {
            const std::uint32_t id = index.idOfRow(f);
            if (slotOf[id] == kNoSlot) {
                slotOf[id] = static_cast<std::uint32_t>(idOfSlot.size());
                idOfSlot.push_back(id);
            }
        }
        const std::size_t A = idOfSlot.size();
        std::vector<CategorySides> sides(A);
        for (std::size_t j = 0; j < numOutputs; ++j)
            scoreSides(restOrders[j], slotOf, sides, j == 0);
        for (std::size_t a = 0; a < A; ++a)
            sideScores[idOfSlot[a]] = sides[a];

        return chooseSplit(node, restCount, restWeight, node.score, minLeafSize,
                           [&](std::size_t f) { return sides[slotOf[index.idOfRow(f)]]; });
    }

    void splitChain(const CategoricalSplitCandidate& parent, CategoricalSplitCandidate& rest,
                    CategoricalSplitCandidate& category) override {
        const CategoryIndex& index = categoryIndex();
        const std::uint32_t chosen = index.idOfRow(parent.splitFeature);
        const CategorySides& side = sideScores[chosen];
        category.count = side.inCount;
        category.weight = side.inWeight;
        category.score = side.inScore;
        restCount -= side.inCount;
        restWeight -= side.inWeight;
        rest.count = restCount;
        rest.weight = restWeight;
        rest.score = side.outScore;
        for (std::vector<RestSample>& order : restOrders) {
            std::erase_if(order, [&](const RestSample& r) { return hasId(index, r, chosen); });
        }
    }

private:
    static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

    struct RestSample {
        float y;
        float w;
        std::uint32_t code; // CategoryIndex::code of the sample
        std::size_t sample;
    };

    static bool hasId(const CategoryIndex& index, const RestSample& r, std::uint32_t id) {
        if (!CategoryIndex::isMultiCode(r.code))
            return r.code == id;
        return index.has(r.sample, id);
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

    // Calls visit(slot) for each active category the sample has.
    template <class Visit>
    static void forEachSlot(const CategoryIndex& index, const RestSample& r,
                            const std::vector<std::uint32_t>& slotOf, Visit&& visit) {
        if (r.code == CategoryIndex::kNone)
            return;
        if (!CategoryIndex::isMultiCode(r.code)) {
            if (slotOf[r.code] != kNoSlot)
                visit(slotOf[r.code]);
            return;
        }
        index.forEachId(r.sample, [&](std::uint32_t id) {
            if (slotOf[id] != kNoSlot)
                visit(slotOf[id]);
        });
    }

    // Adds one output's absolute error of both sides of every active category
    // to sides; with counting, also their counts and weights.
    void scoreSides(const std::vector<RestSample>& order, const std::vector<std::uint32_t>& slotOf,
                    std::vector<CategorySides>& sides, bool counting) {
        const CategoryIndex& index = categoryIndex();
        const std::size_t m = order.size();
        const std::size_t A = sides.size();
        // below[i]: the rest's weight before position i; exact.
        std::vector<double> below(m + 1);
        below[0] = 0.0;
        for (std::size_t i = 0; i < m; ++i)
            below[i + 1] = below[i] + static_cast<double>(order[i].w);
        // Every category's positions, ascending, and its weight before each.
        std::vector<std::size_t> starts(A + 1, 0);
        for (std::size_t i = 0; i < m; ++i)
            forEachSlot(index, order[i], slotOf, [&](std::uint32_t a) { ++starts[a + 1]; });
        for (std::size_t a = 0; a < A; ++a)
            starts[a + 1] += starts[a];
        std::vector<std::uint32_t> positions(starts[A]);
        std::vector<double> inBelow(starts[A] + A); // per category: count + 1 entries
        {
            std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
            for (std::size_t i = 0; i < m; ++i)
                forEachSlot(index, order[i], slotOf, [&](std::uint32_t a) {
                    positions[next[a]++] = static_cast<std::uint32_t>(i);
                });
        }
        const auto inBelowOf = [&](std::size_t a) { return inBelow.data() + starts[a] + a; };
        for (std::size_t a = 0; a < A; ++a) {
            double* cumulative = inBelowOf(a);
            cumulative[0] = 0.0;
            for (std::size_t t = starts[a]; t < starts[a + 1]; ++t)
                cumulative[t - starts[a] + 1] =
                    cumulative[t - starts[a]] + static_cast<double>(order[positions[t]].w);
        }

        // The median of each side: its position k in the rest, the weight b
        // before it within the side, and the position of the side's sample
        // before it (m when there is none).
        struct Median {
            std::size_t k = 0;
            double b = 0.0;
            std::size_t previous = 0;
            double sum = 0.0;
        };
        std::vector<Median> in(A);
        std::vector<Median> out(A);
        // Snapshots of the running sums of target times weight: before the
        // median of each side, and at the end.
        struct Event {
            std::size_t position;
            std::uint32_t slot;
            bool inside;
        };
        std::vector<Event> events;
        events.reserve(2 * A);
        for (std::size_t a = 0; a < A; ++a) {
            const std::size_t first = starts[a];
            const std::size_t count = starts[a + 1] - first;
            const std::uint32_t* own = positions.data() + first;
            const double* cumulative = inBelowOf(a);
            // Weight before position i of the samples that lack the category.
            const auto outBelow = [&](std::size_t i) {
                const std::size_t t =
                    static_cast<std::size_t>(std::lower_bound(own, own + count, i) - own);
                return below[i] - cumulative[t];
            };
            in[a].sum = cumulative[count];
            out[a].sum = below[m] - in[a].sum;
            if (counting) {
                sides[a].inCount = count;
                sides[a].inWeight = in[a].sum;
            }
            if (in[a].sum > 0.0) {
                // The first sample whose weight takes the side past half.
                const double half = 0.5 * in[a].sum;
                const std::size_t t = static_cast<std::size_t>(
                    std::upper_bound(cumulative + 1, cumulative + count + 1, half,
                                     [](double h, double c) { return h < c; }) -
                    (cumulative + 1));
                in[a].k = own[t];
                in[a].b = cumulative[t];
                in[a].previous = t >= 1 ? own[t - 1] : m;
                events.push_back({in[a].k, static_cast<std::uint32_t>(a), true});
            }
            if (out[a].sum > 0.0) {
                const double half = 0.5 * out[a].sum;
                // Smallest i in [1, m] with outBelow(i) > half; the sample at
                // i - 1 lacks the category, since only such samples raise it.
                std::size_t lo = 1;
                std::size_t hi = m;
                while (lo < hi) {
                    const std::size_t mid = lo + (hi - lo) / 2;
                    if (outBelow(mid) > half)
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                const std::size_t k = lo - 1;
                out[a].k = k;
                out[a].b = outBelow(k);
                out[a].previous = m;
                const std::size_t t =
                    static_cast<std::size_t>(std::lower_bound(own, own + count, k) - own);
                // Walk back over the category's own samples just before k.
                std::size_t i = k;
                std::size_t ownBefore = t;
                while (i > 0) {
                    --i;
                    if (ownBefore > 0 && own[ownBefore - 1] == i) {
                        --ownBefore;
                        continue;
                    }
                    out[a].previous = i;
                    break;
                }
                events.push_back({k, static_cast<std::uint32_t>(a), false});
            }
        }
        std::sort(events.begin(), events.end(),
                  [](const Event& x, const Event& z) { return x.position < z.position; });

        // One pass in order: every side adds target times weight of its own
        // samples, exactly as absoluteError adds them. A sample is added to
        // the out side of every category, then the out sides of its own
        // categories get their previous totals back.
        std::vector<double> inTotals(A, 0.0);
        std::vector<double> outTotals(A + A % 2, 0.0); // even: two lanes at a time
        std::vector<double> inBefore(A, 0.0);
        std::vector<double> outBefore(A, 0.0);
        std::vector<std::uint32_t> ownSlots;
        std::vector<double> saved;
        std::size_t e = 0;
        for (std::size_t i = 0; i < m; ++i) {
            for (; e < events.size() && events[e].position == i; ++e)
                (events[e].inside ? inBefore : outBefore)[events[e].slot] =
                    (events[e].inside ? inTotals : outTotals)[events[e].slot];
            const RestSample& r = order[i];
            const double yw = static_cast<double>(r.y) * static_cast<double>(r.w);
            std::uint32_t own = kNoSlot;
            if (CategoryIndex::isMultiCode(r.code)) {
                ownSlots.clear();
                forEachSlot(index, r, slotOf, [&](std::uint32_t a) { ownSlots.push_back(a); });
                saved.resize(ownSlots.size());
                for (std::size_t o = 0; o < ownSlots.size(); ++o)
                    saved[o] = outTotals[ownSlots[o]];
            } else if (r.code != CategoryIndex::kNone) {
                own = slotOf[r.code];
            }
            const double ownTotal = own != kNoSlot ? outTotals[own] : 0.0;
            addToAll(outTotals, yw);
            if (own != kNoSlot) {
                outTotals[own] = ownTotal;
                inTotals[own] += yw;
            } else if (CategoryIndex::isMultiCode(r.code)) {
                for (std::size_t o = 0; o < ownSlots.size(); ++o) {
                    outTotals[ownSlots[o]] = saved[o];
                    inTotals[ownSlots[o]] += yw;
                }
            }
        }

        const auto mae = [&](const Median& median, double total, double p) {
            if (median.sum <= 0.0)
                return 0.0;
            double d = static_cast<double>(order[median.k].y);
            const double half = 0.5 * median.sum;
            // Exactly half the weight below: the two middle targets share it.
            if (median.previous != m && isMedianTie(median.b, half))
                d = (static_cast<double>(order[median.k].y) +
                     static_cast<double>(order[median.previous].y)) *
                    0.5;
            const double b = median.b;
            const double sum = median.sum;
            return ((b * d - p) + ((total - p) - (sum - b) * d)) / sum;
        };
        for (std::size_t a = 0; a < A; ++a) {
            sides[a].inScore += mae(in[a], inTotals[a], inBefore[a]);
            sides[a].outScore += mae(out[a], outTotals[a], outBefore[a]);
        }
    }

    // Criterion::absoluteError of the listed samples' targets of one output.
    // A long list is not sorted: the samples are picked, in order, from all
    // training samples sorted once the way absoluteError sorts, which yields
    // the same sequence of (target, weight) pairs and so the same result.
    AbsoluteErrorResult absoluteErrorOf(std::size_t output,
                                        const std::vector<std::size_t>& samples) {
        const std::size_t n = targets.n_cols;
        if (samples.size() * 8 < n || weights.n_elem != n) {
            std::vector<float> ys = ysForSamples(output, samples);
            std::vector<float> ws = wsForSamples(samples);
            if (output >= ranks.size() || ranks[output].empty())
                return Criterion::absoluteError(ys, ws);
            // A short list in the known order: sorted by rank, not by value.
            const std::vector<std::size_t>& rank = ranks[output];
            std::vector<std::pair<std::size_t, std::size_t>> byRank(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i)
                byRank[i] = {rank[samples[i]], i};
            std::sort(byRank.begin(), byRank.end());
            std::vector<float> sortedYs(samples.size());
            std::vector<float> sortedWs(samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                sortedYs[i] = ys[byRank[i].second];
                sortedWs[i] = ws[byRank[i].second];
            }
            return Criterion::absoluteErrorPresorted(sortedYs, sortedWs);
        }
        const std::vector<std::size_t>& order = targetOrder(output);
        for (const std::size_t s : samples)
            ++listed.at(s);
        std::vector<float> ys;
        std::vector<float> ws;
        ys.reserve(samples.size());
        ws.reserve(samples.size());
        for (const std::size_t s : order) {
            for (std::uint32_t copy = 0; copy < listed[s]; ++copy) {
                ys.push_back(targets(output, s));
                ws.push_back(weights(s));
            }
        }
        for (const std::size_t s : samples)
            listed[s] = 0;
        return Criterion::absoluteErrorPresorted(ys, ws);
    }

    // All training samples in absoluteError's order of one output's (target,
    // weight) pairs, sorted on first use; weights as long as the targets.
    const std::vector<std::size_t>& targetOrder(std::size_t output) {
        const std::size_t n = targets.n_cols;
        if (sortedSamples.empty()) {
            sortedSamples.resize(numOutputs);
            ranks.resize(numOutputs);
            listed.assign(n, 0);
        }
        std::vector<std::size_t>& order = sortedSamples[output];
        if (!order.empty() || n == 0)
            return order;
        order.resize(n);
        if (!orderByKeys(output, order)) {
            for (std::size_t s = 0; s < n; ++s)
                order[s] = s;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) {
                return Criterion::targetBefore(targets(output, a), weights(a), targets(output, c),
                                               weights(c));
            });
        }
        std::vector<std::size_t>& rank = ranks[output];
        rank.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            rank[order[i]] = i;
        return order;
    }

    // targetBefore, for finite targets and finite weights that are not
    // negative, as integer keys: the target's value (both zeros as one), the
    // weight's value descending, then the signs of zero targets and zero
    // weights, plus first. Integer comparisons sort several times faster.
    bool orderByKeys(std::size_t output, std::vector<std::size_t>& order) const {
        const std::size_t n = targets.n_cols;
        struct Keyed {
            std::uint64_t key;
            std::uint32_t zeroSigns;
            std::size_t sample;
        };
        std::vector<Keyed> keyed(n);
        const float* y = targets.memptr();
        for (std::size_t s = 0; s < n; ++s) {
            const float target = y[s * numOutputs + output];
            const float weight = weights[s];
            if (!std::isfinite(target) || !std::isfinite(weight) || weight < 0.0f)
                return false;
            const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
            const std::uint32_t yBits = target == 0.0f ? 0u : bits(target);
            // Ascending unsigned order of floats: negatives reversed below positives.
            const std::uint32_t yKey = (yBits >> 31) != 0 ? ~yBits : (yBits | 0x80000000u);
            const std::uint32_t wKey = ~(weight == 0.0f ? 0u : bits(weight));
            const std::uint32_t zeroSigns = (target == 0.0f ? (bits(target) >> 31) << 1 : 0u) |
                                            (weight == 0.0f ? bits(weight) >> 31 : 0u);
            keyed[s] = {(static_cast<std::uint64_t>(yKey) << 32) | wKey, zeroSigns, s};
        }
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& c) {
            return a.key != c.key ? a.key < c.key : a.zeroSigns < c.zeroSigns;
        });
        for (std::size_t i = 0; i < n; ++i)
            order[i] = keyed[i].sample;
        return true;
    }

    std::vector<std::vector<std::size_t>> sortedSamples; // per output, built on first use
    std::vector<std::vector<std::size_t>> ranks;         // per output, positions in sortedSamples
    std::vector<std::uint32_t> listed;               // how often each sample is in the list at hand
    std::vector<std::vector<RestSample>> restOrders; // per output, the chain's rest node
    std::size_t restCount = 0;
    double restWeight = 0.0;
    std::vector<CategorySides> sideScores; // per category id, from the last search
};

} // namespace sorbinet
