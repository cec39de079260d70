#include "util/SortByFeature.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace sorbinet {

namespace {

float valueOfKey(std::uint32_t key) {
    const std::uint32_t bits = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
    return std::bit_cast<float>(bits);
}

constexpr int kBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kBits;
using DigitCounts = std::array<std::array<std::size_t, kBuckets>, 3>;

void countDigits(std::uint32_t key, DigitCounts& counts) {
    ++counts[0][key & (kBuckets - 1)];
    ++counts[1][(key >> kBits) & (kBuckets - 1)];
    ++counts[2][key >> (2 * kBits)];
}

// Least-significant-digit radix sort of (key << 32 | index) records on their
// key, three passes of 11 bits; a pass whose digit is the same everywhere is
// skipped. Stable, so equal keys keep their records' order. counts holds each
// pass's digit histogram. The last pass hands every record with its sorted
// position to emit(position, record) instead of storing it.
template <class Emit>
void radixSort(LargeVector<std::uint64_t>& records, DigitCounts& counts, Emit emit) {
    const std::size_t size = records.size();
    std::array<std::size_t, 3> passes{};
    std::size_t needed = 0;
    for (std::size_t pass = 0; pass < counts.size(); ++pass) {
        if (std::ranges::find(counts[pass], size) == counts[pass].end())
            passes[needed++] = pass; // not every record has the same digit
    }
    LargeVector<std::uint64_t> scratch(needed > 1 ? size : 0);
    for (std::size_t k = 0; k < needed; ++k) {
        auto& count = counts[passes[k]];
        std::size_t offset = 0;
        for (std::size_t& c : count)
            offset += std::exchange(c, offset);
        const std::size_t shift = 32 + passes[k] * kBits;
        if (k + 1 < needed) {
            for (const std::uint64_t record : records)
                scratch[count[(record >> shift) & (kBuckets - 1)]++] = record;
            records.swap(scratch);
        } else {
            for (const std::uint64_t record : records)
                emit(count[(record >> shift) & (kBuckets - 1)]++, record);
            return;
        }
    }
    for (std::size_t p = 0; p < size; ++p) // nothing to sort
        emit(p, records[p]);
}

} // namespace

// Negative values have all bits flipped, non-negative ones the sign bit set.
std::uint32_t orderedKey(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

void radixSortByKey(LargeVector<std::uint64_t>& records) {
    auto counts = std::make_unique<DigitCounts>();
    for (const std::uint64_t record : records)
        countDigits(static_cast<std::uint32_t>(record >> 32), *counts);
    LargeVector<std::uint64_t> sorted(records.size());
    radixSort(records, *counts,
              [&sorted](std::size_t p, std::uint64_t record) { sorted[p] = record; });
    records.swap(sorted);
}

FeatureOrder sortByFeature(const float* values, std::size_t n, std::size_t stride) {
    FeatureOrder result;
    result.order.resize(n);
    if (n <= UINT32_MAX) {
        // One pass makes the records of the finite values and their digit
        // histograms; the non-finite samples go last, in index order.
        LargeVector<std::uint64_t> records;
        records.reserve(n);
        std::vector<std::size_t> missing;
        auto counts = std::make_unique<DigitCounts>();
        for (std::size_t i = 0; i < n; ++i) {
            const float v = values[i * stride];
            if (std::fabs(v) < INFINITY) {
                const std::uint32_t key = orderedKey(v);
                records.push_back(std::uint64_t{key} << 32 | i);
                countDigits(key, *counts);
            } else {
                missing.push_back(i);
            }
        }
        result.finiteCount = records.size();
        result.sortedValues.resize(records.size());
        std::ranges::copy(missing,
                          result.order.begin() + static_cast<std::ptrdiff_t>(records.size()));
        radixSort(records, *counts, [&result](std::size_t p, std::uint64_t record) {
            result.order[p] = static_cast<std::uint32_t>(record);
            result.sortedValues[p] = valueOfKey(static_cast<std::uint32_t>(record >> 32));
        });
        return result;
    }
    std::size_t finite = 0;
    for (std::size_t i = 0; i < n; ++i)
        finite += std::fabs(values[i * stride]) < INFINITY;
    result.finiteCount = finite;
    result.sortedValues.resize(finite);
    std::size_t missing = finite;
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
