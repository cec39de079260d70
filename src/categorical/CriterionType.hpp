#pragma once

namespace sorbinet {

// The run-time criterion of the categorical classes.
enum CriterionType : int { Entropy = 0, Gini = 1, SquaredError = 2, AbsoluteError = 4 };

inline bool isClassificationCriterion(CriterionType criterion) {
    return criterion == Gini || criterion == Entropy;
}

inline bool isRegressionCriterion(CriterionType criterion) {
    return criterion == SquaredError || criterion == AbsoluteError;
}

} // namespace sorbinet
