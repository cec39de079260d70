#pragma once

#include "util/LargeBuffer.hpp"

#include <armadillo>

#include <array>
#include <cstdint>
#include <vector>

namespace sorbinet {

// All fields 0 is the answer to an empty or invalid query.
struct QuantileResult {
    double value = 0.0;
    double sumWyUpTo = 0.0;
    int k = 0;
    int count = 0;
};

// All fields 0 is the answer to an empty, invalid or weightless range.
struct MedianStats {
    double median = 0.0;
    double sumWyBelow = 0.0;
    double sumWy = 0.0;
    int k = 0;
    int count = 0;
    double mae = 0.0;
};

// Weighted median and mean absolute deviation, rank-bounded sums and quantiles of any
// contiguous range of positions [l, r] (both included) of a fixed array of weighted values,
// each in O(log sigma) for sigma distinct values whatever the length of the range, so that a
// splitter can score every cut of a node without sorting the node's targets again.
//
// A wavelet tree over ranks: a node covering ranks [lo, hi] holds, in position order, the
// positions whose value has a rank in [lo, hi], with the prefix sums of their weights w and
// of w * y, and for an inner node how many of its first i positions go to the left child
// [lo, mid] (mid = lo + (hi - lo) / 2). A range is followed down by mapping it through those
// counts. Every sum is taken over one node's own positions from 0.0 in position order, so
// results do not depend on how the nodes are stored.
//
// Storage is by level rather than by node, which keeps a query's memory reads few and local.
// At every depth the nodes lie side by side in rank order; node [lo, hi] starts at the number
// of values ranked below lo, so it needs no record of its own. The left-going counts are one
// bit per position with popcount rank.
//
// Only the root and the left children keep prefix sums: a query sums the whole range at the
// root and, at every inner node on its path, the part of the range that goes left; it enters a
// right child only to go on below it (see sumsUpToRank), never to sum it. So a level below the
// root holds one prefix entry per position of a left child, about half its positions, which
// brings the tree to about 8 bytes per position and level plus 16 for the root. The left
// child of a node that starts at s keeps its entries i >= 1 from (number of positions before s
// on the node's level that go left) + i - 1, a count the descent reads anyway; entry 0 is an
// implicit 0.0. The root's sums are in position order, so they are two plain arrays of n + 1
// prefix sums; its weights' are the very sums a splitter keeps for the weight of a range, and
// a tree given those reads them rather than holding a second copy.
//
// When the weights' sums are stored, the deepest levels, where no left child holds more than
// kReplayMost positions, keep each position's value and weight (8 bytes) in place of its
// prefix entry (16): a query sums them
// again from the child's start, from 0.0 and in position order as the entry was summed, so it
// reads the very same sums, for at most kReplayMost additions on each such level.
//
// All levels share one array of prefix entries, one of items and one of left-going words (see
// Levels): the large-array allocator maps an array of 1 to 2 MiB, the prefix entries of one
// level over a few hundred thousand positions, as a whole 2 MiB huge page, and the words of one
// level over a few million; one array of each kind for all levels wastes at most one huge page
// each, and none from 2 MiB up.
//
// When every weight is exactly 1.0, as when a caller gives none, the weight of a child's first
// i positions is i itself: a sum of i ones is exact in double. The prefix entries then keep only
// the sums of w * y, 8 bytes rather than 16, and a descent takes a part's weight from its count,
// so that where a median goes no longer waits on a load of sums. The answers are the same to the
// bit as with the weights' sums stored, which a tree can be asked to keep (see WeightSums).
//
// NaN values are outside the ordering; they all share the highest rank and value searches do
// not see them. Queries are const, never throw and allocate nothing.
class WaveletTreeMAE {
public:
    // Whether unit weights are counted rather than summed and stored: `stored` keeps the plain
    // layout whatever the weights, to compare the two.
    enum class WeightSums { countedWhenUnit, stored };

    // Throws std::invalid_argument when the lengths differ or do not fit in int. weightPrefix,
    // when given, holds the n + 1 sums of the weights in position order (entry p the weight of
    // positions 0..p-1, summed from 0.0), as a splitter keeps them; the tree then reads them
    // instead of summing its own, so they must stay unchanged for as long as the tree (and any
    // copy of it) is used. valueOrder, when given, receives the n positions in the order of
    // their values (NaN last), ties in position order, as the tree sorts them anyway.
    WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights,
                   const double* weightPrefix = nullptr,
                   WeightSums weightSums = WeightSums::countedWhenUnit,
                   std::uint32_t* valueOrder = nullptr);
    // Whether the weights' sums are taken from counts (all weights 1.0).
    bool countsWeights() const noexcept { return levels.countsWeights; }

