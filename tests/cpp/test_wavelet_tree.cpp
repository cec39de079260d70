#include "splitters/WaveletTreeMAE.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorbinet {
namespace {

arma::Row<float> row(const std::vector<float>& v) {
    return arma::Row<float>(v);
}

// The tree names positions and ranks with ints, -1 for none; one that indexes an array here
// must be valid.
std::size_t at(int positionOrRank) {
    if (positionOrRank < 0)
        throw std::out_of_range("a negative position or rank used as an index");
    return static_cast<std::size_t>(positionOrRank);
}

void expectSame(const MedianStats& got, const MedianStats& want) {
    EXPECT_EQ(got.median, want.median);
    EXPECT_EQ(got.sumWyBelow, want.sumWyBelow);
    EXPECT_EQ(got.sumWy, want.sumWy);
    EXPECT_EQ(got.k, want.k);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.mae, want.mae);
}

void expectSame(const QuantileResult& got, const QuantileResult& want) {
    EXPECT_EQ(got.value, want.value);
    EXPECT_EQ(got.sumWyUpTo, want.sumWyUpTo);
    EXPECT_EQ(got.k, want.k);
    EXPECT_EQ(got.count, want.count);
}

// The queries from plain loops over the positions, with the tree's order of additions where
// that order decides the rounding: a node [lo, hi] sums, from 0.0 and in position order, the
// positions whose rank lies in [lo, hi]; a range's sum in a node is the difference of two
// such prefix sums; a sum up to a rank adds the right child's part to the left child's.
class Reference {
public:
    struct Pair {
        double w = 0.0;
        double wy = 0.0;
    };

    Reference(const std::vector<float>& valuesIn, const std::vector<float>& weightsIn)
        : values(valuesIn), weights(weightsIn), n(static_cast<int>(valuesIn.size())) {
        for (float v : values)
            if (std::none_of(distinct.begin(), distinct.end(), [&](float d) { return d == v; }))
                distinct.push_back(v);
        std::sort(distinct.begin(), distinct.end());
        sigma = static_cast<int>(distinct.size());
        for (float v : values)
            ranks.push_back(static_cast<int>(
                std::count_if(distinct.begin(), distinct.end(), [&](float d) { return d < v; })));
    }

    bool valid(int l, int r) const { return l >= 0 && r >= 0 && l <= r && r < n; }

    int count(int l, int r, int lo, int hi) const {
        int c = 0;
        for (int p = l; p <= r; ++p)
            c += ranks[at(p)] >= lo && ranks[at(p)] <= hi;
        return c;
    }

    Pair rangeSum(int l, int r, int lo, int hi) const {
        const Pair to = nodePrefix(lo, hi, r + 1);
        const Pair from = nodePrefix(lo, hi, l);
        return {to.w - from.w, to.wy - from.wy};
    }

    Pair upToRank(int l, int r, int k) const {
        if (!valid(l, r))
            return {};
        return upToRank(l, r, k, 0, sigma - 1);
    }

    // Rank of the a-th smallest value of the range, counting repeats.
    int kthRank(int l, int r, int a) const {
        std::vector<int> inRange(ranks.begin() + l, ranks.begin() + r + 1);
        std::sort(inRange.begin(), inRange.end());
        return inRange[at(a - 1)];
    }

    int countBelow(double x) const {
        return static_cast<int>(std::count_if(distinct.begin(), distinct.end(),
                                              [&](float d) { return double{d} < x; }));
    }
    int countUpTo(double x) const {
        return static_cast<int>(std::count_if(distinct.begin(), distinct.end(),
                                              [&](float d) { return double{d} <= x; }));
    }

    double meanAbsError(int l, int r, double m) const {
        if (!valid(l, r))
            return 0.0;
        const Pair whole = rangeSum(l, r, 0, sigma - 1);
        const double W = whole.w;
        if (W <= 0.0)
            return 0.0;
        const Pair less = upToRank(l, r, countBelow(m) - 1);
        const Pair lessOrEqual = upToRank(l, r, countUpTo(m) - 1);
        return ((less.w * m - less.wy) + (whole.wy - lessOrEqual.wy) - (W - lessOrEqual.w) * m) / W;
    }

