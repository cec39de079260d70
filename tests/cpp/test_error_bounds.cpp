// Every error bound of the fast searches, checked directly: over statistics
// made to be hard (cancellation, weights near 2^60 and 2^-60, subnormal and
// tiny weights, one dominant class), each estimate lies within its stated
// error of the plain search's own double result, and every ceiling lies above
// each cut it stands for. The whole-tree comparisons (test_fast_scan) show
// only that no bound failed where it mattered; these show the bounds hold.
#include "splitters/AbsoluteErrorSplitter.hpp"
#include "splitters/EntropySplitter.hpp"
#include "splitters/FastLog2.hpp"
#include "splitters/GiniSplitter.hpp"
#include "splitters/MedianSweep.hpp"
#include "splitters/SquaredErrorSplitter.hpp"
#include "util/WeightSums.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace sorbinet;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

enum class Scale {
    Unit,       // 0.5 .. 2
    Huge,       // near 2^60
    Small,      // near 2^-60
    Subnormal,  // float subnormals, 2^-149 .. 2^-130
    Tiny,       // about 1e-14, below the median's absolute tie tolerance
    Spread,     // 2^-60 .. 2^60
    Dominant,   // one sample (or one class) 2^40 times the others
    Cancelling, // signs alternate, so sums cancel
};
const Scale kScales[] = {Scale::Unit, Scale::Huge,   Scale::Small,    Scale::Subnormal,
                         Scale::Tiny, Scale::Spread, Scale::Dominant, Scale::Cancelling};

std::string scaleName(Scale s) {
    const char* names[] = {"unit", "huge",   "small",    "subnormal",
                           "tiny", "spread", "dominant", "cancelling"};
    return names[static_cast<int>(s)];
}

// A float weight of the scale; exactOnly keeps to whole multiples of one power
// of two, so that every sum of them is exact.
float drawWeight(std::mt19937& rng, Scale s, std::size_t i, bool exactOnly = false) {
    std::uniform_real_distribution<float> unit(1.0f, 2.0f);
    std::uniform_int_distribution<int> whole(1, 64);
    const float m = exactOnly ? static_cast<float>(whole(rng)) : unit(rng);
    switch (s) {
    case Scale::Unit:
        return exactOnly ? m : 0.5f * m;
    case Scale::Huge:
        return std::ldexp(m, 60);
    case Scale::Small:
        return std::ldexp(m, -60);
    case Scale::Subnormal:
        return std::ldexp(static_cast<float>(std::uniform_int_distribution<int>(1, 1 << 19)(rng)),
                          -149);
    case Scale::Tiny:
        return exactOnly ? std::ldexp(m, -50) : 1e-14f * m;
    case Scale::Spread:
        return exactOnly ? m : std::ldexp(m, std::uniform_int_distribution<int>(-60, 60)(rng));
    case Scale::Dominant:
        return i == 3 ? std::ldexp(m, 40) : m;
    case Scale::Cancelling:
        return (i % 2 == 0 ? 1.0f : -1.0f) * (exactOnly ? m : unit(rng));
    }
    return 1.0f;
}

// ---- the fast log2 ----------------------------------------------------------------

// The stated error: 2e-15 for the fraction's part and the rounding of adding
// the exponent, eps of the result.
double log2Allowance(double x) {
    return 2e-15 + kEps * std::fabs(std::log2(x));
}

