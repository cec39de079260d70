/*
 * Imports NumPy's array module, takes the C API table from its capsule and calls three version
 * functions through fixed slots. Python errors and unsuitable versions alike end in fail, so
 * callers see one C++ exception. It uses the Python C API throughout, so the caller must hold the
 * GIL.
 */
#include "python/NumpyInterface.hpp"

#include <Python.h>

#include <stdexcept>

namespace sorbinet::python {

namespace {

constexpr const char* kNumpyMissing =
    "Sorbinet: numpy.core.multiarray failed to import; ensure numpy is installed and importable "
    "before importing this module";

// Slots of NumPy's C API table (stable across NumPy 1.x and 2.x).
constexpr int kSlotAbiVersion = 0;       // PyArray_GetNDArrayCVersion
constexpr int kSlotEndianness = 210;     // PyArray_GetEndianness
constexpr int kSlotFeatureVersion = 211; // PyArray_GetNDArrayCFeatureVersion

constexpr unsigned kMaxAbiVersion = 0x2000000; // NumPy 2
constexpr unsigned kMinFeatureVersion = 0x11;  // NumPy 1.25
constexpr int kLittleEndian = 1;               // NPY_CPU_LITTLE

// Clears the pending Python error first, so that it does not linger beside the C++ exception.
[[noreturn]] void fail() {
    PyErr_Clear();
    throw std::runtime_error(kNumpyMissing);
}

} // namespace

void requireNumpyInterface() {
    PyObject* module = PyImport_ImportModule("numpy._core._multiarray_umath");
    // Only an absent module leads to the NumPy 1.x path; any other import error means a broken
    // NumPy and fails.
    if (module == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        module = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (module == nullptr)
        fail();
    PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    Py_DECREF(module);
    if (capsule == nullptr)
        fail();
    if (!PyCapsule_CheckExact(capsule)) {
        Py_DECREF(capsule);
        fail();
    }
    // The table lives as long as NumPy stays loaded, which is for good.
    void** api = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    // Released before the null check, so both outcomes drop the reference.
    Py_DECREF(capsule);
    if (api == nullptr)
        fail();

    using VersionFunction = unsigned (*)();
    using EndiannessFunction = int (*)();
    const unsigned abi = reinterpret_cast<VersionFunction>(api[kSlotAbiVersion])();
    if (abi > kMaxAbiVersion)
        fail();
    const unsigned feature = reinterpret_cast<VersionFunction>(api[kSlotFeatureVersion])();
    if (feature < kMinFeatureVersion)
        fail();
    if (reinterpret_cast<EndiannessFunction>(api[kSlotEndianness])() != kLittleEndian)
        fail();
}

} // namespace sorbinet::python
