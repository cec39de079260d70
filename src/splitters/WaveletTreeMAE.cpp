#include "splitters/WaveletTreeMAE.hpp"
#include "splitters/SplitRules.hpp"

#include "util/SortByFeature.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <type_traits>

// A query counts bits with popcount at every level. The x86-64 baseline has no popcount
// instruction and counts through a library call, several times slower; so the queries are also
// compiled for CPUs that have it, and the loader picks the copy once.
#if defined(__x86_64__) && defined(__ELF__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define SORBINET_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#endif
#endif
#ifndef SORBINET_POPCOUNT_CLONES
#define SORBINET_POPCOUNT_CLONES
#endif

namespace sorbinet {

namespace {

// The sort key of a value in the float order, extended so that NaN sorts above every number
// (sorting must stay well defined whatever values arrive); the same for equal values, 0.0 and
// -0.0 included, and for all NaNs.
std::uint32_t rankKey(float value) {
    if (std::isnan(value))
        return UINT32_MAX;
    return orderedKey(value == 0.0f ? 0.0f : value);
}

// What a node keeps while the tree is built: nothing (the root and right children), its prefix
// sums, or on a replayed level its items.
enum class Keeps { nothing, sums, items };
template <Keeps keeps>
using Kept = std::integral_constant<Keeps, keeps>;

// Depth of the deepest leaf over `sigma` ranks; the left half is never the smaller one.
std::size_t treeDepth(int sigma) {
    std::size_t depth = 0;
    for (long long size = sigma; size > 1; size = (size + 1) / 2)
        ++depth;
    return depth;
}

} // namespace

WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights,
                               const double* weightPrefix, WeightSums weightSums,
                               std::uint32_t* valueOrder) {
    if (arr.n_elem > static_cast<arma::uword>(std::numeric_limits<int>::max()))
        throw std::invalid_argument(
            "WaveletTreeMAE: arr holds more than 2147483647 values, the most positions an int "
            "can address");
    if (weights.n_elem != arr.n_elem)
        throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");
    n = static_cast<int>(arr.n_elem);

    // Each run of equivalent values in the sorted order is one rank. The sort is stable, so the
    // run's first record is the form of the value met first in the array (0.0 or -0.0, which
    // NaN).
    {
        LargeVector<std::uint64_t> records(arr.n_elem);
        // A position fits in 32 bits, as it fits in an int.
        for (std::size_t i = 0; i < records.size(); ++i)
            records[i] = std::uint64_t{rankKey(arr[i])} << 32 | static_cast<std::uint32_t>(i);
        radixSortByKey(records);
        if (valueOrder != nullptr) {
            for (std::size_t i = 0; i < records.size(); ++i)
                valueOrder[i] = static_cast<std::uint32_t>(records[i]);
        }
        const auto forEachRun = [&records](auto&& visit) {
            for (std::size_t i = 0; i < records.size();) {
                std::size_t j = i + 1;
                while (j < records.size() && (records[j] >> 32) == (records[i] >> 32))
                    ++j;
                visit(static_cast<std::uint32_t>(records[i]), j);
                i = j;
            }
        };
        std::size_t runs = 0;
        forEachRun([&runs](std::uint32_t, std::size_t) { ++runs; });
        distinctValues.reserve(runs);
        rankStart.reserve(runs + 1);
        rankStart.push_back(0);
        forEachRun([&](std::uint32_t first, std::size_t end) {
            distinctValues.push_back(arr[first]);
            rankStart.push_back(static_cast<std::uint32_t>(end));
        });
    } // the sort's records are freed before the levels are allocated, to lower the peak
    sigma = static_cast<int>(distinctValues.size());
    orderedCount = sigma > 0 && std::isnan(distinctValues.back()) ? sigma - 1 : sigma;
    if (n == 0) {
        rankStart.clear();
        return;
    }
    maxRank = sigma - 1;

    // The size of every level below the root: the positions of its left children.
    const std::size_t depth = treeDepth(sigma);
    const std::size_t topRank = distinctValues.size() - 1;
    std::vector<std::size_t> entries(depth + 1, 0);
    // And the most positions of a left child on each level, and of a right child below the
    // root.
    std::vector<std::size_t> largestLeft(depth + 1, 0);
    std::size_t largestRight = 0;
    auto countLeft = [&](auto& self, std::size_t d, std::size_t lo, std::size_t hi) -> void {
        if (lo == hi)
            return;
        const std::size_t mid = lo + (hi - lo) / 2;
        const std::size_t left = rankStart[mid + 1] - rankStart[lo];
        entries[d + 1] += left;
        largestLeft[d + 1] = std::max(largestLeft[d + 1], left);
        if (d > 0)
            largestRight =
                std::max<std::size_t>(largestRight, rankStart[hi + 1] - rankStart[mid + 1]);
        self(self, d + 1, lo, mid);
        self(self, d + 1, mid + 1, hi);
    };
    countLeft(countLeft, 0, 0, topRank);
    const bool unitWeights =
        weightSums == WeightSums::countedWhenUnit &&
        std::all_of(weights.begin(), weights.end(), [](float w) { return w == 1.0f; });
    auto replayedFrom = static_cast<unsigned>(depth + 1);
    while (!unitWeights && replayedFrom > 1 && largestLeft[replayedFrom - 1] <= kReplayMost)
        --replayedFrom;
    levels = Levels(entries, replayedFrom, arr.n_elem / 64 + 1, unitWeights);
    if (levels.countsWeights)
        buildLevels<UnitItem>(arr, weights, largestRight);
    else
        buildLevels<Item>(arr, weights, largestRight);
    // The root's sums come last, once the building's items are gone, to lower the peak.
    const std::size_t n1 = arr.n_elem + 1;
    rootWeightedValueBefore.resize(n1);
    rootWeightedValueBefore[0] = 0.0;
    for (std::size_t i = 0; i < arr.n_elem; ++i) {
        const double w = weights[i];
        const double y = arr[i];
        rootWeightedValueBefore[i + 1] = rootWeightedValueBefore[i] + w * y;
    }
    sharedWeightPrefix = weightPrefix;
    if (weightPrefix == nullptr) {
        ownWeightPrefix.resize(n1);
        ownWeightPrefix[0] = 0.0;
        for (std::size_t i = 0; i < arr.n_elem; ++i)
            ownWeightPrefix[i + 1] = ownWeightPrefix[i] + static_cast<double>(weights[i]);
    }
}

