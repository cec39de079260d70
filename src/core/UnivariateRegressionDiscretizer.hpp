#pragma once

#include "core/InnerDiscretizer.hpp"
#include "core/UnivariateDiscretizer.hpp"

#include <armadillo>

#include <vector>

namespace sorbinet {

// One-feature bins for real targets; Splitter is SquaredErrorSplitter or
// AbsoluteErrorSplitter. Its missing bin keeps {sum w*t, sum w*t*t} per output.
template <class Splitter>
class UnivariateRegressionDiscretizer : public UnivariateDiscretizer<Stats, std::vector<float>>,
                                        public RegressionDiscretizer {
public:
    // As for classification: checks first, then training on a fresh object
    // that is swapped in only on success.
    void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
               const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
               unsigned long maxDepth, unsigned long maxLeafNodes,
               const arma::Row<float>& sample_weights) override {
        const std::size_t feature = this->checkedFeature(X, features, y.n_cols);

        UnivariateRegressionDiscretizer fresh;
        fresh.fitFeature(
            X, feature, y, sample_weights, NodeStats(y.n_rows, std::vector<double>{0.0, 0.0}),
            [&y](NodeStats& stats, std::size_t sample, double w) {
                for (std::size_t j = 0; j < y.n_rows; ++j) {
                    const double t = static_cast<double>(y.at(j, sample));
                    stats[j][0] += t * w;
                    stats[j][1] += t * (w * t);
                }
            },
            [](const arma::Row<float>& values, const arma::Row<float>& weights,
               const arma::Mat<float>& targets,
               ScratchArena* scratch) { return Splitter(values, weights, targets, scratch); },
            GrowthLimits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kGrowthEpsilon});
        this->swapTrainedState(fresh);
    }
};

} // namespace sorbinet
