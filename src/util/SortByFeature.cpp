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

// A radix pass writes to as many places at once as its digit has values. Up
// to a few hundred thousand records three passes of 11 bits are fastest; beyond,
// the 2048 places of an 11-bit digit no longer stay in the first-level cache
// where the 256 of an 8-bit digit do, and four passes of 8 bits win.
inline constexpr std::size_t kNarrowDigitsFrom = std::size_t{1} << 18;

template <int Bits>
struct Digits {
    static constexpr std::size_t kBits = Bits;
    static constexpr std::size_t kCount = (32 + Bits - 1) / Bits;
    static constexpr std::size_t kBuckets = std::size_t{1} << Bits;
    using Counts = std::array<std::array<std::size_t, kBuckets>, kCount>;

    // The top digit is the key's last bits, which need no mask.
    static void count(std::uint32_t key, Counts& counts) {
        for (std::size_t d = 0; d + 1 < kCount; ++d)
            ++counts[d][(key >> (d * Bits)) & (kBuckets - 1)];
        ++counts[kCount - 1][key >> ((kCount - 1) * Bits)];
    }
};

// Calls f with the digits of a sort of n records.
template <class F>
decltype(auto) withDigits(std::size_t n, F&& f) {
    if (n < kNarrowDigitsFrom)
        return f(Digits<11>{});
    return f(Digits<8>{});
}

