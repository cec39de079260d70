/*
 * Exposes the two categorical discretizers to Python, each through a DiscretizerPy subclass that
 * adds only a constructor turning the criterion text into the discretizer's criterion field.
 * Training and outputs come from the base class, and the define functions register them.
 */
#include "categorical/CategoricalDiscretizers.hpp"
#include "python/Bindings.hpp"
#include "python/Conversions.hpp"
#include "python/DiscretizerPy.hpp"

#include <string>

namespace sorbinet::python {

namespace {

class CategoricalClassificationDiscretizerPy
    : public DiscretizerPy<CategoricalClassificationDiscretizer> {
public:
    explicit CategoricalClassificationDiscretizerPy(const std::string& criterion) {
        // The variant has a single alternative, so index 0 is the live one. " Log_Loss "
        // normalises to "log_loss" and selects Entropy; an unknown name throws out of the
        // constructor.
        std::get<0>(discretizer).criterion =
            parseClassificationCriterion(criterion) == ClassificationCriterion::Gini ? Gini
                                                                                     : Entropy;
    }
};

class CategoricalRegressionDiscretizerPy : public DiscretizerPy<CategoricalRegressionDiscretizer> {
public:
    explicit CategoricalRegressionDiscretizerPy(const std::string& criterion) {
        // "mse" and "squared_error" both select SquaredError.
        std::get<0>(discretizer).criterion =
            parseRegressionCriterion(criterion) == RegressionCriterion::SquaredError
                ? SquaredError
                : AbsoluteError;
    }
};

} // namespace

void defineCategoricalClassification(py::module_& m) {
    defineClassifier<CategoricalClassificationDiscretizerPy>(
        m, "CategoricalClassificationDiscretizer", docs::kCategoricalClassification);
}

void defineCategoricalRegression(py::module_& m) {
    defineRegressor<CategoricalRegressionDiscretizerPy>(m, "CategoricalRegressionDiscretizer",
                                                        docs::kCategoricalRegression);
}

} // namespace sorbinet::python
