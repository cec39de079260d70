#pragma once

#include <pybind11/pybind11.h>

namespace sorbinet::python {

// Each registers one Python class on the module.
void defineUnivariateClassification(pybind11::module_& m);
void defineUnivariateRegression(pybind11::module_& m);
void defineCategoricalClassification(pybind11::module_& m);
void defineCategoricalRegression(pybind11::module_& m);

} // namespace sorbinet::python
