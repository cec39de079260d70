#pragma once

// Bitwise comparison and full-precision descriptions of search records, shared
// by the C++ tests and the stress run (which does not link GoogleTest).

#include "core/SplitCandidate.hpp"

#include <bit>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

namespace sorbinet::testing {

// Compares doubles by their bits, so -0.0 and NaN payloads count too.
inline bool same(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Every field of a one-feature candidate, to full precision.
inline std::string describe(const UnivariateSplitCandidate& c) {
    std::ostringstream out;
    out << std::setprecision(17) << "depth " << c.depth << " range " << c.begin << ".." << c.end
        << " count " << c.count << " weight " << c.weight << " score " << c.score << " gain "
        << c.gain << " threshold " << c.threshold << " upperBound " << c.upperBound << " left "
        << c.leftBegin << ".." << c.leftEnd << " n=" << c.leftCount << " w=" << c.leftWeight
        << " s=" << c.leftScore << " right " << c.rightBegin << ".." << c.rightEnd
        << " n=" << c.rightCount << " w=" << c.rightWeight << " s=" << c.rightScore;
    return out.str();
}

} // namespace sorbinet::testing
