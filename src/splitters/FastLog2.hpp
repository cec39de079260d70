#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace sorbinet {

// log2 of a positive double to within 2e-15 + eps |log2 x|, for estimates
// that only need a known error bound, never for a result. The top 7 mantissa
// bits pick c = 1 + (j + 0.5) / 128; with r = m / c - 1, |r| <= 1/256,
// log2(1 + r) = (r - r^2/2 + r^3/3 - r^4/4 + r^5/5) / ln 2 truncates at
// r^6 / 6 / ln 2 < 8.6e-16. The table's log2 c is rounded twice (1 / c, then
// the library log2): 2.8e-16; r is rounded once and the series evaluated in
// doubles: 3.5e-16 more, so the fraction's part is within 1.5e-15. Adding
// the exponent rounds by half an ulp of the result, eps / 2 |log2 x|, and a
// little for the fraction's part. Zero, subnormals, infinities and NaN go
// to the library.
class FastLog2 {
public:
    FastLog2() {
        for (std::size_t j = 0; j < kEntries; ++j) {
            const double c = 1.0 + (static_cast<double>(j) + 0.5) / kEntries;
            inverse[j] = 1.0 / c;
            logOfCenter[j] = -std::log2(inverse[j]);
        }
    }

    [[gnu::always_inline]] double operator()(double x) const {
        if (!(x >= std::numeric_limits<double>::min()) || !(x < INFINITY))
            return std::log2(x); // zero, subnormal, infinite or NaN: rare
        const auto bits = std::bit_cast<std::uint64_t>(x);
        const int exponent = static_cast<int>(bits >> 52) - 1023;
        const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
        const std::uint64_t j = fraction >> (52 - 7);
        const double m = std::bit_cast<double>(fraction | (std::uint64_t{1023} << 52));
        const double r = m * inverse[j] - 1.0;
        constexpr double kInvLn2 = 1.4426950408889634;
        const double series = r * (1.0 + r * (-0.5 + r * (1.0 / 3 + r * (-0.25 + r * 0.2))));
        return exponent + (logOfCenter[j] + series * kInvLn2);
    }

private:
    static constexpr std::size_t kEntries = 128;
    std::array<double, kEntries> inverse{};
    std::array<double, kEntries> logOfCenter{};
};

} // namespace sorbinet
