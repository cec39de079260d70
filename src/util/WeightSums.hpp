#pragma once

#include <armadillo>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace sorbinet {

// True when every sum of any subset of the weights, in any order, is exact in
// double: all weights are finite multiples of a power of two 2^e whose total
// magnitude stays below 2^53 * 2^e. Sums can then be regrouped (an "out"
// side as the node less its "in" side) without changing a bit.
inline bool weightSumsAreExact(const arma::Row<float>& weights) {
    int lowest = 1 << 20;
    double magnitude = 0.0;
    for (const float w : weights) {
        const auto bits = std::bit_cast<std::uint32_t>(w);
        const auto exponent = static_cast<int>((bits >> 23) & 0xFFu);
        if (exponent == 0xFF)
            return false; // infinite or NaN
        if ((bits & 0x7FFFFFFFu) == 0)
            continue; // a zero
        // The last significant bit of a float is 2^(exponent - 150), its
        // biased exponent read from the bits; that of a subnormal is 2^-149.
        lowest = std::min(lowest, std::max(exponent, 1) - 150);
        magnitude += std::fabs(static_cast<double>(w));
    }
    if (magnitude == 0.0)
        return true;
    return magnitude * (1.0 + 1e-9) < std::ldexp(1.0, 52 + lowest);
}

} // namespace sorbinet
