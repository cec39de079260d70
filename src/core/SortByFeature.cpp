#include "core/SortByFeature.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sorbinet {

FeatureOrder sortByFeature(const std::vector<float>& values) {
    const std::size_t n = values.size();
    // Sorting (value, index) pairs keeps the comparisons on contiguous memory.
    std::vector<std::pair<float, std::size_t>> finite;
    finite.reserve(n);
    FeatureOrder result;
    result.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(values[i]) < INFINITY)
            finite.emplace_back(values[i], i);
    }
    std::size_t missing = finite.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::fabs(values[i]) < INFINITY))
            result.order[missing++] = i;
    }
    std::sort(finite.begin(), finite.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t p = 0; p < finite.size(); ++p)
        result.order[p] = finite[p].second;
    result.finiteCount = finite.size();
    return result;
}

} // namespace sorbinet