    int weightedMedianRank(int l, int r, double x) const {
        if (!valid(l, r))
            return -1;
        int lo = 0;
        int hi = sigma - 1;
        while (true) {
            if (count(l, r, lo, hi) == 0)
                return -1;
            if (lo == hi)
                return lo;
            const int mid = lo + (hi - lo) / 2;
            const double L = rangeSum(l, r, lo, mid).w;
            if (L > x) {
                hi = mid;
            } else {
                x -= L;
                lo = mid + 1;
            }
        }
    }

    QuantileResult quantile(int l, int r, int k) const {
        if (!valid(l, r) || k < 0 || k > r - l)
            return {};
        const int rank = kthRank(l, r, k + 1);
        return {distinct[at(rank)], upToRank(l, r, rank).wy, k, r - l + 1};
    }

    MedianStats median(int l, int r) const {
        if (!valid(l, r))
            return {};
        const Pair whole = rangeSum(l, r, 0, sigma - 1);
        if (!(whole.w > 0.0))
            return {};
        const double half = 0.5 * whole.w;
        double target = half;
        int lo = 0;
        int hi = sigma - 1;
        while (true) {
            if (count(l, r, lo, hi) == 0)
                return {};
            if (lo == hi)
                break;
            const int mid = lo + (hi - lo) / 2;
            const double L = rangeSum(l, r, lo, mid).w;
            // Never into a half that holds none of the range, where rounding alone can point.
            const int toLeft = count(l, r, lo, mid);
            if (toLeft > 0 && (toLeft == count(l, r, lo, hi) || L > target)) {
                hi = mid;
            } else {
                target -= L;
                lo = mid + 1;
            }
        }
        const int mr = lo;
        MedianStats s;
        double median = distinct[at(mr)];
        if (mr > 0) {
            const double below = upToRank(l, r, mr - 1).w;
            const int nb = count(l, r, 0, mr - 1);
            s.k = nb > 0 ? nb - 1 : 0;
            if (std::abs(below - half) <= 1e-12 && nb > 0)
                median = (median + distinct[at(kthRank(l, r, nb))]) * 0.5;
        }
        const int index = countBelow(median);
        s.median = median;
        s.sumWyBelow = index == 0 ? 0.0 : upToRank(l, r, index - 1).wy;
        s.sumWy = whole.wy;
        s.count = r - l + 1;
        s.mae = meanAbsError(l, r, median);
        return s;
    }

    std::vector<float> values;
    std::vector<float> weights;
    std::vector<float> distinct;
    std::vector<int> ranks;
    int n = 0;
    int sigma = 0;

private:
    Pair nodePrefix(int lo, int hi, int end) const {
        Pair s;
        for (int p = 0; p < end; ++p) {
            if (ranks[at(p)] < lo || ranks[at(p)] > hi)
                continue;
            const double w = weights[at(p)];
            s.w = s.w + w;
            s.wy = s.wy + w * double{values[at(p)]};
        }
        return s;
    }

    Pair upToRank(int l, int r, int k, int lo, int hi) const {
        if (count(l, r, lo, hi) == 0 || lo > k)
            return {};
        if (hi <= k || lo == hi)
            return rangeSum(l, r, lo, hi);
        const int mid = lo + (hi - lo) / 2;
        const Pair right = upToRank(l, r, k, mid + 1, hi);
        const Pair left = upToRank(l, r, k, lo, mid);
        return {right.w + left.w, right.wy + left.wy};
    }
};

// What the answers mean, without the tree's structure. With weights in quarters and small
// whole values every sum is exact, so these agree with the tree to the last bit.
struct Meaning {
    const Reference& ref;

    double weightUpToRank(int l, int r, int k) const {
        double s = 0.0;
        for (int p = l; p <= r; ++p)
            if (ref.ranks[at(p)] <= k)
                s += ref.weights[at(p)];
        return s;
    }

    // The smallest value whose cumulative weight exceeds half the range's weight; when the
    // weight below it is exactly half, the midpoint with the largest value below it.
    double weightedMedian(int l, int r) const {
        const double half = 0.5 * weightUpToRank(l, r, ref.sigma);
        for (int k = 0; k < ref.sigma; ++k) {
            if (!(weightUpToRank(l, r, k) > half))
                continue;
            double median = ref.distinct[at(k)];
            const double below = k > 0 ? weightUpToRank(l, r, k - 1) : 0.0;
            for (int j = k - 1; j >= 0 && below == half; --j) {
                if (ref.count(l, r, j, j) > 0) {
                    median = (median + ref.distinct[at(j)]) * 0.5;
                    break;
                }
            }
            return median;
        }
        return std::numeric_limits<double>::quiet_NaN();
    }

