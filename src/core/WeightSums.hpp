#pragma once

#include <armadillo>

#include <algorithm>
#include <cmath>

namespace sorbinet {

// True when every sum of any subset of the weights, in any order, is exact in
// double: all weights are finite multiples of a power of two 2^e whose total
// magnitude stays below 2^53 * 2^e. Sums can then be regrouped (an "out"
// side as the node less its "in" side) without changing a bit.
inline bool weightSumsAreExact(const arma::Row<float>& weights) {
    int lowest = 1 << 20;
    double magnitude = 0.0;
    for (const float w : weights) {
        if (!std::isfinite(w))
            return false;
        if (w == 0.0f)
            continue;
        int exponent = 0;
        std::frexp(w, &exponent);
        // A float carries 24 significant bits: its last one is >= 2^(e - 24).
        lowest = std::min(lowest, exponent - 24);
        magnitude += std::fabs(static_cast<double>(w));
    }
    if (magnitude == 0.0)
        return true;
    return magnitude * (1.0 + 1e-9) < std::ldexp(1.0, 52 + lowest);
}

} // namespace sorbinet
