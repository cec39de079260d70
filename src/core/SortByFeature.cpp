#include "core/SortByFeature.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace sorbinet {

namespace {

// Maps a float to an unsigned key with the same order: negative values have
// all bits flipped, non-negative ones the sign bit set. -0.0 sorts just before
// +0.0, which compare equal, so either order is fine.
std::uint32_t orderedKey(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

float valueOfKey(std::uint32_t key) {
    const std::uint32_t bits = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
    return std::bit_cast<float>(bits);
}

// Least-significant-digit radix sort of (key << 32 | index) records on their
// key, three passes of 11 bits; a pass whose digit is the same everywhere is
// skipped. Stable, so equal values keep ascending index order.
void radixSortByKey(LargeVector<std::uint64_t>& records) {
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    LargeVector<std::uint64_t> scratch(records.size());
    std::array<std::array<std::size_t, kBuckets>, 3> counts{};
    for (const std::uint64_t record : records) {
        const auto key = static_cast<std::uint32_t>(record >> 32);
        ++counts[0][key & (kBuckets - 1)];
        ++counts[1][(key >> kBits) & (kBuckets - 1)];
        ++counts[2][key >> (2 * kBits)];
    }
    for (int pass = 0; pass < 3; ++pass) {
        auto& count = counts[pass];
        if (std::ranges::find(count, records.size()) != count.end())
            continue; // every record has the same digit
        std::size_t offset = 0;
        for (std::size_t& c : count)
            offset += std::exchange(c, offset);
        const int shift = 32 + pass * kBits;
        for (const std::uint64_t record : records)
            scratch[count[(record >> shift) & (kBuckets - 1)]++] = record;
        records.swap(scratch);
    }
}

} // namespace

FeatureOrder sortByFeature(const float* values, std::size_t n, std::size_t stride) {
    FeatureOrder result;
    result.order.resize(n);
    std::size_t finite = 0;
    for (std::size_t i = 0; i < n; ++i)
        finite += std::fabs(values[i * stride]) < INFINITY;
    result.finiteCount = finite;
    result.sortedValues.resize(finite);

    // Non-finite samples go last, in index order.
    std::size_t missing = finite;
    if (n <= UINT32_MAX) {
        LargeVector<std::uint64_t> records;
        records.reserve(finite);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = values[i * stride];
            if (std::fabs(v) < INFINITY)
                records.push_back(std::uint64_t{orderedKey(v)} << 32 | i);
            else
                result.order[missing++] = i;
        }
        radixSortByKey(records);
        for (std::size_t p = 0; p < finite; ++p) {
            result.order[p] = static_cast<std::uint32_t>(records[p]);
            result.sortedValues[p] = valueOfKey(static_cast<std::uint32_t>(records[p] >> 32));
        }
        return result;
    }
    std::vector<std::pair<float, std::size_t>> pairs;
    pairs.reserve(finite);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = values[i * stride];
        if (std::fabs(v) < INFINITY)
            pairs.emplace_back(v, i);
        else
            result.order[missing++] = i;
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t p = 0; p < finite; ++p) {
        result.order[p] = pairs[p].second;
        result.sortedValues[p] = pairs[p].first;
    }
    return result;
}

} // namespace sorbinet
