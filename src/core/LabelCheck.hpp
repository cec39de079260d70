#pragma once

#include <armadillo>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorbinet {

// Class statistics are indexed by label, so every label must be below its
// output's class count. Checked before a training call changes anything, and
// by the fast search before it indexes histograms unchecked. One class count
// per output; y has at least as many rows.
template <class ClassCounts>
void checkLabels(const arma::Mat<unsigned long>& y, const ClassCounts& nClassesPerOutput) {
    const std::size_t outputs = nClassesPerOutput.size();
    if (outputs == 0 || y.n_cols == 0)
        return;
    // The largest label of each output first, in a loop without a branch per
    // label; the first offender is looked for only when there is one.
    const unsigned long* labels = y.memptr();
    const std::size_t rows = y.n_rows;
    // One output's labels side by side: their bitwise OR, which vectorises,
    // bounds the largest from above and settles the common case (two
    // classes, or any power of two) without the search for the largest.
    if (outputs == 1 && rows == 1) {
        unsigned long any = 0;
        for (std::size_t i = 0; i < y.n_cols; ++i)
            any |= labels[i];
        if (any < nClassesPerOutput[0])
            return;
    }
    std::vector<unsigned long> largest(outputs, 0);
    if (outputs == 1) {
        unsigned long most = 0;
        for (std::size_t i = 0; i < y.n_cols; ++i)
            most = std::max(most, labels[i * rows]);
        largest[0] = most;
    } else {
        for (std::size_t i = 0; i < y.n_cols; ++i)
            for (std::size_t j = 0; j < outputs; ++j)
                largest[j] = std::max(largest[j], labels[i * rows + j]);
    }
    bool allBelow = true;
    for (std::size_t j = 0; j < outputs; ++j)
        allBelow &= largest[j] < nClassesPerOutput[j];
    if (allBelow)
        return;
    for (std::size_t i = 0; i < y.n_cols; ++i) {
        for (std::size_t j = 0; j < outputs; ++j) {
            const unsigned long label = y.at(j, i);
            if (label >= nClassesPerOutput[j])
                throw std::invalid_argument("label " + std::to_string(label) + " of output " +
                                            std::to_string(j) + " is not below its numClasses (" +
                                            std::to_string(nClassesPerOutput[j]) + ")");
        }
    }
}

} // namespace sorbinet
