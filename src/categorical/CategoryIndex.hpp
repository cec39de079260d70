#pragma once

#include "categorical/CategoricalTree.hpp"

#include <armadillo>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace sorbinet {

// Which of the indicator rows each sample has, read from X once: the distinct
// rows of featureIndices get dense ids in first-seen order, and every sample
// lists the ids of the rows it has (X >= 0.5), ascending.
class CategoryIndex {
public:
    CategoryIndex(const arma::Mat<float>& X, const std::vector<std::size_t>& featureIndices) {
        for (const std::size_t row : featureIndices) {
            if (ids.emplace(row, static_cast<std::uint32_t>(rows.size())).second)
                rows.push_back(row);
        }
        offsets.resize(X.n_cols + 1, 0);
        // The rows of one-hot columns are usually consecutive: test them as
        // one contiguous run, branch-free, and keep the hits.
        const std::size_t count = rows.size();
        bool consecutive = count > 0;
        for (std::size_t id = 1; id < count && consecutive; ++id)
            consecutive = rows[id] == rows[0] + id;
        std::vector<std::uint32_t> hits(count);
        categories.reserve(X.n_cols);
        for (std::size_t s = 0; s < X.n_cols; ++s) {
            const float* column = X.memptr() + s * X.n_rows;
            std::size_t found = 0;
            if (consecutive) {
                const float* run = column + rows[0];
                for (std::uint32_t id = 0; id < count; ++id) {
                    hits[found] = id;
                    found += hasCategory(run[id]);
                }
            } else {
                for (std::uint32_t id = 0; id < count; ++id) {
                    hits[found] = id;
                    found += hasCategory(column[rows[id]]);
                }
            }
            categories.insert(categories.end(), hits.begin(), hits.begin() + found);
            offsets[s + 1] = categories.size();
        }
    }

    std::size_t distinctRows() const { return rows.size(); }
    // The dense id of an indicator row of featureIndices.
    std::uint32_t idOfRow(std::size_t row) const { return ids.at(row); }
    const std::uint32_t* begin(std::size_t sample) const {
        return categories.data() + offsets[sample];
    }
    const std::uint32_t* end(std::size_t sample) const {
        return categories.data() + offsets[sample + 1];
    }
    bool has(std::size_t sample, std::uint32_t id) const {
        for (const std::uint32_t* c = begin(sample); c != end(sample); ++c) {
            if (*c == id)
                return true;
        }
        return false;
    }

private:
    std::unordered_map<std::size_t, std::uint32_t> ids;
    std::vector<std::size_t> rows;
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> categories;
};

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
