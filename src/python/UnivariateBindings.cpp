#include "python/Bindings.hpp"

#include "core/UnivariateClassificationDiscretizer.hpp"
#include "core/UnivariateRegressionDiscretizer.hpp"
#include "python/Conversions.hpp"
#include "python/DiscretizerPy.hpp"
#include "splitters/AbsoluteErrorSplitter.hpp"
#include "splitters/SquaredErrorSplitter.hpp"

#include <stdexcept>
#include <string>

namespace sorbinet::python {

namespace {

class UnivariateClassificationDiscretizerPy
    : public DiscretizerPy<UnivariateClassificationDiscretizer<GiniSplitter>,
                           UnivariateClassificationDiscretizer<EntropySplitter>> {
public:
    explicit UnivariateClassificationDiscretizerPy(const std::string& criterion) {
        if (parseClassificationCriterion(criterion) == ClassificationCriterion::Gini)
            discretizer.emplace<0>();
        else
            discretizer.emplace<1>();
    }

    // Every argument is converted and checked before the discretizer sees any,
    // so a rejected call leaves a trained object as it was.
    void Train(const FloatArray& X, const IndexArray& features, const IndexArray& y,
               const py::object& numClasses, Count minLeafSize, Real minGainSplit, Count maxDepth,
               Count maxLeafNodes, const py::object& sample_weight) {
        const arma::Mat<float> samples = toSampleMatrix(X);
        const arma::Col<unsigned long long> featureColumn = toFeatureIndices(features);
        const arma::Mat<unsigned long> labels = toLabelMatrix(y, samples.n_cols);
        const std::vector<unsigned long> classCounts = toClassCounts(numClasses, labels.n_rows);
        const arma::Row<float> weights = toSampleWeights(sample_weight, samples.n_cols);
        visit([&](auto& d) {
            arma::Col<unsigned long long> fresh = featureColumn;
            d.Train(samples, fresh, labels, classCounts, minLeafSize.value, minGainSplit.value,
                    maxDepth.value, maxLeafNodes.value, weights);
        });
    }
};

class UnivariateRegressionDiscretizerPy
    : public DiscretizerPy<UnivariateRegressionDiscretizer<SquaredErrorSplitter>,
                           UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>> {
public:
    explicit UnivariateRegressionDiscretizerPy(const std::string& criterion) {
        if (parseRegressionCriterion(criterion) == RegressionCriterion::SquaredError)
            discretizer.emplace<0>();
        else
            discretizer.emplace<1>();
    }

    void Train(const FloatArray& X, const IndexArray& features, const FloatArray& y,
               Count minLeafSize, Real minGainSplit, Count maxDepth, Count maxLeafNodes,
               const py::object& sample_weight) {
        const arma::Mat<float> samples = toSampleMatrix(X);
        const arma::Col<unsigned long long> featureColumn = toFeatureIndices(features);
        const arma::Mat<float> targets = toTargetMatrix(y, samples.n_cols);
        const arma::Row<float> weights = toSampleWeights(sample_weight, samples.n_cols);
        visit([&](auto& d) {
            arma::Col<unsigned long long> fresh = featureColumn;
            d.Train(samples, fresh, targets, minLeafSize.value, minGainSplit.value, maxDepth.value,
                    maxLeafNodes.value, weights);
        });
    }
};

} // namespace

void defineUnivariateClassification(py::module_& m) {
    using Py = UnivariateClassificationDiscretizerPy;
    py::class_<Py> cls(m, "UnivariateClassificationDiscretizer");
    cls.def(py::init<const std::string&>(), py::arg("criterion") = "gini")
        .def("Train", &Py::Train, py::arg("X"), py::arg("features"), py::arg("y"),
             py::arg("numClasses"), py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7,
             py::arg("maxDepth") = 0, py::arg("maxLeafNodes") = 0,
             py::arg("sample_weight") = py::none());
    defineOutputs<Py>(cls);
}

void defineUnivariateRegression(py::module_& m) {
    using Py = UnivariateRegressionDiscretizerPy;
    py::class_<Py> cls(m, "UnivariateRegressionDiscretizer");
    cls.def(py::init<const std::string&>(), py::arg("criterion") = "squared_error")
        .def("Train", &Py::Train, py::arg("X"), py::arg("features"), py::arg("y"),
             py::arg("minLeafSize") = 1, py::arg("minGainSplit") = 1e-7, py::arg("maxDepth") = 0,
             py::arg("maxLeafNodes") = 0, py::arg("sample_weight") = py::none());
    defineOutputs<Py>(cls);
}

} // namespace sorbinet::python
