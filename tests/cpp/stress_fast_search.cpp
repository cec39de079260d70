// Keeps comparing the fast best-cut searches with their plain twins on fresh
// random cases until the time is up: one-feature trees of every criterion,
// grown under random limits, and categorical chains of every criterion. The
// generators aim at what the fast searches' error bounds must survive:
// weights over sixty decades, tiny, near-commensurate, zero, subnormal, and a
// few heavy among ordinary ones; duplicate and near-duplicate feature values;
// near-ties in gain; targets whose sums cancel; several outputs. A case is a
// function of its seed alone, so --seed replays it. Not a test: `make stress`
// runs it.
//
//   stress_fast_search [--seconds S] [--start SEED] [--seed SEED]
//                      [--only FAMILY,...] [--shrink N]
#include "FastSearchComparison.hpp"
#include "categorical/CategoricalClassificationSplitter.hpp"
#include "categorical/CategoricalRegressionSplitter.hpp"
#include "core/GrowTree.hpp"
#include "splitters/AbsoluteErrorSplitter.hpp"
#include "splitters/EntropySplitter.hpp"
#include "splitters/GiniSplitter.hpp"
#include "splitters/SquaredErrorSplitter.hpp"

#include <armadillo>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace sorbinet;
namespace cmp = sorbinet::testing;
using cmp::Comparison;

namespace {

// The order is relied upon: categorical tests f >= CatGini, so one-feature families must all stand
// before it. kFamilies must stay last, as it sizes the arrays and is the modulus of familyOf.
// Adding or moving a family therefore changes which case a given seed stands for.
enum Family : int {
    OneGini,
    OneEntropy,
    OneSquared,
    OneAbsolute,
    CatGini,
    CatEntropy,
    CatSquared,
    CatAbsolute,
    kFamilies
};

// Indexed by Family, so the two lists must keep the same order. The names are also what --only
// accepts.
const std::array<const char*, kFamilies> kFamilyNames = {"gini",
                                                         "entropy",
                                                         "squared_error",
                                                         "absolute_error",
                                                         "categorical_gini",
                                                         "categorical_entropy",
                                                         "categorical_squared_error",
                                                         "categorical_absolute_error"};

bool categorical(Family f) {
    return f >= CatGini;
}

// Decides which half of a case is filled: labels and classes when true, targets when false.
bool classification(Family f) {
    return f == OneGini || f == OneEntropy || f == CatGini || f == CatEntropy;
}

// Draws from one 64-bit engine with arithmetic of our own, so a seed gives
// the same case under any standard library.
class Draw {
public:
    // Xor with a constant is one-to-one, so different seeds start the engine from different
    // values.
    explicit Draw(std::uint64_t seed) : engine(seed ^ 0x9E3779B97F4A7C15ull) {}

    // Every draw below goes through here, so adding, dropping or reordering one draw in a
    // generator changes the rest of the case for existing seeds.
    std::uint64_t bits() { return engine(); }
    // For n == 0 the result is 0 and the engine does not advance.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(bits() % n); }
    // Both ends are included: between(2, 24) is 2 + below(23). It needs lo <= hi.
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
    // The shift leaves 53 bits, as many as a double's significand holds, so the product is exact
    // and lies in [0, 1); the largest value is 1 - 2^-53.
    double unit() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    // Both ends must be positive. Each decade between them is equally likely, so small magnitudes
    // turn up as often as large ones.
    double logUniform(double lo, double hi) {
        return std::exp(uniform(std::log(lo), std::log(hi)));
    }
    double normal() { // Box-Muller
        // unit can return 0 but not 1, so 1 - unit() lies in (0, 1] and the logarithm stays
        // finite.
        const double u = 1.0 - unit();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * unit());
    }
    // Repeating an item raises its odds: in {0, 1, 1, 1, 2, 3, 7, 40, n / 4} the 1 has three
    // chances in nine. The list must not be empty. Callers name T where the literals alone would
    // deduce another type.
    template <class T>
    T pick(std::initializer_list<T> items) {
        return *(items.begin() + below(items.size()));
    }

private:
    std::mt19937_64 engine;
};

// A float from a double, never infinite: out-of-range values are clamped.
float toFloat(double v) {
    constexpr double top = std::numeric_limits<float>::max();
    // The clamp comes before the cast because converting a double beyond float's range is
    // undefined.
    return static_cast<float>(std::clamp(v, -top, top));
}

// ---------------------------------------------------------------------------
// Generators

