#pragma once

#include "core/InnerDiscretizer.hpp"
#include "core/LabelCheck.hpp"
#include "core/UnivariateDiscretizer.hpp"
#include "splitters/ClassificationSplitter.hpp"

#include <armadillo>

#include <stdexcept>
#include <vector>

namespace sorbinet {

// One-feature bins for class labels; Splitter is GiniSplitter or EntropySplitter.
template <class Splitter>
class UnivariateClassificationDiscretizer
    : public UnivariateDiscretizer<Stats, std::vector<unsigned long>>,
      public ClassificationDiscretizer {
public:
    // Every check runs before anything changes, and the new state is built on
    // a fresh object and swapped in only when training succeeds: a failed call
    // leaves the object exactly as it was. With no finite feature value the
    // object ends untrained, as a fresh object would.
    void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
               const arma::Mat<unsigned long>& y,
               const std::vector<unsigned long>& nClassesPerOutput, unsigned long minLeafSize,
               double minGainSplit, unsigned long maxDepth, unsigned long maxLeafNodes,
               const arma::Row<float>& sample_weights) override {
        const std::size_t feature = this->checkedFeature(X, features, y.n_cols);
        if (y.n_rows != nClassesPerOutput.size())
            throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
        checkLabels(y, nClassesPerOutput);

        UnivariateClassificationDiscretizer fresh;
        NodeStats emptyMissing(nClassesPerOutput.size());
        for (std::size_t j = 0; j < nClassesPerOutput.size(); ++j)
            emptyMissing[j].assign(nClassesPerOutput[j], 0.0);
        fresh.fitFeature(
            X, feature, y, sample_weights, std::move(emptyMissing),
            [&y](NodeStats& stats, std::size_t sample, double w) {
                for (std::size_t j = 0; j < y.n_rows; ++j)
                    stats[j][y.at(j, sample)] += w;
            },
            [&nClassesPerOutput](const arma::Row<float>& values, const arma::Row<float>& weights,
                                 const arma::Mat<unsigned long>& labels, ScratchArena* scratch) {
                // The sorted labels are y's, checked above: the search need
                // not read them all again.
                return Splitter(values, weights, labels, nClassesPerOutput, scratch, true);
            },
            GrowthLimits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kGrowthEpsilon});
        this->swapTrainedState(fresh);
    }
};

} // namespace sorbinet
