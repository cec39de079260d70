#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sorbinet {

// The weighted absolute deviation of a growing set of samples from its weighted median, kept up
// to date as samples join one at a time, with a proven bound on its rounding. A node's samples
// are known in advance with their order by target (their local ranks, all distinct); the set
// is a bitset over those ranks and the median one of its members, which moves to the next
// member above or below as weight joins either side. So a sweep over a node's positions gives
// the least deviation of every prefix (or suffix) of it, in O(1) per sample with unit weights
// (the median moves by at most one member; a heavy sample can move it past many), against a
// wavelet-tree query per side and cut.
//
// Needs weights >= 0 whose sums are exact in any order (see WeightFacts::sumsExact), and finite
// targets. Then the weight below the median (below), above it (above) and in all (weight) are
// exact, and the median member p, the first in rank order whose weight with all below it
// exceeds half the set's weight, is a weighted median: the deviation's left slope at its value
// is at most below - (weight - below) <= 0 and its right slope at least
// (below + w_p) - (weight - below - w_p) > 0. Its deviation is the least deviation A* of the
// set, and equals m (below - above) - S_below + S_above, with m the median's value and S the
// sums of w y on either side (the median itself adds nothing, nor do members equal to m).
//
// The rounding, with u = 2^-53, L the largest |target| of the set's output and T = weight * L,
// which bounds the magnitude of every sum of w y over members: each product w y of two floats
// is exact in double. S_below and S_above change by one rounded addition of such a product per
// sample that joins, and two per move of the median (the member that crosses, out of one sum
// and into the other); each rounding is at most u times the magnitude of the new sum, itself
// a sum of w y over members plus the errors so far. After `operations` of them (at most 2^31,
// so that operations * u <= 2^-22) both sums together are off by at most
// operations * u * T * (1 + 2^-21). The deviation then takes three more roundings: of
// m * (below - above) (the difference is exact; the product at most L * weight), of the
// difference with S_below (terms at most 2T) and of the sum with S_above (at most 3T), in all
// 6 u T. So |deviation - A*| <= (operations + 6) * u * T * (1 + 2^-21), which the error that
// run reports, (operations + 6) * (u L (1 + 2^-20)) * weight, bounds from above with its own
// three roundings (each relative u, far inside the further 2^-21).
class MedianSweep {
public:
    // Lets the samples of a node of `size` positions join one by one, those of positions
    // first, first + step, ... (step +1 or -1), count of them, and calls visit(k, term) after the
    // k-th (from 0) with term = error - deviation, at least -A* of the set so far. ranks: each
    // position's local rank; values and weights: by local rank (weights unread when
    // kUnitWeights: all 1); largest: L. False when the rounding outgrew its bound (more than
    // 2^31 roundings), the terms then being no bounds.
    template <bool kUnitWeights, class Visit>
    bool run(const std::uint32_t* ranks, const float* values, const float* weights,
             std::size_t size, double largest, std::size_t first, std::ptrdiff_t step,
             std::size_t count, Visit&& visit) {
        bits.assign(size / 64 + 1, 0);
        const double unitError = kUnitRoundoff * largest * (1.0 + 0x1p-20);
        const auto weightOf = [weights](std::uint32_t r) -> double {
            if constexpr (kUnitWeights)
                return 1.0;
            else
                return weights[r];
        };
        const auto crossing = [&](std::uint32_t q) {
            return weightOf(q) * static_cast<double>(values[q]);
        };
        std::uint64_t* words = bits.data();
        double below = 0.0;
        double above = 0.0;
        double weight = 0.0;
        double sumBelow = 0.0;
        double sumAbove = 0.0;
        std::uint64_t operations = 0;
        std::uint32_t median = 0;
        std::size_t position = first;
        for (std::size_t k = 0; k < count; ++k, position += static_cast<std::size_t>(step)) {
            const std::uint32_t r = ranks[position];
            words[r / 64] |= std::uint64_t{1} << (r % 64);
            const double w = weightOf(r);
            const double wy = w * static_cast<double>(values[r]);
            weight += w;
            ++operations;
            if (k == 0) {
                median = r;
            } else {
                // Adding 0.0 changes no sum, so each side takes the sample or nothing, without a
                // branch on a comparison that noisy targets make unforeseeable.
                const bool lower = r < median;
                below += lower ? w : 0.0;
                sumBelow += lower ? wy : 0.0;
                above += lower ? 0.0 : w;
                sumAbove += lower ? 0.0 : wy;
                // With all weights 0 so far any member is a median.
                if (weight > 0.0) {
                    const double half = 0.5 * weight;
                    while (below + weightOf(median) <= half) {
                        // Some weight lies above, so a member does.
                        const std::uint32_t q = nextAbove(words, median);
                        below += weightOf(median);
                        sumBelow += crossing(median);
                        above -= weightOf(q);
                        sumAbove -= crossing(q);
                        median = q;
                        operations += 2;
                    }
                    while (below > half) {
                        const std::uint32_t q = nextBelow(words, median);
                        above += weightOf(median);
                        sumAbove += crossing(median);
                        below -= weightOf(q);
                        sumBelow -= crossing(q);
                        median = q;
                        operations += 2;
                    }
                }
            }
            const double deviation =
                (static_cast<double>(values[median]) * (below - above) - sumBelow) + sumAbove;
            const double error = (static_cast<double>(operations) + 6.0) * unitError * weight;
            visit(k, error - deviation);
        }
        return operations < (std::uint64_t{1} << 31);
    }

private:
    static constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;

    static std::uint32_t nextAbove(const std::uint64_t* words, std::uint32_t r) {
        std::size_t word = (r + 1) / 64;
        std::uint64_t bitsLeft = words[word] & (~std::uint64_t{0} << ((r + 1) % 64));
        while (bitsLeft == 0)
            bitsLeft = words[++word];
        return static_cast<std::uint32_t>(word * 64 +
                                          static_cast<std::size_t>(std::countr_zero(bitsLeft)));
    }
    static std::uint32_t nextBelow(const std::uint64_t* words, std::uint32_t r) {
        std::size_t word = r / 64;
        std::uint64_t bitsLeft = words[word] & ((std::uint64_t{1} << (r % 64)) - 1);
        while (bitsLeft == 0)
            bitsLeft = words[--word];
        return static_cast<std::uint32_t>(word * 64 + 63 -
                                          static_cast<std::size_t>(std::countl_zero(bitsLeft)));
    }

    // The members so far, one bit per local rank.
    std::vector<std::uint64_t> bits;
};

} // namespace sorbinet