    // Index of the first distinct value >= x, sigma when there is none.
    int get_compressed_rank(float x) const noexcept;
    // Rank of the largest distinct value < x; -1 when there is none.
    int last_rank_strict_lt(double x) const noexcept;
    // Rank of the largest distinct value <= x; -1 when there is none.
    int last_rank_le(double x) const noexcept;

    bool range_ok(int l, int r) const noexcept;
    // Sums over the whole range; 0.0 for an invalid range.
    double sumW(int l, int r) const noexcept;
    double sum_all(int l, int r) const noexcept;
    // Sums over the positions of the range whose rank is <= k; 0.0 for an invalid range.
    double sumWLE(int l, int r, int k) const noexcept;
    double sumWyLE(int l, int r, int k) const noexcept;

    // For x below the range's weight: the smallest rank whose cumulative weight within the
    // range exceeds x. -1 for an invalid range.
    int weightedMedianRank(int l, int r, double x) const noexcept;
    // weightedMedianRank for x and for y, in one descent while the two go the same way.
    std::array<int, 2> weightedMedianRanks(int l, int r, double x, double y) const noexcept;
    // The distinct value of a rank in [0, sigma), as weightedMedianRank returns them.
    float distinctValue(int rank) const noexcept {
        return distinctValues[static_cast<std::size_t>(rank)];
    }
    // The (k + 1)-th smallest value of the range, counting repeats, with the sum of w * y of
    // the positions ranked up to it.
    QuantileResult quantile(int l, int r, int k) const noexcept;
    double mae_from_quantile(int l, int r, int k) const noexcept;
    // Weighted mean of |y - m| over the range; 0.0 for an invalid or weightless range.
    double mean_abs_error(int l, int r, double m) const noexcept;
    // Weighted median of the range (the midpoint of the two middle values when the weight
    // below the median value is exactly half) and the weighted mean absolute deviation from it.
    MedianStats quantileStatsForMedian(int l, int r) const noexcept;

    // What the median searches of ranges that share an end can take from one another: a run of
    // ranges [b, i] for one b follows the same nodes down as far as their medians agree, and at
    // each such node its left-going count at b, and the prefix entry there, are the same. A memo
    // keeps, per level, the last node met with the count and entry at its range's first and at
    // its last position: pure functions of the tree, the node and the position, so a memo only
    // ever saves reads and never changes an answer. Serves one tree; a fresh one knows nothing.
    class EndMemo {
        friend class WaveletTreeMAE;
        struct End {
            int lo = -1; // the node, -1 for none yet
            int at = -1; // the range's first (or last) position within it
            int atStart = 0;
            int ones = 0; // leftBefore (or leftThrough)
            double weight = 0.0;
            double weightedValue = 0.0;
        };
        std::array<End, 32> first;
        std::array<End, 32> last;
    };
    // quantileStatsForMedian, reading and filling the memo; the same answer to the bit.
    MedianStats quantileStatsForMedian(int l, int r, EndMemo& memo) const noexcept;
    // The most inner nodes a query passes on its way down (0 without a tree).
    int depth() const noexcept { return hasTree() ? static_cast<int>(levels.count()) - 1 : 0; }

private:
    // A deeper path needs more than 2^31 distinct values.
    static constexpr int kMaxDepth = 32;
    static_assert(std::tuple_size_v<decltype(EndMemo::first)> == kMaxDepth);

    // With the weights' sums stored, a level is summed again rather than stored once no left
    // child on it or below it holds more positions than this. With about as many distinct
    // values as positions that is the deepest four levels of a million positions, 16 bytes a
    // position less, for a small share more work in training on them. With unit weights
    // counted an item takes the 8 bytes of the entry it replaces, so no level is replayed:
    // replaying would save no memory there and only add work.
    static constexpr std::size_t kReplayMost = 12;

    struct Prefix {
        double weight;
        double weightedValue;
    };

    // A position's value and weight, as the tree is built from them and as the replayed levels
    // keep them.
    struct Item {
        float value;
        float weight;
    };

