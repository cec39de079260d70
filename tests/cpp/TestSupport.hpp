#pragma once

// Helpers that several C++ test files share.

#include "core/SplitCandidate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <exception>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace sorbinet::testing {

// Runs f and checks the exact exception type and message.
inline void expectError(const std::function<void()>& f, std::type_index type,
                        const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::type_index(typeid(e)), type) << "message: " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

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