// Weights of one of many hostile kinds; the kind is appended to about.
arma::Row<float> makeWeights(Draw& d, std::size_t n, bool allowNegative, std::string& about,
                             bool preferExact = false) {
    arma::Row<float> w(n);
    // Kind 13, the default branch below, is the one that yields negative weights, and it can be
    // drawn only when they are allowed.
    const std::size_t kinds = allowNegative ? 14 : 13;
    std::size_t kind = d.below(kinds);
    // Categorical fast paths need weights whose sums are exact.
    if (preferExact && d.chance(0.6))
        kind = d.pick<std::size_t>({0, 1, 8, 9, 10});
    std::ostringstream text;
    text << std::setprecision(3);
    // All of these are normal floats, the smallest normal one being about 1.2e-38. Each call draws
    // afresh.
    const auto tiny = [&d] { return d.pick({1e-14, 1e-13, 1e-12, 1e-9, 1e-20, 1e-30, 1e-37}); };
    const auto fill = [&](auto f) {
        for (std::size_t i = 0; i < n; ++i)
            w[i] = f(i);
    };
    switch (kind) {
    case 0:
        text << "unit";
        w.fill(1.0f);
        break;
    case 1:
        text << "counts 0..4";
        fill([&](std::size_t) { return static_cast<float>(d.below(5)); });
        break;
    case 2:
        text << "log-uniform 1e-30..1e30";
        fill([&](std::size_t) { return toFloat(d.logUniform(1e-30, 1e30)); });
        break;
    case 3: {
        // The centre spans sixty decades but each weight stays within a factor of 100 of it, so
        // the total is extreme while the weights remain comparable to one another. The largest
        // possible weight, 1e32, still fits a float.
        const double centre = std::pow(10.0, d.uniform(-30, 30));
        text << "log-uniform band around " << centre;
        fill([&](std::size_t) { return toFloat(centre * std::pow(10.0, d.uniform(-2, 2))); });
        break;
    }
    case 4: {
        const double c = tiny();
        text << "all " << c;
        w.fill(static_cast<float>(c));
        break;
    }
    case 5: {
        // Exact multiples of c in real arithmetic, but each product is rounded to float on its
        // own. With c = 0.1, for instance, float(0.3) is not three times float(0.1), so sums that
        // should tie differ in their last bits.
        const double c = tiny();
        const std::size_t k = d.between(2, 10);
        text << "float(" << c << "*k), k 1.." << k;
        fill([&](std::size_t) {
            return static_cast<float>(c * static_cast<double>(d.between(1, k)));
        });
        break;
    }
    case 6: {
        if (d.chance(0.5)) {
            const double base = d.logUniform(1e-20, 1e20);
            // 2^-23 is the float spacing just above 1, so neighbouring j give weights one or two
            // representable values apart.
            text << "near-commensurate " << base << "*(1+j*2^-23)";
            fill([&](std::size_t) {
                return toFloat(base * (1.0 + static_cast<double>(d.below(4)) * 0x1.0p-23));
            });
        } else {
            const double step = d.pick({0.1, 0.3, 1.0 / 3.0, 0.7});
            text << "float(" << step << "*k), k 1..10";
            fill([&](std::size_t) {
                return static_cast<float>(step * static_cast<double>(d.between(1, 10)));
            });
        }
        break;
    }
    case 7: {
        // At 0.99 most nodes hold hardly any weight, and long stretches of cuts have the same
        // weight on either side.
        const double zeros = d.pick({0.5, 0.9, 0.99});
        const double scale = std::pow(10.0, d.uniform(-30, 30));
        text << "zeros " << zeros << ", others around " << scale;
        fill([&](std::size_t) {
            return d.chance(zeros) ? 0.0f : toFloat(scale * d.uniform(0.5, 2.0));
        });
        break;
    }
    case 8: {
        // 2^-149 is the smallest positive float and 2^-126 the smallest normal one. Up to 1000
        // steps of 2^-149 stay subnormal, and zero is among them.
        text << "subnormal k*2^-149";
        const bool mixed = d.chance(0.5);
        if (mixed)
            text << " mixed with 2^-126..2^-100";
        fill([&](std::size_t) {
            if (mixed && d.chance(0.3))
                return std::ldexp(1.0f, -static_cast<int>(d.between(100, 126)));
            return std::ldexp(static_cast<float>(d.between(0, 1000)), -149);
        });
        break;
    }
    case 9: {
        // Each weight is a small integer times one power of two. Even 8000 of them sum to at most
        // 56000 * 2^e, so a double holds every partial sum exactly.
        const int e = static_cast<int>(d.between(0, 120)) - 60;
        text << "2^" << e << "*k, k 0..7";
        fill([&](std::size_t) { return std::ldexp(static_cast<float>(d.below(8)), e); });
        break;
    }
    case 10: {
        // Exact for the same reason: all weights are multiples of 2^-m, and none exceeds 64 *
        // 2^-m.
        const int m = static_cast<int>(d.between(1, 12));
        text << "dyadic k/2^" << m;
        fill([&](std::size_t) { return std::ldexp(static_cast<float>(d.between(0, 64)), -m); });
        break;
    }
    case 11: {
        text << "per-sample mixture";
        // The branches return both int-derived and float values, so the return type is spelled out
        // to keep w[i] a float in each of them.
        fill([&](std::size_t) -> float {
            switch (d.below(7)) {
            case 0:
                return 1.0f;
            case 1:
                return 0.0f;
            case 2:
                return toFloat(d.logUniform(1e-30, 1e30));
            case 3:
                return static_cast<float>(tiny());
            case 4:
                return std::ldexp(static_cast<float>(d.between(1, 1000)), -149);
            case 5:
                return toFloat(1e30 * d.uniform(0.5, 2.0));
            default:
                return static_cast<float>(d.between(1, 5));
            }
        });
        break;
    }
    case 12: {
        // Sums over a node that holds one of the heavy samples absorb the
        // others; its neighbours' statistics come out of cancellation.
        const double heavy = d.pick({1e8, 1e16, 1e30});
        const double share = d.pick({0.002, 0.01, 0.05});
        text << "ordinary with a share " << share << " of " << heavy;
        fill([&](std::size_t) { return toFloat(d.chance(share) ? heavy : d.uniform(0.5, 2.0)); });
        break;
    }
    default: {
        // About a fifth of the weights are negative and at most 0.3 of the scale in size. The mean
        // is near 0.37 of the scale, so a large node usually sums to a positive weight while a
        // small one may sum to zero or less.
        const double scale = std::pow(10.0, d.uniform(-10, 10));
        text << "with negatives, around " << scale;
        fill([&](std::size_t) {
            const double u = d.unit();
            return toFloat(scale * (d.chance(0.2) ? -0.3 * u : u));
        });
        break;
    }
    }
    // Some cases at a scale near the ends of the exponent range.
    if (kind != 2 && kind != 8 && d.chance(0.2)) {
        // Kinds 2 and 8 are left out: the first already covers the range, and scaling the second
        // down would push its subnormals to zero.
        const int e = static_cast<int>(d.between(0, 120)) - 60;
        // The whole vector is tried before any weight is changed, so a scale that would overflow
        // one weight is dropped for all. Underflow is let through: 1e-37 times 2^-60 becomes 0.
        bool finite = true;
        for (const float v : w)
            finite = finite && std::isfinite(std::ldexp(v, e));
        if (finite) {
            for (float& v : w)
                v = std::ldexp(v, e);
            text << ", times 2^" << e;
        }
    }
    // The text is part of the case's one-line description, so a find can be read without
    // regenerating the weights.
    about += " weights=[" + text.str() + "]";
    return w;
}

