// The table of values keyed by a node's range behaves as an ordered map of
// (begin, end) pairs would: through growth and erasure, with ranges sharing a
// begin or an end, for absent ranges, and in its equality.
#include "util/RangeMap.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

using sorbinet::RangeMap;

namespace {

using Key = std::pair<std::size_t, std::size_t>;

void expectSameAs(const RangeMap<std::vector<double>>& table,
                  const std::map<Key, std::vector<double>>& oracle, std::size_t positions) {
    ASSERT_EQ(table.size(), oracle.size());
    for (std::size_t b = 0; b < positions; ++b) {
        for (std::size_t e = b; e < positions; ++e) {
            const auto want = oracle.find({b, e});
            const std::vector<double>* got = table.find(b, e);
            if (want == oracle.end()) {
                EXPECT_EQ(got, nullptr) << "(" << b << ", " << e << ") should be absent";
                EXPECT_THROW((void)table.at(b, e), std::out_of_range);
            } else {
                ASSERT_NE(got, nullptr) << "(" << b << ", " << e << ") lost";
                EXPECT_EQ(*got, want->second) << "(" << b << ", " << e << ")";
            }
        }
    }
}

} // namespace

TEST(RangeMap, MatchesAnOrderedMapThroughGrowth) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        // Few positions, so that ranges often share a begin or an end and
        // writes often land on ranges already present.
        const std::size_t positions = 60;
        std::uniform_int_distribution<std::size_t> position(0, positions - 1);
        RangeMap<std::vector<double>> table;
        std::map<Key, std::vector<double>> oracle;
        expectSameAs(table, oracle, positions);
        for (int step = 0; step < 1500; ++step) {
            std::size_t b = position(rng);
            std::size_t e = position(rng);
            if (b > e)
                std::swap(b, e);
            const double v = static_cast<double>(step);
            table(b, e).push_back(v);
            oracle[{b, e}].push_back(v);
            if (step % 250 == 0)
                expectSameAs(table, oracle, positions);
        }
        expectSameAs(table, oracle, positions);
    }
}

// Erasing among writes, with the table small and crowded: the entries after a
// freed slot move back along their probes, those of other homes stay, and a
// range erased twice or never present is refused. A table emptied by erasure
// takes writes again.
TEST(RangeMap, MatchesAnOrderedMapThroughErasure) {
    for (unsigned seed : {4u, 5u, 6u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const std::size_t positions = 40;
        std::uniform_int_distribution<std::size_t> position(0, positions - 1);
        RangeMap<std::vector<double>> table;
        std::map<Key, std::vector<double>> oracle;
        for (int step = 0; step < 4000; ++step) {
            std::size_t b = position(rng);
            std::size_t e = position(rng);
            if (b > e)
                std::swap(b, e);
            if (rng() % 5 < 2) { // erase about as often as write, so the size wanders
                EXPECT_EQ(table.erase(b, e), oracle.erase({b, e}) == 1)
                    << "(" << b << ", " << e << ")";
            } else {
                const double v = static_cast<double>(step);
                table(b, e).push_back(v);
                oracle[{b, e}].push_back(v);
            }
            if (step % 400 == 0)
                expectSameAs(table, oracle, positions);
        }
        expectSameAs(table, oracle, positions);
        for (const auto& [key, value] : oracle)
            EXPECT_TRUE(table.erase(key.first, key.second));
        EXPECT_TRUE(table.empty());
        EXPECT_FALSE(table.erase(0, 0));
        table(3, 9).push_back(1.0);
        EXPECT_EQ(table.at(3, 9), std::vector<double>{1.0});
    }
}

TEST(RangeMap, EqualityIgnoresTheOrderOfInsertion) {
    RangeMap<int> a;
    RangeMap<int> b;
    EXPECT_TRUE(a == b); // both empty
    for (std::size_t i = 0; i < 40; ++i)
        a(i, 2 * i) = static_cast<int>(i);
    for (std::size_t i = 40; i-- > 0;)
        b(i, 2 * i) = static_cast<int>(i);
    EXPECT_TRUE(a == b);
    b(7, 14) = -1; // one value differs
    EXPECT_FALSE(a == b);
    b(7, 14) = 7;
    b(7, 15) = 7; // one range more
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b == a);
}

TEST(RangeMap, RefusesTheBeginThatMarksEmptySlots) {
    RangeMap<int> table;
    const std::size_t largest = std::numeric_limits<std::size_t>::max();
    EXPECT_THROW(table(largest, largest), std::out_of_range);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(largest, largest), nullptr);
}
