#pragma once

// The entropy criterion of the one-feature classification search.

#include "splitters/ClassificationSplitter.hpp"
#include "splitters/Criterion.hpp"
#include "splitters/FastLog2.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace sorbinet {

class EntropySplitter final : public ScanningSplitter<EntropySplitter, ClassificationSplitter> {
public:
    static constexpr bool kFastScan = true;
    static constexpr bool kClassTerms = true;

    using ScanningSplitter::ScanningSplitter;
    using ScanningSplitter::score;

    double score(const NodeStats& stats, std::size_t, std::size_t) override {
        return Criterion::entropy(stats);
    }

    double flatScore(const double* flat, std::size_t, std::size_t) const {
        return sumOfTerms(flat, outputTerm);
    }

    // One output's term of the score, as flatScore sums them.
    static bool outputTerm(const double* weights, std::size_t classes, double& term) {
        return Criterion::entropyTerm(weights, classes, term);
    }

    // Estimates weight * entropy as weight * ((P / T) log2 T - A / T), with P
    // and A the sums of x and x log2 x over the positive class weights x: one
    // division and one table logarithm instead of a division and a log2 call
    // per class, the x log2 x kept by the kernel as class terms. The error,
    // against the plain search's score * weight (u = eps / 2): exactly, the
    // entropy is (P log2 T - sum x log2 x) / T. The table's log2 is within
    // 2e-15 + eps |log2 z| of log2 z (FastLog2), so a class term is within
    // x (2e-15 + 1.5 eps |log2 x|) of x log2 x, P log2 T within P (2e-15 +
    // eps |log2 T|) plus K u P |log2 T|, and summing, subtracting and
    // dividing add (K + 3) u of the terms' sizes. The plain search rounds p =
    // x / T, log2 p (within an ulp), p log2 p and their sum: within (K + 4) u
    // sum p |log2 p|, and |log2 p| <= |log2 x| + |log2 T|. A non-zero class
    // weight is a sum of float weights, at least 2^-149 and below 2^160, so
    // |log2 x| < 160 < 2100. In all, per output, within (sum |x| / T) (4e-15
    // + 4 (K + 4) eps (2100 + |log2 T|)), which the bound below covers many
    // times over: it grows with |log2 T| and with sum |x| / T, the
    // cancellation of the two terms; 1e-12 is the table's share.
    template <int Classes>
    double estimate(const double* flat, double weight, double& error) const {
        double sum = 0.0;
        double load = 0.0;
        const FastLog2& fastLog2 = this->log2;
        // Class m's term sits flatSize() after its weight.
        const std::size_t termOffset = Classes > 0 ? Classes : flatSize();
        estimateOutputs<Classes>(flat, sum, load,
                                 [&fastLog2, termOffset](const double* w, std::size_t classes,
                                                         double& total, double& bound) {
                                     const std::size_t count = Classes > 0 ? Classes : classes;
                                     double T = 0.0;
                                     for (std::size_t m = 0; m < count; ++m)
                                         T += w[m];
                                     if (count == 0 || T <= 0.0)
                                         return;
                                     double A = 0.0;
                                     double P = 0.0;
                                     double spread = 0.0;
                                     const double* terms = w + termOffset;
                                     for (std::size_t m = 0; m < count; ++m) {
                                         spread += std::fabs(w[m]);
                                         if (w[m] > 0.0) {
                                             P += w[m];
                                             A += terms[m];
                                         }
                                     }
                                     const double logT = fastLog2(T);
                                     total += (P * logT - A) / T;
                                     bound += (spread / T) *
                                              (1e-12 + 64.0 * kDoubleEpsilon *
                                                           static_cast<double>(count + 8) *
                                                           (2100.0 + std::fabs(logT)));
                                 });
        error = std::fabs(weight) * load * outputsFactor<Classes>();
        return weight * sum;
    }

    template <class F>
    auto withKernel(F&& f) const {
        return withKernelOf(*this, std::forward<F>(f));
    }

    // x log2 x of a class weight x > 0, else 0.
    [[gnu::always_inline]] double classTerm(double x) const { return x > 0.0 ? x * log2(x) : 0.0; }