    double meanAbsDeviation(int l, int r, double m) const {
        double s = 0.0;
        for (int p = l; p <= r; ++p)
            s += ref.weights[at(p)] * std::abs(ref.values[at(p)] - m);
        return s / weightUpToRank(l, r, ref.sigma);
    }

    int smallestRankAbove(int l, int r, double x) const {
        for (int k = 0; k < ref.sigma; ++k)
            if (weightUpToRank(l, r, k) > x)
                return k;
        return -1;
    }
};

struct WorkedCase {
    const char* name;
    std::vector<float> values;
    std::vector<float> weights;
    MedianStats expected;
};

TEST(WaveletTreeMAE, MedianOfWholeArray) {
    const std::vector<WorkedCase> cases = {
        // The weight below 3 is exactly half: midpoint of 2 and 3.
        {"half below", {1, 2, 3, 10}, {1, 1, 1, 1}, {2.5, 3.0, 16.0, 1, 4, 2.5}},
        {"heavy top", {1, 2, 3}, {1, 1, 5}, {3.0, 3.0, 18.0, 1, 3, 3.0 / 7.0}},
        {"unsorted positions", {5, 1, 3}, {1, 1, 1}, {3.0, 1.0, 9.0, 0, 3, 4.0 / 3.0}},
        {"all equal", {4, 4, 4, 4}, {0.5f, 2, 1, 0.25f}, {4.0, 0.0, 15.0, 0, 4, 0.0}},
        // Positions count by number, so a weightless value can be the one below the median.
        {"weightless value below", {1, 2, 3, 4}, {1, 0, 1, 0}, {2.5, 1.0, 4.0, 1, 4, 1.0}},
        {"weightless ends", {1, 2, 3, 4}, {0, 1, 1, 0}, {2.5, 2.0, 5.0, 1, 4, 0.5}},
    };
    for (const WorkedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const WaveletTreeMAE tree(row(c.values), row(c.weights));
        const int last = static_cast<int>(c.values.size()) - 1;
        expectSame(tree.quantileStatsForMedian(0, last), c.expected);
        EXPECT_EQ(tree.mean_abs_error(0, last, c.expected.median), c.expected.mae);
    }
}

// Three weights of 1e16 among weights near 1: beyond 2^53, sums of weights absorb the small
// ones, and the rounded weights of a descent can point the median at a half of the tree that
// holds none of the range. Every range must still get the deviation from one of its medians,
// up to the rounding of prefix sums near 1e16 (of weights) and 1e32 (of w * y), not that of an
// empty half: the zero record, 0 for [0, 23], whose two heavy targets lie 8e16 apart.
TEST(WaveletTreeMAE, AbsorbedWeightsKeepTheMedianInTheRange) {
    const std::vector<float> y = {
        1.92141955e+16f,  3.25193277e+16f,  1.25619783e+16f,  1.2366669e+16f,   -2.24824014e+16f,
        4.72559532e+16f,  1.04787163e+16f,  -3.20285182e+16f, 5.40399356e+16f,  3.08771491e+16f,
        -5.09784958e+16f, 2.95047503e+16f,  5.23809186e+16f,  5.04532256e+16f,  -1.44033425e+16f,
        -5.0729523e+15f,  -1.37115424e+16f, 3.55061382e+16f,  1.40566549e+16f,  -4.2298921e+16f,
        4.50599966e+16f,  -5.60928785e+16f, -3.52041225e+16f, -4.28022912e+16f, -5.39771303e+16f,
        1.03446961e+16f,  3.60147246e+16f,  -2.82513049e+16f, -2.23083307e+16f, 1.72093402e+16f,
        1.44280536e+16f,  1.29734577e+16f};
    const std::vector<float> w = {
        1.71123505f,  0.71166718f, 0.61477983f, 1.87445855f,  1.78132188f, 0.556539714f,
        1.4202311f,   1e16f,       1.20341146f, 1.83072639f,  1.35140312f, 0.840818703f,
        1.80520117f,  1e16f,       1.37419891f, 1.02990973f,  1.2966826f,  0.642929316f,
        1.89485264f,  1.57926893f, 1.86457837f, 1.68470848f,  1.70953047f, 1.49062097f,
        1.48481739f,  1e16f,       1.95850432f, 0.681343973f, 1.71847546f, 1.77164841f,
        0.846465051f, 1.92054856f};
    const WaveletTreeMAE tree(row(y), row(w));
    const Reference ref(y, w);
    const int n = static_cast<int>(y.size());
    long double through = 0.0L; // the weight of positions 0..r, which the prefix sums span
    for (int r = 0; r < n; ++r) {
        through += w[at(r)];
        // Well above the rounding of the weighted deviation, in units of (r + 2) eps of the
        // prefix weight times the largest |target|; far below 8e32.
        const double tolerance = 64.0 * (r + 2) * std::numeric_limits<double>::epsilon() *
                                 static_cast<double>(through) * 5.7e16;
        for (int l = 0; l <= r; ++l) {
            SCOPED_TRACE(::testing::Message() << "range [" << l << ", " << r << "]");
            // The least deviation, at one of the range's own values, in long double.
            long double least = INFINITY;
            for (int p = l; p <= r; ++p) {
                long double deviation = 0.0L;
                for (int q = l; q <= r; ++q)
                    deviation += static_cast<long double>(w[at(q)]) *
                                 std::fabs(static_cast<long double>(y[at(q)]) - y[at(p)]);
                least = std::min(least, deviation);
            }
            const MedianStats stats = tree.quantileStatsForMedian(l, r);
            // A range weightless as summed (its weights absorbed) gets the zero record.
            EXPECT_EQ(stats.count, tree.sumW(l, r) > 0.0 ? r - l + 1 : 0);
            EXPECT_NEAR(stats.mae * tree.sumW(l, r), static_cast<double>(least), tolerance);
            expectSame(stats, ref.median(l, r));
            if (HasFailure())
                return;
        }
    }
}

