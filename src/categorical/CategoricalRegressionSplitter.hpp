/*
 * Answers tree growth's questions about lists of samples with real-valued targets by handing each
 * one to a criterion held in a variant and picked once at construction. Score and predict first
 * sum the weight W of the list in the base class and pass it along, so a criterion does not sum it
 * again. The chain calls reach a criterion only if its type satisfies FollowsChain; otherwise
 * startChain answers false. Growth calls startChain first, then searchChain before each
 * splitChain.
 */
#pragma once

#include "categorical/AbsoluteErrorCriterion.hpp"
#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CriterionType.hpp"
#include "categorical/SquaredErrorCriterion.hpp"
#include "categorical/TargetCriterion.hpp"
#include "splitters/NodeStats.hpp"

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace sorbinet {

inline constexpr const char* kRegressionCriterionMessage =
    "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";

// A criterion the splitter does not know: it is refused when first asked
// about a list of samples, not when the splitter is built.
class UnsupportedCriterion {
public:
    // No return is needed in these bodies because refuse is noreturn.
    NodeStats statsForSamples(const std::vector<std::size_t>& /*samples*/) const { refuse(); }
    double score(const std::vector<std::size_t>& /*samples*/, double /*W*/) const { refuse(); }
    std::vector<float> predict(const std::vector<std::size_t>& /*samples*/, double /*W*/) const {
        refuse();
    }

private:
    [[noreturn]] static void refuse() { throw std::invalid_argument(kRegressionCriterionMessage); }
};

static_assert(TargetCriterion<UnsupportedCriterion>);

// Real targets of any list of samples, scored and predicted by the criterion
// the splitter is built with: weighted variance and mean (SquaredError), or
// weighted mean absolute deviation and median (AbsoluteError), which alone
// follows the chain without sample lists.
class CategoricalRegressionSplitter final
    : public CategoricalSplitter<std::vector<double>, std::vector<float>> {
public:
    // X, w, indicatorRows and y are held by reference, so they must outlive the splitter.
    CategoricalRegressionSplitter(const arma::Mat<float>& X, const arma::Row<float>& w,
                                  const std::vector<std::size_t>& indicatorRows,
                                  const arma::Mat<float>& y, CriterionType criterion)
        : CategoricalSplitter(X, w, indicatorRows), targets(y),
          measure(measureFor(criterion, y, w)) {}

    std::vector<float> ysForSamples(std::size_t output,
                                    const std::vector<std::size_t>& samples) const {
        return targetsOf(targets, output, samples);
    }

    std::vector<float> wsForSamples(const std::vector<std::size_t>& samples) const {
        return weightsOf(weights, samples);
    }

    NodeStats statsForSamples(const std::vector<std::size_t>& samples) override {
        return std::visit([&](auto& c) { return c.statsForSamples(samples); }, measure);
    }

    double score(const std::vector<std::size_t>& samples) override {
        // Both early returns come before the visit, so an unsupported criterion throws here only
        // once a list has positive weight, whereas predict and statsForSamples pass even an empty
        // list on to it.
        if (samples.empty())
            return 0.0;
        const double W = weightOf(samples);
        if (W <= 0.0)
            return 0.0;
        return std::visit([&](auto& c) { return c.score(samples, W); }, measure);
    }

    // The weighted median (AbsoluteError) or mean (SquaredError) of each
    // output; 0.0 for a list without positive weight.
    std::vector<float> predict(const std::vector<std::size_t>& samples) override {
        const double W = weightOf(samples);
        return std::visit([&](auto& c) { return c.predict(samples, W); }, measure);
    }

    bool startChain(CategoricalSplitCandidate& root) override {
        return std::visit(
            [&]<class C>(C& c) {
                // The constexpr test drops this branch for criteria without chain methods, which
                // would otherwise fail to compile.
                if constexpr (FollowsChain<C>) {
                    // Asked before categoryIndex(), so a refusal here does not cost the pass over
                    // X that builds the index.
                    if (!c.canFollowChain(data.n_cols))
                        return false;
                    c.startChain(root, categoryIndex(), featureIndices);
                    return true;
                } else {
                    return false;
                }
            },
            measure);
    }

    bool searchChain(CategoricalSplitCandidate& node, std::size_t minLeafSize) override {
        return std::visit(
            [&]<class C>(C& c) {
                // False has two meanings here: the criterion found no admissible split, or it
                // cannot follow the chain at all. The second cannot arise once startChain has
                // returned true.
                if constexpr (FollowsChain<C>)
                    return c.searchChain(node, categoryIndex(), minLeafSize);
                else
                    return false;
            },
            measure);
    }

    // Reads parent.splitFeature, so searchChain must have returned true for parent first. Without
    // a chain criterion both children stay untouched.
    void splitChain(const CategoricalSplitCandidate& parent, CategoricalSplitCandidate& rest,
                    CategoricalSplitCandidate& category) override {
        std::visit(
            [&]<class C>(C& c) {
                if constexpr (FollowsChain<C>)
                    c.splitChain(parent, rest, category, categoryIndex());
            },
            measure);
    }

    const arma::Mat<float>& targets;

private:
    using Measure =
        std::variant<UnsupportedCriterion, SquaredErrorCriterion, AbsoluteErrorCriterion>;

    // Each alternative is constructed directly inside the variant that becomes the measure member,
    // with no later copy or move.
    static Measure measureFor(CriterionType criterion, const arma::Mat<float>& y,
                              const arma::Row<float>& w) {
        switch (criterion) {
        case SquaredError:
            return Measure(std::in_place_type<SquaredErrorCriterion>, y, w);
        case AbsoluteError:
            return Measure(std::in_place_type<AbsoluteErrorCriterion>, y, w);
        // Entropy and Gini land here, as does any other value; the exception waits until the
        // criterion is used.
        default:
            return UnsupportedCriterion{};
        }
    }

    Measure measure;
};

} // namespace sorbinet
