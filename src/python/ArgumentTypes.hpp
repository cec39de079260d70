#pragma once

// Argument and result types of the Python methods. They convert exactly as
// pybind11's own casters do and only declare the plain type names that the
// methods document: numpy.ndarray[numpy.float32], int, float.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

namespace sorbinet::python {

namespace py = pybind11;

// An array that NumPy produced from any array-like by forced casting, its
// elements aligned: an array that lies at any byte (one a cluster deserialised
// into a frame of bytes) is copied by NumPy first, for a read of a misaligned
// element, in place or by the copying conversions, is undefined.
template <class T>
struct ForcedArray {
    static constexpr int kFlags = static_cast<int>(py::array::forcecast) |
                                  static_cast<int>(py::detail::npy_api::NPY_ARRAY_ALIGNED_);
    using Array = py::array_t<T, kFlags>;
    Array array;
};
using FloatArray = ForcedArray<float>;
using IndexArray = ForcedArray<std::uint64_t>;

// A non-negative integer below 2^64 (never a float).
struct Count {
    unsigned long value = 0;
};

// Anything float() accepts.
struct Real {
    double value = 0.0;
};

// A new array returned to the caller.
struct BinArray {
    py::array array;
};
// Its caster names no element type, because toPredictionArray fills it with whatever T the
// predictions have.
struct PredictionArray {
    py::array array;
};

// Declared without a body, so a ForcedArray caster for an element type not listed below fails to
// compile.
template <class T>
struct ScalarName;
template <>
struct ScalarName<float> {
    static constexpr auto name = py::detail::const_name("numpy.float32");
};
template <>
struct ScalarName<std::uint64_t> {
    static constexpr auto name = py::detail::const_name("numpy.uint64");
};

} // namespace sorbinet::python

namespace pybind11::detail {

template <class T>
struct type_caster<sorbinet::python::ForcedArray<T>> {
    using Value = sorbinet::python::ForcedArray<T>;
    using Array = typename Value::Array;
    PYBIND11_TYPE_CASTER(Value, const_name("numpy.ndarray[") +
                                    sorbinet::python::ScalarName<T>::name + const_name("]"));

    bool load(handle src, bool convert) {
        // In pybind11's first, no-convert pass only an ndarray already holding T is accepted; a
        // list or an array of another dtype waits for the converting pass.
        if (!convert && !Array::check_(src))
            return false;
        // An exact ndarray that already fits comes back as the same object, which is what lets the
        // matrix conversions read the caller's memory. On failure ensure clears the Python error
        // and gives a null array, so the next line reports a plain mismatch.
        value.array = Array::ensure(src);
        return static_cast<bool>(value.array);
    }
    static handle cast(const Value& src, return_value_policy, handle) {
        return src.array.inc_ref();
    }
};

template <class Wrapper, class Inner>
struct WrappedScalarCaster {
    bool load(handle src, bool convert) {
        type_caster<Inner> inner;
        // Range and type checks are left to the inner caster: -1 for a Count fails here and ends
        // as pybind11's TypeError.
        if (!inner.load(src, convert))
            return false;
        value.value = static_cast<Inner>(inner);
        return true;
    }
    static handle cast(const Wrapper& src, return_value_policy policy, handle parent) {
        return type_caster<Inner>::cast(src.value, policy, parent);
    }

protected:
    Wrapper value;
};

template <>
struct type_caster<sorbinet::python::Count>
    : WrappedScalarCaster<sorbinet::python::Count, unsigned long> {
    static constexpr auto name = const_name("int");
    // PYBIND11_TYPE_CASTER would declare its own value, so these members are written out to use
    // the inherited one. A by-value parameter picks the && operator.
    template <class T>
    using cast_op_type = movable_cast_op_type<T>;
    operator sorbinet::python::Count*() { return &value; }
    operator sorbinet::python::Count&() { return value; }
    operator sorbinet::python::Count&&() && { return std::move(value); }
};

template <>
struct type_caster<sorbinet::python::Real> : WrappedScalarCaster<sorbinet::python::Real, double> {
    static constexpr auto name = const_name("float");
    template <class T>
    using cast_op_type = movable_cast_op_type<T>;
    operator sorbinet::python::Real*() { return &value; }
    operator sorbinet::python::Real&() { return value; }
    operator sorbinet::python::Real&&() && { return std::move(value); }
};

template <>
struct type_caster<sorbinet::python::BinArray> {
    PYBIND11_TYPE_CASTER(sorbinet::python::BinArray, const_name("numpy.ndarray[numpy.uint64]"));
    // Results only: no Python object loads as this type.
    bool load(handle, bool) { return false; }
    static handle cast(const sorbinet::python::BinArray& src, return_value_policy, handle) {
        return src.array.inc_ref();
    }
};

template <>
struct type_caster<sorbinet::python::PredictionArray> {
    PYBIND11_TYPE_CASTER(sorbinet::python::PredictionArray, const_name("numpy.ndarray"));
    bool load(handle, bool) { return false; }
    static handle cast(const sorbinet::python::PredictionArray& src, return_value_policy, handle) {
        return src.array.inc_ref();
    }
};

} // namespace pybind11::detail
