#pragma once

#include "core/LabelCheck.hpp"
#include "splitters/Criterion.hpp"
#include "splitters/FastLog2.hpp"
#include "splitters/FastScan.hpp"

#include <armadillo>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorbinet {

// Statistics are weighted class histograms, one per output. Labels must be
// below their output's class count: the training entries check them before a
// splitter is built, so the histograms are indexed without a test here.
class ClassificationSplitter : public Splitter<std::vector<double>, std::vector<unsigned long>> {
public:
    ClassificationSplitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                           const arma::Mat<unsigned long>& labels,
                           const std::vector<unsigned long>& classesPerOutput,
                           ScratchArena* scratch = nullptr, bool labelsCheckedAlready = false)
        : Splitter(values, weights, classesPerOutput.size(), scratch), sortedLabels(labels),
          nClassesPerOutput(classesPerOutput.begin(), classesPerOutput.end()),
          numOutputs(classesPerOutput.size()), offsets(numOutputs + 1, 0),
          labelsChecked(labelsCheckedAlready) {
        for (std::size_t j = 0; j < numOutputs; ++j)
            offsets[j + 1] = offsets[j] + this->nClassesPerOutput[j];
    }

    UnivariateSplitCandidate makeRoot() override {
        const std::size_t n = sortedLabels.n_cols;
        // The rows' bounds are tested once, before the sum reads them
        // unchecked; each class's weights are summed in position order.
        if (n > 0 && (sortedWeights.n_elem < n || sortedLabels.n_rows < numOutputs))
            throw std::out_of_range("Mat::operator(): index out of bounds");
        std::vector<double> flat(flatSize(), 0.0);
        if (n > 0)
            sumRun(flat.data(), 0, n - 1);
        NodeStats stats = statsFromFlat(flat.data());
        const UnivariateSplitCandidate root = makeRootRecord(n, score(stats, 0, n - 1));
        partitionStats(0, n - 1) = std::move(stats);
        return root;
    }

    // Per output the class of largest weight; the lowest index wins a tie.
    std::vector<unsigned long> predict(const UnivariateSplitCandidate& node) override {
        const NodeStats& stats = getStats(node);
        std::vector<unsigned long> result(numOutputs, 0);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const std::vector<double>& weights = stats[j];
            std::size_t bestClass = 0;
            for (std::size_t m = 1; m < weights.size(); ++m) {
                if (weights[m] > weights[bestClass])
                    bestClass = m;
            }
            result[j] = bestClass;
        }
        return result;
    }

    NodeStats makeEmptyStats() override {
        NodeStats stats(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            stats[j].assign(nClassesPerOutput[j], 0.0);
        return stats;
    }

    // Bounds-tested access: a label matrix with fewer rows than outputs must
    // raise out_of_range rather than read the next column's labels.
    void moveSample(NodeStats& from, NodeStats& to, std::size_t position) override {
        const double w = static_cast<double>(sortedWeights(position));
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const unsigned long m = sortedLabels(j, position);
            to[j][m] += w;
            from[j][m] -= w;
        }
    }

    // Gini and entropy are concave along any cut-to-cut path that moves
    // weight of one label, so the fast search may skip cuts inside runs.
    static constexpr bool kSkipsRuns = true;

    std::size_t targetSamples() const { return sortedLabels.n_cols; }
    bool sameTargets(std::size_t a, std::size_t b) const {
        // Every output compared, without an early exit: along noisy labels
        // the answer is a coin toss, which a branch per output would
        // mispredict half the time. (std::equal would call memcmp.)
        const unsigned long* x = sortedLabels.colptr(a);
        const unsigned long* y = sortedLabels.colptr(b);
        bool same = true;
        for (std::size_t j = 0; j < numOutputs; ++j)
            same &= x[j] == y[j];
        return same;
    }

    // Calls f with std::integral_constant<int, K>: K classes of a single
    // output for the common small cases, 0 for any other layout.
    template <class F>
    auto dispatchLayout(F&& f) const {
        if (numOutputs == 1) {
            switch (nClassesPerOutput[0]) {
            case 2:
                return f(std::integral_constant<int, 2>{});
            case 3:
                return f(std::integral_constant<int, 3>{});
            case 4:
                return f(std::integral_constant<int, 4>{});
            case 5:
                return f(std::integral_constant<int, 5>{});
            case 6:
                return f(std::integral_constant<int, 6>{});
            case 8:
                return f(std::integral_constant<int, 8>{});
            default:
                break;
            }
        }
        return f(std::integral_constant<int, 0>{});
    }

    // Adds the weights of samples first..last to their classes in flat
    // statistics, each class's in position order; the labels are checked
    // already. Summed into memory a sample at a time, each addition waits for
    // the store of the one before (about ten cycles a sample), so one output
    // of a few classes keeps its sums in registers, and unit weights count.
    void sumRun(double* flat, std::size_t first, std::size_t last) const {
        if (const unsigned long* row = singleOutputLabels()) {
            dispatchLayout([&](auto layout) {
                constexpr int K = decltype(layout)::value;
                if constexpr (K > 0) {
                    if (hasUnitWeights())
                        countClasses<K>(flat, row, first, last);
                    else
                        sumClasses<K>(flat, row, first, last);
                } else {
                    sumRunOneByOne(flat, first, last);
                }
            });
            return;
        }
        sumRunOneByOne(flat, first, last);
    }

    // sumRun as written, a sample at a time: the reference of its fast ways.
    void sumRunOneByOne(double* flat, std::size_t first, std::size_t last) const {
        const float* weights = sortedWeights.memptr();
        const unsigned long* labels = sortedLabels.memptr();
        const std::size_t rows = sortedLabels.n_rows;
        if (const unsigned long* row = singleOutputLabels()) {
            for (std::size_t i = first; i <= last; ++i)
                flat[row[i]] += static_cast<double>(weights[i]);
            return;
        }
        for (std::size_t i = first; i <= last; ++i) {
            for (std::size_t j = 0; j < numOutputs; ++j)
                flat[offsets[j] + labels[i * rows + j]] += static_cast<double>(weights[i]);
        }
    }

    // Every class adds its own weights in position order and the others add
    // -0.0, which leaves any value as it is (+0.0, -0.0 and NaN included).
    template <int Classes>
    void sumClasses(double* flat, const unsigned long* labels, std::size_t first,
                    std::size_t last) const {
        constexpr auto K = static_cast<std::size_t>(Classes);
        const float* weights = sortedWeights.memptr();
        std::array<double, K> sums;
        std::copy_n(flat, K, sums.begin());
        for (std::size_t i = first; i <= last; ++i) {
            const double w = static_cast<double>(weights[i]);
            const unsigned long m = labels[i];
            for (std::size_t c = 0; c < K; ++c)
                sums[c] += m == c ? w : -0.0;
        }
        std::copy_n(sums.begin(), K, flat);
    }

    // Unit weights add 1.0 per sample of the class: exactly the class's count
    // while every partial sum is a whole number below 2^53, which a whole sum
    // and count that add up to less than 2^52 ensure.
    template <int Classes>
    static void countClasses(double* flat, const unsigned long* labels, std::size_t first,
                             std::size_t last) {
        constexpr auto K = static_cast<std::size_t>(Classes);
        if (last < first)
            return;
        std::array<std::size_t, K> counts{};
        std::size_t others = 0;
        for (std::size_t c = 1; c < K; ++c) {
            std::size_t count = 0;
            if constexpr (K == 2) {
                for (std::size_t i = first; i <= last; ++i)
                    count += labels[i]; // 0 or 1
            } else {
                for (std::size_t i = first; i <= last; ++i)
                    count += labels[i] == c;
            }
            counts[c] = count;
            others += count;
        }
        counts[0] = last - first + 1 - others;
        constexpr double kWholeLimit = 4503599627370496.0; // 2^52
        for (std::size_t c = 0; c < K; ++c) {
            double& sum = flat[c];
            if (counts[c] == 0)
                continue; // nothing added: -0.0 stays
            if (std::trunc(sum) == sum &&
                std::fabs(sum) + static_cast<double>(counts[c]) < kWholeLimit) {
                sum += static_cast<double>(counts[c]);
            } else {
                for (std::size_t k = 0; k < counts[c]; ++k)
                    sum += 1.0;
            }
        }
    }

    // The labels as one row, when there is a single output; else null.
    const unsigned long* singleOutputLabels() const {
        return numOutputs == 1 && sortedLabels.n_rows == 1 ? sortedLabels.memptr() : nullptr;
    }

    const arma::Mat<unsigned long>& sortedLabels;
    std::vector<std::size_t> nClassesPerOutput;
    std::size_t numOutputs;

    // Flat statistics for the fast search: output j's class weights at
    // offsets[j] .. offsets[j + 1].
    std::vector<std::size_t> offsets;

    std::size_t flatSize() const { return offsets.back(); }

    void flatFromStats(const NodeStats& stats, double* flat) const {
        for (std::size_t j = 0; j < numOutputs; ++j)
            std::copy(stats[j].begin(), stats[j].end(), flat + offsets[j]);
    }

    NodeStats statsFromFlat(const double* flat) const {
        NodeStats stats(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            stats[j].assign(flat + offsets[j], flat + offsets[j + 1]);
        return stats;
    }

    // The fast search reads labels and weights unchecked up to position e:
    // what the plain search would find out of range is reported first, and a
    // label outside its histogram is refused rather than written past it.
    void checkFlatBounds(std::size_t e) const {
        if (sortedLabels.n_rows < numOutputs || e >= sortedLabels.n_cols ||
            e >= sortedWeights.n_elem)
            throw std::out_of_range("Mat::operator(): index out of bounds");
        if (labelsChecked)
            return;
        checkLabels(sortedLabels, nClassesPerOutput);
        labelsChecked = true;
    }

    // moveSample's arithmetic on flat statistics. Classes > 0 fixes the
    // layout at one output of that many classes.
    template <int Classes>
    struct Move {
        const float* weights;
        const unsigned long* labels;
        std::size_t outputs;
        const std::size_t* offsets;

        void operator()(double* from, double* to, std::size_t position) const {
            carry(from, to, position, static_cast<double>(weights[position]));
        }

        // Moves weight w with the labels of the sample at position.
        void carry(double* from, double* to, std::size_t position, double w) const {
            if constexpr (Classes > 0) {
                // Every class gets w or 0.0, so the statistics can live in
                // registers. Adding or subtracting +0.0 changes no value here:
                // sums start at +0.0 and never become -0.0.
                const unsigned long m = labels[position];
                for (int c = 0; c < Classes; ++c) {
                    const double moved = m == static_cast<unsigned long>(c) ? w : 0.0;
                    to[c] += moved;
                    from[c] -= moved;
                }
            } else {
                const unsigned long* label = labels + position * outputs;
                for (std::size_t j = 0; j < outputs; ++j) {
                    const std::size_t slot = offsets[j] + label[j];
                    to[slot] += w;
                    from[slot] -= w;
                }
            }
        }
    };

    template <int Classes>
    using FlatStats =
        std::conditional_t<(Classes > 0), std::array<double, static_cast<std::size_t>(Classes)>,
                           std::vector<double>>;

    template <int Classes>
    FlatStats<Classes> zeroStats() const {
        if constexpr (Classes > 0)
            return {};
        else
            return std::vector<double>(flatSize(), 0.0);
    }

    template <int Classes>
    Move<Classes> mover() const {
        return {sortedWeights.memptr(), sortedLabels.memptr(), numOutputs, offsets.data()};
    }

    // The fast search's kernel: moveSample's arithmetic with the layout fixed
    // when Classes > 0, and Self's estimate of weight * score. When Self has
    // kClassTerms, the statistics carry after the class weights one term per
    // class, Self::classTerm of its weight, refreshed for the classes a move
    // touches, so that an estimate need not recompute them all.
    template <class Self, int Classes>
    struct Kernel {
        static constexpr std::size_t kSlots = Self::kClassTerms ? 2 : 1;
        using Stats = std::conditional_t<(Classes > 0), std::array<double, kSlots * Classes>,
                                         std::vector<double>>;
        Move<Classes> mover;
        const Self* splitter;

        std::size_t classes() const {
            return Classes > 0 ? static_cast<std::size_t>(Classes) : splitter->flatSize();
        }
        Stats zero() const {
            if constexpr (Classes > 0)
                return {};
            else
                return std::vector<double>(kSlots * classes(), 0.0);
        }
        // Completes statistics whose class weights were just written.
        void prepare(double* flat) const {
            if constexpr (Self::kClassTerms) {
                for (std::size_t m = 0; m < classes(); ++m)
                    flat[classes() + m] = splitter->classTerm(flat[m]);
            }
        }
        void move(double* from, double* to, std::size_t position) const {
            mover(from, to, position);
            refresh(from, to, position);
        }
        void moveWeight(double* from, double* to, std::size_t position, double w) const {
            mover.carry(from, to, position, w);
            refresh(from, to, position);
        }
        // Moves the class weights of a run of samples, summed beforehand (see
        // sumRun). With every sum of the weights exact, each class ends with
        // the value that moving the samples one by one gives.
        void moveSummed(double* from, double* to, const double* summed) const {
            for (std::size_t m = 0; m < classes(); ++m) {
                to[m] += summed[m];
                from[m] -= summed[m];
            }
            prepare(from);
            prepare(to);
        }
        double proxy(const double* flat, double weight, double& error) const {
            return splitter->template estimate<Classes>(flat, weight, error);
        }
        // The estimate alone, for statistics that are exact and >= 0.
        double exactProxy(const double* flat, double weight) const {
            return splitter->template exactEstimate<Classes>(flat, weight);
        }

    private:
        void refresh(double* from, double* to, std::size_t position) const {
            if constexpr (Self::kClassTerms) {
                const std::size_t F = classes();
                const unsigned long* label = mover.labels + position * mover.outputs;
                for (std::size_t j = 0; j < (Classes > 0 ? 1 : mover.outputs); ++j) {
                    const std::size_t slot = Classes > 0 ? label[0] : mover.offsets[j] + label[j];
                    from[F + slot] = splitter->classTerm(from[slot]);
                    to[F + slot] = splitter->classTerm(to[slot]);
                }
            }
        }
    };

    template <class Self, class F>
    static auto withKernelOf(const Self& self, F&& f) {
        return self.dispatchLayout([&](auto layout) {
            constexpr int K = decltype(layout)::value;
            return f(Kernel<Self, K>{self.template mover<K>(), &self});
        });
    }

    // Sums what estimate(weights of one output, classes, sum, load) adds over
    // the outputs, with the single-output layout fixed when Classes > 0.
    template <int Classes, class Estimate>
    void estimateOutputs(const double* flat, double& sum, double& load, Estimate estimate) const {
        if constexpr (Classes > 0) {
            estimate(flat, std::size_t{Classes}, sum, load);
        } else {
            for (std::size_t j = 0; j < numOutputs; ++j)
                estimate(flat + offsets[j], nClassesPerOutput[j], sum, load);
        }
    }

    // The factor that widens a per-output bound for the sum over the outputs:
    // m outputs round it by at most m u of the sum of their terms' sizes, and
    // every bound below is at least 640 eps of that sum, so the factor
    // 1 + m / 512 covers it. A single output needs none.
    template <int Classes>
    double outputsFactor() const {
        return Classes > 0 ? 1.0 : 1.0 + static_cast<double>(numOutputs) / 512.0;
    }

protected:
    // The sum over the outputs, in order, of what Term gives each.
    template <class Term>
    double sumOfTerms(const double* flat, Term term) const {
        return Criterion::sumOfOutputTerms(flat, offsets, nClassesPerOutput, term);
    }

private:
    mutable bool labelsChecked = false;
};

constexpr double kDoubleEpsilon = std::numeric_limits<double>::epsilon();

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
        return sumOfTerms(flat, Criterion::giniTerm);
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
        return sumOfTerms(flat, Criterion::entropyTerm);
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