    // estimate's value when the class weights are exact and >= 0: then P is
    // T and a zero weight's term is 0, so neither needs a test.
    template <int Classes>
    double exactEstimate(const double* flat, double weight) const {
        double sum = 0.0;
        double unused = 0.0;
        const FastLog2& fastLog2 = this->log2;
        const std::size_t termOffset = Classes > 0 ? Classes : flatSize();
        estimateOutputs<Classes>(
            flat, sum, unused,
            [&fastLog2, termOffset](const double* w, std::size_t classes, double& total, double&) {
                const std::size_t count = Classes > 0 ? Classes : classes;
                double T = 0.0;
                double A = 0.0;
                for (std::size_t m = 0; m < count; ++m) {
                    T += w[m];
                    A += w[termOffset + m];
                }
                if (count == 0 || T <= 0.0)
                    return;
                total += (T * fastLog2(T) - A) / T;
            });
        return weight * sum;
    }

    // exactEstimate's value for one output from A, the kernel's running sum of
    // the class terms, and the side's weight, which under exactEstimate's
    // conditions is T exactly: T log2 T - A, or 0 for a side of no weight.
    double runningEstimate(double A, double weight) const {
        return weight > 0.0 ? weight * log2(weight) - A : 0.0;
    }

    // How far runningEstimate may stray beyond the bound errorCeiling gives
    // exactEstimate, on one output, weights >= 0 with exact sums, a node of
    // weight W and `positions` moves into each side from a prepared start.
    // Let L = max(|log2 W|, |log2 s|) + 1, s the smallest positive weight:
    // every positive class weight x lies in [s, W], so |log2 x| < L - 1, the
    // table's log2 stays within L (FastLog2), and a class term, its rounded
    // x log2 x, has |t| <= x L (1 + u); the terms of a side sum to at most
    // W L (1 + u) in size. Prepare sums them in class order, within F u W L
    // (1 + F u) of their exact sum for F classes. A move changes one term per
    // side, from t to t', and adds fl(t' - t) to the running sum A: the
    // difference rounds by at most u (|t| + |t'|) <= 2 u W L (1 + u), the
    // addition by u |A + fl(t' - t)|, at most u (W L (1 + u) + D) with D the
    // drift so far. After m moves, while m u < 1e-6, D <= (3 m + F) u W L
    // (1 + 1e-5). Against exactEstimate, runningEstimate reads A in place of
    // the class-order sum that exactEstimate rounds (which errorCeiling
    // covers), computes T log2 T once without the division and product by
    // the weight, and so rounds less than exactEstimate in everything but D.
    // A cut's estimate is of two sides, so 2 D; with u = eps / 2 that is
    // eps (3 m + F) W L (1 + 1e-5), and the factor 2 below and the 1 added
    // to F cover the rounding of this bound many times over. m is a node's
    // positions: a scan moves each sample into a side at most once after
    // each prepare (checkpoints carry A as it was).
    double runningSumError(double W, double smallestWeight, std::size_t positions) const {
        const double L =
            std::max(std::fabs(std::log2(W)), std::fabs(std::log2(smallestWeight))) + 1.0;
        const auto m = static_cast<double>(positions);
        const auto F = static_cast<double>(flatSize());
        return 2.0 * kDoubleEpsilon * W * L * (3.0 * m + F + 1.0);
    }

    // A bound on the error of every cut of a node of weight W when the
    // weights are >= 0 and all their sums exact: then sum |x| / T = 1, a side
    // with weight has smallestWeight <= T <= W, so |log2 T| <= logT, the two
    // sides' w add up to W exactly, and each side's term is at most w log2
    // (classes) <= w classes per output, so the 4 eps of both terms that a
    // cut's bound adds (see scanFast) is at most 4 eps W classes. 2101 for
    // 2100 and the last eps W cover the rounding of this sum and of logT.
    double errorCeiling(double W, double smallestWeight) const {
        const auto m = static_cast<double>(numOutputs);
        const auto classes = static_cast<double>(flatSize());
        const double logT = std::max(std::fabs(std::log2(W)), std::fabs(std::log2(smallestWeight)));
        return W * ((m * 1e-12 + kDoubleEpsilon * 64.0 * (classes + 8.0 * m) * (2101.0 + logT)) *
                        outputsFactor<0>() +
                    kDoubleEpsilon * (4.0 * classes + 1.0));
    }