template <class Carried>
Carried WaveletTreeMAE::carried(float value, float weight) {
    if constexpr (std::is_same_v<Carried, UnitItem>)
        return {value};
    else
        return {value, weight};
}

template <class Carried>
void WaveletTreeMAE::buildLevels(const arma::Row<float>& arr, const arma::Row<float>& weights,
                                 std::size_t largestRight) {
    const std::size_t depth = levels.count() - 1;
    const std::size_t topRank = distinctValues.size() - 1;
    const bool unitWeights = levels.countsWeights;
    // How many entries of each level are made so far.
    std::vector<std::size_t> made(depth + 1, 0);
    // Node [lo, hi] below the root holds its values and weights in position order in
    // items[rankStart[lo] .. rankStart[hi + 1]), its span, and hands them on within that span:
    // the left child's to its front in place (no item is written before it is read), the right
    // child's through a spill to its back. The root reads arr and weights themselves. One
    // array of items and a spill of the largest right child below the root, rather than two
    // arrays of items, lower the peak. Carrying the items themselves keeps every pass
    // sequential. The spill is the array's tail, from n on, so that where an item goes is an
    // index chosen without a branch: a branch on which side a value lies is mispredicted half
    // the time on noisy values.
    LargeVector<Carried> items(arr.n_elem + largestRight + 1);
    const std::size_t spill = arr.n_elem;
    // The next prefix entry of a node, its sums running on by one item.
    const auto appendSum = [unitWeights](Prefix& running, double*& entry, const auto& item) {
        const double w = item.weight;
        const double y = item.value;
        running.weight = running.weight + w;
        running.weightedValue = running.weightedValue + w * y;
        if (unitWeights) {
            *entry++ = running.weightedValue;
        } else {
            entry[0] = running.weight;
            entry[1] = running.weightedValue;
            entry += 2;
        }
    };
    // Calls step(i) for every position i of a node of level d in order, which returns 1 when
    // the position goes left, else 0. The bits are gathered a word at a time, in a loop of
    // their own so that the loop over positions tests nothing more; a node's first and last
    // words may be shared with its neighbours, so words are merged in, not stored.
    const auto gatherBits = [&](std::size_t d, std::size_t begin, std::size_t end, auto&& step) {
        for (std::size_t i = begin; i < end;) {
            const std::size_t wordEnd = std::min(end, (i | 63) + 1);
            std::uint64_t word = 0;
            for (; i < wordEnd; ++i)
                word |= std::uint64_t{step(i)} << (i % 64);
            levels.word(d, (i - 1) / 64).goesLeft |= word;
        }
    };
    // Depth first, left before right, reaches the left children of every level in rank
    // order, the order of their prefix entries.
    auto build = [&](auto& self, std::size_t d, std::size_t lo, std::size_t hi, auto summed,
                     auto fromInput) -> void {
        const std::size_t begin = rankStart[lo];
        const std::size_t end = rankStart[hi + 1];
        if (begin == end)
            return;
        const auto itemAt = [&](std::size_t i) {
            if constexpr (fromInput)
                return carried<Carried>(arr[i], weights[i]);
            else
                return items[i];
        };
        // A summed node's entries are the next end - begin of its level: prefix sums, or on a
        // replayed level the items themselves.
        double* entry = nullptr;
        Item* kept = nullptr;
        if constexpr (summed == Keeps::sums)
            entry = levels.prefixEntry(d, made[d]);
        if constexpr (summed == Keeps::items)
            kept = &levels.itemEntry(d, made[d]);
        if constexpr (summed != Keeps::nothing)
            made[d] += end - begin;
        Prefix running{0.0, 0.0};
        const auto sum = [&](const Carried& item) {
            if constexpr (summed == Keeps::sums)
                appendSum(running, entry, item);
            if constexpr (summed == Keeps::items)
                *kept++ = Item{item.value, item.weight};
        };
        if (lo == hi) {
            for (std::size_t i = begin; i < end; ++i)
                sum(itemAt(i));
            return;
        }
        const std::size_t mid = lo + (hi - lo) / 2;
        // Ranks up to mid are the values not above the value of rank mid, which is a number
        // (only the top rank can be NaN); NaN values go right.
        const float midValue = distinctValues[mid];
        if (hi == lo + 1) {
            // Two ranks, so both children are leaves, and only the left one keeps anything: its
            // items or their prefix sums, in position order, which is the order in which they go
            // left here. Most nodes of a deep tree are these or their leaves; done in one pass,
            // they need no partition and no descent, whose short loops of unforeseeable length
            // cost more than their items.
            const std::size_t leftEnd = rankStart[lo + 1];
            double* leafEntry = nullptr;
            Item* leafKept = nullptr;
            if (levels.replayed(d + 1))
                leafKept = &levels.itemEntry(d + 1, made[d + 1]);
            else
                leafEntry = levels.prefixEntry(d + 1, made[d + 1]);
            made[d + 1] += leftEnd - begin;
            Prefix leafRunning{0.0, 0.0};
            gatherBits(d, begin, end, [&](std::size_t i) -> std::size_t {
                const Carried item = itemAt(i);
                sum(item);
                if (!(item.value <= midValue))
                    return 0;
                if (leafKept != nullptr)
                    *leafKept++ = Item{item.value, item.weight};
                else
                    appendSum(leafRunning, leafEntry, item);
                return 1;
            });
            return;
        }
        const std::size_t rightBegin = rankStart[mid + 1];
        const std::size_t rightOut = fromInput ? rightBegin : spill;
        std::size_t toLeft = begin;
        std::size_t toRight = 0;
        gatherBits(d, begin, end, [&](std::size_t i) {
            const Carried item = itemAt(i);
            sum(item);
            // One comparison, kept as a count: as a bool the compiler compared twice.
            const std::size_t left = item.value <= midValue ? 1 : 0;
            if constexpr (fromInput) {
                items[left != 0 ? toLeft : rightOut + toRight] = item;
                toRight += 1 - left;
            } else {
                // Both places take the item and only its own moves on: the other is written
                // again, by a later left item at or before i (already read), or by the copy
                // of the right items from the spill; hence the spill's extra item at its end.
                // Of the positions before i, those not gone left have gone right.
                items[toLeft] = item;
                items[spill + (i - toLeft)] = item;
            }
            toLeft += left;
            return left;
        });
        if constexpr (!fromInput)
            std::copy_n(items.data() + spill, end - toLeft, items.data() + rightBegin);
        if (levels.replayed(d + 1))
            self(self, d + 1, lo, mid, Kept<Keeps::items>{}, std::false_type{});
        else
            self(self, d + 1, lo, mid, Kept<Keeps::sums>{}, std::false_type{});
        self(self, d + 1, mid + 1, hi, Kept<Keeps::nothing>{}, std::false_type{});
    };
    build(build, 0, 0, topRank, Kept<Keeps::nothing>{}, std::true_type{});

    for (std::size_t d = 0; d < depth; ++d) {
        std::uint32_t ones = 0;
        for (std::size_t w = 0; w < levels.wordsPerLevel; ++w) {
            RankWord& word = levels.word(d, w);
            word.onesBefore = ones;
            ones += static_cast<std::uint32_t>(std::popcount(word.goesLeft));
        }
    }
}