// Sorted feature values with duplicates and values closer than the cut guard.
arma::Row<float> makeValues(Draw& d, std::size_t n, std::string& about) {
    arma::Row<float> v(n);
    // Each kind returns nondecreasing values. Kinds 1, 4 and 5 sort at the end, while the others
    // only ever step upwards.
    const std::size_t kind = d.below(6);
    switch (kind) {
    case 0:
        about += " values=distinct";
        for (std::size_t i = 0; i < n; ++i)
            v[i] = static_cast<float>(i);
        break;
    case 1: {
        const std::size_t groups = d.between(1, 6);
        about += " values=" + std::to_string(groups) + "-distinct";
        for (std::size_t i = 0; i < n; ++i)
            v[i] = static_cast<float>(d.below(groups));
        std::sort(v.begin(), v.end());
        break;
    }
    case 2: { // runs of duplicates and near-duplicates
        about += " values=runs";
        // Of four equally likely steps one repeats the value, one moves to the next float up and
        // two jump by at least 0.01, so runs of equal and barely different values are separated by
        // clear gaps.
        float current = static_cast<float>(d.normal());
        for (std::size_t i = 0; i < n; ++i) {
            switch (d.below(4)) {
            case 0:
                break;
            case 1:
                current = std::nextafter(current, 1e30f);
                break;
            default:
                current += 0.01f + static_cast<float>(std::fabs(d.normal()));
            }
            v[i] = current;
        }
        break;
    }
    case 3: { // steps of one or two ulps next to the guard's threshold
        const float base = d.pick({1.0f, 0.5f, 0.75f, 1.5f});
        about += " values=ulp steps at " + std::to_string(base);
        float current = base;
        // Each sample moves 0, 1 or 2 floats upwards. The target of nextafter lies above the base,
        // and even 16000 steps from 1.0 add only about 0.002, so it is not reached.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t s = d.below(3); s > 0; --s)
                current = std::nextafter(current, 2.0f * base + 1.0f);
            v[i] = current;
        }
        break;
    }
    case 4: { // across the whole float range, signed zeros included
        about += " values=wide";
        for (std::size_t i = 0; i < n; ++i) {
            // A tenth of the values are zeros of either sign, and the rest split evenly between
            // positive and negative. 0.0 and -0.0 compare equal, so the sort may leave them in any
            // order among themselves.
            const double u = d.unit();
            v[i] = u < 0.1    ? (d.chance(0.5) ? 0.0f : -0.0f)
                   : u < 0.55 ? toFloat(d.logUniform(1e-38, 3e38))
                              : -toFloat(d.logUniform(1e-38, 3e38));
        }
        std::sort(v.begin(), v.end());
        break;
    }
    default: { // tiny values the guard merges, and a few larger ones
        about += " values=tiny";
        // Four fifths lie within 1e-30 of zero, differing from each other by far less than any of
        // the larger values do.
        for (std::size_t i = 0; i < n; ++i)
            v[i] = d.chance(0.8) ? toFloat(d.uniform(-1e-30, 1e-30)) : toFloat(d.uniform(-1, 1));
        std::sort(v.begin(), v.end());
        break;
    }
    }
    return v;
}

// Class labels of one output; ties, one dominant class, symmetry.
void makeLabels(Draw& d, arma::Mat<unsigned long>& labels, std::size_t j, unsigned long classes,
                std::string& about) {
    const std::size_t n = labels.n_cols;
    const std::size_t kind = d.below(6);
    static const char* names[] = {"runs", "iid", "dominant", "periodic", "mirrored", "two-of-many"};
    about += std::string(j ? "," : " labels=") + names[kind] + "/" + std::to_string(classes);
    // For runs: each sample redraws the label with probability 1/change, and the new label may
    // equal the old one. These parameters are drawn for every kind, whether or not the kind uses
    // them.
    const std::size_t change = d.pick<std::size_t>({2, 3, 12, 100});
    const std::size_t period = d.between(1, 4);
    // The two may coincide, in which case "two-of-many" gives an output with a single class.
    const unsigned long a = d.below(classes);
    const unsigned long b = d.below(classes);
    unsigned long label = d.below(classes);
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
        case 0:
            if (d.below(change) == 0)
                label = d.below(classes);
            labels(j, i) = label;
            break;
        case 1:
            labels(j, i) = d.below(classes);
            break;
        case 2:
            labels(j, i) = d.chance(0.97) ? a : d.below(classes);
            break;
        case 3:
            // With period 2 and 3 classes the labels run 0, 0, 1, 1, 2, 2, 0, and so on.
            labels(j, i) = (i / period) % classes;
            break;
        case 4:
            // The second half reads entries already written, since n - 1 - i < i there. For n = 5,
            // samples 3 and 4 copy 1 and 0, and sample 2 is the unpaired middle.
            labels(j, i) = i < (n + 1) / 2 ? d.below(classes) : labels(j, n - 1 - i);
            break;
        default:
            labels(j, i) = d.chance(0.5) ? a : b;
        }
    }
}

// Real targets of one output; trends, noise, ties and sums that cancel.
void makeTargets(Draw& d, arma::Mat<float>& targets, std::size_t j, const arma::Row<float>& values,
                 std::string& about) {
    const std::size_t n = targets.n_cols;
    const std::size_t kind = d.below(14);
    static const char* names[] = {"signal",    "noise",  "repeats",   "alternate", "offset",
                                  "huge",      "mixed",  "tiny",      "constant",  "mirrored",
                                  "near-step", "sparse", "cancelled", "heavy"};
    about += std::string(j ? "," : " targets=") + names[kind];
    // This and the following parameters are drawn once per output, so all its samples share them.
    // From 16777216 = 2^24 on, floats are 2 apart, so adding 1 to that offset is rounded away and
    // distinct draws become ties.
    const double offset = d.pick({1e4, 1e6, 16777216.0, 1e8, -3e7});
    const double huge = d.logUniform(1e15, 1e38);
    const double constant = d.normal() * std::pow(10.0, d.uniform(-5, 10));
    const double heads = d.pick({0.002, 0.01, 0.05});
    const double spread = d.pick({1.0, 1e-3, 1e3});
    const bool antisymmetric = d.chance(0.5);
    const double spikes = d.pick({0.001, 0.01, 0.1});
    for (std::size_t i = 0; i < n; ++i) {
        double y = 0.0;
        switch (kind) {
        case 0:
            // Feature values can reach 3e38, so they are clamped to a million; otherwise the trend
            // would swallow the noise and the jumps of 100.
            y = (d.below(4) == 0 ? 100.0 : 0.0) +
                static_cast<double>(std::clamp(values[i], -1e6f, 1e6f)) + d.normal();
            break;
        case 1:
            y = d.normal();
            break;
        case 2:
            y = static_cast<double>(d.below(4));
            break;
        case 3:
            // For output 0 this gives 0, 0, 1, 1, 0, 0; output 1 is its complement, so the outputs
            // change at the same samples in opposite directions.
            y = static_cast<double>((i / 2 + j) % 2);
            break;
        case 4:
            y = offset + static_cast<double>(d.below(4)) + (d.chance(0.3) ? d.normal() : 0.0);
            break;
        case 5:
            y = huge * d.uniform(-1, 1);
            break;
        case 6:
            // Adding 1.0 to 1e20 leaves a double unchanged, so a node's sum depends on the order
            // of addition and on whether the large terms cancel.
            y = d.pick({1e20, -1e20, 1.0, 0.0, 1e-20, 3.0});
            break;
        case 7:
            y = 1e-30 * d.normal();
            break;
        case 8:
            y = constant;
            break;
        case 9:
            y = i < (n + 1) / 2 ? d.normal() : static_cast<double>(targets(j, n - 1 - i));
            break;
        case 10:
            // One clear step at n / 2. The noise of 1e-7 is about the spacing of floats near 1, so
            // the upper half rounds to a few distinct values and nearby cuts score almost alike.
            y = (i < n / 2 ? 0.0 : 1.0) + 1e-7 * d.normal();
            break;
        case 11:
            // Long stretches of zeros, where the sums of one side stand still
            // and bounds over a stretch of cuts are attained at its ends.
            y = d.chance(spikes) ? spread * d.normal() : 0.0;
            break;
        case 13: {
            // A step plus Student t noise of 2 degrees of freedom: heavy tails, a few targets
            // far out that dominate each side's largest target.
            const double a = d.normal();
            const double b = d.normal();
            // The floor of 1e-12 under the root keeps the divisor at 1e-6 or more, so a pair of
            // draws near zero cannot divide by zero.
            y = (i < n / 3 ? 0.0 : spread) +
                spread * d.normal() / std::sqrt(std::max(0.5 * (a * a + b * b), 1e-12));
            break;
        }
        // Reached by kind 12 alone, since kind 13 has its own branch above.
        default:
            // A few samples so large that the sums of every node holding them
            // lose the others entirely, which leaves its neighbours with
            // statistics that came out of cancellation; the others are
            // centred, so each side's sum of squares dwarfs its mean's.
            y = d.chance(heads) ? huge * d.pick({1.0, -1.0})
                                : spread * (d.chance(0.5) ? 1.0 : -1.0);
            if (d.chance(0.3))
                y *= 1.0 + 1e-6 * d.normal();
            // Antisymmetric halves: sums of 0 and cuts that tie exactly.
            if (antisymmetric && i >= (n + 1) / 2)
                y = -static_cast<double>(targets(j, n - 1 - i));
        }
        // Stored as float at once. The mirrored and antisymmetric kinds read these stored entries
        // back, so a pair agrees, or cancels, exactly rather than up to rounding. With odd n the
        // middle sample has no partner.
        targets(j, i) = toFloat(y);
    }
}

