#pragma once

#include <armadillo>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace sorbinet {

// What the searches need to know of a set of weights, found in one pass.
struct WeightFacts {
    // Every weight is finite and >= 0 (-0.0 included).
    bool finiteNonnegative = true;
    // Every sum of any subset of the weights, in any order, is exact in
    // double: all weights are finite multiples of a power of two 2^e whose
    // total magnitude stays below 2^53 * 2^e. Sums can then be regrouped (an
    // "out" side as the node less its "in" side) without changing a bit.
    bool sumsExact = true;
    // The smallest weight above zero; +inf when there is none.
    float smallestPositive = INFINITY;
};

inline WeightFacts weightFacts(const arma::Row<float>& weights) {
    constexpr int kNoBit = 1 << 20;
    int lowest = kNoBit;
    double magnitude = 0.0; // summed in position order, so a rerun decides alike
    bool nonFinite = false;
    bool negative = false;
    float smallest = INFINITY;
    // No branch per weight: a NaN or infinity only sets its flag, whatever it
    // does to the other figures.
    for (const float w : weights) {
        const auto bits = std::bit_cast<std::uint32_t>(w);
        const auto exponent = static_cast<int>((bits >> 23) & 0xFFu);
        nonFinite |= exponent == 0xFF;
        negative |= w < 0.0f;
        // The last significant bit of a float is 2^(exponent - 150), its
        // biased exponent read from the bits; that of a subnormal is 2^-149.
        // A zero has none.
        const bool zero = (bits & 0x7FFFFFFFu) == 0;
        lowest = std::min(lowest, zero ? kNoBit : std::max(exponent, 1) - 150);
        magnitude += std::fabs(static_cast<double>(w));
        smallest = std::min(smallest, w > 0.0f ? w : INFINITY);
    }
    WeightFacts facts;
    facts.finiteNonnegative = !nonFinite && !negative;
    facts.sumsExact =
        !nonFinite && (magnitude == 0.0 || magnitude * (1.0 + 1e-9) < std::ldexp(1.0, 52 + lowest));
    facts.smallestPositive = smallest;
    return facts;
}

inline bool weightSumsAreExact(const arma::Row<float>& weights) {
    return weightFacts(weights).sumsExact;
}

} // namespace sorbinet
