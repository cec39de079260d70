#pragma once

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorbinet {

// Class statistics are indexed by label, so every label must be below its
// output's class count. Checked before a training call changes anything.
inline void checkLabels(const arma::Mat<unsigned long>& y,
                        const std::vector<unsigned long>& nClassesPerOutput) {
    for (std::size_t i = 0; i < y.n_cols; ++i) {
        for (std::size_t j = 0; j < y.n_rows; ++j) {
            const unsigned long label = y.at(j, i);
            if (label >= nClassesPerOutput[j])
                throw std::invalid_argument("label " + std::to_string(label) + " of output " +
                                            std::to_string(j) + " is not below its numClasses (" +
                                            std::to_string(nClassesPerOutput[j]) + ")");
        }
    }
}

} // namespace sorbinet