std::size_t drawSize(Draw& d) {
    // One draw picks the band and a second the size within it: 35% have up to 24 samples, 40% up
    // to 400, 20% up to 3000 and 5% up to 8000. Small cases run quickly, and the few large ones
    // give long stretches of cuts. No size is below 2.
    const double u = d.unit();
    if (u < 0.35)
        return d.between(2, 24);
    if (u < 0.75)
        return d.between(25, 400);
    if (u < 0.95)
        return d.between(401, 3000);
    return d.between(3001, 8000);
}

std::size_t drawOutputs(Draw& d) {
    const double u = d.unit();
    // One output in 60% of cases, two in 25%, three or four in the rest.
    return u < 0.6 ? 1 : u < 0.85 ? 2 : d.between(3, 4);
}

template <class T>
void put(std::ostream& out, const char* name, const T& items) {
    out << "\n    " << name << ":";
    for (const auto& x : items)
        out << " " << x;
}

// ---------------------------------------------------------------------------
// One-feature cases

// The weights and the targets of each output of a case, one column per
// sample; Case adds the feature columns (keepFeature) and the rest.
template <class Case>
struct CaseRows {
    // Says which of the members below are in use: labels with classes, or targets. The other group
    // stays empty, so code that reads rows must ask classification(family) first.
    Family family = OneGini;
    arma::Row<float> weights;
    arma::Mat<unsigned long> labels; // classification: outputs x n
    // classes[j] is the class count for row j of labels; the two must be cut together.
    std::vector<std::size_t> classes;
    arma::Mat<float> targets; // regression: outputs x n

    std::size_t size() const { return weights.n_elem; }
    std::size_t outputs() const { return classification(family) ? labels.n_rows : targets.n_rows; }

    // Builds a new case from the listed columns and leaves this one untouched. Columns come out in
    // the order listed, so for a one-feature case the indices must ascend or the values would no
    // longer be sorted. Limits and descriptions are copied as they are.
    Case keep(const std::vector<std::size_t>& samples) const {
        // Valid because Case derives from CaseRows<Case>: the cast reaches the full object, so the
        // derived members are copied as well.
        Case c = static_cast<const Case&>(*this);
        const arma::uvec at = arma::conv_to<arma::uvec>::from(samples);
        c.keepFeature(at);
        c.weights = weights.cols(at);
        if (classification(family))
            c.labels = labels.cols(at);
        else
            c.targets = targets.cols(at);
        return c;
    }

    Case withoutOutput(std::size_t j) const {
        Case c = static_cast<const Case&>(*this);
        if (classification(family)) {
            c.labels.shed_row(j);
            // Dropped together with its label row, so that later outputs keep their own class
            // counts.
            c.classes.erase(c.classes.begin() + static_cast<std::ptrdiff_t>(j));
        } else {
            c.targets.shed_row(j);
        }
        return c;
    }
};

struct UnivariateCase : CaseRows<UnivariateCase> {
    arma::Row<float> values;
    GrowthLimits limits;
    // Written by the generator and copied unchanged by keep, so it goes on describing the full
    // case after shrinking; data() gives the rows actually present.
    std::string about;

    // The selection is evaluated into a new row before the assignment, since source and
    // destination are the same member.
    void keepFeature(const arma::uvec& at) { values = arma::Row<float>(values.cols(at)); }

    std::string data() const {
        std::ostringstream out;
        // Nine significant digits are enough to recover any float exactly, so a printed case can
        // be typed back in.
        out << std::setprecision(9) << "n=" << size() << " minLeafSize=" << limits.minLeafSize;
        put(out, "values", values);
        put(out, "weights", weights);
        for (std::size_t j = 0; j < outputs(); ++j) {
            const std::string name = "output " + std::to_string(j);
            if (classification(family)) {
                put(out, (name + " of " + std::to_string(classes[j]) + " classes").c_str(),
                    arma::Row<unsigned long>(labels.row(j)));
            } else {
                put(out, name.c_str(), arma::Row<float>(targets.row(j)));
            }
        }
        return out.str();
    }
};

