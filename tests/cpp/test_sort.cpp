// The feature sort against a plain stable sort: finite values ascending with
// ties in index order, then the non-finite samples in index order, read with
// any stride.
#include "util/SortByFeature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace sorbinet;

namespace {

void expectLikeStableSort(const std::vector<float>& column, std::size_t stride) {
    std::vector<float> strided(column.size() * stride, -1.0f);
    for (std::size_t i = 0; i < column.size(); ++i)
        strided[i * stride] = column[i];
    const FeatureOrder sorted = sortByFeature(strided.data(), column.size(), stride);

    std::vector<std::size_t> expected(column.size());
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    const auto finiteEnd = std::stable_partition(expected.begin(), expected.end(),
                                                 [&](auto i) { return std::isfinite(column[i]); });
    std::stable_sort(expected.begin(), finiteEnd,
                     [&](auto a, auto b) { return column[a] < column[b]; });
    const auto finite = static_cast<std::size_t>(finiteEnd - expected.begin());

    ASSERT_EQ(sorted.finiteCount, finite);
    ASSERT_EQ(sorted.order.size(), column.size());
    ASSERT_EQ(sorted.sortedValues.size(), finite);
    for (std::size_t p = 0; p < column.size(); ++p) {
        // -0.0 and +0.0 compare equal, so either may come first among zeros.
        if (p < finite && column[expected[p]] == 0.0f) {
            EXPECT_EQ(column[sorted.order[p]], 0.0f) << p;
            continue;
        }
        ASSERT_EQ(sorted.order[p], expected[p]) << "position " << p;
        if (p < finite) {
            EXPECT_EQ(sorted.sortedValues[p], column[expected[p]]);
        }
    }
}

TEST(SortByFeature, MatchesAStableSort) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> pick(0, 9);
    const std::vector<std::size_t> sizes{0, 1, 2, 17, 5000, 70000};
    for (const std::size_t n : sizes) {
        std::vector<float> mixed(n);
        std::vector<float> fewValues(n);
        for (std::size_t i = 0; i < n; ++i) {
            const int kind = pick(rng);
            mixed[i] = kind == 0   ? nan
                       : kind == 1 ? (i % 2 ? inf : -inf)
                       : kind == 2 ? (i % 2 ? 0.0f : -0.0f)
                       : kind == 3 ? 1e-30f * normal(rng) // tiny, of either sign
                                   : 1e6f * normal(rng);
            fewValues[i] = static_cast<float>(pick(rng) % 3); // long ties
        }
        std::vector<float> constant(n, 2.5f); // no digit differs
        for (const std::vector<float>* column : {&mixed, &fewValues, &constant}) {
            for (const std::size_t stride : {std::size_t{1}, std::size_t{3}}) {
                SCOPED_TRACE("n " + std::to_string(n) + " stride " + std::to_string(stride));
                expectLikeStableSort(*column, stride);
            }
        }
    }
}

} // namespace