// The entries are written once each as the tree is built, so they are left uninitialised; the
// words are merged into, so they start at zero. Both kinds of entries count from 0 at the first
// level that keeps them.
WaveletTreeMAE::Levels::Levels(const std::vector<std::size_t>& entries, unsigned replayedFrom,
                               std::size_t words, bool unitWeights)
    : countsWeights(unitWeights), entryBegin(entries.size() + 1, 0), firstReplayed(replayedFrom),
      wordsPerLevel(words) {
    std::size_t sums = 0;
    std::size_t total = 0;
    for (std::size_t d = 0; d < entries.size(); ++d) {
        if (d == replayedFrom) {
            sums = total;
            total = 0;
        }
        entryBegin[d] = total;
        total += entries[d];
    }
    entryBegin.back() = total;
    const bool anyReplayed = replayedFrom < entries.size();
    prefix.resize((anyReplayed ? sums : total) * prefixWidth());
    items.resize(anyReplayed ? total : 0);
    leftBits.assign((entries.size() - 1) * words, RankWord{0, 0});
}

WaveletTreeMAE::View WaveletTreeMAE::view() const {
    return {levels.leftBits.data(), levels.wordsPerLevel, levels.prefix.data(),
            levels.countsWeights,   levels.items.data(),  levels.entryBegin.data(),
            rankStart.data(),       levels.firstReplayed};
}