TEST(WaveletTreeMAE, EqualValuesKeepTheFormMetFirst) {
    const WaveletTreeMAE negativeFirst(row({-0.0f, 0.0f, 1.0f}), row({1, 1, 1}));
    EXPECT_TRUE(std::signbit(negativeFirst.quantileStatsForMedian(0, 2).median));
    EXPECT_TRUE(std::signbit(negativeFirst.quantile(1, 1, 0).value));
    const WaveletTreeMAE positiveFirst(row({0.0f, -0.0f, 1.0f}), row({1, 1, 1}));
    EXPECT_FALSE(std::signbit(positiveFirst.quantileStatsForMedian(0, 2).median));
    EXPECT_FALSE(std::signbit(positiveFirst.quantile(1, 1, 0).value));
}

void expectZero(const MedianStats& s) {
    expectSame(s, MedianStats{});
}

void expectZero(const QuantileResult& q) {
    expectSame(q, QuantileResult{});
}

TEST(WaveletTreeMAE, EmptyArrayAnswersEmpty) {
    const WaveletTreeMAE tree(arma::Row<float>{}, arma::Row<float>{});
    EXPECT_EQ(tree.get_compressed_rank(1.0f), 0);
    EXPECT_EQ(tree.last_rank_strict_lt(1.0), -1);
    EXPECT_EQ(tree.last_rank_le(1.0), -1);
    for (const auto& [l, r] : {std::pair{0, 0}, std::pair{-1, 0}, std::pair{0, -1}}) {
        EXPECT_FALSE(tree.range_ok(l, r));
        EXPECT_EQ(tree.sumW(l, r), 0.0);
        EXPECT_EQ(tree.sum_all(l, r), 0.0);
        EXPECT_EQ(tree.sumWLE(l, r, 0), 0.0);
        EXPECT_EQ(tree.sumWyLE(l, r, 0), 0.0);
        EXPECT_EQ(tree.weightedMedianRank(l, r, 0.0), -1);
        expectZero(tree.quantile(l, r, 0));
        EXPECT_EQ(tree.mae_from_quantile(l, r, 0), 0.0);
        EXPECT_EQ(tree.mean_abs_error(l, r, 0.0), 0.0);
        expectZero(tree.quantileStatsForMedian(l, r));
    }
}

