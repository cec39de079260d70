#include "python/Conversions.hpp"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sorbinet::python {

namespace {

constexpr const char* kNoData = "CARMA: Array doesn't hold any data, nullptr";

bool isCriterionSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void requireData(const py::array& array) {
    if (array.data() == nullptr)
        throw std::runtime_error(kNoData);
}

// Whether a conversion may read an array of T in place: C-ordered and its
// first element (so every element) aligned for T.
template <class T, int Flags>
bool readableInPlace(const py::array_t<T, Flags>& array) {
    return (array.flags() & py::array::c_style) != 0 &&
           reinterpret_cast<std::uintptr_t>(array.data()) % alignof(T) == 0;
}

// NumPy gives an array's lengths signed, as py::ssize_t, and never negative.
template <class Unchecked>
std::size_t length(const Unchecked& in, py::ssize_t axis) {
    return static_cast<std::size_t>(in.shape(axis));
}

// Copies a 1-D or 2-D array of shape (M,) or (M, K) into a K x M matrix,
// whatever its strides. With mayView, a contiguous 1-D array of the matrix's
// own element type is read in place instead, for the duration of the call.
template <class Out, class In>
arma::Mat<Out> toOutputMatrix(const ForcedArray<In>& argument, std::size_t n, bool mayView) {
    const auto& y = argument.array;
    const py::ssize_t ndim = y.ndim();
    if (ndim != 1 && ndim != 2)
        throw std::invalid_argument(
            "y must be a 1D (n_samples,) or 2D (n_samples, n_outputs) numpy array");
    requireData(y);
    if constexpr (std::is_same_v<Out, In>) {
        if (mayView && ndim == 1 && y.shape(0) > 0 && readableInPlace(y)) {
            if (static_cast<std::size_t>(y.shape(0)) != n)
                throw std::invalid_argument("y length must match X.shape[0]");
            return arma::Mat<Out>(const_cast<Out*>(y.data()), 1, n, /*copy_aux_mem=*/false,
                                  /*strict=*/true);
        }
    }
    arma::Mat<Out> result;
    if (ndim == 2) {
        const auto in = y.template unchecked<2>();
        const std::size_t samples = length(in, 0);
        const std::size_t outputs = length(in, 1);
        result.set_size(outputs, samples);
        for (std::size_t s = 0; s < samples; ++s)
            for (std::size_t k = 0; k < outputs; ++k)
                result.at(k, s) = static_cast<Out>(in(s, k));
    } else {
        const auto in = y.template unchecked<1>();
        const std::size_t samples = length(in, 0);
        result.set_size(1, samples);
        for (std::size_t s = 0; s < samples; ++s)
            result.at(0, s) = static_cast<Out>(in(s));
    }
    if (result.n_cols != n)
        throw std::invalid_argument("y length must match X.shape[0]");
    return result;
}

// The criterion message shows the normalised text, which may hold any bytes
// (a criterion given as bytes): a NUL must not cut the message short, and bytes
// that are not UTF-8 must not turn the ValueError into a UnicodeDecodeError, so
// the error is raised from the whole text, such bytes shown as \xNN escapes.
[[noreturn]] void throwCriterionError(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "backslashreplace");
    if (text == nullptr)
        throw py::error_already_set();
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
    throw py::error_already_set();
}

} // namespace

