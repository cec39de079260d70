#pragma once

#include "categorical/CategoricalTree.hpp"
#include "util/LargeBuffer.hpp"
#include "util/WeightSums.hpp"

#include <armadillo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorbinet {

// Which of the indicator rows each sample has, read from X in one pass: the
// distinct rows of featureIndices get dense ids in first-seen order. Indicator
// columns are mostly one-hot, so every sample keeps only its smallest id; the
// few samples with several ids list all of them, ascending, on the side.
class CategoryIndex {
public:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    CategoryIndex(const arma::Mat<float>& X, const std::vector<std::size_t>& featureIndices) {
        for (const std::size_t row : featureIndices) {
            if (ids.emplace(row, static_cast<std::uint32_t>(rows.size())).second)
                rows.push_back(row);
        }
        const std::size_t count = rows.size();
        // The rows of one-hot columns are usually consecutive: they are then
        // tested as one contiguous run, 64 at a time.
        bool consecutive = count > 0;
        for (std::size_t id = 1; id < count && consecutive; ++id)
            consecutive = rows[id] == rows[0] + id;
        firstIds.resize(X.n_cols);
        multiOffsets.push_back(0);
        const std::size_t words = (count + 63) / 64;
        std::vector<std::uint64_t> mask(words);
        for (std::size_t s = 0; s < X.n_cols; ++s) {
            const float* column = X.memptr() + s * X.n_rows;
            if (words == 1 && consecutive) {
                // At most 64 one-hot columns: the common case, without loops.
                const std::uint64_t bits = runMask(column + rows[0], count);
                if ((bits & (bits - 1)) == 0) {
                    firstIds[s] =
                        bits == 0 ? kNone : static_cast<std::uint32_t>(std::countr_zero(bits));
                    continue;
                }
            }
            std::size_t found = 0;
            for (std::size_t word = 0; word < words; ++word) {
                const std::size_t base = word * 64;
                const std::size_t width = std::min<std::size_t>(64, count - base);
                mask[word] = consecutive ? runMask(column + rows[0] + base, width)
                                         : gatherMask(column, base, width);
                found += static_cast<std::size_t>(std::popcount(mask[word]));
            }
            std::uint32_t first = kNone;
            for (std::size_t word = 0; word < words && first == kNone; ++word) {
                if (mask[word] != 0)
                    first = static_cast<std::uint32_t>(
                        word * 64 + static_cast<std::size_t>(std::countr_zero(mask[word])));
            }
            firstIds[s] = found < 2 ? first : (first | kMulti);
            if (found < 2)
                continue;
            multiSamples.push_back(s);
            for (std::size_t word = 0; word < words; ++word) {
                for (std::uint64_t bits = mask[word]; bits != 0; bits &= bits - 1)
                    multiIds.push_back(static_cast<std::uint32_t>(
                        word * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
            }
            multiOffsets.push_back(multiIds.size());
        }
    }

    std::size_t samples() const { return firstIds.size(); }
    std::size_t distinctRows() const { return rows.size(); }
    // The dense id of an indicator row of featureIndices.
    std::uint32_t idOfRow(std::size_t row) const { return ids.at(row); }
    // The smallest id the sample has; kNone when it has none of the rows.
    std::uint32_t firstId(std::size_t sample) const {
        const std::uint32_t code = firstIds[sample];
        return code == kNone ? kNone : (code & ~kMulti);
    }
    bool hasAny(std::size_t sample) const { return firstIds[sample] != kNone; }
    // The sample's entry: kNone, its one id, or its smallest id marked as one
    // of several (isMultiCode).
    std::uint32_t code(std::size_t sample) const { return firstIds[sample]; }
    static bool isMultiCode(std::uint32_t code) { return code != kNone && (code & kMulti) != 0; }
    bool isMulti(std::size_t sample) const { return isMultiCode(firstIds[sample]); }

    // The samples with more than one id, ascending; entry m lists its ids in
    // multiIdsOf(m).
    const std::vector<std::size_t>& multiCategorySamples() const { return multiSamples; }
    std::pair<const std::uint32_t*, const std::uint32_t*> multiIdsOf(std::size_t m) const {
        return {multiIds.data() + multiOffsets[m], multiIds.data() + multiOffsets[m + 1]};
    }
    // The position of a sample in multiCategorySamples, which must hold it.
    std::size_t multiPosition(std::size_t sample) const {
        return static_cast<std::size_t>(
            std::lower_bound(multiSamples.begin(), multiSamples.end(), sample) -
            multiSamples.begin());
    }

    // Calls visit(id) for every id the sample has, ascending.
    template <class Visit>
    void forEachId(std::size_t sample, Visit&& visit) const {
        const std::uint32_t code = firstIds[sample];
        if (code == kNone)
            return;
        if ((code & kMulti) == 0) {
            visit(code);
            return;
        }
        const auto [begin, end] = multiIdsOf(multiPosition(sample));
        for (const std::uint32_t* id = begin; id != end; ++id)
            visit(*id);
    }

    bool has(std::size_t sample, std::uint32_t id) const {
        bool found = false;
        forEachId(sample, [&](std::uint32_t own) { found = found || own == id; });
        return found;
    }

private:
    // Marks the entry of a sample with several ids; ids stay far below it.
    static constexpr std::uint32_t kMulti = std::uint32_t{1} << 31;

    // Bit i: hasCategory(run[i]), for i < width <= 64.
    static std::uint64_t runMask(const float* run, std::size_t width) {
        std::uint64_t mask = 0;
        std::size_t i = 0;
#if defined(__SSE2__)
        // cmpge is false for NaN, like hasCategory.
        const __m128 half = _mm_set1_ps(0.5f);
        const auto test = [&](std::size_t at) {
            return _mm_castps_si128(_mm_cmpge_ps(_mm_loadu_ps(run + at), half));
        };
        // Sixteen lanes of all ones or zeros packed into one byte each.
        for (; i + 16 <= width; i += 16) {
            const __m128i low = _mm_packs_epi32(test(i), test(i + 4));
            const __m128i high = _mm_packs_epi32(test(i + 8), test(i + 12));
            const int bits = _mm_movemask_epi8(_mm_packs_epi16(low, high));
            mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(bits)) << i;
        }
        for (; i + 4 <= width; i += 4) {
            const int bits = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(run + i), half));
            mask |= static_cast<std::uint64_t>(bits) << i;
        }
#endif
        for (; i < width; ++i)
            mask |= static_cast<std::uint64_t>(hasCategory(run[i])) << i;
        return mask;
    }

    std::uint64_t gatherMask(const float* column, std::size_t base, std::size_t width) const {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < width; ++i)
            mask |= static_cast<std::uint64_t>(hasCategory(column[rows[base + i]])) << i;
        return mask;
    }

    std::unordered_map<std::size_t, std::uint32_t> ids;
    std::vector<std::size_t> rows;
    LargeVector<std::uint32_t> firstIds;
    std::vector<std::size_t> multiSamples;
    std::vector<std::size_t> multiOffsets;
    std::vector<std::uint32_t> multiIds;
};

} // namespace sorbinet