    // 12 bytes rather than 16 with the padding that aligning goesLeft to 8 would add: a quarter
    // of the words' memory, for a load that now and then spans two cache lines.
#pragma pack(push, 4)
    struct RankWord {
        std::uint64_t goesLeft;
        std::uint32_t onesBefore;
    };
#pragma pack(pop)
    static_assert(sizeof(RankWord) == 12);

    // Where each level's part of the shared arrays lies: the entries of level d are
    // [entryBegin[d], entryBegin[d + 1]) of prefix (entry j at prefix[j * prefixWidth()], its
    // weight's sum first unless countsWeights), or of items from level firstReplayed on;
    // none for the root (see rootWeightBefore), one per position of a left child on any other
    // level. Its words of left-going bits are wordsPerLevel from d * wordsPerLevel, and the
    // deepest level, which holds only leaves, has none. Offsets rather than views, so that a
    // copy of the tree reads its own arrays.
    struct Levels {
        LargeVector<double> prefix;
        bool countsWeights = false;
        LargeVector<Item> items;
        std::vector<std::size_t> entryBegin; // one per level and one for the end
        unsigned firstReplayed = 0;
        LargeVector<RankWord> leftBits;
        std::size_t wordsPerLevel = 0;

        Levels() = default;
        Levels(const std::vector<std::size_t>& entries, unsigned replayedFrom, std::size_t words,
               bool unitWeights);
        std::size_t count() const { return entryBegin.empty() ? 0 : entryBegin.size() - 1; }
        std::size_t prefixWidth() const { return countsWeights ? 1 : 2; }
        bool replayed(std::size_t level) const { return level >= firstReplayed; }
        double* prefixEntry(std::size_t level, std::size_t i) {
            return &prefix[(entryBegin[level] + i) * prefixWidth()];
        }
        Item& itemEntry(std::size_t level, std::size_t i) { return items[entryBegin[level] + i]; }
        const Item& itemEntry(std::size_t level, std::size_t i) const {
            return items[entryBegin[level] + i];
        }
        RankWord& word(std::size_t level, std::size_t w) {
            return leftBits[level * wordsPerLevel + w];
        }
        const RankWord& word(std::size_t level, std::size_t w) const {
            return leftBits[level * wordsPerLevel + w];
        }
    };

    // A range [first, last] of a node's own positions; empty when first > last.
    struct Node {
        unsigned level;
        int lo;
        int hi;
        int start;
        int first;
        int last;
        bool empty() const { return first > last; }
        bool leaf() const { return lo == hi; }
        // hi >= lo, so the halving is a shift.
        int mid() const { return lo + static_cast<int>(static_cast<unsigned>(hi - lo) / 2); }
        int count() const { return last - first + 1; }
    };

    // How many of the level's positions before the node go left, where the left child's prefix
    // entries start on the level below; and how many of the node's positions before first,
    // and before last + 1, go left.
    struct Split {
        int atStart;
        int leftBefore;
        int leftThrough;
    };

    // No member initializers: the per-level arrays of a query are filled only as deep as the
    // query goes. Sums{} is the zero.
    struct Sums {
        int count;
        double weight;
        double weightedValue;
        void add(const Sums& other) {
            count += other.count;
            weight += other.weight;
            weightedValue += other.weightedValue;
        }
    };

    // One inner node on the path of a median search, with where its range goes left, so that
    // a later descent to a rank near the median can start from it.
    struct Step {
        int lo;
        int mid;
        int start;
        Split split;
        bool right;
        Sums left; // the range's positions that go left
        Node leftChild(std::size_t depth) const {
            return {static_cast<unsigned>(depth) + 1,
                    lo,
                    mid,
                    start,
                    split.leftBefore,
                    split.leftThrough - 1};
        }
    };

    // The arrays a descent reads, taken from the tree once per query: its loop then keeps them
    // in registers instead of reading them through the tree at every level.
    struct View {
        const RankWord* words;
        std::size_t wordsPerLevel;
        const double* prefix;
        bool countsWeights;
        const Item* items;
        const std::size_t* entryBegin;
        const std::uint32_t* rankStart;
        unsigned firstReplayed;
    };

    // What the build carries down for a position when every weight is 1.0: its value alone,
    // half the bytes of an Item to move at every level.
    struct UnitItem {
        float value;
        static constexpr float weight = 1.0f;
    };