// Least-significant-digit radix sort of (key << 32 | index) records on their
// key, a pass per digit; a pass whose digit is the same everywhere is
// skipped. Stable, so equal keys keep their records' order. counts holds each
// pass's digit histogram. The last pass hands every record with its sorted
// position to emit(position, record) instead of storing it.
template <class D, class Emit>
void radixSort(LargeVector<std::uint64_t>& records, typename D::Counts& counts, Emit emit) {
    const std::size_t size = records.size();
    std::array<std::size_t, D::kCount> passes{};
    std::size_t needed = 0;
    for (std::size_t pass = 0; pass < counts.size(); ++pass) {
        if (std::ranges::find(counts[pass], size) == counts[pass].end())
            passes[needed++] = pass; // not every record has the same digit
    }
    LargeVector<std::uint64_t> scratch(needed > 1 ? size : 0, records.get_allocator());
    for (std::size_t k = 0; k < needed; ++k) {
        auto& count = counts[passes[k]];
        std::size_t offset = 0;
        for (std::size_t& c : count)
            offset += std::exchange(c, offset);
        const std::size_t shift = 32 + passes[k] * D::kBits;
        if (k + 1 < needed) {
            for (const std::uint64_t record : records)
                scratch[count[(record >> shift) & (D::kBuckets - 1)]++] = record;
            records.swap(scratch);
        } else {
            for (const std::uint64_t record : records)
                emit(count[(record >> shift) & (D::kBuckets - 1)]++, record);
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
    withDigits(records.size(), [&records]<class D>(D) {
        auto counts = std::make_unique<typename D::Counts>();
        for (const std::uint64_t record : records)
            D::count(static_cast<std::uint32_t>(record >> 32), *counts);
        LargeVector<std::uint64_t> sorted(records.size(), records.get_allocator());
        radixSort<D>(records, *counts,
                     [&sorted](std::size_t p, std::uint64_t record) { sorted[p] = record; });
        records.swap(sorted);
    });
}

bool sortFewValues(const float* values, std::size_t n, std::size_t stride, FeatureOrder& result) {
    // Each sample's value as a small id, kMissing for a non-finite one. Ids
    // are found in an open-addressed table of keys, four times as many slots
    // as values so that probes stay short; 0 is no finite value's key, so it
    // marks an empty slot.
    constexpr std::uint8_t kMissing = kFewValues;
    constexpr std::size_t kSlots = 1024;
    std::array<std::uint32_t, kSlots> slotKey{};
    std::array<std::uint8_t, kSlots> slotId{};
    std::array<std::uint32_t, kFewValues> keyOfId{};
    std::array<std::size_t, kFewValues + 1> count{};
    std::size_t distinct = 0;
    LargeVector<std::uint8_t> ids(n, LargeAllocator<std::uint8_t>(result.order.get_allocator()));
    // Every value goes through the table: a shortcut for a repeat of the last
    // value would be a branch that values in no order mispredict.
    for (std::size_t i = 0; i < n; ++i) {
        const float v = values[i * stride];
        std::uint8_t id = kMissing;
        if (std::fabs(v) < INFINITY) {
            const std::uint32_t key = orderedKey(v);
            std::size_t slot = (key * 0x9E3779B1u) >> 22; // the top 10 bits
            while (slotKey[slot] != 0 && slotKey[slot] != key)
                slot = (slot + 1) & (kSlots - 1);
            if (slotKey[slot] == 0) {
                if (distinct == kFewValues)
                    return false;
                slotKey[slot] = key;
                slotId[slot] = static_cast<std::uint8_t>(distinct);
                keyOfId[distinct++] = key;
            }
            id = slotId[slot];
        }
        ids[i] = id;
        ++count[id];
    }
    // Ids in ascending order of their keys give each value its first position;
    // the non-finite samples follow the finite ones.
    std::array<std::uint8_t, kFewValues> byKey{};
    for (std::size_t id = 0; id < distinct; ++id)
        byKey[id] = static_cast<std::uint8_t>(id);
    std::sort(byKey.begin(), byKey.begin() + static_cast<std::ptrdiff_t>(distinct),
              [&keyOfId](std::uint8_t a, std::uint8_t b) { return keyOfId[a] < keyOfId[b]; });
    std::array<std::size_t, kFewValues + 1> next{};
    std::array<float, kFewValues + 1> valueOfId{};
    std::size_t position = 0;
    for (std::size_t r = 0; r < distinct; ++r) {
        next[byKey[r]] = position;
        valueOfId[byKey[r]] = valueOfKey(keyOfId[byKey[r]]);
        position += count[byKey[r]];
    }
    next[kMissing] = position;
    result.finiteCount = position;
    result.order.resize(n);
    // Samples in index order: each value's samples, and the non-finite ones,
    // keep that order. The one slot past the finite values that a non-finite
    // sample's value write lands in is kept (and then dropped) so that the
    // loop needs no branch.
    result.sortedValues.resize(position + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t id = ids[i];
        const std::size_t p = next[id]++;
        result.order[p] = i;
        result.sortedValues[std::min(p, position)] = valueOfId[id];
    }
    result.sortedValues.resize(position);
    return true;
}

FeatureOrder sortByFeature(const float* values, std::size_t n, std::size_t stride,
                           ScratchArena* arena) {
    FeatureOrder result(arena);
    if (sortFewValues(values, n, stride, result))
        return result;
    return sortByRadix(values, n, stride, arena);
}

FeatureOrder sortByRadix(const float* values, std::size_t n, std::size_t stride,
                         ScratchArena* arena) {
    FeatureOrder result(arena);
    result.order.resize(n);
    if (n <= UINT32_MAX) {
        // One pass makes the records of the finite values and their digit
        // histograms; the non-finite samples go last, in index order. The
        // sorted values take their room before the records, so that the
        // records and the sort's other temporaries are the last arrays made
        // and the first whose room an arena carves again.
        result.sortedValues.resize(n);
        LargeVector<std::uint64_t> records(LargeAllocator<std::uint64_t>{arena});
        // Made at full size, written through a pointer and then shrunk: its
        // elements are left unset, and push_back inside the closure below
        // reloaded the vector's ends after every count.
        records.resize(n);
        std::vector<std::size_t> missing;
        // values and stride by copy: the counts' stores might otherwise be
        // taken to change them, and every read to need a multiplication.
        withDigits(n, [&, values, stride]<class D>(D) {
            auto counts = std::make_unique<typename D::Counts>();
            std::uint64_t* out = records.data();
            std::size_t finite = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const float v = values[i * stride];
                if (std::fabs(v) < INFINITY) {
                    const std::uint32_t key = orderedKey(v);
                    out[finite++] = std::uint64_t{key} << 32 | i;
                    D::count(key, *counts);
                } else {
                    missing.push_back(i);
                }
            }
            records.resize(finite); // shrinks in place
            result.finiteCount = records.size();
            result.sortedValues.resize(records.size()); // shrinks in place
            std::ranges::copy(missing,
                              result.order.begin() + static_cast<std::ptrdiff_t>(records.size()));
            radixSort<D>(records, *counts,
                         [order = result.order.data(), sorted = result.sortedValues.data()](
                             std::size_t p, std::uint64_t record) {
                             order[p] = static_cast<std::uint32_t>(record);
                             sorted[p] = valueOfKey(static_cast<std::uint32_t>(record >> 32));
                         });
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
