#pragma once

#include <cmath>
#include <cstddef>

namespace sorbinet {

// The rules every one-feature search obeys, written once: the plain scan, the
// fast searches and the gap search all call these, so a change to a rule is a
// change here.

// Feature values closer than this are one value to every search: a cut never
// separates them. The sum is taken in float, as the values are stored.
inline constexpr float kValueSeparation = 1e-7f;

// Whether the cut between two neighbouring sorted values may be taken. False
// when either is NaN.
inline bool valuesSeparable(float cur, float next) {
    return cur + kValueSeparation < next;
}

// The threshold of the cut between cur and next: their midpoint, halves first
// so that the sum cannot overflow; cur itself when the midpoint is not finite
// or rounds up to next, which would move next to the left bin.
inline double cutThreshold(float cur, float next) {
    const double mid = 0.5 * static_cast<double>(next) + 0.5 * static_cast<double>(cur);
    return (std::isfinite(mid) && mid != static_cast<double>(next)) ? mid
                                                                    : static_cast<double>(cur);
}

// Whether a node of positions begin..end may be split at all: two sides of at
// least minLeafSize samples each (count / 2, so that a huge minLeafSize cannot
// wrap), positive weight (a NaN weight is let through to the scan) and at
// least two positions.
inline bool nodeAdmitsSplit(std::size_t count, double weight, std::size_t begin, std::size_t end,
                            std::size_t minLeafSize) {
    return !(count / 2 < minLeafSize || weight <= 0.0 || end < begin + 1);
}

// How far the weight below a weighted median may lie from exactly half the
// total and still count as half: the two middle targets then share the
// median, which is their mean.
inline constexpr double kMedianTieTolerance = 1e-12;

inline bool isMedianTie(double weightBelow, double half) {
    return std::fabs(weightBelow - half) <= kMedianTieTolerance;
}

} // namespace sorbinet