std::string describeLimits(const GrowthLimits& l) {
    // Minus infinity here is taken as the mark of limits made by everyNode, for which the gain
    // limits need no printing. maxDepth 1 is what runSeed sets to test a node alone.
    if (l.epsilon == -std::numeric_limits<double>::infinity())
        return std::string(l.maxDepth == 1 ? "root only" : "every node") + ", minLeafSize " +
               std::to_string(l.minLeafSize);
    std::ostringstream out;
    out << "minLeafSize " << l.minLeafSize << " minGainSplit " << l.minGainSplit << " maxDepth "
        << l.maxDepth << " maxLeafNodes " << l.maxLeafNodes;
    return out.str();
}

UnivariateCase makeUnivariate(Draw& d, Family family) {
    UnivariateCase c;
    c.family = family;
    const std::size_t n = drawSize(d);
    const std::size_t outputs = drawOutputs(d);
    c.about = "n=" + std::to_string(n) + " outputs=" + std::to_string(outputs);
    c.values = makeValues(d, n, c.about);
    c.weights = makeWeights(d, n, d.chance(0.1), c.about);
    if (classification(family)) {
        c.labels.set_size(outputs, n);
        for (std::size_t j = 0; j < outputs; ++j) {
            // Small class counts are favoured, with 33 and 257 as rare large ones.
            c.classes.push_back(d.pick<unsigned long>({2, 2, 2, 3, 3, 4, 5, 7, 8, 16, 33, 257}));
            makeLabels(d, c.labels, j, c.classes.back(), c.about);
        }
    } else {
        c.targets.set_size(outputs, n);
        for (std::size_t j = 0; j < outputs; ++j)
            makeTargets(d, c.targets, j, c.values, c.about);
    }
    // Can be 0, and can exceed half of n, in which case the root already has no cut that leaves
    // enough samples on both sides.
    const std::size_t minLeafSize = d.pick<std::size_t>({0, 1, 1, 1, 2, 3, 7, 40, n / 4});
    if (d.chance(0.5)) {
        c.limits = cmp::everyNode(minLeafSize);
    } else {
        // Half of the cases grow under ordinary limits, which stop nodes early and change which
        // nodes are asked about. A maxDepth or maxLeafNodes of 0 sets no limit, as in everyNode;
        // epsilon keeps its default.
        c.limits.minLeafSize = minLeafSize;
        c.limits.minGainSplit = d.pick({1e-7, 1e-7, 0.0, 1e-12, 1e-3, 0.05, -1.0});
        c.limits.maxDepth = d.pick<std::size_t>({0, 0, 0, 1, 2, 3, 6});
        c.limits.maxLeafNodes = d.pick<std::size_t>({0, 0, 2, 3, 4, 8, 32});
    }
    c.about += " limits=[" + describeLimits(c.limits) + "]";
    return c;
}

template <class Splitter, class... Rows>
Comparison<UnivariateSplitCandidate> compareTwins(const GrowthLimits& limits, const Rows&... rows) {
    // Two separate splitters from the same arguments, because the comparison needs twins that have
    // not searched yet.
    Splitter fast(rows...);
    Splitter plain(rows...);
    return cmp::compareGrownTree(fast, plain, limits);
}

// Absolute error has two ways of bounding the cuts it does not score: the one its weights
// choose, then gaps between scored cuts whatever the weights.
Comparison<UnivariateSplitCandidate> compareAbsoluteTwins(const UnivariateCase& c) {
    using Bounds = AbsoluteErrorSplitter::Bounds;
    Comparison<UnivariateSplitCandidate> result;
    for (const Bounds bounds : {Bounds::sweepsWhereExact, Bounds::gaps}) {
        // Built anew for each way of bounding, and the way is set before the first search, since a
        // splitter keeps what that search decided.
        AbsoluteErrorSplitter fast(c.values, c.weights, c.targets);
        AbsoluteErrorSplitter plain(c.values, c.weights, c.targets);
        fast.useBounds(bounds);
        const Comparison<UnivariateSplitCandidate> one =
            cmp::compareGrownTree(fast, plain, c.limits);
        // Nodes of both passes are added up, so a passing absolute error tree counts its nodes
        // twice. The first pass that differs ends the comparison, and the prefix tells which one
        // it was.
        result.nodes += one.nodes;
        if (!one.ok()) {
            result.mismatch =
                std::string(bounds == Bounds::gaps ? "gap bounds: " : "") + one.mismatch;
            result.at = one.at;
            return result;
        }
    }
    return result;
}

Comparison<UnivariateSplitCandidate> run(const UnivariateCase& c) {
    try {
        switch (c.family) {
        case OneGini:
            return compareTwins<GiniSplitter>(c.limits, c.values, c.weights, c.labels, c.classes);
        case OneEntropy:
            return compareTwins<EntropySplitter>(c.limits, c.values, c.weights, c.labels,
                                                 c.classes);
        case OneSquared:
            return compareTwins<SquaredErrorSplitter>(c.limits, c.values, c.weights, c.targets);
        default:
            return compareAbsoluteTwins(c);
        }
    } catch (const std::exception& e) {
        // An exception counts as a find like any other difference, so it is reported and shrunk
        // and the stress run goes on. The comparison's progress is lost: nodes is 0 and no node is
        // recorded.
        Comparison<UnivariateSplitCandidate> failed;
        failed.mismatch = std::string("exception: ") + e.what();
        return failed;
    }
}

// ---------------------------------------------------------------------------
// Categorical cases

struct CategoricalCase : CaseRows<CategoricalCase> {
    arma::Mat<float> X; // one indicator row per category
    // Rows of X to consider, in the order that settles ties. It may skip rows and name a row more
    // than once.
    std::vector<std::size_t> features;
    std::size_t minLeafSize = 1;
    // Set by runSeed once a difference is known, and carried along by keep, so that shrinking
    // follows the same comparison.
    bool growth = false; // the find is in chain growth, not in findBestSplit
    std::string about;

    void keepFeature(const arma::uvec& at) { X = arma::Mat<float>(X.cols(at)); }
    CriterionType criterion() const {
        switch (family) {
        case CatGini:
            return Gini;
        case CatEntropy:
            return Entropy;
        case CatSquared:
            return SquaredError;
        default:
            return AbsoluteError;
        }
    }

    std::string data() const {
        std::ostringstream out;
        out << std::setprecision(9) << "n=" << size() << " categories=" << X.n_rows
            << " minLeafSize=" << minLeafSize;
        put(out, "features", features);
        out << "\n    samples (category:indicator, weight | outputs):";
        for (std::size_t s = 0; s < size(); ++s) {
            out << "\n      " << s << ":";
            for (std::size_t r = 0; r < X.n_rows; ++r) {
                // A NaN is unequal to 0 and is therefore printed; a category that does not appear
                // for a sample has indicator 0.
                if (X(r, s) != 0.0f)
                    out << " " << r << ":" << X(r, s);
            }
            out << ", w " << weights[s] << " |";
            for (std::size_t j = 0; j < outputs(); ++j) {
                if (classification(family))
                    out << " " << labels(j, s);
                else
                    out << " " << targets(j, s);
            }
        }
        if (classification(family))
            put(out, "classes", classes);
        return out.str();
    }
};

