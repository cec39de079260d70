#include "core/UnivariateClassificationDiscretizer.hpp"
#include "core/UnivariateRegressionDiscretizer.hpp"
#include "python/Bindings.hpp"
#include "python/Conversions.hpp"
#include "python/DiscretizerPy.hpp"
#include "splitters/AbsoluteErrorSplitter.hpp"
#include "splitters/EntropySplitter.hpp"
#include "splitters/GiniSplitter.hpp"
#include "splitters/SquaredErrorSplitter.hpp"

#include <string>

namespace sorbinet::python {

namespace {

class UnivariateClassificationDiscretizerPy
    : public DiscretizerPy<UnivariateClassificationDiscretizer<GiniSplitter>,
                           UnivariateClassificationDiscretizer<EntropySplitter>> {
public:
    explicit UnivariateClassificationDiscretizerPy(const std::string& criterion) {
        if (parseClassificationCriterion(criterion) == ClassificationCriterion::Entropy)
            discretizer.emplace<1>();
    }
};

class UnivariateRegressionDiscretizerPy
    : public DiscretizerPy<UnivariateRegressionDiscretizer<SquaredErrorSplitter>,
                           UnivariateRegressionDiscretizer<AbsoluteErrorSplitter>> {
public:
    explicit UnivariateRegressionDiscretizerPy(const std::string& criterion) {
        if (parseRegressionCriterion(criterion) == RegressionCriterion::AbsoluteError)
            discretizer.emplace<1>();
    }
};

} // namespace

void defineUnivariateClassification(py::module_& m) {
    defineClassifier<UnivariateClassificationDiscretizerPy>(
        m, "UnivariateClassificationDiscretizer", docs::kUnivariateClassification);
}

void defineUnivariateRegression(py::module_& m) {
    defineRegressor<UnivariateRegressionDiscretizerPy>(m, "UnivariateRegressionDiscretizer",
                                                       docs::kUnivariateRegression);
}

} // namespace sorbinet::python
