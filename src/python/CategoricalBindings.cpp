/*
 * Exposes the two categorical discretizers to Python: the constructors turn a criterion name into
 * a stored setting, and the shared base converts arguments and forwards each call.
 */
#include "categorical/CategoricalDiscretizers.hpp"
#include "python/Bindings.hpp"
#include "python/CriterionTable.hpp"
#include "python/DiscretizerPy.hpp"

#include <string>

namespace sorbinet::python {

namespace {

class CategoricalClassificationDiscretizerPy
    : public DiscretizerPy<CategoricalClassificationDiscretizer> {
public:
    explicit CategoricalClassificationDiscretizerPy(const std::string& criterion) {
        // The variant holds one type, so get<0> cannot throw; the criterion is a runtime field
        // here. " Log_Loss " normalises to "log_loss", matches row 1 and gives Entropy.
        std::get<0>(discretizer).criterion = categoricalCriterion(
            kClassificationCriteria, criterionRow(kClassificationCriteria, criterion));
    }
};

class CategoricalRegressionDiscretizerPy : public DiscretizerPy<CategoricalRegressionDiscretizer> {
public:
    explicit CategoricalRegressionDiscretizerPy(const std::string& criterion) {
        // An unknown name raises ValueError inside criterionRow, so no object is constructed;
        // "mae" finds row 1, AbsoluteError.
        std::get<0>(discretizer).criterion =
            categoricalCriterion(kRegressionCriteria, criterionRow(kRegressionCriteria, criterion));
    }
};

} // namespace

void defineCategoricalClassification(py::module_& m) {
    // The default is the table's first row, "gini", so reordering rows changes it.
    defineClassifier<CategoricalClassificationDiscretizerPy>(
        m, "CategoricalClassificationDiscretizer", docs::kCategoricalClassification,
        defaultCriterion(kClassificationCriteria));
}

void defineCategoricalRegression(py::module_& m) {
    defineRegressor<CategoricalRegressionDiscretizerPy>(m, "CategoricalRegressionDiscretizer",
                                                        docs::kCategoricalRegression,
                                                        defaultCriterion(kRegressionCriteria));
}

} // namespace sorbinet::python
