// Arrays from the large-array allocator hold what is written to them across
// the sizes at which it switches to mapped memory and to mappings of their own
// size, through growth, copies and moves.
#include "util/LargeBuffer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

using namespace sorbinet;

namespace {

template <class T>
void fillAndCheck(std::size_t n) {
    LargeVector<T> a(n);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T), 0u);
    for (std::size_t i = 0; i < n; ++i)
        a[i] = static_cast<T>(i * 7 + 3);
    LargeVector<T> copy = a;
    LargeVector<T> moved = std::move(a);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(copy[i], static_cast<T>(i * 7 + 3)) << i;
        ASSERT_EQ(moved[i], static_cast<T>(i * 7 + 3)) << i;
    }
}

TEST(LargeBuffer, HoldsItsValuesOnBothSidesOfTheMappingSize) {
    constexpr std::size_t kHuge = std::size_t{1} << 21;
    constexpr std::size_t kSmall = std::size_t{1} << 20; // the smallest mapped array
    for (const std::size_t bytes : {std::size_t{8}, kSmall - 8, kSmall, kHuge - 8, kHuge, kHuge + 8,
                                    3 * kHuge + 4096 + 8, 9 * kHuge}) {
        SCOPED_TRACE("bytes " + std::to_string(bytes));
        fillAndCheck<double>(bytes / sizeof(double));
        fillAndCheck<std::uint32_t>(bytes / sizeof(std::uint32_t));
        fillAndCheck<unsigned char>(bytes);
    }
}

TEST(LargeBuffer, KeepsItsValuesWhileGrowing) {
    LargeVector<std::uint64_t> grown;
    constexpr std::size_t n = 3'000'000; // crosses the mapping size several times
    for (std::size_t i = 0; i < n; ++i)
        grown.push_back(i ^ 0x5555);
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(grown[i], i ^ 0x5555) << i;
    grown.resize(10);
    grown.shrink_to_fit();
    EXPECT_EQ(grown[9], std::uint64_t{9 ^ 0x5555});
}

} // namespace

namespace {

bool inBlock(const void* p, const void* first, std::size_t bytes) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(first);
    return at >= begin && at < begin + bytes;
}

// Arrays carved from an arena hold their values, whatever fits comes from the
// block and the rest from the heap, and the room of arrays handed back in any
// order is carved again once everything above it is back.
TEST(ScratchArena, CarvesArraysAndTakesTheirRoomBack) {
    constexpr std::size_t kBytes = 64 * 1024;
    ScratchArena arena(kBytes);
    {
        LargeVector<double> first(1000, LargeAllocator<double>(&arena));
        if (arena.size() == 0)
            GTEST_SKIP() << "this build carves nothing (address sanitizer)";
        const void* start = first.data();
        LargeVector<std::uint32_t> second(2000, LargeAllocator<std::uint32_t>(&arena));
        LargeVector<unsigned char> spilled(kBytes, LargeAllocator<unsigned char>(&arena));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.data()) % ScratchArena::kAlign, 0u);
        EXPECT_TRUE(inBlock(second.data(), start, kBytes));
        EXPECT_FALSE(inBlock(spilled.data(), start, kBytes));
        for (std::size_t i = 0; i < first.size(); ++i)
            first[i] = 0.5 * static_cast<double>(i);
        for (std::size_t i = 0; i < second.size(); ++i)
            second[i] = static_cast<std::uint32_t>(3 * i + 1);
        for (std::size_t i = 0; i < spilled.size(); ++i)
            spilled[i] = static_cast<unsigned char>(i);

        // Swapped and moved arrays keep their arena; a copy takes none.
        LargeVector<double> other(10, LargeAllocator<double>(&arena));
        other.swap(first);
        LargeVector<double> moved = std::move(other);
        EXPECT_EQ(moved.get_allocator().arena, &arena);
        const LargeVector<double> copy = moved;
        EXPECT_EQ(copy.get_allocator().arena, nullptr);
        EXPECT_FALSE(inBlock(copy.data(), start, kBytes));
        for (std::size_t i = 0; i < moved.size(); ++i) {
            ASSERT_EQ(moved[i], 0.5 * static_cast<double>(i)) << i;
            ASSERT_EQ(copy[i], moved[i]) << i;
        }
        for (std::size_t i = 0; i < second.size(); ++i)
            ASSERT_EQ(second[i], static_cast<std::uint32_t>(3 * i + 1)) << i;
        for (std::size_t i = 0; i < spilled.size(); ++i)
            ASSERT_EQ(spilled[i], static_cast<unsigned char>(i)) << i;

        // Room comes back once everything above it is back: the first array's
        // and the second's wait for the small one swapped into `first`.
        const std::size_t used = arena.used();
        {
            LargeVector<double> gone = std::move(moved);
        }
        EXPECT_EQ(arena.used(), used);
        {
            LargeVector<std::uint32_t> gone = std::move(second);
        }
        EXPECT_EQ(arena.used(), used);
        {
            LargeVector<double> gone = std::move(first);
        }
        EXPECT_EQ(arena.used(), 0u);
        LargeVector<double> again(100, LargeAllocator<double>(&arena));
        EXPECT_EQ(static_cast<const void*>(again.data()), start);
    }
    EXPECT_EQ(arena.used(), 0u);
}

} // namespace
