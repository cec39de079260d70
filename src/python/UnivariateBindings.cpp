/*
 * Exposes the univariate classification and regression discretizers to Python. Each wrapper takes
 * its base from the type of a criteria table, and its constructor looks the criterion string up in
 * that same table to choose what to build in discretizer. The define functions, run by the
 * module's entry after its NumPy check, pass wrapper, docs and default criterion to shared
 * helpers.
 */
#include "core/UnivariateClassificationDiscretizer.hpp"
#include "core/UnivariateRegressionDiscretizer.hpp"
#include "python/Bindings.hpp"
#include "python/CriterionTable.hpp"
#include "python/DiscretizerPy.hpp"

#include <string>
#include <type_traits>

namespace sorbinet::python {

namespace {

using ClassificationBase =
    OverCriteria<DiscretizerPy, UnivariateClassificationDiscretizer,
                 std::remove_cvref_t<decltype(kClassificationCriteria)>>::type;
using RegressionBase = OverCriteria<DiscretizerPy, UnivariateRegressionDiscretizer,
                                    std::remove_cvref_t<decltype(kRegressionCriteria)>>::type;

class UnivariateClassificationDiscretizerPy : public ClassificationBase {
public:
    explicit UnivariateClassificationDiscretizerPy(const std::string& criterion) {
        // The row must come from the table whose type shaped the base, so that lookup and base
        // agree on the criteria.
        emplaceAlternative(discretizer, criterionRow(kClassificationCriteria, criterion));
    }
};

class UnivariateRegressionDiscretizerPy : public RegressionBase {
public:
    explicit UnivariateRegressionDiscretizerPy(const std::string& criterion) {
        emplaceAlternative(discretizer, criterionRow(kRegressionCriteria, criterion));
    }
};

} // namespace

// The wrapper class is local to this source, so the module's entry registers it through this
// function.
void defineUnivariateClassification(py::module_& m) {
    defineClassifier<UnivariateClassificationDiscretizerPy>(
        m, "UnivariateClassificationDiscretizer", docs::kUnivariateClassification,
        defaultCriterion(kClassificationCriteria));
}

void defineUnivariateRegression(py::module_& m) {
    defineRegressor<UnivariateRegressionDiscretizerPy>(m, "UnivariateRegressionDiscretizer",
                                                       docs::kUnivariateRegression,
                                                       defaultCriterion(kRegressionCriteria));
}

} // namespace sorbinet::python
