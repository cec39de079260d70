// Module entry: single-phase initialisation with no module state, so the
// module checks the interpreter and NumPy itself before registering anything.
#include "python/Bindings.hpp"
#include "python/NumpyInterface.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

void defineModule(py::module_& m) {
    sorbinet::python::requireNumpyInterface();
    sorbinet::python::defineUnivariateClassification(m);
    sorbinet::python::defineUnivariateRegression(m);
    sorbinet::python::defineCategoricalClassification(m);
    sorbinet::python::defineCategoricalRegression(m);
}

} // namespace

PYBIND11_PLUGIN_IMPL(Sorbinet) {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    // CPython keeps a pointer to the definition for the module's whole life.
    static PyModuleDef definition;
    py::module_ m;
    try {
        m = py::module_::create_extension_module("Sorbinet", nullptr, &definition);
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    try {
        defineModule(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
