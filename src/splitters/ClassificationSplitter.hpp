#pragma once

// The base of the one-feature classification criteria: weighted class
// histograms, their run sums, and the fast search's kernel over them.

#include "core/LabelCheck.hpp"
#include "splitters/Criterion.hpp"
#include "splitters/fastscan/ScanningSplitter.hpp"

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
            throw std::out_of_range(kIndexOutOfBounds);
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
            throw std::out_of_range(kIndexOutOfBounds);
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
    //
    // With class terms and the layout not fixed (many classes), one slot after
    // the terms holds their running sum: prepare sums them in class order, and
    // each move adds the change of the terms it refreshes. With one output an
    // estimate of statistics that are exact and >= 0 then costs O(1) instead
    // of a pass over the classes (Self::runningEstimate), its error widened by
    // the running sum's drift over a scan (Self::runningSumError).
    template <class Self, int Classes>
    struct Kernel {
        static constexpr std::size_t kSlots = Self::kClassTerms ? 2 : 1;
        static constexpr bool kRunningSum = Self::kClassTerms && Classes == 0;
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
                return std::vector<double>(kSlots * classes() + (kRunningSum ? 1 : 0), 0.0);
        }
        // Completes statistics whose class weights were just written.
        void prepare(double* flat) const {
            if constexpr (Self::kClassTerms) {
                for (std::size_t m = 0; m < classes(); ++m)
                    flat[classes() + m] = splitter->classTerm(flat[m]);
            }
            if constexpr (kRunningSum) {
                double sum = 0.0;
                for (std::size_t m = 0; m < classes(); ++m)
                    sum += flat[classes() + m];
                flat[2 * classes()] = sum;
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
        // flatScore's value, bit for bit: with the layout fixed, the same sum
        // over one output with its class count known to the compiler.
        double score(const double* flat) const {
            if constexpr (Classes > 0) {
                double result = 0.0;
                double value = 0.0;
                if (Self::outputTerm(flat, std::size_t{Classes}, value))
                    result += value;
                return result;
            } else {
                return splitter->flatScore(flat, 0, 0);
            }
        }
        // The estimate alone, for statistics that are exact and >= 0.
        double exactProxy(const double* flat, double weight) const {
            if constexpr (kRunningSum) {
                if (splitter->numOutputs == 1)
                    return splitter->runningEstimate(flat[2 * classes()], weight);
            }
            return splitter->template exactEstimate<Classes>(flat, weight);
        }
        // What exactProxy's error may exceed Self::errorCeiling by, on a node
        // of weight W whose scan moves samples into its sides `positions`
        // times from a prepared start.
        double runningSumError(double W, double smallestWeight, std::size_t positions) const {
            if constexpr (kRunningSum) {
                if (splitter->numOutputs == 1)
                    return splitter->runningSumError(W, smallestWeight, positions);
            }
            return 0.0;
        }

    private:
        void refresh(double* from, double* to, std::size_t position) const {
            if constexpr (Self::kClassTerms) {
                const std::size_t F = classes();
                const unsigned long* label = mover.labels + position * mover.outputs;
                for (std::size_t j = 0; j < (Classes > 0 ? 1 : mover.outputs); ++j) {
                    const std::size_t slot = Classes > 0 ? label[0] : mover.offsets[j] + label[j];
                    const double fromTerm = splitter->classTerm(from[slot]);
                    const double toTerm = splitter->classTerm(to[slot]);
                    if constexpr (kRunningSum) {
                        from[2 * F] += fromTerm - from[F + slot];
                        to[2 * F] += toTerm - to[F + slot];
                    }
                    from[F + slot] = fromTerm;
                    to[F + slot] = toTerm;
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

// The machine epsilon of double (twice the unit roundoff u), in which the
// criteria's error bounds are written.
inline constexpr double kDoubleEpsilon = std::numeric_limits<double>::epsilon();

} // namespace sorbinet