TEST(WaveletTreeMAE, InvalidQueriesAnswerEmpty) {
    // Position 4 weighs nothing.
    const WaveletTreeMAE tree(row({1, 2, 3, 10, 7}), row({1, 1, 1, 1, 0}));
    struct Range {
        int l;
        int r;
    };
    for (const Range& range : {Range{-1, 2}, Range{3, 2}, Range{0, 5}, Range{5, 5}, Range{-2, -1},
                               Range{2, std::numeric_limits<int>::max()}}) {
        SCOPED_TRACE(::testing::Message() << "[" << range.l << ", " << range.r << "]");
        EXPECT_FALSE(tree.range_ok(range.l, range.r));
        EXPECT_EQ(tree.sumW(range.l, range.r), 0.0);
        EXPECT_EQ(tree.sum_all(range.l, range.r), 0.0);
        EXPECT_EQ(tree.sumWLE(range.l, range.r, 4), 0.0);
        EXPECT_EQ(tree.sumWyLE(range.l, range.r, 4), 0.0);
        EXPECT_EQ(tree.weightedMedianRank(range.l, range.r, 0.5), -1);
        expectZero(tree.quantile(range.l, range.r, 0));
        EXPECT_EQ(tree.mae_from_quantile(range.l, range.r, 0), 0.0);
        EXPECT_EQ(tree.mean_abs_error(range.l, range.r, 2.0), 0.0);
        expectZero(tree.quantileStatsForMedian(range.l, range.r));
    }

    EXPECT_TRUE(tree.range_ok(4, 4));
    expectZero(tree.quantileStatsForMedian(4, 4));
    EXPECT_EQ(tree.mean_abs_error(4, 4, 7.0), 0.0);
    EXPECT_EQ(tree.quantile(4, 4, 0).value, 7.0);

    for (const int k : {-1, 4, std::numeric_limits<int>::max()}) {
        expectZero(tree.quantile(0, 3, k));
        EXPECT_EQ(tree.mae_from_quantile(0, 3, k), 0.0);
    }
}

TEST(WaveletTreeMAE, RejectsArraysItCannotIndex) {
    try {
        const WaveletTreeMAE tree(row({1, 2, 3}), row({1, 1}));
        FAIL() << "lengths 3 and 2 accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "WaveletTreeMAE: weights length must match arr length");
    }
    // Rows over borrowed memory: the length is checked before any element is read.
    float cell = 0.0f;
    const arma::uword tooLong = arma::uword{std::numeric_limits<int>::max()} + 1;
    const arma::Row<float> huge(&cell, tooLong, false, true);
    EXPECT_THROW({ const WaveletTreeMAE tree(huge, huge); }, std::invalid_argument);
}

// Values are not ordered among NaNs; what matters is that the ordered values keep their ranks
// and that nothing breaks.
TEST(WaveletTreeMAE, NaNRanksAboveTheOrderedValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const WaveletTreeMAE tree(row({2, nan, 1, nan}), row({1, 1, 1, 1}));
    EXPECT_EQ(tree.get_compressed_rank(1.5f), 1);
    EXPECT_EQ(tree.last_rank_le(5.0), 1);
    EXPECT_EQ(tree.quantile(0, 2, 0).value, 1.0);
    EXPECT_EQ(tree.quantile(0, 2, 1).value, 2.0);
    EXPECT_TRUE(std::isnan(tree.quantile(0, 2, 2).value));
    EXPECT_EQ(tree.quantileStatsForMedian(0, 0).median, 2.0);
}

struct Sample {
    std::vector<float> values;
    std::vector<float> weights;
};

// exact: small whole values and weights in quarters, so that every sum is exact; otherwise
// arbitrary floats, where only the order of additions makes results agree.
Sample randomSample(std::mt19937& gen, bool exact) {
    const int n = std::uniform_int_distribution<int>(1, 24)(gen);
    const int poolSize = std::uniform_int_distribution<int>(1, n)(gen);
    std::vector<float> pool;
    std::normal_distribution<float> spread(0.0f, 10.0f);
    std::uniform_int_distribution<int> whole(-20, 20);
    for (int i = 0; i < poolSize; ++i)
        pool.push_back(exact ? static_cast<float>(whole(gen)) : spread(gen));
    std::uniform_int_distribution<int> pick(0, poolSize - 1);
    std::uniform_int_distribution<int> quarters(0, 8);
    std::uniform_real_distribution<float> real(0.0f, 3.0f);
    std::bernoulli_distribution zero(0.25);
    // A quarter of the samples have unit weights, as when a caller gives none.
    const bool unit = std::bernoulli_distribution(0.25)(gen);
    Sample s;
    for (int i = 0; i < n; ++i) {
        s.values.push_back(pool[at(pick(gen))]);
        s.weights.push_back(unit        ? 1.0f
                            : zero(gen) ? 0.0f
                            : exact     ? static_cast<float>(quarters(gen)) / 4.0f
                                        : real(gen));
    }
    return s;
}

