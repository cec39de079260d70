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
