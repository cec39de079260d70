#pragma once

#include "categorical/CategoricalClassificationSplitter.hpp"
#include "categorical/CategoricalDiscretizer.hpp"
#include "categorical/CategoricalRegressionSplitter.hpp"
#include "categorical/CriterionType.hpp"
#include "core/InnerDiscretizer.hpp"
#include "core/LabelCheck.hpp"

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace sorbinet {

namespace detail {

// Every feature index must name a row of X; returns them as row numbers.
inline std::vector<std::size_t>
checkedIndicatorRows(const arma::Mat<float>& X, const arma::Col<unsigned long long>& features) {
    std::vector<std::size_t> rows(features.n_elem);
    for (std::size_t i = 0; i < features.n_elem; ++i) {
        if (features[i] >= X.n_rows)
            throw std::invalid_argument("feature index out of range for X");
        rows[i] = static_cast<std::size_t>(features[i]);
    }
    return rows;
}

// Unit weights when none are given, else one weight per column of X.
inline arma::Row<float> checkedWeights(const arma::Mat<float>& X,
                                       const arma::Row<float>& sampleWeights) {
    if (sampleWeights.is_empty())
        return arma::Row<float>(X.n_cols, arma::fill::ones);
    if (sampleWeights.n_elem != X.n_cols)
        throw std::invalid_argument("sample_weights length must match X.n_cols");
    return sampleWeights;
}

} // namespace detail

// Every argument is checked first, and the tree is grown and its leaves turned
// into bins on a fresh object whose state is swapped in only when all of that
// has succeeded: a call that fails at any step, growth included, leaves a
// trained object exactly as it was, and routing never mixes an old tree with
// new feature indices.
class CategoricalClassificationDiscretizer
    : public CategoricalDiscretizer<Stats, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
public:
    CriterionType criterion = Gini;

    void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
               const arma::Mat<unsigned long>& y,
               const std::vector<unsigned long>& nClassesPerOutput, unsigned long minLeafSize,
               double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
               const arma::Row<float>& sample_weights) override {
        if (y.n_cols != X.n_cols)
            throw std::invalid_argument("y columns must equal X.n_cols");
        if (nClassesPerOutput.size() != y.n_rows)
            throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
        for (const unsigned long classes : nClassesPerOutput) {
            if (classes < 2)
                throw std::invalid_argument("numClasses must be >= 2");
        }
        std::vector<std::size_t> rows = detail::checkedIndicatorRows(X, features);
        const arma::Row<float> weights = detail::checkedWeights(X, sample_weights);
        if (!isClassificationCriterion(criterion))
            throw std::invalid_argument(kClassificationCriterionMessage);
        checkLabels(y, nClassesPerOutput);

        CategoricalClassificationDiscretizer fresh;
        fresh.criterion = criterion;
        fresh.featureIndices = std::move(rows);
        const std::vector<std::size_t> classCounts(nClassesPerOutput.begin(),
                                                   nClassesPerOutput.end());
        CategoricalClassificationSplitter splitter(X, weights, y, classCounts, fresh.featureIndices,
                                                   criterion);
        fresh.buildTree(X, splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
        fresh.processLeaves(X, splitter);
        swapTrainedState(fresh);
    }
};

class CategoricalRegressionDiscretizer : public CategoricalDiscretizer<Stats, std::vector<float>>,
                                         public RegressionDiscretizer {
public:
    CriterionType criterion = SquaredError;

    void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
               const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
               unsigned long maxDepth, unsigned long maxLeafNodes,
               const arma::Row<float>& sample_weights) override {
        if (y.n_cols != X.n_cols)
            throw std::invalid_argument("y columns must equal X.n_cols");
        std::vector<std::size_t> rows = detail::checkedIndicatorRows(X, features);
        const arma::Row<float> weights = detail::checkedWeights(X, sample_weights);
        if (!isRegressionCriterion(criterion))
            throw std::invalid_argument(kRegressionCriterionMessage);

        CategoricalRegressionDiscretizer fresh;
        fresh.criterion = criterion;
        fresh.featureIndices = std::move(rows);
        CategoricalRegressionSplitter splitter(X, weights, fresh.featureIndices, y, criterion);
        fresh.buildTree(X, splitter, minLeafSize, minGainSplit, maxDepth, maxLeafNodes);
        fresh.processLeaves(X, splitter);
        swapTrainedState(fresh);
    }
};

} // namespace sorbinet