// Points on, between, below and above the distinct values.
std::vector<double> probePoints(const std::vector<float>& distinct) {
    std::vector<double> points = {distinct.front() - 1.0, distinct.back() + 1.0};
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        points.push_back(distinct[i]);
        if (i + 1 < distinct.size())
            points.push_back((double{distinct[i]} + distinct[i + 1]) * 0.5);
    }
    return points;
}

void checkTreeAgainstReference(const WaveletTreeMAE& tree, const Sample& sample, bool exact) {
    const Reference ref(sample.values, sample.weights);
    const Meaning meaning{ref};
    const std::vector<double> points = probePoints(ref.distinct);

    for (const double x : points) {
        EXPECT_EQ(tree.get_compressed_rank(static_cast<float>(x)), ref.countBelow(x)) << x;
        EXPECT_EQ(tree.last_rank_strict_lt(x), ref.countBelow(x) - 1) << x;
        EXPECT_EQ(tree.last_rank_le(x), ref.countUpTo(x) - 1) << x;
    }

    for (int l = -1; l <= ref.n; ++l) {
        for (int r = -1; r <= ref.n; ++r) {
            SCOPED_TRACE(::testing::Message() << "range [" << l << ", " << r << "]");
            const bool valid = ref.valid(l, r);
            ASSERT_EQ(tree.range_ok(l, r), valid);
            const Reference::Pair whole =
                valid ? ref.rangeSum(l, r, 0, ref.sigma - 1) : Reference::Pair{};
            EXPECT_EQ(tree.sumW(l, r), whole.w);
            EXPECT_EQ(tree.sum_all(l, r), whole.wy);

            for (int k = -2; k <= ref.sigma + 1; ++k) {
                const Reference::Pair upTo = ref.upToRank(l, r, k);
                EXPECT_EQ(tree.sumWLE(l, r, k), upTo.w) << "k " << k;
                EXPECT_EQ(tree.sumWyLE(l, r, k), upTo.wy) << "k " << k;
                if (exact && valid) {
                    EXPECT_EQ(tree.sumWLE(l, r, k), meaning.weightUpToRank(l, r, k)) << "k " << k;
                }
            }

            for (int k = -1; k <= std::max(r - l, 0) + 1; ++k) {
                SCOPED_TRACE(::testing::Message() << "quantile " << k);
                const QuantileResult q = ref.quantile(l, r, k);
                expectSame(tree.quantile(l, r, k), q);
                EXPECT_EQ(tree.mae_from_quantile(l, r, k),
                          q.count > 0 ? ref.meanAbsError(l, r, q.value) : 0.0);
            }

            std::vector<double> thresholds = {-1.0, 0.0, 0.5 * whole.w, whole.w, whole.w + 1.0};
            for (int k = 0; k < ref.sigma && valid; ++k)
                thresholds.push_back(ref.upToRank(l, r, k).w);
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                const double x = thresholds[i];
                EXPECT_EQ(tree.weightedMedianRank(l, r, x), ref.weightedMedianRank(l, r, x))
                    << "x " << x;
                // Paired with its neighbour, whose descent parts from x's deep down, and with its
                // mirror in the list, which mostly parts near the root.
                for (const double y : {thresholds[(i + 1) % thresholds.size()],
                                       thresholds[thresholds.size() - 1 - i]}) {
                    const std::array<int, 2> both = tree.weightedMedianRanks(l, r, x, y);
                    EXPECT_EQ(both[0], ref.weightedMedianRank(l, r, x)) << "x " << x << " y " << y;
                    EXPECT_EQ(both[1], ref.weightedMedianRank(l, r, y)) << "x " << x << " y " << y;
                }
                if (exact && valid && x >= 0.0 && x < whole.w) {
                    EXPECT_EQ(tree.weightedMedianRank(l, r, x), meaning.smallestRankAbove(l, r, x))
                        << "x " << x;
                }
            }

            for (const double m : points)
                EXPECT_EQ(tree.mean_abs_error(l, r, m), ref.meanAbsError(l, r, m)) << "m " << m;

            const MedianStats stats = tree.quantileStatsForMedian(l, r);
            expectSame(stats, ref.median(l, r));
            if (exact && valid && whole.w > 0.0) {
                EXPECT_EQ(stats.median, meaning.weightedMedian(l, r));
                EXPECT_EQ(stats.mae, meaning.meanAbsDeviation(l, r, stats.median));
            }
        }
    }
}