// The helpers of a descent are inlined into the queries, which are compiled with and without
// popcount: a copy of their own would be compiled for the baseline only and count through the
// library call; and inlined, the view's arrays stay in registers across the levels.
[[gnu::always_inline]] inline WaveletTreeMAE::Prefix
WaveletTreeMAE::prefixAt(const View& v, unsigned level, int base, int i) {
    if (i == 0)
        return {0.0, 0.0};
    // A count of positions, never negative: base >= 0 and here i >= 1.
    const std::size_t at = v.entryBegin[level] + static_cast<std::size_t>(base + i - 1);
    if (v.countsWeights)
        return {static_cast<double>(i), v.prefix[at]};
    return {v.prefix[2 * at], v.prefix[2 * at + 1]};
}

[[gnu::always_inline]] inline int WaveletTreeMAE::onesBefore(const View& v, unsigned level,
                                                             int position) {
    // A position is never negative; unsigned, its word and bit are a shift and a mask.
    const auto at = static_cast<unsigned>(position);
    const RankWord& word = v.words[level * v.wordsPerLevel + at / 64];
    const std::uint64_t below = (std::uint64_t{1} << (at % 64)) - 1;
    return static_cast<int>(word.onesBefore) + std::popcount(word.goesLeft & below);
}

[[gnu::always_inline]] inline WaveletTreeMAE::Split WaveletTreeMAE::split(const View& v,
                                                                          const Node& node) {
    const int atStart = onesBefore(v, node.level, node.start);
    return {atStart, onesBefore(v, node.level, node.start + node.first) - atStart,
            onesBefore(v, node.level, node.start + node.last + 1) - atStart};
}

[[gnu::always_inline]] inline WaveletTreeMAE::Node WaveletTreeMAE::leftChild(const Node& node,
                                                                             const Split& split) {
    return {node.level + 1, node.lo,          node.mid(),
            node.start,     split.leftBefore, split.leftThrough - 1};
}

[[gnu::always_inline]] inline WaveletTreeMAE::Node
WaveletTreeMAE::rightChild(const View& v, const Node& node, const Split& split) {
    const int mid = node.mid();
    return {node.level + 1,
            mid + 1,
            node.hi,
            rankStartOf(v, mid + 1),
            node.first - split.leftBefore,
            node.last - split.leftThrough};
}

WaveletTreeMAE::Prefix WaveletTreeMAE::rootDifference(int l, int r) const {
    // A range is never negative here: l >= 0 and r >= l - 1.
    const auto from = static_cast<std::size_t>(l);
    const auto to = static_cast<std::size_t>(r) + 1;
    const double* weight = rootWeightBefore();
    return {weight[to] - weight[from], rootWeightedValueBefore[to] - rootWeightedValueBefore[from]};
}

[[gnu::always_inline]] inline WaveletTreeMAE::Prefix
WaveletTreeMAE::leftDifference(const View& v, const Node& node, const Split& split) {
    if (node.level + 1 >= v.firstReplayed)
        return replayedDifference(v, node.level + 1, split);
    const Prefix to = prefixAt(v, node.level + 1, split.atStart, split.leftThrough);
    const Prefix from = prefixAt(v, node.level + 1, split.atStart, split.leftBefore);
    return {to.weight - from.weight, to.weightedValue - from.weightedValue};
}

