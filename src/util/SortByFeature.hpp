#pragma once

#include "util/LargeBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorbinet {

struct FeatureOrder {
    // Its arrays come from arena's block where they fit, when one is given.
    explicit FeatureOrder(ScratchArena* arena = nullptr)
        : order(LargeAllocator<std::size_t>(arena)), sortedValues(LargeAllocator<float>(arena)) {}

    // Positions 0 .. finiteCount-1: the samples with a finite value, ascending by
    // value (equal values in no particular order). The rest: the samples whose
    // value is NaN or +-infinity, in ascending index order.
    LargeVector<std::size_t> order;
    std::size_t finiteCount = 0;
    // The finite values in that order: sortedValues[p] = values[order[p]].
    LargeVector<float> sortedValues;
};

// A float's unsigned key with the same order: -0.0 sorts just before +0.0,
// which compare equal, so either order is fine for a sort; NaN is not ordered.
std::uint32_t orderedKey(float value);

// Least-significant-digit radix sort of (key << 32 | index) records on their
// key. Stable, so equal keys keep their records' order.
void radixSortByKey(LargeVector<std::uint64_t>& records);

// values: one value per sample; stride: the distance between consecutive
// samples' values, so a row of a column-major matrix can be read in place.
// Counts (sortFewValues) when the feature has few distinct values, else
// radix-sorts (sortByRadix); both give the same order, ties in index order.
// The result's arrays and the sort's temporaries come from arena where given.
FeatureOrder sortByFeature(const float* values, std::size_t n, std::size_t stride = 1,
                           ScratchArena* arena = nullptr);

// The most distinct finite values that sortFewValues sorts.
inline constexpr std::size_t kFewValues = 255;

// A counting sort for a feature of at most kFewValues distinct finite values:
// one pass finds each sample's value among those seen, one places it. Returns
// false, with result untouched, as soon as a value beyond them turns up. Its
// arrays come from the allocator of result.order.
bool sortFewValues(const float* values, std::size_t n, std::size_t stride, FeatureOrder& result);

// The general sort: a radix sort of the finite values' keys, stable.
FeatureOrder sortByRadix(const float* values, std::size_t n, std::size_t stride = 1,
                         ScratchArena* arena = nullptr);

inline FeatureOrder sortByFeature(const std::vector<float>& values) {
    return sortByFeature(values.data(), values.size());
}

} // namespace sorbinet
