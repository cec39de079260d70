#pragma once

#include <armadillo>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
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

namespace detail {

constexpr int kNoBit = 1 << 20; // the exponent of a set of weights without a nonzero one

// The lowest significant bit of a nonzero float is 2^(exponent - 150), its
// biased exponent read from the bits; that of a subnormal is 2^-149. A zero
// has none.
inline int lowestBitExponent(std::uint32_t bits) {
    const auto exponent = static_cast<int>((bits >> 23) & 0xFFu);
    return (bits & 0x7FFFFFFFu) == 0 ? kNoBit : std::max(exponent, 1) - 150;
}

inline bool isNonFinite(std::uint32_t bits) {
    return ((bits >> 23) & 0xFFu) == 0xFFu;
}

// The one rule that turns a set's figures into its facts; magnitude is the
// sum of the weights' magnitudes in position order.
inline WeightFacts factsOf(bool nonFinite, bool negative, int lowest, double magnitude,
                           float smallest) {
    WeightFacts facts;
    facts.finiteNonnegative = !nonFinite && !negative;
    facts.sumsExact =
        !nonFinite && (magnitude == 0.0 || magnitude * (1.0 + 1e-9) < std::ldexp(1.0, 52 + lowest));
    facts.smallestPositive = smallest;
    return facts;
}

} // namespace detail

// The facts read weight by weight: the plain form, for any weights.
inline WeightFacts weightFactsOneByOne(const arma::Row<float>& weights) {
    int lowest = detail::kNoBit;
    double magnitude = 0.0; // in position order, so a rerun decides alike
    bool nonFinite = false;
    bool negative = false;
    float smallest = INFINITY;
    // No branch per weight: a NaN or infinity only sets its flag, whatever it
    // does to the other figures.
    for (const float w : weights) {
        const auto bits = std::bit_cast<std::uint32_t>(w);
        nonFinite |= detail::isNonFinite(bits);
        negative |= w < 0.0f;
        lowest = std::min(lowest, detail::lowestBitExponent(bits));
        magnitude += std::fabs(static_cast<double>(w));
        smallest = std::min(smallest, w > 0.0f ? w : INFINITY);
    }
    return detail::factsOf(nonFinite, negative, lowest, magnitude, smallest);
}

// The facts of n weights that all have the bits of w, as weightFactsOneByOne
// finds them. Its sum of n magnitudes |w|, each a multiple of 2^lowest, is
// exact while below 2^53 * 2^lowest, and then equals n * |w| as computed
// here (exact too, being representable); at or above that bound both sums
// are far above the 2^52 * 2^lowest that decides, so both refuse alike.
inline WeightFacts constantWeightFacts(float w, std::size_t n) {
    if (n == 0)
        return detail::factsOf(false, false, detail::kNoBit, 0.0, INFINITY);
    const auto bits = std::bit_cast<std::uint32_t>(w);
    return detail::factsOf(detail::isNonFinite(bits), w < 0.0f, detail::lowestBitExponent(bits),
                           static_cast<double>(n) * std::fabs(static_cast<double>(w)),
                           w > 0.0f ? w : INFINITY);
}

// Whether all n weights have the bits of the first (true when there are none):
// one comparison of bits per weight, which vectorises. The comparison goes a
// block at a time, so that weights that differ stop it in their first block.
inline bool weightsAlike(const float* w, std::size_t n) {
    if (n == 0)
        return true;
    constexpr std::size_t kBlock = 1024;
    const auto first = std::bit_cast<std::uint32_t>(w[0]);
    for (std::size_t start = 0; start < n; start += kBlock) {
        std::uint32_t differ = 0;
        const std::size_t end = std::min(n, start + kBlock);
        for (std::size_t i = start; i < end; ++i)
            differ |= std::bit_cast<std::uint32_t>(w[i]) ^ first;
        if (differ != 0)
            return false;
    }
    return true;
}

// Unit weights (no weights given, most often): every weight is exactly 1.
inline bool unitWeights(const arma::Row<float>& weights) {
    return (weights.n_elem == 0 || weights[0] == 1.0f) &&
           weightsAlike(weights.memptr(), weights.n_elem);
}

// Most rows of weights are all ones (no weights given) or otherwise all alike,
// and their facts follow from one weight; weights that differ cost little
// more than the reading weight by weight.
inline WeightFacts weightFacts(const arma::Row<float>& weights) {
    const std::size_t n = weights.n_elem;
    if (n == 0)
        return constantWeightFacts(0.0f, 0);
    if (!weightsAlike(weights.memptr(), n))
        return weightFactsOneByOne(weights);
    return constantWeightFacts(weights[0], n);
}

inline bool weightSumsAreExact(const arma::Row<float>& weights) {
    return weightFacts(weights).sumsExact;
}

} // namespace sorbinet