// The left child's items from its start, summed as its prefix entries were: one pass reaches
// both ends of the difference, the nearer first.
[[gnu::always_inline]] inline WaveletTreeMAE::Prefix
WaveletTreeMAE::replayedDifference(const View& v, unsigned level, const Split& split) {
    // Counts of positions, never negative.
    const Item* item = v.items + v.entryBegin[level] + static_cast<std::size_t>(split.atStart);
    const int nearer = std::min(split.leftBefore, split.leftThrough);
    const int farther = std::max(split.leftBefore, split.leftThrough);
    Prefix running{0.0, 0.0};
    int i = 0;
    const auto sumUpTo = [&](int stop) {
        for (; i < stop; ++i) {
            const double w = item[i].weight;
            const double y = item[i].value;
            running.weight = running.weight + w;
            running.weightedValue = running.weightedValue + w * y;
        }
        return running;
    };
    const Prefix near = sumUpTo(nearer);
    const Prefix far = sumUpTo(farther);
    const Prefix& to = split.leftThrough >= split.leftBefore ? far : near;
    const Prefix& from = split.leftThrough >= split.leftBefore ? near : far;
    return {to.weight - from.weight, to.weightedValue - from.weightedValue};
}

WaveletTreeMAE::Sums WaveletTreeMAE::rootSums(int l, int r) const {
    if (l > r)
        return {};
    const Prefix d = rootDifference(l, r);
    return {r - l + 1, d.weight, d.weightedValue};
}

[[gnu::always_inline]] inline WaveletTreeMAE::Sums
WaveletTreeMAE::leftSums(const View& v, const Node& node, const Split& split) {
    const int count = split.leftThrough - split.leftBefore;
    if (count <= 0)
        return {};
    const Prefix d = leftDifference(v, node, split);
    return {count, d.weight, d.weightedValue};
}

// A node's sum is its right child's plus its left child's, and one of the two is settled at
// once, so the recursion is a single path; its terms are added deepest first as the recursion
// returns. Below the root no node on the path is summed whole: a node is entered on the left
// only when k < mid, so it reaches above k, and on the right only when mid <= k < hi, so it
// either starts above k or reaches above k with lo <= k < hi, which is no leaf.
SORBINET_POPCOUNT_CLONES
WaveletTreeMAE::Sums WaveletTreeMAE::sumsUpToRank(int l, int r, int k) const {
    if (l > r || k < 0)
        return {};
    if (k >= maxRank)
        return rootSums(l, r);
    return sumsFrom(view(), root(l, r), k);
}

[[gnu::always_inline]] inline WaveletTreeMAE::Sums WaveletTreeMAE::sumsFrom(const View& v,
                                                                            Node node, int k) {
    std::array<Sums, kMaxDepth> terms;
    std::size_t depth = 0;
    while (!node.empty() && node.lo <= k) {
        const Split s = split(v, node);
        if (k >= node.mid()) {
            terms[depth++] = leftSums(v, node, s);
            node = rightChild(v, node, s);
        } else {
            terms[depth++] = Sums{};
            node = leftChild(node, s);
        }
    }
    Sums total{};
    while (depth > 0)
        total.add(terms[--depth]);
    return total;
}

// Above the node where the two descents part, k's goes right exactly where the median's does
// (k >= mid implies mr > mid), so its terms there are the path's; where they part, k's goes left
// and takes nothing. A zero term changes no sum: no sum of prefix differences is ever -0.0.
[[gnu::always_inline]] inline WaveletTreeMAE::Sums
WaveletTreeMAE::sumsBelowRankOnPath(const View& v, const Step* path, std::size_t depth, int mr,
                                    int k) {
    Sums total{};
    std::size_t shared = 0;
    for (; shared < depth && path[shared].lo <= k; ++shared) {
        const Step& step = path[shared];
        if (k < step.mid && mr > step.mid) {
            total = sumsFrom(v, step.leftChild(shared), k);
            break;
        }
    }
    for (std::size_t j = shared; j-- > 0;)
        total.add(path[j].right ? path[j].left : Sums{});
    return total;
}

// The largest rank goes right wherever any of the range does.
[[gnu::always_inline]] inline int WaveletTreeMAE::largestRank(const View& v, Node node) {
    while (!node.leaf()) {
        const Split s = split(v, node);
        if (s.leftThrough - s.leftBefore < node.count())
            node = rightChild(v, node, s);
        else
            node = leftChild(node, s);
    }
    return node.lo;
}