CategoricalCase makeCategorical(Draw& d, Family family) {
    CategoricalCase c;
    c.family = family;
    const std::size_t rows = d.pick<std::size_t>({1, 2, 3, 5, 8, 12, 20, 40});
    const std::size_t n = d.chance(0.3) ? d.between(1, 30) : d.between(31, 800);
    const std::size_t outputs = drawOutputs(d);
    c.about = "n=" + std::to_string(n) + " categories=" + std::to_string(rows) +
              " outputs=" + std::to_string(outputs);
    // none is the chance that a sample is given no category, multi the chance of each further one,
    // and skew the exponent that crowds samples into the first categories.
    const double none = d.pick({0.0, 0.1, 0.5});
    const double multi = d.pick({0.0, 0.0, 0.1, 0.5});
    const double skew = d.pick({1.0, 2.0, 4.0});
    c.about += " none=" + std::to_string(none).substr(0, 3) +
               " multi=" + std::to_string(multi).substr(0, 3);
    const auto category = [&] {
        // With 8 rows and skew 4, u = 0.5 gives 8 * 0.0625 = 0.5, hence category 0, and u = 0.9
        // gives 5. Skew 1 is uniform. The min keeps a product rounded up to rows inside the
        // matrix.
        return std::min(rows - 1, static_cast<std::size_t>(static_cast<double>(rows) *
                                                           std::pow(d.unit(), skew)));
    };
    // Indicator values that have the category and values that do not.
    const auto yes = [&] { return d.chance(0.9) ? 1.0f : d.pick({0.5f, 2.0f, 1e30f}); };
    // 0.49999997 lies just below the 0.5 that yes can return, so the two sit on either side of the
    // threshold.
    const auto no = [&] {
        return d.pick({0.0f, 0.0f, 0.49999997f, -1.0f, std::numeric_limits<float>::quiet_NaN()});
    };
    c.X.zeros(rows, n);
    for (std::size_t s = 0; s < n; ++s) {
        // One sample in twenty has its zeros replaced by other values that also mean absent. This
        // comes before the category is written, which then overwrites one of them.
        if (d.chance(0.05)) {
            for (std::size_t r = 0; r < rows; ++r)
                c.X(r, s) = no();
        }
        if (d.chance(none))
            continue;
        c.X(category(), s) = yes();
        // Repeats while the chance holds, so there can be several extra categories. One may hit a
        // row already set and replace its value.
        while (d.chance(multi))
            c.X(category(), s) = yes();
    }
    // Equal categories tie exactly: the first in feature order must win.
    if (rows > 1 && d.chance(0.2)) {
        // Both indices are drawn independently and may be equal, which leaves X as it was.
        c.X.row(d.below(rows)) = c.X.row(d.below(rows));
        c.about += " twin-rows";
    }
    // Asks for the kinds with exact sums more often, and still lets the other kinds through.
    c.weights = makeWeights(d, n, d.chance(0.1), c.about, true);
    if (d.chance(0.3)) {
        for (std::size_t r = 0; r < rows; ++r)
            c.features.push_back(r);
    } else { // a shuffled subset, some rows twice
        // Draws up to twice as many entries as there are rows, so repeats are common and some
        // categories may be left out.
        for (std::size_t k = d.between(1, 2 * rows); k > 0; --k)
            c.features.push_back(d.below(rows));
    }
    if (classification(family)) {
        c.labels.set_size(outputs, n);
        for (std::size_t j = 0; j < outputs; ++j) {
            c.classes.push_back(d.pick<std::size_t>({2, 2, 3, 3, 4, 7, 16}));
            makeLabels(d, c.labels, j, c.classes.back(), c.about);
            // Labels that follow the category, with noise.
            if (d.chance(0.5)) {
                for (std::size_t s = 0; s < n; ++s) {
                    std::size_t first = 0;
                    // Written as a negated comparison so that a NaN counts as absent. A sample
                    // without a category ends with first == rows.
                    while (first < rows && !(c.X(first, s) >= 0.5f))
                        ++first;
                    if (d.chance(0.8))
                        c.labels(j, s) = (first + j) % c.classes[j];
                }
            }
        }
    } else {
        c.targets.set_size(outputs, n);
        // There is no numeric feature here, so the sample's index stands in as the value that the
        // "signal" targets follow.
        arma::Row<float> order(n);
        for (std::size_t s = 0; s < n; ++s)
            order[s] = static_cast<float>(s);
        for (std::size_t j = 0; j < outputs; ++j) {
            makeTargets(d, c.targets, j, order, c.about);
            if (d.chance(0.5)) {
                for (std::size_t s = 0; s < n; ++s) {
                    std::size_t first = 0;
                    while (first < rows && !(c.X(first, s) >= 0.5f))
                        ++first;
                    // Adds the index of the sample's first category, so the categories differ in
                    // mean unless the targets are large enough to absorb it.
                    c.targets(j, s) =
                        toFloat(static_cast<double>(c.targets(j, s)) + static_cast<double>(first));
                }
            }
        }
    }
    c.minLeafSize = d.pick<std::size_t>({0, 1, 1, 1, 2, 3, 5, n / 5});
    c.about += " minLeafSize=" + std::to_string(c.minLeafSize);
    return c;
}

struct CategoricalOutcome {
    Comparison<CategoricalSplitCandidate> chain;
    Comparison<CategoricalSplitCandidate> growth;
    // False when the splitter declines to follow the chain; growth then has 0 nodes and counts as
    // agreeing.
    bool followed = false;
};

template <class Compare>
CategoricalOutcome withSplitter(const CategoricalCase& c, Compare compare) {
    CategoricalOutcome o;
    try {
        if (classification(c.family)) {
            // Each comparison gets its own splitter, so whatever state the first leaves behind
            // does not reach the second. The classification constructor takes the features after
            // the classes, the regression one before the targets.
            CategoricalClassificationSplitter a(c.X, c.weights, c.labels, c.classes, c.features,
                                                c.criterion());
            CategoricalClassificationSplitter b(c.X, c.weights, c.labels, c.classes, c.features,
                                                c.criterion());
            compare(a, b, o);
        } else {
            CategoricalRegressionSplitter a(c.X, c.weights, c.features, c.targets, c.criterion());
            CategoricalRegressionSplitter b(c.X, c.weights, c.features, c.targets, c.criterion());
            compare(a, b, o);
        }
    } catch (const std::exception& e) {
        // Recorded on chain whichever comparison threw, so runSeed then follows the chain result.
        // That still catches the exception while shrinking, because run makes both comparisons
        // each time.
        o.chain.mismatch = std::string("exception: ") + e.what();
    }
    return o;
}

