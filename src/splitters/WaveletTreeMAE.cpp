#include "splitters/WaveletTreeMAE.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace sorbinet {

namespace {

// The float order, extended so that NaN sorts above every number: sorting and searching must
// stay well defined whatever values arrive.
bool nanLast(float a, float b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
}

bool equivalent(float a, float b) {
    return !nanLast(a, b) && !nanLast(b, a);
}

// Depth of the deepest leaf over `sigma` ranks; the left half is never the smaller one.
int treeDepth(int sigma) {
    int depth = 0;
    for (long long size = sigma; size > 1; size = (size + 1) / 2)
        ++depth;
    return depth;
}

} // namespace

WaveletTreeMAE::WaveletTreeMAE(const arma::Row<float>& arr, const arma::Row<float>& weights) {
    if (arr.n_elem > static_cast<arma::uword>(std::numeric_limits<int>::max()))
        throw std::invalid_argument(
            "WaveletTreeMAE: arr holds more than 2147483647 values, the most positions an int "
            "can address");
    if (weights.n_elem != arr.n_elem)
        throw std::invalid_argument("WaveletTreeMAE: weights length must match arr length");
    n = static_cast<int>(arr.n_elem);

    // The stable sort keeps equal values in array order, so each distinct value keeps the
    // form that occurs first (0.0 or -0.0).
    std::vector<float> sorted(arr.begin(), arr.end());
    std::stable_sort(sorted.begin(), sorted.end(), nanLast);
    sorted.erase(std::unique(sorted.begin(), sorted.end(), equivalent), sorted.end());
    distinctValues.assign(sorted.begin(), sorted.end());
    sigma = static_cast<int>(distinctValues.size());
    orderedCount = sigma > 0 && std::isnan(distinctValues.back()) ? sigma - 1 : sigma;
    if (n == 0)
        return;
    sorted = {}; // freed before the levels are allocated, to lower the peak
    maxRank = sigma - 1;

    std::vector<int> rank(n);
    rankStart.assign(static_cast<std::size_t>(sigma) + 1, 0);
    for (int i = 0; i < n; ++i) {
        const auto found =
            std::lower_bound(distinctValues.begin(), distinctValues.end(), arr[i], nanLast);
        rank[i] = std::min(static_cast<int>(found - distinctValues.begin()), maxRank);
        ++rankStart[rank[i] + 1];
    }
    std::partial_sum(rankStart.begin(), rankStart.end(), rankStart.begin());

    const int depth = treeDepth(sigma);
    levels.resize(depth + 1);
    for (int d = 0; d <= depth; ++d) {
        levels[d].prefix.assign(static_cast<std::size_t>(n) + 1, Prefix{0.0, 0.0});
        if (d < depth)
            levels[d].leftBits.assign(static_cast<std::size_t>(n) / 64 + 1, RankWord{0, 0});
    }

    // Node [lo, hi] at depth d takes its positions from order[d % 2] and hands them to its
    // children in order[(d + 1) % 2], both within its own span [rankStart[lo], rankStart[hi+1]),
    // so the right child's positions outlive the building of the left subtree.
    std::array<std::vector<int>, 2> order{std::vector<int>(n), std::vector<int>(n)};
    std::iota(order[0].begin(), order[0].end(), 0);
    auto build = [&](auto& self, int d, int lo, int hi) -> void {
        const int begin = rankStart[lo];
        const int end = rankStart[hi + 1];
        if (begin == end)
            return;
        const std::vector<int>& here = order[d % 2];
        Level& level = levels[d];
        Prefix running{0.0, 0.0};
        for (int i = begin; i < end; ++i) {
            const int p = here[i];
            const double w = weights[p];
            const double y = arr[p];
            running.weight = running.weight + w;
            running.weightedValue = running.weightedValue + w * y;
            level.prefix[i + 1] = running;
        }
        if (lo == hi)
            return;
        const int mid = lo + (hi - lo) / 2;
        std::vector<int>& next = order[(d + 1) % 2];
        int toLeft = begin;
        int toRight = rankStart[mid + 1];
        for (int i = begin; i < end; ++i) {
            const int p = here[i];
            if (rank[p] <= mid) {
                level.leftBits[i / 64].goesLeft |= std::uint64_t{1} << (i % 64);
                next[toLeft++] = p;
            } else {
                next[toRight++] = p;
            }
        }
        self(self, d + 1, lo, mid);
        self(self, d + 1, mid + 1, hi);
    };
    build(build, 0, 0, maxRank);

    for (Level& level : levels) {
        std::uint32_t ones = 0;
        for (RankWord& word : level.leftBits) {
            word.onesBefore = ones;
            ones += static_cast<std::uint32_t>(std::popcount(word.goesLeft));
        }
    }
}

