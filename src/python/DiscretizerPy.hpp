#pragma once

#include "python/ArgumentTypes.hpp"
#include "python/Conversions.hpp"
#include "python/Docstrings.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace sorbinet::python {

// What every Python class does the same way: convert and check the arguments,
// forward to the discretizer it holds (one of several criteria, chosen once by
// __init__), and copy the trained outputs into new Python objects.
template <class... Discretizers>
class DiscretizerPy {
public:
    // Every argument is converted and checked before the discretizer sees any,
    // so a rejected call leaves a trained object as it was.
    void trainClassifier(const FloatArray& X, const IndexArray& features, const IndexArray& y,
                         const py::object& numClasses, Count minLeafSize, Real minGainSplit,
                         Count maxDepth, Count maxLeafNodes, const py::object& sample_weight) {
        const bool inPlace = countsConvertWithoutPython(numClasses) && readsInPlace(sample_weight);
        const arma::Mat<float> samples = toSampleMatrix(X, inPlace);
        const arma::Col<unsigned long long> featureColumn = toFeatureIndices(features);
        const arma::Mat<unsigned long> labels = toLabelMatrix(y, samples.n_cols, inPlace);
        const std::vector<unsigned long> classCounts = toClassCounts(numClasses, labels.n_rows);
        const arma::Row<float> weights = toSampleWeights(sample_weight, samples.n_cols, inPlace);
        visit([&](auto& d) {
            arma::Col<unsigned long long> fresh = featureColumn;
            d.Train(samples, fresh, labels, classCounts, minLeafSize.value, minGainSplit.value,
                    maxDepth.value, maxLeafNodes.value, weights);
        });
    }

    void trainRegressor(const FloatArray& X, const IndexArray& features, const FloatArray& y,
                        Count minLeafSize, Real minGainSplit, Count maxDepth, Count maxLeafNodes,
                        const py::object& sample_weight) {
        const bool inPlace = readsInPlace(sample_weight);
        const arma::Mat<float> samples = toSampleMatrix(X, inPlace);
        const arma::Col<unsigned long long> featureColumn = toFeatureIndices(features);
        const arma::Mat<float> targets = toTargetMatrix(y, samples.n_cols, inPlace);
        const arma::Row<float> weights = toSampleWeights(sample_weight, samples.n_cols, inPlace);
        visit([&](auto& d) {
            arma::Col<unsigned long long> fresh = featureColumn;
            d.Train(samples, fresh, targets, minLeafSize.value, minGainSplit.value, maxDepth.value,
                    maxLeafNodes.value, weights);
        });
    }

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
    // Training sees X as it was when its step took it and y as it was at its
    // step; the steps after them may run Python code (iterating numClasses,
    // the warnings of converting sample_weight, a tracing function), which
    // could change either in place. So X and y are read in place only when
    // it is certain that no Python code runs from their step until training
    // ends: the later steps are ones that run none (checked by exact type) and
    // nothing watches the interpreter. Otherwise each is copied at its step.
    // (The steps that take features and y themselves only read arrays.)
    static bool readsInPlace(const py::object& sampleWeight) {
        return weightsConvertWithoutPython(sampleWeight) && nothingWatchesPython();
    }

    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit(std::forward<F>(f), discretizer);
    }

    std::variant<Discretizers...> discretizer;
};

// The methods every class shares, in their order after Train.
template <class Py, class Class>
void defineOutputs(Class& cls, const docs::ClassDocs& doc) {
    cls.def("getLeafNodeWeights", &Py::getLeafNodeWeights, doc.getLeafNodeWeights)
        .def("transform", &Py::transform, py::arg("X"), doc.transform)
        .def("getInSampleDiscretizations", &Py::getInSampleDiscretizations,
             doc.getInSampleDiscretizations)
        .def("getBinPredictions", &Py::getBinPredictions, doc.getBinPredictions)
        .def_property("numLeaves", &Py::getNumLeaves, &Py::setNumLeaves, docs::kNumLeaves);
}

// Registers a class with its methods in their fixed order: __init__, Train,
// then the outputs.
template <class Py>
void defineClassifier(py::module_& m, const char* name, const docs::ClassDocs& doc,
                      const std::string& defaultCriterion) {
    py::class_<Py> cls(m, name, doc.cls);
    cls.def(py::init<const std::string&>(), py::arg("criterion") = defaultCriterion, doc.init)
        .def("Train", &Py::trainClassifier, py::arg("X"), py::arg("features"), py::arg("y"),
             py::arg("numClasses"), py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7,
             py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
             py::arg("sample_weight") = py::none(), doc.train);
    defineOutputs<Py>(cls, doc);
}

template <class Py>
void defineRegressor(py::module_& m, const char* name, const docs::ClassDocs& doc,
                     const std::string& defaultCriterion) {
    py::class_<Py> cls(m, name, doc.cls);
    cls.def(py::init<const std::string&>(), py::arg("criterion") = defaultCriterion, doc.init)
        .def("Train", &Py::trainRegressor, py::arg("X"), py::arg("features"), py::arg("y"),
             py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0,
             py::arg("maxLeafNodes") = 0, py::arg("sample_weight") = py::none(), doc.train);
    defineOutputs<Py>(cls, doc);
}

} // namespace sorbinet::python