CategoricalOutcome run(const CategoricalCase& c) {
    return withSplitter(c, [&](auto& a, auto& b, CategoricalOutcome& o) {
        o.chain = cmp::compareChain(a, c.minLeafSize);
        o.growth = cmp::compareChainGrowth(b, c.minLeafSize, o.followed);
    });
}

// The comparison that found the difference, alone.
Comparison<CategoricalSplitCandidate> found(const CategoricalOutcome& o, bool growth) {
    return growth ? o.growth : o.chain;
}

// ---------------------------------------------------------------------------
// Shrinking: drop samples (halves, quarters, ... single ones) and outputs
// while the difference stays, within a budget of time.

template <class Case, class Fails>
Case shrink(Case c, Fails fails, double seconds) {
    // fails must hold for the case passed in. A smaller case replaces c only if it fails too, so
    // the result fails as well.
    const auto start = std::chrono::steady_clock::now();
    const auto timeLeft = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               seconds;
    };
    // Suppose 8 samples of which sample 5 alone is needed. Chunk 4 drops 0..3, chunk 2 drops 6 and
    // 7, and chunk 1 drops 4. The next pass removes nothing at chunk 1 and ends the loop. After a
    // pass that removed something the same chunk size is tried again, capped at half of what is
    // left.
    for (std::size_t chunk = std::max<std::size_t>(c.size() / 2, 1); timeLeft();) {
        bool removed = false;
        for (std::size_t from = 0; from < c.size() && c.size() > 1 && timeLeft();) {
            std::vector<std::size_t> kept;
            for (std::size_t i = 0; i < c.size(); ++i) {
                if (i < from || i >= from + chunk)
                    kept.push_back(i);
            }
            Case smaller = c.keep(kept);
            // Late in a pass the chunk can cover all remaining samples; that empty case is not
            // tried.
            if (!kept.empty() && fails(smaller)) {
                // from stays where it is, because the samples after the removed ones have moved
                // into its place.
                c = std::move(smaller);
                removed = true;
            } else {
                from += chunk;
            }
        }
        // Stops once a full pass over single samples removed none, or when the time ran out during
        // such a pass.
        if (chunk == 1 && !removed)
            break;
        if (!removed)
            chunk = std::max<std::size_t>(chunk / 2, 1);
        chunk = std::min(chunk, std::max<std::size_t>(c.size() / 2, 1));
    }
    // Runs from the last output down, so removing one does not shift the indices still to be
    // tried. One output is kept.
    for (std::size_t j = c.outputs(); j-- > 0 && c.outputs() > 1;) {
        Case fewer = c.withoutOutput(j);
        if (fails(fewer))
            c = std::move(fewer);
    }
    return c;
}

// ---------------------------------------------------------------------------
// The run

struct Options {
    double seconds = 60.0;
    std::uint64_t start = 0;
    // Tells an explicit --start 0 from no --start at all.
    bool startGiven = false;
    std::optional<std::uint64_t> replay;
    std::array<bool, kFamilies> families{};
    std::size_t shrinkPerFamily = 3;
};

struct Totals {
    // Counts cases, not trees: an absolute error case grows two and a categorical case follows up
    // to two chains.
    std::array<std::size_t, kFamilies> trees{};
    std::array<std::size_t, kFamilies> finds{};
    // Finds that were shrunk, compared against shrinkPerFamily so that a frequent difference does
    // not use up the run's time.
    std::array<std::size_t, kFamilies> shrunk{};
    std::size_t nodes = 0;
    std::size_t chains = 0; // categorical chains grown without sample lists

    std::size_t allTrees() const { return std::accumulate(trees.begin(), trees.end(), 0ul); }
    std::size_t allFinds() const { return std::accumulate(finds.begin(), finds.end(), 0ul); }
};

Family familyOf(Draw& d) {
    return static_cast<Family>(d.below(kFamilies));
}