WaveletTreeMAE::Prefix WaveletTreeMAE::prefixAt(int level, int start, int i) const {
    if (i == 0)
        return {0.0, 0.0};
    return levels[level].prefix[static_cast<std::size_t>(start) + i];
}

int WaveletTreeMAE::onesBefore(int level, int position) const {
    const RankWord& word = levels[level].leftBits[position / 64];
    const std::uint64_t below = (std::uint64_t{1} << (position % 64)) - 1;
    return static_cast<int>(word.onesBefore) + std::popcount(word.goesLeft & below);
}

WaveletTreeMAE::Split WaveletTreeMAE::split(const Node& node) const {
    const int atStart = onesBefore(node.level, node.start);
    return {onesBefore(node.level, node.start + node.first) - atStart,
            onesBefore(node.level, node.start + node.last + 1) - atStart};
}

WaveletTreeMAE::Node WaveletTreeMAE::leftChild(const Node& node, const Split& split) const {
    return {node.level + 1, node.lo,          node.mid(),
            node.start,     split.leftBefore, split.leftThrough - 1};
}

WaveletTreeMAE::Node WaveletTreeMAE::rightChild(const Node& node, const Split& split) const {
    const int mid = node.mid();
    return {node.level + 1,
            mid + 1,
            node.hi,
            rankStart[mid + 1],
            node.first - split.leftBefore,
            node.last - split.leftThrough};
}

WaveletTreeMAE::Prefix WaveletTreeMAE::difference(const Node& node) const {
    const Prefix to = prefixAt(node.level, node.start, node.last + 1);
    const Prefix from = prefixAt(node.level, node.start, node.first);
    return {to.weight - from.weight, to.weightedValue - from.weightedValue};
}

WaveletTreeMAE::Sums WaveletTreeMAE::sums(const Node& node) const {
    if (node.empty())
        return {};
    const Prefix d = difference(node);
    return {node.count(), d.weight, d.weightedValue};
}

// A node's sum is its right child's plus its left child's, and one of the two is settled at
// once, so the recursion is a single path; its terms are added deepest first as the recursion
// returns.
WaveletTreeMAE::Sums WaveletTreeMAE::sumsUpToRank(int l, int r, int k) const {
    std::array<Sums, kMaxDepth> terms;
    int depth = 0;
    Sums total{};
    Node node = root(l, r);
    while (!node.empty() && node.lo <= k) {
        if (node.hi <= k || node.leaf()) {
            total = sums(node);
            break;
        }
        const Split s = split(node);
        const Node left = leftChild(node, s);
        if (k >= node.mid()) {
            terms[depth++] = sums(left);
            node = rightChild(node, s);
        } else {
            terms[depth++] = Sums{};
            node = left;
        }
    }
    while (depth > 0)
        total.add(terms[--depth]);
    return total;
}

int WaveletTreeMAE::kthSmallestRank(int l, int r, int a) const {
    if (!hasTree() || a <= 0 || l > r)
        return -1;
    Node node = root(l, r);
    while (!node.leaf()) {
        const Split s = split(node);
        const int toLeft = s.leftThrough - s.leftBefore;
        if (a <= toLeft) {
            node = leftChild(node, s);
        } else {
            node = rightChild(node, s);
            a -= toLeft;
        }
        if (node.empty())
            return -1;
    }
    return node.lo;
}

int WaveletTreeMAE::lowerBound(double x) const {
    const auto end = distinctValues.begin() + orderedCount;
    return static_cast<int>(
        std::lower_bound(distinctValues.begin(), end, x,
                         [](float v, double t) { return static_cast<double>(v) < t; }) -
        distinctValues.begin());
}

