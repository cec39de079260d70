#pragma once

// Ties of sorted feature values, crossed by galloping: the cuts inside a tie
// are not admissible.

#include "splitters/SplitRules.hpp"

#include <algorithm>
#include <cstddef>

namespace sorbinet {

// The last position up to last that holds v[i]'s value, v sorted: found by
// galloping and bisecting, so that a feature of few values costs a search per
// value rather than a step per position.
inline std::size_t lastOfTie(const float* v, std::size_t i, std::size_t last) {
    std::size_t step = 1;
    while (i + step <= last && v[i + step] == v[i]) {
        i += step;
        step *= 2;
    }
    const std::size_t end = std::min(i + step, last + 1);
    return static_cast<std::size_t>(std::upper_bound(v + i, v + end, v[i]) - v) - 1;
}

// The first position from first up that holds v[i]'s value, the same way.
inline std::size_t firstOfTie(const float* v, std::size_t i, std::size_t first) {
    std::size_t step = 1;
    while (i >= first + step && v[i - step] == v[i]) {
        i -= step;
        step *= 2;
    }
    const std::size_t begin = i >= first + step ? i - step : first;
    return static_cast<std::size_t>(std::lower_bound(v + begin, v + i, v[i]) - v);
}

// The first position p from i up to last whose value is separable from the
// next one, or a position past last; none inside a tie is.
inline std::size_t nextSeparable(const float* v, std::size_t i, std::size_t last) {
    for (; i <= last; ++i) {
        if (valuesSeparable(v[i], v[i + 1]))
            return i;
        if (v[i] == v[i + 1])
            i = lastOfTie(v, i, last + 1) - 1;
    }
    return i;
}

// Whether more than limit cuts are admissible, and so may end runs. Ties are
// galloped over, and the count stops once past the limit.
inline bool moreAdmissibleCutsThan(const float* v, std::size_t n, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < n && count <= limit; ++i) {
        if (valuesSeparable(v[i], v[i + 1]))
            ++count;
        else if (v[i] == v[i + 1])
            i = lastOfTie(v, i, n - 1) - 1; // on at the tie's last position
    }
    return count > limit;
}

} // namespace sorbinet