    // A ceiling on the plain search's v of every cut of a node whose class
    // weights are parent (weight W) and whose left side's class weights lie
    // between low and high, under errorCeiling's conditions. Exactly, each
    // output's v is f(x) + f(parent - x), with x the left side's class weights,
    // f(x) = sum g(x) - g(sum x) and g(x) = x log2 x: f is minus the side's
    // weight times its entropy, which is convex, so v peaks at a corner of the
    // box. Up to kCornerClasses classes every corner is tried; beyond, the
    // classes' part (convex in each x alone) and the sides' part (concave in
    // their weight) are bounded apart. The plain v is within errorCeiling of
    // the exact one for any smallest weight a float can have, and 1e-12 of the
    // terms' sizes covers the rounding of the ceiling.
    double blockCeiling(const double* low, const double* high, const double* parent,
                        double W) const {
        double ceiling = 0.0;
        double size = 0.0;
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const std::size_t at = offsets[j];
            const std::size_t count = offsets[j + 1] - at;
            ceiling += count <= kCornerClasses
                           ? entropyCorners(low + at, high + at, parent + at, count, size)
                           : entropySides(low + at, high + at, parent + at, count, size);
        }
        return ceiling + errorCeiling(W, std::numeric_limits<float>::denorm_min()) + 1e-12 * size;
    }

private:
    static constexpr std::size_t kCornerClasses = 4;

    static double xLog2x(double x) { return x > 0.0 ? x * std::log2(x) : 0.0; }

    // The largest v over the corners of the box; size gains the terms' sizes.
    static double entropyCorners(const double* low, const double* high, const double* parent,
                                 std::size_t count, double& size) {
        std::array<double, 2 * kCornerClasses> classPart{};
        double total = 0.0;
        for (std::size_t m = 0; m < count; ++m) {
            classPart[2 * m] = xLog2x(low[m]) + xLog2x(parent[m] - low[m]);
            classPart[2 * m + 1] = xLog2x(high[m]) + xLog2x(parent[m] - high[m]);
            size += std::max(std::fabs(classPart[2 * m]), std::fabs(classPart[2 * m + 1]));
            total += parent[m];
        }
        double most = -std::numeric_limits<double>::infinity();
        double largestSides = 0.0;
        for (std::size_t corner = 0; corner < (std::size_t{1} << count); ++corner) {
            double v = 0.0;
            double T = 0.0;
            for (std::size_t m = 0; m < count; ++m) {
                const std::size_t end = (corner >> m) & 1;
                v += classPart[2 * m + end];
                T += end ? high[m] : low[m];
            }
            const double sides = xLog2x(T) + xLog2x(total - T);
            largestSides = std::max(largestSides, std::fabs(sides));
            most = std::max(most, v - sides);
        }
        size += largestSides;
        return most;
    }

    // The classes' part at the better end of each class's range, less the
    // sides' part at the left weight closest to half the total.
    static double entropySides(const double* low, const double* high, const double* parent,
                               std::size_t count, double& size) {
        double classes = 0.0;
        double lightest = 0.0;
        double heaviest = 0.0;
        double total = 0.0;
        for (std::size_t m = 0; m < count; ++m) {
            const double atLow = xLog2x(low[m]) + xLog2x(parent[m] - low[m]);
            const double atHigh = xLog2x(high[m]) + xLog2x(parent[m] - high[m]);
            classes += std::max(atLow, atHigh);
            size += std::max(std::fabs(atLow), std::fabs(atHigh));
            lightest += low[m];
            heaviest += high[m];
            total += parent[m];
        }
        const double T = std::clamp(0.5 * total, lightest, heaviest);
        const double sides = xLog2x(T) + xLog2x(total - T);
        size += std::fabs(sides);
        return classes - sides;
    }

private:
    FastLog2 log2;
};

} // namespace sorbinet
