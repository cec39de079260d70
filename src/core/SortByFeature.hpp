#pragma once

#include <cstddef>
#include <vector>

namespace sorbinet {

struct FeatureOrder {
    // Positions 0 .. finiteCount-1: the samples with a finite value, ascending by
    // value (equal values in no particular order). The rest: the samples whose
    // value is NaN or +-infinity, in ascending index order.
    std::vector<std::size_t> order;
    std::size_t finiteCount = 0;
};

FeatureOrder sortByFeature(const std::vector<float>& values);

} // namespace sorbinet