    // Carried: Item, or UnitItem for unit weights.
    template <class Carried>
    static Carried carried(float value, float weight);
    // Fills the levels' entries and left-going words, their sizes set; largestRight is the
    // most positions of a right child below the root.
    template <class Carried>
    void buildLevels(const arma::Row<float>& arr, const arma::Row<float>& weights,
                     std::size_t largestRight);
    bool hasTree() const { return levels.count() != 0; }
    // The root's prefix sums: of positions 0..p-1, for p in [0, n].
    const double* rootWeightBefore() const {
        return sharedWeightPrefix != nullptr ? sharedWeightPrefix : ownWeightPrefix.data();
    }
    Node root(int l, int r) const { return {0, 0, maxRank, 0, l, r}; }
    View view() const;
    // Entry i of the prefix sums whose entry 1 is stored at `base` of the level.
    static Prefix prefixAt(const View& v, unsigned level, int base, int i);
    static int onesBefore(const View& v, unsigned level, int position);
    // Where the positions of a rank in [0, sigma] start. Ranks and positions are ints, as the
    // queries take them (a rank answer may be -1, none); a count of positions fits an int.
    static int rankStartOf(const View& v, int rank) {
        return static_cast<int>(v.rankStart[static_cast<std::size_t>(rank)]);
    }
    static Split split(const View& v, const Node& node);
    // split and leftDifference of a node on a median's path, through a memo; with none, plain.
    static Prefix splitThrough(const View& v, const Node& node, EndMemo* memo, Split& s);
    MedianStats medianStats(int l, int r, EndMemo* memo) const noexcept;
    static Node leftChild(const Node& node, const Split& split);
    static Node rightChild(const View& v, const Node& node, const Split& split);
    // The plain prefix differences, also over an empty range: of the root over [l, r], and of
    // the part of a node's range that goes left.
    Prefix rootDifference(int l, int r) const;
    static Prefix leftDifference(const View& v, const Node& node, const Split& split);
    // leftDifference on a replayed level.
    static Prefix replayedDifference(const View& v, unsigned level, const Split& split);
    Sums rootSums(int l, int r) const;
    static Sums leftSums(const View& v, const Node& node, const Split& split);
    Sums sumsUpToRank(int l, int r, int k) const;
    // sumsUpToRank's terms from the node on, added deepest first.
    static Sums sumsFrom(const View& v, Node node, int k);
    // The largest rank of a nonempty node's range.
    static int largestRank(const View& v, Node node);
    // weightedMedianRank's descent from a node on; -1 when it meets an empty node.
    static int medianRankFrom(const View& v, Node node, double x);
    // sumsUpToRank for a rank k below the median's rank mr, from the median's path: the two
    // descents share the path down to where k's goes left and the median's right.
    static Sums sumsBelowRankOnPath(const View& v, const Step* path, std::size_t depth, int mr,
                                    int k);
    // Up to mr, from the median's path.
    static Sums sumsThroughMedian(const Step* path, int mr);
    // The largest rank of the range below the median's; -1 when there is none.
    static int largestRankBelow(const View& v, const Step* path, std::size_t depth);
    // sumsUpToRank(l, r, k) for the range whose median's path is path, given its sums below the
    // median's rank mr.
    Sums sumsNearMedian(const View& v, const Step* path, std::size_t depth, int mr,
                        const Sums& below, int l, int r, int k) const;
    int kthSmallestRank(int l, int r, int a) const;
    // The first rank whose value is >= x (lowerBound) or > x (upperBound) among the ordered
    // ranks, orderedCount when there is none; searched within [from, to), which must hold it.
    int lowerBound(double x, int from = 0, int to = -1) const;
    int upperBound(double x, int from = 0, int to = -1) const;
    static double maeFromSums(double W, double wyAll, const Sums& less, const Sums& lessOrEqual,
                              double m);

    int sigma = 0;
    int n = 0;
    int maxRank = -1;
    // Distinct values that are not NaN; they come first in distinctValues.
    int orderedCount = 0;
    std::vector<float> distinctValues;
    // sigma + 1 entries: how many values rank below each rank.
    std::vector<std::uint32_t> rankStart;
    // No levels when there is no tree (n = 0).
    Levels levels;
    // n + 1 each when there is a tree; the weights' only when none were given to share.
    const double* sharedWeightPrefix = nullptr;
    LargeVector<double> ownWeightPrefix;
    LargeVector<double> rootWeightedValueBefore;
};

} // namespace sorbinet