TEST(ErrorBounds, FastLog2IsWithinItsBoundOverTheWholeTable) {
    const FastLog2 fast;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    double worst = 0.0;
    // Every table entry j covers mantissas 1 + [j, j + 1) / 128: its ends, its
    // centre and random points, at the smallest and largest exponents, around 0
    // and in between.
    for (const int exponent : {-1022, -1021, -600, -1, 0, 1, 600, 1022, 1023}) {
        for (int j = 0; j < 128; ++j) {
            std::vector<double> mantissas = {1.0 + j / 128.0, 1.0 + (j + 0.5) / 128.0,
                                             std::nextafter(1.0 + (j + 1) / 128.0, 0.0)};
            for (int k = 0; k < 20; ++k)
                mantissas.push_back(1.0 + (j + within(rng)) / 128.0);
            for (const double m : mantissas) {
                const double x = std::ldexp(m, exponent);
                ASSERT_TRUE(std::isfinite(x));
                const double error = std::fabs(fast(x) - std::log2(x));
                worst = std::max(worst, error - kEps * std::fabs(std::log2(x)));
                ASSERT_LE(error, log2Allowance(x)) << "x = " << x << " entry " << j;
            }
        }
    }
    // Off the table: zero, subnormals, the largest double and what is not finite go to the
    // library.
    for (const double x :
         {0.0, std::ldexp(1.0, -1074), std::ldexp(1.5, -1050), std::nextafter(DBL_MIN, 0.0),
          DBL_MIN, DBL_MAX, std::numeric_limits<double>::infinity()}) {
        const double expected = std::log2(x);
        EXPECT_TRUE(fast(x) == expected || std::fabs(fast(x) - expected) <= log2Allowance(x)) << x;
    }
    EXPECT_TRUE(std::isnan(fast(-1.0)));
    EXPECT_TRUE(std::isnan(fast(NAN)));
    EXPECT_LT(worst, 2e-15);
}

// ---- classification -------------------------------------------------------------

// Two sides of a cut: per-output class weights summed sample by sample, as
// moves make them, and each side's weight summed in position order.
struct ClassSides {
    std::vector<double> flat[2];
    double weight[2] = {0.0, 0.0};
    float smallest = INFINITY; // the smallest positive sample weight
    bool exact = true;         // every sum of the weights is exact
};

ClassSides drawClassSides(std::mt19937& rng, Scale s, const std::vector<std::size_t>& offsets,
                          const std::vector<unsigned long>& classes, std::size_t statsSize,
                          bool exactOnly) {
    ClassSides sides;
    std::uniform_int_distribution<int> count(1, 60);
    std::vector<float> all;
    for (int side = 0; side < 2; ++side) {
        sides.flat[side].assign(statsSize, 0.0);
        const int n = count(rng);
        std::vector<unsigned long> labels(classes.size());
        for (int i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < classes.size(); ++j)
                labels[j] = rng() % classes[j];
            // One dominant class: the samples of class 0 (of the first output) weigh 2^40
            // times the others.
            float w = drawWeight(rng, s == Scale::Dominant ? Scale::Unit : s,
                                 static_cast<std::size_t>(i), exactOnly);
            if (s == Scale::Dominant && labels[0] == 0)
                w = std::ldexp(w, 40);
            for (std::size_t j = 0; j < classes.size(); ++j)
                sides.flat[side][offsets[j] + labels[j]] += w;
            sides.weight[side] += w;
            all.push_back(w);
        }
    }
    arma::Row<float> weights(all.size());
    for (std::size_t k = 0; k < all.size(); ++k) {
        weights[k] = all[k];
        if (all[k] > 0.0f)
            sides.smallest = std::min(sides.smallest, all[k]);
    }
    sides.exact = weightSumsAreExact(weights) &&
                  std::all_of(all.begin(), all.end(), [](float w) { return w >= 0.0f; });
    return sides;
}

struct Layout {
    std::vector<unsigned long> classes;
};
const Layout kLayouts[] = {{{2}}, {{3}}, {{5}}, {{8}}, {{7}}, {{12}}, {{2, 3}}, {{4, 4, 9}}};

