#pragma once

// The Gini impurity criterion of the one-feature classification search.

#include "splitters/ClassificationSplitter.hpp"
#include "splitters/Criterion.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace sorbinet {

class GiniSplitter final : public ScanningSplitter<GiniSplitter, ClassificationSplitter> {
public:
    static constexpr bool kFastScan = true;
    static constexpr bool kClassTerms = false;

    using ScanningSplitter::ScanningSplitter;
    using ScanningSplitter::score;

    double score(const NodeStats& stats, std::size_t, std::size_t) override {
        return Criterion::gini(stats);
    }

    double flatScore(const double* flat, std::size_t, std::size_t) const {
        return sumOfTerms(flat, outputTerm);
    }

    // One output's term of the score, as flatScore sums them.
    static bool outputTerm(const double* weights, std::size_t classes, double& term) {
        return Criterion::giniTerm(weights, classes, term);
    }

    // Estimates weight * gini as weight * (1 - Q / T^2), one division per
    // output instead of one per class. The error, against the plain search's
    // score * weight from the same class weights x (u = eps / 2): T is summed
    // alike in both. S = Q / T^2 adds K squares >= 0 and divides, so it is
    // within (K + 2) u S of sum (x / T)^2; the plain sum of rounded (x / T)^2
    // is within (K + 2) u S of it too. Then 1 - S rounds by u (1 + S) in each,
    // and the product with the weight by u of it in each: in all within
    // (K + 4) eps (1 + S) |w| per output, which 64 (K + 8) eps (1 + S) |w|
    // covers many times over. Class weights are sums of float weights, so
    // those that are not 0 are at least 2^-149 and no square underflows.
    template <int Classes>
    double estimate(const double* flat, double weight, double& error) const {
        double sum = 0.0;
        double load = 0.0;
        estimateOutputs<Classes>(flat, sum, load, outputEstimate<Classes>);
        error = 64.0 * kDoubleEpsilon * std::fabs(weight) * load * outputsFactor<Classes>();
        return weight * sum;
    }

    template <int Classes>
    double exactEstimate(const double* flat, double weight) const {
        double unused = 0.0;
        return estimate<Classes>(flat, weight, unused);
    }

    template <class F>
    auto withKernel(F&& f) const {
        return withKernelOf(*this, std::forward<F>(f));
    }

    // A bound on the error of every cut of a node of weight W when the
    // weights are >= 0 and all their sums exact: then S <= 1, so each side's
    // bound is at most 128 eps w (classes + 8 outputs) times outputsFactor,
    // the two sides' w add up to W exactly, and each side's term is at most w
    // per output, so the 4 eps of both terms that a cut's bound adds (see
    // scanFast) is at most 4 eps W outputs; the last eps W covers the
    // rounding of this sum.
    double errorCeiling(double W, double) const {
        const auto m = static_cast<double>(numOutputs);
        const auto classes = static_cast<double>(flatSize());
        return kDoubleEpsilon * W *
               (128.0 * (classes + 8.0 * m) * outputsFactor<0>() + 4.0 * m + 1.0);
    }

    // A ceiling on the plain search's v of every cut of a node whose class
    // weights are parent (weight W) and whose left side's class weights lie
    // between low and high, under errorCeiling's conditions. Exactly, each
    // output's v is -W + h(x) + h(parent - x), with x the left side's class
    // weights and h(x) = sum x^2 / sum x, which is convex: so is v, and on the
    // box it peaks at a corner. Up to kCornerClasses classes every corner is
    // tried; beyond, each side's h is bounded apart (h is at most the
    // heaviest corner's squares over the lightest corner's weight, and at most
    // the side's weight). The plain v is within errorCeiling(W) of the exact
    // one, and 1e-12 of the terms' sizes covers the rounding of the ceiling.
    double blockCeiling(const double* low, const double* high, const double* parent,
                        double W) const {
        double terms = 0.0;
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const std::size_t at = offsets[j];
            const std::size_t count = offsets[j + 1] - at;
            terms += count <= kCornerClasses
                         ? cornerCeiling(low + at, high + at, parent + at, count)
                         : sidesCeiling(low + at, high + at, parent + at, count);
        }
        const double outputsWeight = static_cast<double>(numOutputs) * W;
        return (terms - outputsWeight) + errorCeiling(W, 0.0) + 1e-12 * (terms + outputsWeight);
    }

private:
    static constexpr std::size_t kCornerClasses = 4;

    // The largest h(x) + h(parent - x) over the corners x of the box; the
    // class count fixed at compile time for the common small ones.
    static double cornerCeiling(const double* low, const double* high, const double* parent,
                                std::size_t count) {
        switch (count) {
        case 2:
            return corners<2>(low, high, parent, 2);
        case 3:
            return corners<3>(low, high, parent, 3);
        default:
            return corners<0>(low, high, parent, count);
        }
    }

    template <std::size_t Classes>
    static double corners(const double* low, const double* high, const double* parent,
                          std::size_t classes) {
        const std::size_t count = Classes > 0 ? Classes : classes;
        double most = 0.0;
        for (std::size_t corner = 0; corner < (std::size_t{1} << count); ++corner) {
            double leftWeight = 0.0;
            double leftSquares = 0.0;
            double rightWeight = 0.0;
            double rightSquares = 0.0;
            for (std::size_t m = 0; m < count; ++m) {
                const double x = (corner >> m) & 1 ? high[m] : low[m];
                const double y = parent[m] - x;
                leftWeight += x;
                leftSquares += x * x;
                rightWeight += y;
                rightSquares += y * y;
            }
            const double h = (leftWeight > 0.0 ? leftSquares / leftWeight : 0.0) +
                             (rightWeight > 0.0 ? rightSquares / rightWeight : 0.0);
            most = std::max(most, h);
        }
        return most;
    }

    // h(x) + h(parent - x) bounded side by side: a side's h is at most the
    // squares of its heaviest corner over the weight of its lightest, and at
    // most its weight. The right side's box is parent - high .. parent - low.
    static double sidesCeiling(const double* low, const double* high, const double* parent,
                               std::size_t count) {
        const auto ceiling = [](double lightest, double heaviest, double squares) {
            return lightest > 0.0 ? std::min(squares / lightest, heaviest) : heaviest;
        };
        double leftLightest = 0.0, leftHeaviest = 0.0, leftSquares = 0.0;
        double rightLightest = 0.0, rightHeaviest = 0.0, rightSquares = 0.0;
        for (std::size_t m = 0; m < count; ++m) {
            leftLightest += low[m];
            leftHeaviest += high[m];
            leftSquares += high[m] * high[m];
            const double top = parent[m] - low[m];
            rightLightest += parent[m] - high[m];
            rightHeaviest += top;
            rightSquares += top * top;
        }
        return ceiling(leftLightest, leftHeaviest, leftSquares) +
               ceiling(rightLightest, rightHeaviest, rightSquares);
    }

    template <int Classes>
    static void outputEstimate(const double* w, std::size_t classes, double& sum, double& load) {
        const std::size_t count = Classes > 0 ? Classes : classes;
        double T = 0.0;
        double Q = 0.0;
        for (std::size_t m = 0; m < count; ++m) {
            T += w[m];
            Q += w[m] * w[m];
        }
        if (count == 0 || T <= 0.0)
            return;
        const double S = Q / (T * T);
        sum += 1.0 - S;
        load += (1.0 + S) * static_cast<double>(count + 8);
    }
};

} // namespace sorbinet