SORBINET_POPCOUNT_CLONES
int WaveletTreeMAE::kthSmallestRank(int l, int r, int a) const {
    if (!hasTree() || a <= 0 || l > r)
        return -1;
    const View v = view();
    Node node = root(l, r);
    while (!node.leaf()) {
        const Split s = split(v, node);
        const int toLeft = s.leftThrough - s.leftBefore;
        if (a <= toLeft) {
            node = leftChild(node, s);
        } else {
            node = rightChild(v, node, s);
            a -= toLeft;
        }
        if (node.empty())
            return -1;
    }
    return node.lo;
}

int WaveletTreeMAE::lowerBound(double x, int from, int to) const {
    const auto end = distinctValues.begin() + (to < 0 ? orderedCount : to);
    return static_cast<int>(
        std::lower_bound(distinctValues.begin() + from, end, x,
                         [](float v, double t) { return static_cast<double>(v) < t; }) -
        distinctValues.begin());
}

int WaveletTreeMAE::upperBound(double x, int from, int to) const {
    const auto end = distinctValues.begin() + (to < 0 ? orderedCount : to);
    return static_cast<int>(
        std::upper_bound(distinctValues.begin() + from, end, x,
                         [](double t, float v) { return t < static_cast<double>(v); }) -
        distinctValues.begin());
}

double WaveletTreeMAE::maeFromSums(double W, double wyAll, const Sums& less,
                                   const Sums& lessOrEqual, double m) {
    // Values below m contribute m - y, values above y - m, values equal to m nothing.
    return ((less.weight * m - less.weightedValue) + (wyAll - lessOrEqual.weightedValue) -
            (W - lessOrEqual.weight) * m) /
           W;
}

int WaveletTreeMAE::get_compressed_rank(float x) const noexcept {
    const auto end = distinctValues.begin() + orderedCount;
    return static_cast<int>(std::lower_bound(distinctValues.begin(), end, x) -
                            distinctValues.begin());
}

int WaveletTreeMAE::last_rank_strict_lt(double x) const noexcept {
    return lowerBound(x) - 1;
}

int WaveletTreeMAE::last_rank_le(double x) const noexcept {
    return upperBound(x) - 1;
}

bool WaveletTreeMAE::range_ok(int l, int r) const noexcept {
    return l >= 0 && r >= 0 && l <= r && r < n;
}

double WaveletTreeMAE::sumW(int l, int r) const noexcept {
    if (!range_ok(l, r))
        return 0.0;
    return rootDifference(l, r).weight;
}

double WaveletTreeMAE::sum_all(int l, int r) const noexcept {
    if (!range_ok(l, r))
        return 0.0;
    return rootDifference(l, r).weightedValue;
}

double WaveletTreeMAE::sumWLE(int l, int r, int k) const noexcept {
    if (!hasTree() || !range_ok(l, r))
        return 0.0;
    return sumsUpToRank(l, r, k).weight;
}

double WaveletTreeMAE::sumWyLE(int l, int r, int k) const noexcept {
    if (!hasTree() || !range_ok(l, r))
        return 0.0;
    return sumsUpToRank(l, r, k).weightedValue;
}

[[gnu::always_inline]] inline int WaveletTreeMAE::medianRankFrom(const View& v, Node node,
                                                                 double x) {
    if (node.empty())
        return -1;
    while (!node.leaf()) {
        const Split s = split(v, node);
        const double L = leftDifference(v, node, s).weight;
        if (L > x) {
            node = leftChild(node, s);
        } else {
            x -= L;
            node = rightChild(v, node, s);
        }
        if (node.empty())
            return -1;
    }
    return node.lo;
}

SORBINET_POPCOUNT_CLONES
int WaveletTreeMAE::weightedMedianRank(int l, int r, double x) const noexcept {
    if (!hasTree() || !range_ok(l, r))
        return -1;
    return medianRankFrom(view(), root(l, r), x);
}

// Each threshold is lowered by the same left weights as in a descent of its own, so each
// answer is weightedMedianRank's to the bit.
SORBINET_POPCOUNT_CLONES
std::array<int, 2> WaveletTreeMAE::weightedMedianRanks(int l, int r, double x,
                                                       double y) const noexcept {
    if (!hasTree() || !range_ok(l, r))
        return {-1, -1};
    const View v = view();
    Node node = root(l, r);
    while (!node.leaf()) {
        const Split s = split(v, node);
        const double L = leftDifference(v, node, s).weight;
        const bool xLeft = L > x;
        if (xLeft != (L > y)) {
            const Node left = leftChild(node, s);
            const Node right = rightChild(v, node, s);
            if (xLeft)
                return {medianRankFrom(v, left, x), medianRankFrom(v, right, y - L)};
            return {medianRankFrom(v, right, x - L), medianRankFrom(v, left, y)};
        }
        if (xLeft) {
            node = leftChild(node, s);
        } else {
            x -= L;
            y -= L;
            node = rightChild(v, node, s);
        }
        if (node.empty())
            return {-1, -1};
    }
    return {node.lo, node.lo};
}