int WaveletTreeMAE::upperBound(double x) const {
    const auto end = distinctValues.begin() + orderedCount;
    return static_cast<int>(
        std::upper_bound(distinctValues.begin(), end, x,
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
    return difference(root(l, r)).weight;
}

double WaveletTreeMAE::sum_all(int l, int r) const noexcept {
    if (!range_ok(l, r))
        return 0.0;
    return difference(root(l, r)).weightedValue;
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

int WaveletTreeMAE::weightedMedianRank(int l, int r, double x) const noexcept {
    if (!hasTree() || !range_ok(l, r))
        return -1;
    Node node = root(l, r);
    while (!node.leaf()) {
        const Split s = split(node);
        const Node left = leftChild(node, s);
        const double L = difference(left).weight;
        if (L > x) {
            node = left;
        } else {
            x -= L;
            node = rightChild(node, s);
        }
        if (node.empty())
            return -1;
    }
    return node.lo;
}

QuantileResult WaveletTreeMAE::quantile(int l, int r, int k) const noexcept {
    if (!hasTree() || !range_ok(l, r) || k < 0 || k > r - l)
        return {};
    const int rank = kthSmallestRank(l, r, k + 1);
    if (rank < 0 || rank >= sigma)
        return {};
    return {static_cast<double>(distinctValues[rank]), sumsUpToRank(l, r, rank).weightedValue, k,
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
    const Prefix whole = difference(root(l, r));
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

// One descent finds the median rank mr and records, on its way, what the sums up to ranks
// mr - 1 and mr need: both follow the same path and differ only in where they stop.
MedianStats WaveletTreeMAE::quantileStatsForMedian(int l, int r) const noexcept {
    if (!hasTree() || !range_ok(l, r) || sigma <= 0)
        return {};
    const Prefix whole = difference(root(l, r));
    const double W = whole.weight;
    if (!(W > 0.0))
        return {};

    const double half = 0.5 * W;
    double target = half;
    std::array<Step, kMaxDepth> path;
    int depth = 0;
    Node node = root(l, r);
    while (!node.leaf()) {
        const Split s = split(node);
        const Node left = leftChild(node, s);
        const Prefix L = difference(left);
        const bool right = !(L.weight > target);
        path[depth++] = {node.lo, node.mid(), right,
                         left.empty() ? Sums{} : Sums{left.count(), L.weight, L.weightedValue}};
        if (right) {
            target -= L.weight;
            node = rightChild(node, s);
        } else {
            node = left;
        }
        if (node.empty())
            return {};
    }
    const int mr = node.lo;
    if (mr >= sigma)
        return {};

    // Up to rank mr - 1 the sum goes the median's way, taking the left part wherever the median
    // went right, and ends with nothing at the first node that starts at mr.
    auto sumsBelowMedian = [&] {
        int stop = 0;
        while (stop < depth && path[stop].lo != mr)
            ++stop;
        Sums total{};
        for (int j = stop; j-- > 0;)
            total.add(path[j].right ? path[j].left : Sums{});
        return total;
    };
    // Up to rank mr the whole range counts when mr is the top rank. Otherwise the sum goes the
    // median's way until the node whose middle is mr: it takes that node's left part, and its
    // right child lies wholly above mr.
    auto sumsThroughMedian = [&] {
        if (mr >= maxRank)
            return sums(root(l, r));
        int stop = 0;
        while (path[stop].mid != mr)
            ++stop;
        Sums total{};
        for (int j = stop + 1; j-- > 0;)
            total.add(mr >= path[j].mid ? path[j].left : Sums{});
        return total;
    };

    MedianStats stats;
    Sums below{};
    double median = distinctValues[mr];
    if (mr > 0) {
        below = sumsBelowMedian();
        const int nb = below.count;
        stats.k = nb > 0 ? nb - 1 : 0;
        if (std::abs(below.weight - half) <= 1e-12 && nb > 0) {
            const int j = kthSmallestRank(l, r, nb);
            if (j >= 0 && j < sigma)
                median = (median + distinctValues[j]) * 0.5;
        }
    }

    // The distinct values below orderedCount ascend strictly, so a median equal to the value of
    // rank mr has exactly mr values below it.
    int kLess = mr - 1;
    int kLessOrEqual = mr;
    if (!(median == static_cast<double>(distinctValues[mr]))) {
        kLess = lowerBound(median) - 1;
        kLessOrEqual = upperBound(median) - 1;
    }
    bool haveThrough = false;
    Sums through{};
    auto sumsUpTo = [&](int k) {
        if (k < 0)
            return Sums{};
        if (k == mr - 1)
            return below;
        if (k == mr) {
            if (!haveThrough) {
                through = sumsThroughMedian();
                haveThrough = true;
            }
            return through;
        }
        return sumsUpToRank(l, r, k);
    };
    const Sums less = sumsUpTo(kLess);
    const Sums lessOrEqual = kLessOrEqual == kLess ? less : sumsUpTo(kLessOrEqual);

    stats.median = median;
    stats.sumWyBelow = kLess < 0 ? 0.0 : less.weightedValue;
    stats.sumWy = whole.weightedValue;
    stats.count = r - l + 1;
    stats.mae = maeFromSums(W, whole.weightedValue, less, lessOrEqual, median);
    return stats;
}

} // namespace sorbinet