// Checks a splitter's estimate (and, with exact weights, its errorCeiling)
// against the plain search on many drawn cuts.
template <class Splitter>
void checkClassification(const char* criterion) {
    const arma::Row<float> values(1, arma::fill::zeros);
    const arma::Row<float> weights(1, arma::fill::ones);
    for (const Layout& layout : kLayouts) {
        const arma::Mat<unsigned long> labels(layout.classes.size(), 1, arma::fill::zeros);
        const Splitter splitter(values, weights, labels, layout.classes);
        splitter.withKernel([&](const auto& kernel) {
            // As long as the kernel's own statistics, slots past the class terms included
            // (the entropy's running sum).
            const std::size_t statsSize = kernel.zero().size();
            for (const Scale scale : kScales) {
                for (std::uint32_t seed = 1; seed <= 60; ++seed) {
                    std::mt19937 rng(seed);
                    const bool exactOnly = seed % 2 == 0;
                    ClassSides c = drawClassSides(rng, scale, splitter.offsets, layout.classes,
                                                  statsSize, exactOnly);
                    SCOPED_TRACE(std::string(criterion) + " " + scaleName(scale) + " classes " +
                                 std::to_string(splitter.flatSize()) + " seed " +
                                 std::to_string(seed));
                    double term[2];
                    double error[2];
                    double plain[2];
                    for (int side = 0; side < 2; ++side) {
                        double* flat = c.flat[side].data();
                        kernel.prepare(flat);
                        term[side] = kernel.proxy(flat, c.weight[side], error[side]);
                        // The plain search's product of score and weight.
                        plain[side] = splitter.flatScore(flat, 0, 0) * c.weight[side];
                        EXPECT_LE(std::fabs(term[side] - plain[side]), error[side])
                            << "side " << side << " estimate " << term[side] << " plain "
                            << plain[side];
                    }
                    // A cut: v from both sides, with the bound the fast search uses.
                    const double estimate = -(term[1] + term[0]);
                    const double v = (-c.weight[1] * splitter.flatScore(c.flat[1].data(), 0, 0)) -
                                     (splitter.flatScore(c.flat[0].data(), 0, 0) * c.weight[0]);
                    const double bound = error[0] + error[1] +
                                         4.0 * kEps * (std::fabs(term[0]) + std::fabs(term[1]));
                    EXPECT_LE(std::fabs(estimate - v), bound);
                    // Skipping runs: exact weights >= 0, one bound for the whole node.
                    if (c.exact && c.weight[0] > 0.0 && c.weight[1] > 0.0) {
                        const double value = -(kernel.exactProxy(c.flat[1].data(), c.weight[1]) +
                                               kernel.exactProxy(c.flat[0].data(), c.weight[0]));
                        const double W = c.weight[0] + c.weight[1];
                        EXPECT_LE(std::fabs(value - v), splitter.errorCeiling(W, c.smallest))
                            << "value " << value << " plain " << v;
                    }
                    if (::testing::Test::HasFailure())
                        return 0;
                }
            }
            return 0;
        });
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(ErrorBounds, GiniEstimatesAreWithinTheirBounds) {
    checkClassification<GiniSplitter>("gini");
}

TEST(ErrorBounds, EntropyEstimatesAreWithinTheirBounds) {
    checkClassification<EntropySplitter>("entropy");
}

// ---- squared error --------------------------------------------------------------

enum class Targets {
    Normal,
    Offset,   // 1e4 plus a little: q and s^2 / W cancel almost wholly
    HugeHead, // the samples before the node are 1e15: the node's q is what cancellation left
    Wide,     // 1e-20 .. 1e20
};

float drawTarget(std::mt19937& rng, Targets t, bool head) {
    std::normal_distribution<float> normal;
    switch (t) {
    case Targets::Normal:
        return normal(rng);
    case Targets::Offset:
        return 1e4f + 0.01f * normal(rng);
    case Targets::HugeHead:
        return head ? (rng() % 2 ? 1e15f : -1e15f) : normal(rng);
    case Targets::Wide:
        return std::ldexp(normal(rng), std::uniform_int_distribution<int>(-66, 66)(rng));
    }
    return 0.0f;
}

// Walks every cut of the node [b, n - 1] of a splitter over drawn data,
// comparing each estimate with the plain v and, for one output and weights
// >= 0, each stride's ceiling with every v of its stride.
// Every cut of the node [b, n - 1] of a splitter over the data, its statistics
// handed over as growth does; also each cut as a stride of its own, as the last
// stride of a node may be.
void checkSquaredErrorNode(const arma::Row<float>& weights, const arma::Mat<float>& targets,
                           std::size_t b) {
    const std::size_t n = weights.n_elem;
    const std::size_t e = n - 1;
    arma::Row<float> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(i);
    const bool nonnegative =
        std::all_of(weights.begin(), weights.end(), [](float w) { return w >= 0.0f; });
    SquaredErrorSplitter splitter(values, weights, targets);
    const UnivariateSplitCandidate root = splitter.makeRoot();
    const auto weightOf = [&splitter](std::size_t from, std::size_t to) {
        return splitter.rangeWeight(from, to);
    };
    splitter.withKernel([&](const auto& kernel) {
        auto L = kernel.zero();
        auto R = kernel.zero();
        splitter.flatFromStats(splitter.getStats(root), R.data());
        // The node's statistics as growth hands them over: the root's, less the samples
        // before b, moved out one by one.
        for (std::size_t i = 0; i < b; ++i)
            kernel.move(R.data(), L.data(), i);
        std::fill(L.begin(), L.end(), 0.0);
        const std::vector<double> parent(R.begin(), R.end());
        const double W = weightOf(b, e);
        const double weightDev = 4.0 * kEps * std::fabs(splitter.totalWeight());
        using Kernel = std::decay_t<decltype(kernel)>;
        constexpr std::size_t kStride = 128;
        for (std::size_t from = b; from < e; from += kStride) {
            const std::size_t to = std::min(e - 1, from + kStride - 1);
            SquaredErrorSplitter::StrideBound bound(parent.data());
            bound.open(L.data(), R.data());
            double highest = -INFINITY;
            for (std::size_t i = from; i <= to; ++i) {
                kernel.move(R.data(), L.data(), i);
                const double wL = weightOf(b, i);
                const double wR = weightOf(i + 1, e);
                const double sL = splitter.flatScore(L.data(), b, i);
                const double sR = splitter.flatScore(R.data(), i + 1, e);
                const double v = (-wR * sR) - (sL * wL);
                highest = std::max(highest, v);
                double error = 0.0;
                const double estimate = kernel.pair(L.data(), wL, R.data(), wR, error);
                EXPECT_LE(std::fabs(estimate - v), error)
                    << "cut " << i << " estimate " << estimate << " plain " << v;
                double errorL = 0.0;
                const double proxyL = kernel.proxy(L.data(), wL, errorL);
                if (wL > 0.0) {
                    EXPECT_LE(std::fabs(proxyL - sL * wL), errorL) << "cut " << i;
                }
                if constexpr (StrideBounded<Kernel>) {
                    bound.add(L.data(), R.data());
                    if (nonnegative) {
                        SquaredErrorSplitter::StrideBound one(parent.data());
                        one.open(L.data(), R.data()); // a stride of this cut alone
                        one.add(L.data(), R.data());
                        one.close(L.data(), R.data());
                        EXPECT_GE(one.ceiling(wL, wL, W, weightDev), v) << "cut " << i;
                    }
                }
                if (::testing::Test::HasFailure())
                    return 0;
            }
            if constexpr (StrideBounded<Kernel>) {
                bound.close(L.data(), R.data());
                if (nonnegative) {
                    const double ceiling =
                        bound.ceiling(weightOf(b, from), weightOf(b, to), W, weightDev);
                    EXPECT_GE(ceiling, highest) << "stride " << from << ".." << to;
                    if (::testing::Test::HasFailure())
                        return 0;
                }
            }
        }
        return 0;
    });
}

void checkSquaredError(Scale scale, Targets kind, std::size_t outputs, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 300 + rng() % 300;
    const std::size_t b = n / 3;
    arma::Row<float> weights(n);
    arma::Mat<float> targets(outputs, n);
    for (std::size_t i = 0; i < n; ++i) {
        weights[i] = drawWeight(rng, scale, i);
        for (std::size_t j = 0; j < outputs; ++j)
            targets(j, i) = drawTarget(rng, kind, i < b);
    }
    checkSquaredErrorNode(weights, targets, b);
}

// The root's q absorbs every later sample's w y^2 (each below half an ulp of
// the first sample's 2^100), so the node after that sample starts with q = 0
// while its sides' q grow to about 2^48: the node's own q bounds nothing.
TEST(ErrorBounds, SquaredErrorCeilingsHoldWhereCancellationLeftNoQ) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t n = 2 + rng() % 400;
        arma::Row<float> weights(n, arma::fill::ones);
        arma::Mat<float> targets(1, n);
        std::uniform_real_distribution<float> unit(1.0f, 2.0f);
        weights[0] = 0x1p20f;
        targets(0, 0) = 0x1p40f;
        for (std::size_t i = 1; i < n; ++i)
            targets(0, i) = (i % 2 ? 0x1p20f : -0x1p20f) * unit(rng);
        SCOPED_TRACE("seed " + std::to_string(seed));
        checkSquaredErrorNode(weights, targets, 1);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(ErrorBounds, SquaredErrorEstimatesAndStrideCeilingsHold) {
    for (const Scale scale : kScales) {
        for (const Targets kind :
             {Targets::Normal, Targets::Offset, Targets::HugeHead, Targets::Wide}) {
            for (const std::size_t outputs : {1u, 2u}) {
                for (std::uint32_t seed = 1; seed <= 6; ++seed) {
                    SCOPED_TRACE(scaleName(scale) + " targets " +
                                 std::to_string(static_cast<int>(kind)) + " outputs " +
                                 std::to_string(outputs) + " seed " + std::to_string(seed));
                    checkSquaredError(scale, kind, outputs, seed);
                    if (::testing::Test::HasFailure())
                        return;
                }
            }
        }
    }
}

// ---- absolute error -------------------------------------------------------------

// The least weighted absolute deviation of targets from..to of output 0, in
// long double at every target (a minimum of a convex piecewise linear
// function lies at one), and a bound on its own rounding.
struct Deviation {
    long double least;
    long double rounding;
};

Deviation leastDeviation(const arma::Mat<float>& y, const arma::Row<float>& w, std::size_t from,
                         std::size_t to) {
    long double least = INFINITY;
    long double magnitude = 0.0L;
    for (std::size_t k = from; k <= to; ++k) {
        const long double m = y(0, k);
        long double sum = 0.0L;
        for (std::size_t i = from; i <= to; ++i) {
            sum +=
                static_cast<long double>(w[i]) * std::fabs(static_cast<long double>(y(0, i)) - m);
            magnitude = std::max(magnitude,
                                 static_cast<long double>(w[i]) *
                                     (std::fabs(static_cast<long double>(y(0, i))) + std::fabs(m)));
        }
        least = std::min(least, sum);
    }
    const long double count = static_cast<long double>(to - from + 4);
    return {least, count * count * std::ldexp(1.0L, -63) * magnitude};
}

// Whether m minimises the weighted absolute deviation of the samples in [from, to] and
// [from2, to2] (either may be empty): at most half the weight on either side of it.
bool minimises(const arma::Mat<float>& y, const arma::Row<float>& w, long double m,
               std::size_t from, std::size_t to, std::size_t from2, std::size_t to2) {
    long double total = 0.0L;
    long double below = 0.0L;
    long double above = 0.0L;
    const auto visit = [&](std::size_t a, std::size_t c) {
        for (std::size_t i = a; i <= c && a <= c; ++i) {
            const long double wi = w[i];
            total += wi;
            if (y(0, i) < m)
                below += wi;
            if (y(0, i) > m)
                above += wi;
        }
    };
    visit(from, to);
    if (from2 <= to2)
        visit(from2, to2);
    const long double half = 0.5L * total * (1.0L + std::ldexp(1.0L, -56));
    return below <= half && above <= half;
}

enum class Values { Repeats, Offset, Normal, Wide, Heavy };

float drawTarget(std::mt19937& rng, std::normal_distribution<float>& normal, Values kind) {
    switch (kind) {
    case Values::Repeats:
        return static_cast<float>(rng() % 3);
    case Values::Offset:
        return 1e4f + static_cast<float>(rng() % 5) * 0.25f;
    case Values::Normal:
        return normal(rng);
    case Values::Wide:
        return std::ldexp(normal(rng), static_cast<int>(rng() % 80) - 40);
    case Values::Heavy: // a ratio of normals: a few far out
        return normal(rng) / std::max(0.05f, std::fabs(normal(rng)));
    }
    return 0.0f;
}

TEST(ErrorBounds, AbsoluteErrorTermsAndBandsHold) {
    for (const Scale scale : kScales) {
        if (scale == Scale::Cancelling)
            continue; // the bounds hold for weights >= 0 only; others scan plainly
        for (const Values kind : {Values::Repeats, Values::Offset, Values::Normal, Values::Wide}) {
            for (std::uint32_t seed = 1; seed <= 5; ++seed) {
                std::mt19937 rng(seed);
                const std::size_t n = 12 + rng() % 20;
                arma::Row<float> values(n);
                arma::Row<float> weights(n);
                arma::Mat<float> targets(1, n);
                std::normal_distribution<float> normal;
                for (std::size_t i = 0; i < n; ++i) {
                    values[i] = static_cast<float>(i);
                    weights[i] = drawWeight(rng, scale, i, seed % 2 == 0);
                    targets(0, i) = drawTarget(rng, normal, kind);
                }
                SCOPED_TRACE(scaleName(scale) + " targets " +
                             std::to_string(static_cast<int>(kind)) + " seed " +
                             std::to_string(seed));
                AbsoluteErrorSplitter splitter(values, weights, targets);
                const auto weightOf = [&splitter](std::size_t from, std::size_t to) {
                    return splitter.rangeWeight(from, to);
                };
                // Every side's exact term against the least deviation.
                for (std::size_t l = 0; l < n; ++l) {
                    for (std::size_t r = l; r < n; ++r) {
                        const double term =
                            splitter.score(splitter.emptyStats, l, r) * weightOf(l, r);
                        const Deviation d = leastDeviation(targets, weights, l, r);
                        const long double rounding = splitter.deviationRounding(r) + d.rounding;
                        ASSERT_LE(term, d.least + rounding + splitter.tieAllowance())
                            << "side " << l << ".." << r;
                        ASSERT_GE(term, d.least - rounding) << "side " << l << ".." << r;
                    }
                }
                // Every band holds every minimiser of its side with any part of its gap.
                const std::size_t e = n - 1;
                const double slack = splitter.bandSlack(e);
                const WaveletTreeMAE& tree = *splitter.trees[0];
                for (std::size_t lo = 0; lo + 1 < e; ++lo) {
                    for (std::size_t hi = lo + 1; hi < e; ++hi) {
                        const double gap = weightOf(lo + 1, hi);
                        const auto left = AbsoluteErrorSplitter::medianBand(
                            tree, 0, lo, weightOf(0, lo), gap, slack);
                        const auto right = AbsoluteErrorSplitter::medianBand(
                            tree, hi + 1, e, weightOf(hi + 1, e), gap, slack);
                        for (std::size_t i = lo; i <= hi; ++i) {
                            for (std::size_t k = 0; k < n; ++k) {
                                const long double m = targets(0, k);
                                if (minimises(targets, weights, m, 0, lo, lo + 1, i)) {
                                    ASSERT_TRUE(left.low <= m && m <= left.high)
                                        << "left band of " << lo << ", gap to " << hi
                                        << ", joined to " << i << ": " << m;
                                }
                                if (minimises(targets, weights, m, hi + 1, e, i + 1, hi)) {
                                    ASSERT_TRUE(right.low <= m && m <= right.high)
                                        << "right band of " << hi << ", gap from " << lo
                                        << ", joined from " << i + 1 << ": " << m;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// The median sweep's terms (error - deviation) never fall below minus the least deviation of
// the samples joined so far, nor exceed it by more than the sweep's rounding budget: forward
// and backward over sets with repeated, offset, normal and widely spread targets, weights
// whose sums are exact (zeros among them), and a few heavy ones.
TEST(ErrorBounds, MedianSweepTermsBoundTheLeastDeviation) {
    for (const Scale scale : kScales) {
        if (scale == Scale::Cancelling)
            continue; // the sweeps need weights >= 0
        for (const Values kind :
             {Values::Repeats, Values::Offset, Values::Normal, Values::Wide, Values::Heavy}) {
            for (std::uint32_t seed = 1; seed <= 6; ++seed) {
                std::mt19937 rng(seed + 100);
                const std::size_t n = 1 + rng() % 40;
                arma::Row<float> weights(n);
                arma::Mat<float> targets(1, n);
                std::normal_distribution<float> normal;
                double largest = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    weights[i] = rng() % 5 == 0 ? 0.0f : drawWeight(rng, scale, i, true);
                    targets(0, i) = drawTarget(rng, normal, kind);
                    largest = std::max(largest, std::fabs(static_cast<double>(targets(0, i))));
                }
                if (!weightFacts(weights).sumsExact)
                    continue;
                SCOPED_TRACE(scaleName(scale) + " targets " +
                             std::to_string(static_cast<int>(kind)) + " seed " +
                             std::to_string(seed));
                // Local ranks by target, ties by position.
                std::vector<std::uint32_t> order(n);
                for (std::uint32_t k = 0; k < n; ++k)
                    order[k] = k;
                std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                    return targets(0, a) < targets(0, b);
                });
                std::vector<std::uint32_t> ranks(n);
                std::vector<float> byRank(n);
                std::vector<float> weightByRank(n);
                for (std::uint32_t k = 0; k < n; ++k) {
                    ranks[order[k]] = k;
                    byRank[k] = targets(0, order[k]);
                    weightByRank[k] = weights[order[k]];
                }
                long double magnitude = 0.0L;
                for (std::size_t i = 0; i < n; ++i)
                    magnitude += static_cast<long double>(weights[i]) * largest;
                const long double budget =
                    static_cast<long double>(3 * n * n + 6) * std::ldexp(1.0L, -52) * magnitude;
                MedianSweep sweep;
                for (const bool forward : {true, false}) {
                    std::size_t joined = 0;
                    const bool bounded = sweep.run<false>(
                        ranks.data(), byRank.data(), weightByRank.data(), n, largest,
                        forward ? 0 : n - 1, forward ? 1 : -1, n, [&](std::size_t k, double term) {
                            EXPECT_EQ(k, joined++);
                            const std::size_t from = forward ? 0 : n - 1 - k;
                            const std::size_t to = forward ? k : n - 1;
                            const Deviation d = leastDeviation(targets, weights, from, to);
                            EXPECT_GE(term, -d.least - d.rounding)
                                << "samples " << from << ".." << to;
                            EXPECT_LE(term, -d.least + budget + d.rounding)
                                << "samples " << from << ".." << to;
                        });
                    EXPECT_TRUE(bounded);
                    EXPECT_EQ(joined, n);
                }
                // Unit weights read no weights at all.
                if (scale == Scale::Unit) {
                    const arma::Row<float> ones(n, arma::fill::ones);
                    sweep.run<true>(ranks.data(), byRank.data(), nullptr, n, largest, 0, 1, n,
                                    [&](std::size_t k, double term) {
                                        const Deviation d = leastDeviation(targets, ones, 0, k);
                                        EXPECT_GE(term, -d.least - d.rounding)
                                            << "samples 0.." << k;
                                    });
                }
            }
        }
    }
}

} // namespace