std::string normalizeCriterion(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isCriterionSpace(text[first]))
        ++first;
    while (last > first && isCriterionSpace(text[last - 1]))
        --last;
    std::string result = text.substr(first, last - first);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::size_t findCriterion(const std::string& text, std::span<const CriterionNames> criteria) {
    const std::string name = normalizeCriterion(text);
    std::vector<std::string_view> listed;
    for (std::size_t k = 0; k < criteria.size(); ++k) {
        const CriterionNames& row = criteria[k];
        for (const std::string_view known : row.names) {
            if (!known.empty() && name == known)
                return k;
        }
        listed.insert(listed.end(), row.names.begin(), row.names.begin() + row.listed);
    }
    // 'a' or 'b'; 'a', 'b', or 'c'.
    std::string accepted;
    for (std::size_t k = 0; k < listed.size(); ++k) {
        if (k > 0)
            accepted += listed.size() > 2 ? ", " : " ";
        if (k > 0 && k + 1 == listed.size())
            accepted += "or ";
        accepted += "'" + std::string(listed[k]) + "'";
    }
    throwCriterionError("criterion must be " + accepted + " (got '" + name + "')");
}

arma::Mat<float> toSampleMatrix(const FloatArray& argument, bool mayView) {
    const auto& X = argument.array;
    if (X.ndim() != 2)
        throw std::invalid_argument(
            "X must be a 2D numpy array with shape (N_samples, N_features)");
    requireData(X);
    const auto in = X.unchecked<2>();
    const std::size_t samples = length(in, 0);
    const std::size_t features = length(in, 1);
    // A C-ordered float32 X already is the features x samples matrix in
    // column-major order: the call reads it in place instead of copying it.
    // The matrix lives only for this call, while the argument keeps the
    // array alive; nothing keeps a view after the call returns.
    if (mayView && samples > 0 && features > 0 && readableInPlace(X))
        return arma::Mat<float>(const_cast<float*>(X.data()), features, samples,
                                /*copy_aux_mem=*/false, /*strict=*/true);
    arma::Mat<float> result(features, samples);
    // Sample j becomes column j: for a C-ordered X both sides run contiguously.
    // (No colptr: with no features it would bind a reference to null memory.)
    for (std::size_t j = 0; j < samples; ++j) {
        float* column = result.memptr() + j * features;
        for (std::size_t f = 0; f < features; ++f)
            column[f] = in(j, f);
    }
    return result;
}

arma::Col<unsigned long long> toFeatureIndices(const IndexArray& argument) {
    const auto& features = argument.array;
    if (features.ndim() != 1)
        throw std::invalid_argument("features must be a 1D numpy array");
    requireData(features);
    const auto in = features.unchecked<1>();
    arma::Col<unsigned long long> result(length(in, 0));
    for (std::size_t i = 0; i < result.n_elem; ++i)
        result[i] = in(i);
    return result;
}

arma::Mat<unsigned long> toLabelMatrix(const IndexArray& y, std::size_t n, bool mayView) {
    return toOutputMatrix<unsigned long>(y, n, mayView);
}

arma::Mat<float> toTargetMatrix(const FloatArray& y, std::size_t n, bool mayView) {
    return toOutputMatrix<float>(y, n, mayView);
}

std::vector<unsigned long> toClassCounts(const py::object& numClasses, std::size_t outputs) {
    if (countsConvertWithoutPython(numClasses))
        return std::vector<unsigned long>(outputs, py::cast<unsigned long>(numClasses));
    const py::module_ numbers = py::module_::import("numbers");
    if (Py_TYPE(numClasses.ptr()) == &PyBool_Type)
        throw std::invalid_argument("numClasses cannot be bool");
    const py::object integral = numbers.attr("Integral");
    const int isIntegral = PyObject_IsInstance(numClasses.ptr(), integral.ptr());
    if (isIntegral < 0)
        throw py::error_already_set();
    if (isIntegral == 1)
        return std::vector<unsigned long>(outputs, py::cast<unsigned long>(numClasses));

    PyObject* iterator = PyObject_GetIter(numClasses.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        throw std::invalid_argument("numClasses must be an int or a sequence of ints");
    }
    std::vector<unsigned long> counts;
    for (const py::handle item : py::reinterpret_steal<py::iterator>(iterator))
        counts.push_back(py::cast<unsigned long>(item));
    if (counts.size() != outputs)
        throw std::invalid_argument(
            "numClasses sequence length must match the number of outputs (y.shape[1])");
    return counts;
}