QuantileResult WaveletTreeMAE::quantile(int l, int r, int k) const noexcept {
    if (!hasTree() || !range_ok(l, r) || k < 0 || k > r - l)
        return {};
    const int rank = kthSmallestRank(l, r, k + 1);
    if (rank < 0 || rank >= sigma)
        return {};
    return {static_cast<double>(distinctValue(rank)), sumsUpToRank(l, r, rank).weightedValue, k,
            r - l + 1};
}

double WaveletTreeMAE::mae_from_quantile(int l, int r, int k) const noexcept {
    const QuantileResult q = quantile(l, r, k);
    if (q.count <= 0)
        return 0.0;
    return mean_abs_error(l, r, q.value);
}

double WaveletTreeMAE::mean_abs_error(int l, int r, double m) const noexcept {
    if (!hasTree() || !range_ok(l, r))
        return 0.0;
    const Prefix whole = rootDifference(l, r);
    const double W = whole.weight;
    if (W <= 0.0)
        return 0.0;
    const int kLess = lowerBound(m) - 1;
    const int kLessOrEqual = upperBound(m) - 1;
    const Sums less = kLess < 0 ? Sums{} : sumsUpToRank(l, r, kLess);
    const Sums lessOrEqual = kLessOrEqual == kLess ? less
                             : kLessOrEqual < 0    ? Sums{}
                                                   : sumsUpToRank(l, r, kLessOrEqual);
    return maeFromSums(W, whole.weightedValue, less, lessOrEqual, m);
}

// Up to rank mr the whole range counts when mr is the top rank. Otherwise the sum goes the
// median's way until the node whose middle is mr: it takes that node's left part, and its right
// child lies wholly above mr.
[[gnu::always_inline]] inline WaveletTreeMAE::Sums
WaveletTreeMAE::sumsThroughMedian(const Step* path, int mr) {
    std::size_t stop = 0;
    while (path[stop].mid != mr)
        ++stop;
    Sums total{};
    for (std::size_t j = stop + 1; j-- > 0;)
        total.add(mr >= path[j].mid ? path[j].left : Sums{});
    return total;
}

// The largest rank of the range below mr lies in the left part of the deepest node where the
// median went right past some of the range: a descent by counts to the nb-th smallest
// (nb = below.count) follows the median's path down to that node and then the largest rank.
[[gnu::always_inline]] inline int WaveletTreeMAE::largestRankBelow(const View& v, const Step* path,
                                                                   std::size_t depth) {
    for (std::size_t j = depth; j-- > 0;) {
        const Step& step = path[j];
        if (step.right && step.split.leftThrough > step.split.leftBefore)
            return largestRank(v, step.leftChild(j));
    }
    return -1;
}

[[gnu::always_inline]] inline WaveletTreeMAE::Sums
WaveletTreeMAE::sumsNearMedian(const View& v, const Step* path, std::size_t depth, int mr,
                               const Sums& below, int l, int r, int k) const {
    if (k < 0)
        return {};
    if (k == mr - 1)
        return below;
    if (k < mr)
        return sumsBelowRankOnPath(v, path, depth, mr, k);
    if (k == mr)
        return mr >= maxRank ? rootSums(l, r) : sumsThroughMedian(path, mr);
    return sumsUpToRank(l, r, k);
}

// Each end's count and prefix entry come from the memo when it last saw the same node and
// position there, else are read and kept. The replayed levels sum their items from the child's
// start in one pass for both ends, so they are always read.
[[gnu::always_inline]] inline WaveletTreeMAE::Prefix
WaveletTreeMAE::splitThrough(const View& v, const Node& node, EndMemo* memo, Split& s) {
    if (memo == nullptr || node.level + 1 >= v.firstReplayed) {
        s = split(v, node);
        return leftDifference(v, node, s);
    }
    EndMemo::End& first = memo->first[node.level];
    EndMemo::End& last = memo->last[node.level];
    const bool firstKnown = first.lo == node.lo && first.at == node.first;
    const bool lastKnown = last.lo == node.lo && last.at == node.last;
    s.atStart = firstKnown  ? first.atStart
                : lastKnown ? last.atStart
                            : onesBefore(v, node.level, node.start);
    const auto remember = [&](EndMemo::End& end, int at, int position) {
        const int ones = onesBefore(v, node.level, node.start + position) - s.atStart;
        const Prefix entry = prefixAt(v, node.level + 1, s.atStart, ones);
        end = {node.lo, at, s.atStart, ones, entry.weight, entry.weightedValue};
    };
    if (!firstKnown)
        remember(first, node.first, node.first);
    if (!lastKnown)
        remember(last, node.last, node.last + 1);
    s.leftBefore = first.ones;
    s.leftThrough = last.ones;
    return {last.weight - first.weight, last.weightedValue - first.weightedValue};
}