bool allOnes(const std::vector<float>& weights) {
    return std::ranges::all_of(weights, [](float w) { return w == 1.0f; });
}

// Both a tree that sums its weights itself and one that reads a caller's prefix sums of them
// (as a splitter shares its own), summed here in position order from 0.0; with unit weights,
// both with the weights counted and with their sums stored.
void checkAgainstReference(const Sample& sample, bool exact) {
    std::vector<double> weightPrefix(sample.weights.size() + 1, 0.0);
    for (std::size_t i = 0; i < sample.weights.size(); ++i)
        weightPrefix[i + 1] = weightPrefix[i] + static_cast<double>(sample.weights[i]);
    for (const auto sums :
         {WaveletTreeMAE::WeightSums::countedWhenUnit, WaveletTreeMAE::WeightSums::stored}) {
        const bool counted = sums == WaveletTreeMAE::WeightSums::countedWhenUnit;
        SCOPED_TRACE(counted ? "counted when unit" : "stored");
        const WaveletTreeMAE own(row(sample.values), row(sample.weights), nullptr, sums);
        EXPECT_EQ(own.countsWeights(), counted && allOnes(sample.weights));
        {
            SCOPED_TRACE("own weight sums");
            checkTreeAgainstReference(own, sample, exact);
        }
        SCOPED_TRACE("shared weight sums");
        checkTreeAgainstReference(
            WaveletTreeMAE(row(sample.values), row(sample.weights), weightPrefix.data(), sums),
            sample, exact);
    }
}

TEST(WaveletTreeMAE, RandomArraysMatchPlainLoops) {
    for (const bool exact : {true, false}) {
        for (unsigned seed = 0; seed < 40; ++seed) {
            SCOPED_TRACE(::testing::Message() << (exact ? "exact" : "float") << " seed " << seed);
            std::mt19937 gen(seed);
            checkAgainstReference(randomSample(gen, exact), exact);
            if (HasFailure())
                return;
        }
    }
}

// Many distinct values make a deep tree, where the order of additions matters most.
TEST(WaveletTreeMAE, DeepTreeMatchesPlainLoops) {
    std::mt19937 gen(7);
    std::normal_distribution<float> spread(0.0f, 100.0f);
    std::uniform_real_distribution<float> real(0.0f, 2.0f);
    Sample sample;
    for (int i = 0; i < 50; ++i) {
        sample.values.push_back(spread(gen));
        sample.weights.push_back(i % 5 == 0 ? 0.0f : real(gen));
    }
    checkAgainstReference(sample, false);
}

