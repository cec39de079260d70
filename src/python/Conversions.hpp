#pragma once

#include "python/ArgumentTypes.hpp"

#include <armadillo>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorbinet::python {

// NumPy has already converted each array argument (any numeric dtype, nested
// lists, 0-d values, any memory order) by forced casting; the checks below run
// on the converted array, and every conversion copies.

// Trims the ASCII white space at both ends and lower-cases ASCII letters.
std::string normalizeCriterion(const std::string& text);

// The names of one criterion: its own and a synonym ("" for none). The first
// `listed` of them are named by the message that refuses another name.
struct CriterionNames {
    std::array<std::string_view, 2> names;
    std::size_t listed;
};

// The index of the criterion whose names hold text, after normalisation;
// anything else is a ValueError that lists the criteria's names and shows the
// normalised text.
std::size_t findCriterion(const std::string& text, std::span<const CriterionNames> criteria);

// (N_samples, N_features) -> features x samples.
// A C-ordered float32 X is read in place only when mayView is set: the caller
// must run no Python code while it uses the matrix, as any Python code (a
// callback, a warning hook) could change X in between.
arma::Mat<float> toSampleMatrix(const FloatArray& X, bool mayView = true);
arma::Col<unsigned long long> toFeatureIndices(const IndexArray& features);
// (N,) or (N, K) -> K x N.
// mayView: no Python code can run until the call returns, so a suitable y
// may be read in place (see toSampleMatrix).
arma::Mat<unsigned long> toLabelMatrix(const IndexArray& y, std::size_t n, bool mayView = false);
arma::Mat<float> toTargetMatrix(const FloatArray& y, std::size_t n, bool mayView = false);
std::vector<unsigned long> toClassCounts(const py::object& numClasses, std::size_t outputs);
// None gives an empty row: unit weights. mayView as for toTargetMatrix.
arma::Row<float> toSampleWeights(const py::object& sampleWeight, std::size_t n,
                                 bool mayView = false);

// Whether a step certainly runs no Python code, judged from exact types only
// (what a Python subclass or a replaced object would do is not looked at):
// toClassCounts of an exact int, which needs neither the numbers module nor
// an isinstance test; toSampleWeights of None or of an exact ndarray (no
// subclass) already float32 in native byte order, which NumPy takes as it
// is, with no cast and so no warning.
bool countsConvertWithoutPython(const py::object& numClasses);
bool weightsConvertWithoutPython(const py::object& sampleWeight);
// Whether no trace or profile function is set on this thread and no
// sys.monitoring tool is in use, asked of sys.monitoring's own get_tool.
bool nothingWatchesPython();

py::list toFloatList(const std::vector<double>& values);
py::list toIndexArrayList(const std::vector<std::vector<std::size_t>>& lists);
BinArray toBinArray(const arma::Row<unsigned long>& bins);

// One row per entry; 1-D when no entry holds more than one value, else 2-D
// zero-padded to the longest entry.
template <class T>
PredictionArray toPredictionArray(const std::vector<std::vector<T>>& predictions) {
    const std::size_t n = predictions.size();
    std::size_t m = 0;
    for (const auto& entry : predictions)
        m = std::max(m, entry.size());
    if (m >= 2) {
        py::array_t<T> result({n, m});
        auto out = result.template mutable_unchecked<2>();
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < m; ++j)
                out(i, j) = j < predictions[i].size() ? predictions[i][j] : T{0};
        return {std::move(result)};
    }
    py::array_t<T> result(static_cast<py::ssize_t>(n));
    auto out = result.template mutable_unchecked<1>();
    for (std::size_t i = 0; i < n; ++i)
        out(i) = predictions[i].empty() ? T{0} : predictions[i][0];
    return {std::move(result)};
}

} // namespace sorbinet::python
