// When the weights' sums are declared exact, every grouping and order of a
// sum gives the same double; the declaration is refused where that can fail.
#include "util/WeightSums.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace sorbinet;

namespace {

arma::Row<float> row(const std::vector<float>& values) {
    arma::Row<float> r(values.size());
    std::copy(values.begin(), values.end(), r.begin());
    return r;
}

TEST(WeightSums, DeclaredExactOnlyWhenEveryOrderAgrees) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(weightSumsAreExact(row({})));
    EXPECT_TRUE(weightSumsAreExact(row({0.0f, -0.0f})));
    EXPECT_TRUE(weightSumsAreExact(row({1.0f, 2.0f, 0.5f, 0.25f})));
    EXPECT_TRUE(weightSumsAreExact(row({1e-40f, 3e-40f}))); // subnormals
    EXPECT_FALSE(weightSumsAreExact(row({1.0f, inf})));
    EXPECT_FALSE(weightSumsAreExact(row({nan})));
    EXPECT_FALSE(weightSumsAreExact(row({1e30f, 1e-30f}))); // too wide a range
    EXPECT_FALSE(weightSumsAreExact(row({0x1p40f, 0x1p-20f})));

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<float> w(1 + rng() % 300);
        const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
        for (float& x : w)
            x = rng() % 5 == 0 ? 0.0f : scale * (0.5f + unit(rng)) * (rng() % 2 ? 1.0f : -1.0f);
        if (!weightSumsAreExact(row(w)))
            continue;
        double forward = 0.0;
        for (const float x : w)
            forward += x;
        for (int order = 0; order < 5; ++order) {
            std::shuffle(w.begin(), w.end(), rng);
            double halves[2] = {0.0, 0.0};
            for (std::size_t i = 0; i < w.size(); ++i)
                halves[i % 2] += w[i];
            EXPECT_EQ(halves[0] + halves[1], forward);
        }
    }
}

// The other facts of the one pass, against a plain reading of their meaning.
TEST(WeightSums, FactsOfOnePassMatchAPlainReading) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> pool = {0.0f, -0.0f, 1.0f, 0.25f, 3e-40f, -2.0f, inf, -inf, nan, 7.5f};
    std::mt19937 rng(5);
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<float> w(rng() % 6);
        for (float& x : w)
            x = pool[rng() % pool.size()];
        bool finiteNonnegative = true;
        float smallest = inf;
        for (const float x : w) {
            finiteNonnegative = finiteNonnegative && x >= 0.0f && x < inf;
            if (x > 0.0f && x < smallest)
                smallest = x;
        }
        const WeightFacts facts = weightFacts(row(w));
        EXPECT_EQ(facts.finiteNonnegative, finiteNonnegative);
        EXPECT_EQ(facts.smallestPositive, smallest);
        if (!std::all_of(w.begin(), w.end(), [](float x) { return std::isfinite(x); })) {
            EXPECT_FALSE(facts.sumsExact);
        }
    }
}

// A row of one repeated weight takes a shortcut; it must decide exactly as
// the weight-by-weight reading. (Where the two could part, near 2^28 and more
// repeats, is beyond a test's memory; the shortcut's comment argues it.)
TEST(WeightSums, RepeatedWeightsDecideAsOneByOne) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> weights = {1.0f,  0.5f,    0.1f,     1.99999988f, 3e-40f, 0.0f, -0.0f,
                                        -1.0f, 0x1p60f, 0x1p-60f, 3.4e38f,     inf,    -inf, nan};
    const std::vector<std::size_t> lengths = {0, 1, 2, 7, 1000, 100'000};
    for (const float w : weights) {
        for (const std::size_t n : lengths) {
            const arma::Row<float> repeated(n, arma::fill::value(w));
            const WeightFacts plain = weightFactsOneByOne(repeated);
            for (const WeightFacts& fast : {constantWeightFacts(w, n), weightFacts(repeated)}) {
                EXPECT_EQ(fast.finiteNonnegative, plain.finiteNonnegative) << w << " x" << n;
                EXPECT_EQ(fast.sumsExact, plain.sumsExact) << w << " x" << n;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(fast.smallestPositive),
                          std::bit_cast<std::uint32_t>(plain.smallestPositive))
                    << w << " x" << n;
            }
        }
    }
}

} // namespace