// Hundreds of positions, so that the left-going counts of every level run over several words
// and the prefix entries of most left children start at counts carried from earlier words.
// Too long for every range, so random ranges and bounds, and the whole array.
// equalWeight 0 draws real weights, some zero.
void checkLongArray(float equalWeight, WaveletTreeMAE::WeightSums sums) {
    std::mt19937 gen(11);
    std::normal_distribution<float> spread(0.0f, 100.0f);
    std::uniform_real_distribution<float> real(0.0f, 2.0f);
    std::vector<float> pool(150);
    for (float& v : pool)
        v = spread(gen);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    Sample sample;
    for (int i = 0; i < 400; ++i) {
        sample.values.push_back(pool[pick(gen)]);
        sample.weights.push_back(equalWeight > 0.0f ? equalWeight : i % 7 == 0 ? 0.0f : real(gen));
    }
    const WaveletTreeMAE tree(row(sample.values), row(sample.weights), nullptr, sums);
    EXPECT_EQ(tree.countsWeights(),
              equalWeight == 1.0f && sums == WaveletTreeMAE::WeightSums::countedWhenUnit);
    const Reference ref(sample.values, sample.weights);
    std::uniform_int_distribution<int> position(0, ref.n - 1);
    std::uniform_int_distribution<int> rank(-1, ref.sigma);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int trial = 0; trial < 300; ++trial) {
        int l = trial == 0 ? 0 : position(gen);
        int r = trial == 0 ? ref.n - 1 : position(gen);
        if (l > r)
            std::swap(l, r);
        SCOPED_TRACE(::testing::Message() << "range [" << l << ", " << r << "]");
        expectSame(tree.quantileStatsForMedian(l, r), ref.median(l, r));
        for (int j = 0; j < 4; ++j) {
            const int k = rank(gen);
            const Reference::Pair upTo = ref.upToRank(l, r, k);
            EXPECT_EQ(tree.sumWLE(l, r, k), upTo.w) << "k " << k;
            EXPECT_EQ(tree.sumWyLE(l, r, k), upTo.wy) << "k " << k;
        }
        const double x = share(gen) * ref.rangeSum(l, r, 0, ref.sigma - 1).w;
        EXPECT_EQ(tree.weightedMedianRank(l, r, x), ref.weightedMedianRank(l, r, x)) << "x " << x;
        const double y = share(gen) * ref.rangeSum(l, r, 0, ref.sigma - 1).w;
        const std::array<int, 2> both = tree.weightedMedianRanks(l, r, x, y);
        EXPECT_EQ(both[0], ref.weightedMedianRank(l, r, x)) << "x " << x << " y " << y;
        EXPECT_EQ(both[1], ref.weightedMedianRank(l, r, y)) << "x " << x << " y " << y;
        const int k = std::uniform_int_distribution<int>(0, r - l)(gen);
        expectSame(tree.quantile(l, r, k), ref.quantile(l, r, k));
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(WaveletTreeMAE, LongArrayMatchesPlainLoops) {
    using enum WaveletTreeMAE::WeightSums;
    // Real weights, some zero: the weight below a median is almost never exactly half.
    checkLongArray(0.0f, countedWhenUnit);
    // Equal weights, whose sums up to 400 of them are exact: a range of even length takes the
    // midpoint of its two middle values, whose ranks are mostly apart, with values of other
    // ranges between them. Each w * y has up to 48 significant bits, so the sums of w * y show
    // any change in the order of their additions.
    checkLongArray(0.3f, countedWhenUnit);
    // Unit weights, counted rather than summed, and summed.
    checkLongArray(1.0f, countedWhenUnit);
    checkLongArray(1.0f, stored);
}

// A memo passes on what ranges sharing an end have in common, so runs of such ranges answer as
// the plain descent does: ranges with the first end fixed and the last moving (left sides of
// cuts), the reverse (right sides), both interleaved on one memo, and unrelated ranges; over
// thousands of positions, so that the shared paths run deep, with real and with unit weights.
TEST(WaveletTreeMAE, MemoizedMediansMatchPlainDescents) {
    for (const bool unit : {false, true}) {
        SCOPED_TRACE(unit ? "unit weights" : "real weights");
        std::mt19937 gen(unit ? 5 : 6);
        std::normal_distribution<float> spread(0.0f, 100.0f);
        std::uniform_real_distribution<float> real(0.0f, 2.0f);
        const int n = 3000;
        std::vector<float> values;
        std::vector<float> weights;
        for (int i = 0; i < n; ++i) {
            values.push_back(i % 3 == 0 ? std::round(spread(gen)) : spread(gen));
            weights.push_back(unit ? 1.0f : i % 11 == 0 ? 0.0f : real(gen));
        }
        const WaveletTreeMAE tree(row(values), row(weights));
        std::uniform_int_distribution<int> position(0, n - 1);
        std::uniform_int_distribution<int> step(-40, 40);
        for (const int pattern : {0, 1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << "pattern " << pattern);
            WaveletTreeMAE::EndMemo memo;
            const int fixedFirst = position(gen);
            const int fixedLast = position(gen);
            int moving = position(gen);
            for (int q = 0; q < 400; ++q) {
                moving = std::clamp(moving + step(gen), 0, n - 1);
                const bool leftSide = pattern == 0 || (pattern == 2 && q % 2 == 0);
                int l = leftSide ? fixedFirst : moving;
                int r = leftSide ? moving : fixedLast;
                if (pattern == 3) {
                    l = position(gen);
                    r = position(gen);
                }
                if (l > r)
                    std::swap(l, r);
                SCOPED_TRACE(::testing::Message() << "range [" << l << ", " << r << "]");
                expectSame(tree.quantileStatsForMedian(l, r, memo),
                           tree.quantileStatsForMedian(l, r));
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
}

} // namespace
} // namespace sorbinet
