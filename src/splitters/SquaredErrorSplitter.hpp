#pragma once

#include "splitters/Criterion.hpp"
#include "splitters/fastscan/ScanningSplitter.hpp"

#include <armadillo>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorbinet {

// Real targets scored by weighted variance: two running sums per output,
// {sum w*y, sum w*y*y}, make a move and a score O(outputs).
class SquaredErrorSplitter final
    : public ScanningSplitter<SquaredErrorSplitter,
                              Splitter<std::vector<double>, std::vector<float>>> {
public:
    SquaredErrorSplitter(const arma::Row<float>& values, const arma::Row<float>& weights,
                         const arma::Mat<float>& targets, ScratchArena* scratch = nullptr)
        : ScanningSplitter(values, weights, targets.n_rows, scratch), sortedTargets(targets),
          numOutputs(targets.n_rows) {}

    using ScanningSplitter::score;

    UnivariateSplitCandidate makeRoot() override {
        const std::size_t n = sortedTargets.n_cols;
        NodeStats stats = makeEmptyStats();
        // The rows' bounds are tested once, before the loops read them
        // unchecked; each output's sums run in position order, one output's
        // in registers.
        if (n > 0 && (sortedWeights.n_elem < n || sortedTargets.n_rows < numOutputs))
            throw std::out_of_range(kIndexOutOfBounds);
        const float* weights = sortedWeights.memptr();
        const float* targets = sortedTargets.memptr();
        const std::size_t rows = sortedTargets.n_rows;
        if (numOutputs == 1) {
            double sum = 0.0;
            double squares = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                const double wy =
                    static_cast<double>(weights[k]) * static_cast<double>(targets[k * rows]);
                sum += wy;
                squares += wy * static_cast<double>(targets[k * rows]);
            }
            stats[0][0] = sum;
            stats[0][1] = squares;
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                const double w = static_cast<double>(weights[k]);
                for (std::size_t j = 0; j < numOutputs; ++j) {
                    const double y = static_cast<double>(targets[k * rows + j]);
                    stats[j][0] += w * y;
                    stats[j][1] += (w * y) * y;
                }
            }
        }
        const UnivariateSplitCandidate root = makeRootRecord(n, score(stats, 0, n - 1));
        partitionStats(0, n - 1) = std::move(stats);
        return root;
    }

    // The weighted mean of each output.
    std::vector<float> predict(const UnivariateSplitCandidate& node) override {
        const double W = node.weight;
        if (W <= 0.0)
            throw std::runtime_error(
                "Not possible to have a partition of weight 0 for a decision tree");
        const NodeStats& stats = getStats(node);
        std::vector<float> result(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            result[j] = static_cast<float>(stats[j][0] / W);
        return result;
    }

    double score(const NodeStats& stats, std::size_t begin, std::size_t end) override {
        if (end < begin)
            return Criterion::squaredError(stats, 0.0);
        return Criterion::squaredError(stats, rangeWeight(begin, end));
    }

    NodeStats makeEmptyStats() override {
        return NodeStats(numOutputs, std::vector<double>{0.0, 0.0});
    }

    void moveSample(NodeStats& from, NodeStats& to, std::size_t position) override {
        const double w = static_cast<double>(sortedWeights[position]);
        // Not colptr, which binds a reference to null memory without outputs.
        const float* targets = sortedTargets.memptr() + position * numOutputs;
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const double y = static_cast<double>(targets[j]);
            from[j][0] = (-w) * y + from[j][0];
            to[j][0] = to[j][0] + w * y;
            from[j][1] = from[j][1] - (w * y) * y;
            to[j][1] = (w * y) * y + to[j][1];
        }
    }

    const arma::Mat<float>& sortedTargets;
    std::size_t numOutputs;

    // Flat statistics for the fast search: {s, q} of output j at 2j, 2j + 1.
    static constexpr bool kFastScan = true;
    static constexpr bool kSkipsRuns = false;

    std::size_t flatSize() const { return 2 * numOutputs; }

    void flatFromStats(const NodeStats& stats, double* flat) const {
        for (std::size_t j = 0; j < numOutputs; ++j) {
            flat[2 * j] = stats[j][0];
            flat[2 * j + 1] = stats[j][1];
        }
    }

    NodeStats statsFromFlat(const double* flat) const {
        NodeStats stats(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            stats[j] = {flat[2 * j], flat[2 * j + 1]};
        return stats;
    }

    void checkFlatBounds(std::size_t e) const {
        if (sortedTargets.n_rows < numOutputs || e >= sortedTargets.n_cols ||
            e >= sortedWeights.n_elem)
            throw std::out_of_range(kIndexOutOfBounds);
    }

    // moveSample's arithmetic on flat statistics, and an estimate of
    // weight * score as q - s^2 / W per output. Raw moments cancel, so the
    // bounds grow with |q| and s^2 / W, not with the variance. Outputs > 0
    // fixes the number of outputs.
    //
    // The rounding that every bound below rests on, for a side of weight
    // w > 0 with k outputs of moments s, q and a = s^2 / w, u = eps / 2: the
    // plain search's w * score, w * fl(sum of squaredErrorTerm), lies within
    // u (3 |q| + 16 a) of q - a per output (the term's seven operations, each
    // off by u of a partial result below |q| + 2 a), plus (k + 1) u of
    // sum (|q| + a) for the sum over outputs and the product with w: within
    // 8 (k + 4) eps sum (|q| + 3 a) in all. The moments themselves are the
    // plain search's, move for move, so nothing else differs.
    //
    // With one output: a summary of a stride of cuts and, from it, a number
    // no cut of the stride can beat. A cut's v is at most F - (q_L + q_R)
    // plus twice its error bound, which grows with F and |q_L| + |q_R|.
    // F = s_L^2 / W_L + s_R^2 / W_R, with s_R = S - s_L and W_R = W - W_L up
    // to rounding (dev, slack and weightDev), is convex in (s_L, W_L), so over
    // a stride it is largest at a corner of the box of its least and largest
    // s_L and W_L.
    struct StrideBound {
        double total = 0.0; // S, the node's s
        // The largest |q_L| + |q_R| of the stride's cuts. With weights >= 0 a
        // move adds w y^2 >= 0 to q_L and takes it from q_R, and rounding is
        // monotone: q_L >= 0 only grows and q_R only falls, so the largest is
        // q_L after the last move plus the larger |q_R| of the two ends. The
        // node's own q bounds neither: it may be what cancellation left of its
        // parent's.
        double highMagnitude = 0.0;
        double openRightQ = 0.0;
        double lowL = INFINITY;
        double highL = -INFINITY;
        double dev = 0.0; // the largest |s_L + s_R - S|
        double lowQ = INFINITY;

        explicit StrideBound(const double* parent) : total(parent[0]) {}

        void open(const double*, const double* right) { openRightQ = right[1]; }

        void add(const double* left, const double* right) {
            lowL = std::min(lowL, left[0]);
            highL = std::max(highL, left[0]);
            dev = std::max(dev, std::fabs(left[0] + right[0] - total));
            lowQ = std::min(lowQ, left[1] + right[1]);
        }

        void close(const double* left, const double* right) {
            highMagnitude = left[1] + std::max(std::fabs(openRightQ), std::fabs(right[1]));
        }

        // The left side's weight runs from lowWeight to highWeight over the
        // stride; the two sides' weights add up to W within weightDev. The
        // exact |s_L + s_R - S| exceeds the rounded dev by at most u of
        // |s_L| + |s_R| + |S| twice over, which slack covers. A cut's plain v
        // is within 8 * 5 eps (|q_L| + |q_R| + 3 F) + u |v| of F - q_L - q_R
        // (see above, k = 1); error is eight times that. F here is rounded
        // from corner values and lowQ from q_L + q_R, each within a few u of
        // F + highMagnitude, which the last term covers.
        double ceiling(double lowWeight, double highWeight, double W, double weightDev) const {
            if (!(lowWeight > 0.0) || !(lowL <= highL))
                return INFINITY;
            constexpr double eps = std::numeric_limits<double>::epsilon();
            const double slack =
                4.0 * eps * (std::fabs(total) + std::fabs(highL) + std::fabs(lowL));
            double F = 0.0;
            for (const double s : {lowL, highL}) {
                for (const double w : {lowWeight, highWeight}) {
                    const double rightWeight = W - w - weightDev;
                    if (!(rightWeight > 0.0))
                        return INFINITY;
                    const double r = std::fabs(total - s) + dev + slack;
                    F = std::max(F, s * s / w + r * r / rightWeight);
                }
            }
            const double error =
                (64.0 * 5.0 * (highMagnitude + 3.0 * F) + 20.0 * (highMagnitude + F)) * eps;
            return F - lowQ + 2.0 * error + 16.0 * eps * (F + highMagnitude);
        }
    };

    // UnitWeights: every weight is exactly 1, so w * y is y itself and the
    // weights are not read.
    template <int Outputs, bool UnitWeights = false>
    struct Kernel {
        using Stats = std::conditional_t<(Outputs > 0),
                                         std::array<double, 2 * static_cast<std::size_t>(Outputs)>,
                                         std::vector<double>>;
        using StrideBound =
            std::conditional_t<Outputs == 1, SquaredErrorSplitter::StrideBound, void>;
        const float* weights;
        const float* targets;
        std::size_t outputs;

        Stats zero() const {
            if constexpr (Outputs > 0)
                return {};
            else
                return std::vector<double>(2 * outputs, 0.0);
        }

        void prepare(double*) const {}

        // Inlined wherever it is used: the strides call it once per sample,
        // and the compiler would otherwise keep one copy out of line once the
        // replay uses it in more than one loop.
        [[gnu::always_inline]] void move(double* from, double* to, std::size_t position) const {
            const double w = UnitWeights ? 1.0 : static_cast<double>(weights[position]);
            const std::size_t count = Outputs > 0 ? Outputs : outputs;
            const float* y = targets + position * count;
            for (std::size_t j = 0; j < count; ++j) {
                const double t = static_cast<double>(y[j]);
                from[2 * j] = (-w) * t + from[2 * j];
                to[2 * j] = to[2 * j] + w * t;
                from[2 * j + 1] = from[2 * j + 1] - (w * t) * t;
                to[2 * j + 1] = (w * t) * t + to[2 * j + 1];
            }
        }

#if defined(__SSE2__)
        // A stride's first sweep: moves positions from..to into the left side
        // and adds the cuts from firstScored on to the stride's summary, as
        // move and StrideBound::add do one by one, to the bit. A side's {s, q}
        // is one register, so a move takes two additions rather than four.
        // The summary keeps {dev, -lowQ} and {highL, -lowL} as two pairs of
        // maxima: max(-a, -b) is -min(a, b) exactly, and maxpd(x, m) is
        // std::max(m, x), NaN and equal values alike. Half the floating-point
        // additions of the scalar loop, whose port they saturate.
        template <class Bound>
        void sweep(double* left, double* right, std::size_t from, std::size_t to,
                   std::size_t firstScored, Bound& bound) const
            requires(Outputs == 1)
        {
            __m128d l = _mm_loadu_pd(left);
            __m128d r = _mm_loadu_pd(right);
            const __m128d highSign = _mm_set_pd(-0.0, 0.0); // _mm_set_pd takes {high, low}
            const __m128d lowSign = _mm_set_pd(0.0, -0.0);
            const __m128d total = _mm_set_pd(0.0, bound.total);
            __m128d devQ = _mm_set_pd(-bound.lowQ, bound.dev);
            __m128d range = _mm_set_pd(-bound.lowL, bound.highL);
            const auto moveOne = [&](std::size_t i) {
                const double t = static_cast<double>(targets[i]);
                const double wt = UnitWeights ? t : static_cast<double>(weights[i]) * t;
                // (-w) * t + s is s - w * t: negation is exact and rounding symmetric.
                const __m128d m = _mm_set_pd(wt * t, wt);
                l = _mm_add_pd(l, m);
                r = _mm_sub_pd(r, m);
            };
            std::size_t i = from;
            for (; i <= to && i < firstScored; ++i)
                moveOne(i);
            for (; i <= to; ++i) {
                moveOne(i);
                // {s_L + s_R - S, q_L + q_R - 0}: x - 0 is x, the sign of zero too.
                const __m128d d = _mm_sub_pd(_mm_add_pd(l, r), total);
                devQ = _mm_max_pd(_mm_xor_pd(_mm_andnot_pd(lowSign, d), highSign), devQ);
                range = _mm_max_pd(_mm_xor_pd(_mm_unpacklo_pd(l, l), highSign), range);
            }
            _mm_storeu_pd(left, l);
            _mm_storeu_pd(right, r);
            bound.dev = _mm_cvtsd_f64(devQ);
            bound.lowQ = -_mm_cvtsd_f64(_mm_unpackhi_pd(devQ, devQ));
            bound.highL = _mm_cvtsd_f64(range);
            bound.lowL = -_mm_cvtsd_f64(_mm_unpackhi_pd(range, range));
        }
#endif

        // -(both sides' proxies) with a single division: q_L + q_R minus
        // (W_R sum s_L^2 + W_L sum s_R^2) / (W_L W_R). The fraction adds
        // non-negative terms, so it is within (k + 5) u of a_L + a_R summed
        // over the outputs, and q within 2 k u of the magnitude sum |q|; with
        // the final difference the estimate is within (k + 6) u (fraction +
        // magnitude) of sum (a - q), and the plain v within 8 (k + 4) eps
        // (magnitude + 3 fraction) + u |v| of it (see above): the bound
        // below is more than six times the sum. Sides without positive
        // weight take the proxies one by one.
        [[gnu::always_inline]] double pair(const double* left, double leftWeight,
                                           const double* right, double rightWeight,
                                           double& error) const {
            if (!(leftWeight > 0.0 && rightWeight > 0.0)) {
                double errorL = 0.0;
                double errorR = 0.0;
                const double termL = proxy(left, leftWeight, errorL);
                const double termR = proxy(right, rightWeight, errorR);
                error = errorL + errorR +
                        4.0 * std::numeric_limits<double>::epsilon() *
                            (std::fabs(termL) + std::fabs(termR));
                return -(termR + termL);
            }
            const std::size_t count = Outputs > 0 ? Outputs : outputs;
            double q = 0.0;
            double magnitude = 0.0;
            double squaresL = 0.0;
            double squaresR = 0.0;
            for (std::size_t j = 0; j < count; ++j) {
                q += left[2 * j + 1] + right[2 * j + 1];
                magnitude += std::fabs(left[2 * j + 1]) + std::fabs(right[2 * j + 1]);
                squaresL += left[2 * j] * left[2 * j];
                squaresR += right[2 * j] * right[2 * j];
            }
            const double fraction =
                (squaresL * rightWeight + squaresR * leftWeight) / (leftWeight * rightWeight);
            error = (64.0 * static_cast<double>(count + 4) * (magnitude + 3.0 * fraction) +
                     20.0 * (magnitude + fraction)) *
                    std::numeric_limits<double>::epsilon();
            return fraction - q;
        }

        // One side's estimate: within (k + 3) u sum (|q| + a) of sum (q - a),
        // and the plain w * score within 8 (k + 4) eps sum (|q| + 3 a) of the
        // same; the bound, with load = sum (|q| + 3 a), is more than seven
        // times the two together.
        double proxy(const double* flat, double weight, double& error) const {
            error = 0.0;
            if (weight <= 0.0)
                return 0.0;
            const std::size_t count = Outputs > 0 ? Outputs : outputs;
            double sum = 0.0;
            double load = 0.0;
            for (std::size_t j = 0; j < count; ++j) {
                const double s = flat[2 * j];
                const double q = flat[2 * j + 1];
                const double s2 = s * s / weight;
                sum += q - s2;
                load += std::fabs(q) + 3.0 * s2;
            }
            error = 64.0 * static_cast<double>(count + 4) * std::numeric_limits<double>::epsilon() *
                    load;
            return sum;
        }
    };

    template <class F>
    auto withKernel(F&& f) const {
        if (numOutputs == 1) {
            if (hasUnitWeights())
                return f(Kernel<1, true>{sortedWeights.memptr(), sortedTargets.memptr(), 1});
            return f(Kernel<1>{sortedWeights.memptr(), sortedTargets.memptr(), 1});
        }
        return f(Kernel<0>{sortedWeights.memptr(), sortedTargets.memptr(), numOutputs});
    }

    double flatScore(const double* flat, std::size_t begin, std::size_t end) const {
        if (end < begin)
            return 0.0;
        const double W = rangeWeight(begin, end);
        if (W <= 0.0)
            return 0.0;
        double result = 0.0;
        for (std::size_t j = 0; j < numOutputs; ++j)
            result += Criterion::squaredErrorTerm(flat[2 * j], flat[2 * j + 1], W);
        return result;
    }
};

} // namespace sorbinet
