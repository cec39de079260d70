#pragma once

#include "python/Conversions.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <variant>

namespace sorbinet::python {

// What every Python class does the same way: read the trained outputs of the
// discretizer it holds (one of several criteria, chosen once by __init__) and
// copy them into new Python objects, and route new samples.
template <class... Discretizers>
class DiscretizerPy {
public:
    py::list getLeafNodeWeights() {
        return visit([](auto& d) { return toFloatList(d.getLeafNodeWeights()); });
    }

    BinArray transform(const FloatArray& X) {
        const arma::Mat<float> samples = toSampleMatrix(X);
        return visit([&samples](auto& d) {
            arma::Row<unsigned long> bins;
            d.transform(samples, bins);
            return toBinArray(bins);
        });
    }

    py::list getInSampleDiscretizations() {
        return visit([](auto& d) { return toIndexArrayList(d.getInSampleDiscretizations()); });
    }

    PredictionArray getBinPredictions() {
        return visit([](auto& d) { return toPredictionArray(d.getBinPredictions()); });
    }

    std::size_t getNumLeaves() const {
        return std::visit([](const auto& d) { return d.getNumLeaves(); }, discretizer);
    }

    void setNumLeaves(Count value) {
        visit([value](auto& d) { d.numLeaves = value.value; });
    }

protected:
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit(std::forward<F>(f), discretizer);
    }

    std::variant<Discretizers...> discretizer;
};

// Registers the methods shared by every class, in their order after Train.
template <class Py, class Class>
void defineOutputs(Class& cls) {
    cls.def("getLeafNodeWeights", &Py::getLeafNodeWeights)
        .def("transform", &Py::transform, py::arg("X"))
        .def("getInSampleDiscretizations", &Py::getInSampleDiscretizations)
        .def("getBinPredictions", &Py::getBinPredictions)
        .def_property("numLeaves", &Py::getNumLeaves, &Py::setNumLeaves);
}

} // namespace sorbinet::python