arma::Row<float> toSampleWeights(const py::object& sampleWeight, std::size_t n, bool mayView) {
    // No weights: an empty row, which every Train takes as unit weights
    // without a row of ones to fill and read.
    if (sampleWeight.is_none())
        return arma::Row<float>();
    const auto weights = FloatArray::Array::ensure(sampleWeight);
    if (!weights || weights.ndim() != 1)
        throw std::invalid_argument("sample_weights must be a 1D numpy array");
    requireData(weights);
    // The argument itself, already contiguous float32, is read in place: the
    // caller's reference keeps it alive for the call, as it does X and y.
    if (mayView && weights.ptr() == sampleWeight.ptr() && weights.shape(0) > 0 &&
        readableInPlace(weights)) {
        if (static_cast<std::size_t>(weights.shape(0)) != n)
            throw std::invalid_argument("sample_weights length must match X.shape[0]");
        return arma::Row<float>(const_cast<float*>(weights.data()), n, /*copy_aux_mem=*/false,
                                /*strict=*/true);
    }
    const auto in = weights.unchecked<1>();
    arma::Row<float> result(length(in, 0));
    for (std::size_t i = 0; i < result.n_elem; ++i)
        result[i] = in(i);
    if (result.n_elem != n)
        throw std::invalid_argument("sample_weights length must match X.shape[0]");
    return result;
}

bool countsConvertWithoutPython(const py::object& numClasses) {
    return PyLong_CheckExact(numClasses.ptr());
}

bool weightsConvertWithoutPython(const py::object& sampleWeight) {
    if (sampleWeight.is_none())
        return true;
    if (Py_TYPE(sampleWeight.ptr()) != py::detail::npy_api::get().PyArray_Type_)
        return false;
    const py::dtype dtype = py::reinterpret_borrow<py::array>(sampleWeight).dtype();
    return dtype.num() == py::detail::npy_api::NPY_FLOAT_ && dtype.byteorder() != '>';
}

bool nothingWatchesPython() {
    const PyThreadState* thread = PyThreadState_Get();
    if (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr)
        return false;
    // Read from the dictionaries, so that a replaced module or function (which
    // might run Python code) counts as a tool in use.
    PyObject* monitoring = PySys_GetObject("monitoring");
    if (monitoring == nullptr || !PyModule_CheckExact(monitoring))
        return false;
    PyObject* getTool = PyDict_GetItemString(PyModule_GetDict(monitoring), "get_tool");
    if (getTool == nullptr || !PyCFunction_Check(getTool))
        return false;
    constexpr int kTools = 6; // tool ids 0 to 5
    for (int tool = 0; tool < kTools; ++tool) {
        PyObject* name = PyObject_CallFunction(getTool, "i", tool);
        if (name == nullptr) {
            PyErr_Clear();
            return false;
        }
        const bool unused = name == Py_None;
        Py_DECREF(name);
        if (!unused)
            return false;
    }
    return true;
}

py::list toFloatList(const std::vector<double>& values) {
    py::list result(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        result[i] = py::float_(values[i]);
    return result;
}

py::list toIndexArrayList(const std::vector<std::vector<std::size_t>>& lists) {
    py::list result(lists.size());
    for (std::size_t b = 0; b < lists.size(); ++b) {
        py::array_t<std::uint64_t> indices(static_cast<py::ssize_t>(lists[b].size()));
        std::copy(lists[b].begin(), lists[b].end(), indices.mutable_data());
        result[b] = std::move(indices);
    }
    return result;
}

BinArray toBinArray(const arma::Row<unsigned long>& bins) {
    py::array_t<std::uint64_t> result(static_cast<py::ssize_t>(bins.n_elem));
    std::copy(bins.begin(), bins.end(), result.mutable_data());
    return {std::move(result)};
}

} // namespace sorbinet::python
