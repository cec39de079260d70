// The feature sort against a plain stable sort: finite values ascending with
// ties in index order, then the non-finite samples in index order, read with
// any stride.
#include "util/SortByFeature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace sorbinet;

namespace {

// Builds the expected order from standard algorithms, then runs sortByFeature on a strided copy
// with three arena sizes and compares counts and positions. The stride must be at least 1, or the
// copy has no room for the samples.
void expectLikeStableSort(const std::vector<float>& column, std::size_t stride) {
    // The gaps hold -1, a finite value, so a sort that ignored the stride would pull it into the
    // order. With stride 3 the column {5, 2} becomes {5, -1, -1, 2, -1, -1}.
    std::vector<float> strided(column.size() * stride, -1.0f);
    for (std::size_t i = 0; i < column.size(); ++i)
        strided[i * stride] = column[i];

    std::vector<std::size_t> expected(column.size());
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    // Partitioning first keeps NaN away from the comparison below, where it would break the
    // ordering that std::stable_sort requires. As the partition is stable and the tail is not
    // sorted again, non-finite samples stay in index order.
    const auto finiteEnd = std::stable_partition(expected.begin(), expected.end(),
                                                 [&](auto i) { return std::isfinite(column[i]); });
    std::stable_sort(expected.begin(), finiteEnd,
                     [&](auto a, auto b) { return column[a] < column[b]; });
    const auto finite = static_cast<std::size_t>(finiteEnd - expected.begin());

    // On the heap, in an arena that holds every array, and in one too small
    // for most of them, so that some spill to the heap.
    const std::size_t n = column.size();
    // For n = 5000 the two arenas have 204096 and 30064 bytes. Size 0 stands for no arena, in
    // which case the sort is given a null pointer.
    for (const std::size_t arenaBytes : {std::size_t{0}, 40 * n + 4096, 6 * n + 64}) {
        SCOPED_TRACE("arena bytes " + std::to_string(arenaBytes));
        // Declared before the result, so the arena is destroyed after it and memory the result may
        // hold there stays valid. A new arena for each size keeps the rounds independent.
        std::optional<ScratchArena> arena;
        if (arenaBytes != 0)
            arena.emplace(arenaBytes);
        const FeatureOrder sorted =
            sortByFeature(strided.data(), n, stride, arena ? &*arena : nullptr);
        // The three sizes are asserted before the loop because it indexes the arrays by position.
        // A failed assertion leaves only this helper; the caller goes on with its next column.
        ASSERT_EQ(sorted.finiteCount, finite);
        ASSERT_EQ(sorted.order.size(), n);
        ASSERT_EQ(sorted.sortedValues.size(), finite);
        for (std::size_t p = 0; p < n; ++p) {
            // -0.0 and +0.0 compare equal, so either may come first among zeros.
            if (p < finite && column[expected[p]] == 0.0f) {
                // Which zero stands here is left open, but it must be some zero, so a sample with
                // another value cannot slip into the run.
                EXPECT_EQ(column[sorted.order[p]], 0.0f) << p;
                continue;
            }
            // Comparing indices rather than values also checks the order within ties and the order
            // of the non-finite tail, neither of which values alone could show.
            ASSERT_EQ(sorted.order[p], expected[p]) << "position " << p;
            if (p < finite) {
                EXPECT_EQ(sorted.sortedValues[p], column[expected[p]]);
            }
        }
    }
}

TEST(SortByFeature, MatchesAStableSort) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> pick(0, 9);
    // Both digit widths: narrower digits from 2^18 records on.
    const std::vector<std::size_t> sizes{0, 1, 2, 17, 5000, 70000, 300000};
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

// The counting sort of a feature with few distinct values against the radix
// sort, its plain twin: the same order, count and values to the bit.
TEST(SortByFeature, CountingMatchesRadixSort) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        const char* name;
        std::vector<float> pool; // values drawn at random
        // Holds only once the whole pool has been drawn. A short column from a pool that is too
        // large may still have few enough values, so this is checked at the largest n alone.
        bool counts;             // whether the counting sort takes it
    };
    std::vector<float> most(kFewValues);
    std::vector<float> tooMany(kFewValues + 1);
    // Steps of a quarter are exact in a float, so the entries -20, -19.75, -19.5 and so on are all
    // distinct and the pool holds exactly kFewValues values.
    for (std::size_t k = 0; k < most.size(); ++k)
        most[k] = static_cast<float>(k) * 0.25f - 20.0f;
    for (std::size_t k = 0; k < tooMany.size(); ++k)
        tooMany[k] = static_cast<float>(k);
    std::vector<float> mostWithMissing = most;
    mostWithMissing.insert(mostWithMissing.end(), {nan, inf, -inf}); // missing: no distinct value
    const std::vector<Case> cases = {
        {"one value", {2.5f}, true},
        {"five values", {-2.0f, -0.5f, 1.0f, 2.5f, 4.0f}, true},
        {"signed zeros apart", {-0.0f, 0.0f, 1.0f}, true},
        {"subnormals and extremes", {tiny, -tiny, 3.4e38f, -3.4e38f, 0.0f}, true},
        {"missing values", {nan, inf, -inf, 1.0f, 2.0f}, true},
        {"only missing values", {nan, inf}, true},
        {"as many values as counted", most, true},
        {"and missing ones", mostWithMissing, true},
        {"one value too many", tooMany, false},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        for (const std::size_t n :
             {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{20000}}) {
            for (const std::size_t stride : {std::size_t{1}, std::size_t{2}}) {
                SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(n) + " stride " +
                             std::to_string(stride));
                std::vector<float> column(n * stride, 7.0f);
                std::uniform_int_distribution<std::size_t> pick(0, c.pool.size() - 1);
                // Runs of one value as well as changes at every sample.
                std::size_t k = pick(rng);
                // In the first half each sample gets a new draw, walking through the pool in order
                // before picking at random. In the second half the value changes at about one
                // sample in eight, which gives runs. With n = 1 the first half is empty and the
                // initial draw may stay.
                for (std::size_t i = 0; i < n; ++i) {
                    if (i < n / 2 || rng() % 8 == 0)
                        k = i < c.pool.size() ? i : pick(rng);
                    column[i * stride] = c.pool[k];
                }
                FeatureOrder counted;
                const bool taken = sortFewValues(column.data(), n, stride, counted);
                // Keyed by bit pattern because a set of floats would merge the two zeros, and the
                // count would then be one lower than the one the sort must respect.
                std::set<std::uint32_t> distinct; // finite values, -0.0 apart from +0.0
                for (std::size_t i = 0; i < n; ++i) {
                    if (std::isfinite(column[i * stride]))
                        distinct.insert(std::bit_cast<std::uint32_t>(column[i * stride]));
                }
                // The decision must follow the values actually present, whatever pool they came
                // from. An empty column has no distinct value and is therefore taken.
                ASSERT_EQ(taken, distinct.size() <= kFewValues);
                if (n == 20000) { // the whole pool drawn
                    ASSERT_EQ(taken, c.counts);
                }
                if (!taken) {
                    // A refusal must leave the order empty, so no partial result can be mistaken
                    // for a sorted one.
                    EXPECT_TRUE(counted.order.empty());
                    continue;
                }
                const FeatureOrder radix = sortByRadix(column.data(), n, stride);
                ASSERT_EQ(counted.finiteCount, radix.finiteCount);
                ASSERT_EQ(counted.order.size(), radix.order.size());
                ASSERT_EQ(counted.sortedValues.size(), radix.sortedValues.size());
                for (std::size_t p = 0; p < n; ++p)
                    ASSERT_EQ(counted.order[p], radix.order[p]) << "position " << p;
                // Bits are compared since == would accept -0.0 in place of +0.0. Both sorts must
                // agree on where each zero goes.
                for (std::size_t p = 0; p < radix.finiteCount; ++p)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(counted.sortedValues[p]),
                              std::bit_cast<std::uint32_t>(radix.sortedValues[p]))
                        << "position " << p;
            }
        }
    }
}

} // namespace