SORBINET_POPCOUNT_CLONES
MedianStats WaveletTreeMAE::quantileStatsForMedian(int l, int r) const noexcept {
    return medianStats(l, r, nullptr);
}

SORBINET_POPCOUNT_CLONES
MedianStats WaveletTreeMAE::quantileStatsForMedian(int l, int r, EndMemo& memo) const noexcept {
    return medianStats(l, r, &memo);
}

// One descent finds the median rank mr and records, on its way, what the sums up to ranks
// mr - 1 and mr need: both follow the same path and differ only in where they stop.
[[gnu::always_inline]] inline MedianStats
WaveletTreeMAE::medianStats(int l, int r, EndMemo* memo) const noexcept {
    if (!hasTree() || !range_ok(l, r) || sigma <= 0)
        return {};
    const Prefix whole = rootDifference(l, r);
    const double W = whole.weight;
    if (!(W > 0.0))
        return {};

    const double half = 0.5 * W;
    double target = half;
    std::array<Step, kMaxDepth> path;
    std::size_t depth = 0;
    const View v = view();
    Node node = root(l, r);
    while (!node.leaf()) {
        Split s;
        const Prefix L = splitThrough(v, node, memo, s);
        const Node left = leftChild(node, s);
        // In exact arithmetic the median never lies in a child that holds none of the range, even
        // with negative weights, as W > 0. Rounded sums can point there when weights absorb one
        // another (1e16 beside 1, beyond 2^53); the median then is the child that holds the rest
        // of the range, whose last (or first) rank meets the median's condition up to the same
        // rounding. Going into the empty child would score the range as if it had no deviation.
        const int toLeft = s.leftThrough - s.leftBefore;
        const bool right = toLeft == 0 || (toLeft < node.count() && !(L.weight > target));
        path[depth++] = {
            node.lo,    node.mid(),
            node.start, s,
            right,      left.empty() ? Sums{} : Sums{left.count(), L.weight, L.weightedValue}};
        if (right) {
            target -= L.weight;
            node = rightChild(v, node, s);
        } else {
            node = left;
        }
    }
    const int mr = node.lo;
    if (mr >= sigma)
        return {};

    MedianStats stats;
    Sums below{};
    double median = distinctValue(mr);
    // The ranks among which the ranks of values just below and above the median lie: all the
    // ordered ones, or, for a midpoint of two ordered values, the ranks from the lower one's to
    // the upper one's, a far shorter search.
    int searchFrom = 0;
    int searchTo = orderedCount;
    if (mr > 0) {
        below = sumsBelowRankOnPath(v, path.data(), depth, mr, mr - 1);
        const int nb = below.count;
        stats.k = nb > 0 ? nb - 1 : 0;
        if (isMedianTie(below.weight, half) && nb > 0) {
            const int j = largestRankBelow(v, path.data(), depth);
            if (j >= 0 && j < sigma) {
                median = (median + distinctValue(j)) * 0.5;
                if (mr < orderedCount && distinctValue(j) <= median &&
                    median <= distinctValue(mr)) {
                    searchFrom = j;
                    searchTo = mr + 1;
                }
            }
        }
    }

    // The distinct values below orderedCount ascend strictly, so a median equal to the value of
    // rank mr has exactly mr values below it.
    int kLess = mr - 1;
    int kLessOrEqual = mr;
    if (!(median == static_cast<double>(distinctValue(mr)))) {
        kLess = lowerBound(median, searchFrom, searchTo) - 1;
        kLessOrEqual = upperBound(median, searchFrom, searchTo) - 1;
    }
    const Sums less = sumsNearMedian(v, path.data(), depth, mr, below, l, r, kLess);
    const Sums lessOrEqual = kLessOrEqual == kLess ? less
                                                   : sumsNearMedian(v, path.data(), depth, mr,
                                                                    below, l, r, kLessOrEqual);

    stats.median = median;
    stats.sumWyBelow = kLess < 0 ? 0.0 : less.weightedValue;
    stats.sumWy = whole.weightedValue;
    stats.count = r - l + 1;
    stats.mae = maeFromSums(W, whole.weightedValue, less, lessOrEqual, median);
    return stats;
}

} // namespace sorbinet