// Runs the case of one seed; prints a find with what it can shrink it to.
void runSeed(std::uint64_t seed, const Options& options, Totals& totals, bool verbose) {
    // The family is the seed's first draw and the filter comes after it, so a seed gives the same
    // case with or without --only.
    Draw d(seed);
    const Family family = familyOf(d);
    if (!options.families[family])
        return;
    ++totals.trees[family];
    // A replay shrinks its find whatever --shrink says.
    const bool shrinking = verbose || totals.shrunk[family] < options.shrinkPerFamily;
    std::ostringstream report;
    if (!categorical(family)) {
        const UnivariateCase c = makeUnivariate(d, family);
        if (verbose)
            std::cout << "seed " << seed << " " << kFamilyNames[family] << " " << c.about << "\n";
        const Comparison<UnivariateSplitCandidate> r = run(c);
        totals.nodes += r.nodes;
        if (r.ok())
            return;
        report << "FIND seed " << seed << " " << kFamilyNames[family] << " " << c.about
               << "\n  at node " << r.at.begin << ".." << r.at.end << " depth " << r.at.depth
               << " count " << r.at.count << "\n  " << r.mismatch;
        if (shrinking) {
            ++totals.shrunk[family];
            // Accepts any difference, not just the one first seen, so the shrunk case may show
            // another mismatch than the report's first lines.
            const auto fails = [](const UnivariateCase& x) { return !run(x).ok(); };
            // The failing node alone, if it fails as a root.
            UnivariateCase start = c;
            // Ends are inclusive: node 12..19 gives the 8 indices 12 to 19. The checks skip a find
            // that came without a usable node.
            if (r.at.end >= r.at.begin && r.at.end < c.size() && r.at.count > 0) {
                std::vector<std::size_t> range(r.at.end - r.at.begin + 1);
                std::iota(range.begin(), range.end(), r.at.begin);
                UnivariateCase alone = c.keep(range);
                alone.limits = cmp::everyNode(c.limits.minLeafSize);
                alone.limits.maxDepth = 1; // the root alone: quick to check while shrinking
                // A difference may need the whole tree, for instance through what the parent
                // handed down; then shrinking starts from the full case.
                if (fails(alone))
                    start = std::move(alone);
            }
            const UnivariateCase small = shrink(start, fails, 20.0);
            const Comparison<UnivariateSplitCandidate> s = run(small);
            report << "\n  shrunk (limits " << describeLimits(small.limits) << "): " << small.data()
                   << "\n  at node " << s.at.begin << ".." << s.at.end << ": " << s.mismatch;
        }
    } else {
        CategoricalCase c = makeCategorical(d, family);
        if (verbose)
            std::cout << "seed " << seed << " " << kFamilyNames[family] << " " << c.about << "\n";
        const CategoricalOutcome o = run(c);
        totals.nodes += o.chain.nodes + o.growth.nodes;
        totals.chains += o.followed;
        if (o.chain.ok() && o.growth.ok())
            return;
        // findBestSplit is followed if it differed, and chain growth otherwise.
        c.growth = o.chain.ok();
        const Comparison<CategoricalSplitCandidate> r = found(o, c.growth);
        report << "FIND seed " << seed << " " << kFamilyNames[family] << " " << c.about << "\n  "
               << (c.growth ? "chain growth" : "findBestSplit") << " at node "
               << cmp::describe(r.at) << "\n  " << r.mismatch;
        if (shrinking) {
            ++totals.shrunk[family];
            const auto fails = [](const CategoricalCase& x) {
                return !found(run(x), x.growth).ok();
            };
            // The failing node alone, if it fails as a root.
            CategoricalCase start = c;
            // Empty when an exception left no node; the full case is shrunk then.
            if (!r.at.samples.empty()) {
                CategoricalCase alone = c.keep(r.at.samples);
                // The node has fewer features left than the root, and they must go with its
                // samples for the new root to pose the same search.
                alone.features = r.at.features;
                if (fails(alone))
                    start = std::move(alone);
            }
            const CategoricalCase small = shrink(start, fails, 20.0);
            const Comparison<CategoricalSplitCandidate> s = found(run(small), small.growth);
            report << "\n  shrunk: " << small.data() << "\n  at node " << cmp::describe(s.at)
                   << "\n  " << s.mismatch;
        }
    }
    ++totals.finds[family];
    std::cout << report.str() << std::endl;
}

// next is one past the last seed run, so the printed range ends at next - 1.
void summary(const Totals& t, double seconds, std::uint64_t first, std::uint64_t next) {
    std::cout << "stress: " << t.allTrees() << " trees, " << t.nodes << " nodes compared, "
              << t.allFinds() << " finds in " << std::fixed << std::setprecision(1) << seconds
              << " s (seeds " << first << ".." << next - 1 << ")\n ";
    for (std::size_t f = 0; f < kFamilies; ++f) {
        std::cout << " " << kFamilyNames[f] << " " << t.trees[f];
        if (t.finds[f])
            std::cout << " (" << t.finds[f] << " finds)";
    }
    std::cout << "; " << t.chains << " categorical chains grown without sample lists"
              << std::defaultfloat << std::endl;
}

int usage(const char* program) {
    std::cerr << "usage: " << program
              << " [--seconds S] [--start SEED] [--seed SEED] [--only FAMILY,...] [--shrink N]\n"
                 "  --seconds S   run fresh seeds for S seconds (default: $STRESS_SECONDS or 60)\n"
                 "  --start SEED  first seed (default: from the clock)\n"
                 "  --seed SEED   replay one seed's case and describe it\n"
                 "  --only LIST   families:";
    for (const char* name : kFamilyNames)
        std::cerr << " " << name;
    std::cerr << "\n  --shrink N    shrink at most N finds per family (default 3)\n";
    // Exit status 2 marks a bad command line, 1 a run with finds and 0 a run without.
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    options.families.fill(true);
    // Read before the arguments, so --seconds overrides it. An empty variable is ignored.
    if (const char* env = std::getenv("STRESS_SECONDS"); env && *env)
        options.seconds = std::atof(env);
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        // Every option takes a value, so a last argument without one, such as --help, ends in the
        // usage text.
        if (k + 1 >= argc)
            return usage(argv[0]);
        const std::string value = argv[++k];
        if (arg == "--seconds") {
            options.seconds = std::atof(value.c_str());
        } else if (arg == "--start") {
            options.start = std::stoull(value);
            options.startGiven = true;
        } else if (arg == "--seed") {
            options.replay = std::stoull(value);
        } else if (arg == "--shrink") {
            options.shrinkPerFamily = std::stoul(value);
        } else if (arg == "--only") {
            // Clears the selection first: with --only given twice, the last one counts. An unknown
            // or empty name in the list gives the usage text.
            options.families.fill(false);
            std::stringstream list(value);
            for (std::string name; std::getline(list, name, ',');) {
                const auto it = std::find(kFamilyNames.begin(), kFamilyNames.end(), name);
                if (it == kFamilyNames.end())
                    return usage(argv[0]);
                options.families[static_cast<std::size_t>(it - kFamilyNames.begin())] = true;
            }
        } else {
            return usage(argv[0]);
        }
    }
    Totals totals;
    if (options.replay) {
        // A replay runs whatever family its seed draws, so an --only next to --seed has no effect.
        options.families.fill(true);
        runSeed(*options.replay, options, totals, true);
        summary(totals, 0.0, *options.replay, *options.replay + 1);
        return totals.allFinds() ? 1 : 0;
    }
    if (!options.startGiven) {
        // The multiplication may wrap around, which is well defined for unsigned integers; the
        // result only has to vary from run to run.
        options.start = static_cast<std::uint64_t>(
                            std::chrono::system_clock::now().time_since_epoch().count()) *
                        1000;
        options.start ^= std::random_device{}();
        options.start %= 1000000000000000ull; // short enough to type
    }
    std::cout << "stress: " << options.seconds << " s from seed " << options.start
              << " (replay a case with --seed SEED)" << std::endl;
    const auto began = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    std::uint64_t seed = options.start;
    double nextProgress = 60.0;
    // The clock is looked at between seeds, so the last case, with any shrinking, runs past the
    // limit.
    while (elapsed() < options.seconds) {
        runSeed(seed++, options, totals, false);
        if (elapsed() >= nextProgress) {
            summary(totals, elapsed(), options.start, seed);
            // Moves by a fixed minute instead of restarting from now. After one seed that lasts
            // past several marks, the overdue summaries follow after the next seeds.
            nextProgress += 60.0;
        }
    }
    summary(totals, elapsed(), options.start, seed);
    return totals.allFinds() ? 1 : 0;
}
