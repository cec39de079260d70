// The fast best-cut search must give exactly what the plain search gives: the
// same cut, the same node record to the last bit and the same cached child
// statistics, on every node of every tree, whatever the weights.
#include "FastSearchComparison.hpp"
#include "splitters/AbsoluteErrorSplitter.hpp"
#include "splitters/EntropySplitter.hpp"
#include "splitters/GiniSplitter.hpp"
#include "splitters/SquaredErrorSplitter.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace sorbinet;

namespace {

// One searched node against its twin, for checks of a single search.
inline void expectSameRecord(const UnivariateSplitCandidate& fast,
                             const UnivariateSplitCandidate& plain) {
    const std::string difference = sorbinet::testing::recordDifference(fast, plain);
    EXPECT_TRUE(difference.empty()) << difference;
}

enum class WeightKind {
    Unit,
    Integer,
    Counts,
    Fractional,
    WithZeros,
    WithNegatives,
    Tiny, // 1e-14: far below the median's absolute tie tolerance
    Nano  // float32(1e-9 * k) for k in 1..5
};

arma::Row<float> makeWeights(std::mt19937& rng, std::size_t n, WeightKind kind) {
    arma::Row<float> w(n);
    std::uniform_int_distribution<int> small(0, 4);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
        case WeightKind::Unit:
            w[i] = 1.0f;
            break;
        case WeightKind::Integer:
            w[i] = static_cast<float>(1 + small(rng));
            break;
        case WeightKind::Counts: // whole numbers with zeros
            w[i] = static_cast<float>(small(rng));
            break;
        case WeightKind::Fractional:
            w[i] = 0.01f + unit(rng);
            break;
        case WeightKind::WithZeros:
            w[i] = small(rng) == 0 ? 0.0f : unit(rng);
            break;
        case WeightKind::WithNegatives:
            w[i] = small(rng) == 0 ? -0.3f * unit(rng) : unit(rng);
            break;
        case WeightKind::Tiny:
            w[i] = 1e-14f;
            break;
        case WeightKind::Nano:
            w[i] = static_cast<float>(1e-9 * (1 + small(rng)));
            break;
        }
    }
    return w;
}

// Sorted feature values with runs of duplicates and near-duplicates.
arma::Row<float> makeValues(std::mt19937& rng, std::size_t n) {
    arma::Row<float> v(n);
    std::uniform_int_distribution<int> pick(0, 3);
    std::normal_distribution<float> normal;
    float current = normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
        switch (pick(rng)) {
        case 0:
            break; // a duplicate
        case 1:
            current = std::nextafter(current, 1e30f); // closer than the tolerance
            break;
        default:
            current += 0.01f + std::fabs(normal(rng));
        }
        v[i] = current;
    }
    return v;
}

// Grows a whole tree depth-first with the plain search, checking the fast
// search on every node against it on a twin splitter.
template <class Splitter>
void compareWholeTree(Splitter& fast, Splitter& plain, std::size_t minLeafSize) {
    const auto result = sorbinet::testing::compareWholeTree(fast, plain, minLeafSize);
    EXPECT_TRUE(result.ok()) << "node " << sorbinet::testing::describe(result.at) << "\n"
                             << result.mismatch;
}

struct Case {
    WeightKind weights;
    std::size_t outputs;
    unsigned long classes; // 0: regression
    std::size_t minLeafSize;
};

const Case kCases[] = {
    {WeightKind::Unit, 1, 2, 1},          // the common case, fixed two-class layout
    {WeightKind::Integer, 1, 3, 2},       // fixed three-class layout
    {WeightKind::Fractional, 1, 4, 0},    // minLeafSize 0 scores like 1
    {WeightKind::WithZeros, 1, 2, 3},     // zero weights: sides of weight 0
    {WeightKind::WithNegatives, 1, 2, 1}, // the bounds must not assume positive weights
    {WeightKind::Fractional, 1, 7, 1},    // a layout without a fixed kernel
    {WeightKind::Integer, 2, 3, 1},       // several outputs
    {WeightKind::WithZeros, 3, 2, 2},
    {WeightKind::Unit, 1, 0, 1}, // squared error
    {WeightKind::Fractional, 1, 0, 2},
    {WeightKind::WithNegatives, 1, 0, 1},
    {WeightKind::WithZeros, 2, 0, 1}, // squared error, two outputs
    // Weights so small that the median's tie tolerance, absolute, spans them.
    {WeightKind::Tiny, 1, 0, 1},
    {WeightKind::Nano, 1, 0, 1},
    {WeightKind::Nano, 2, 0, 2},
    {WeightKind::Nano, 1, 3, 1},
};

template <class Splitter>
void runClassification(const Case& c, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 40 + rng() % 400;
    const arma::Row<float> values = makeValues(rng, n);
    const arma::Row<float> weights = makeWeights(rng, n, c.weights);
    arma::Mat<unsigned long> labels(c.outputs, n);
    // Labels in runs, as sorted data with a signal has them.
    for (std::size_t j = 0; j < c.outputs; ++j) {
        unsigned long label = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (rng() % 3 == 0)
                label = rng() % c.classes;
            labels(j, i) = label;
        }
    }
    const std::vector<unsigned long> classes(c.outputs, c.classes);
    Splitter fast(values, weights, labels, classes);
    Splitter plain(values, weights, labels, classes);
    compareWholeTree(fast, plain, c.minLeafSize);
}

enum class TargetKind {
    Signal,    // a trend in the feature, with outliers
    Noise,     // no trend: many cuts score nearly alike
    Repeats,   // few whole values without a trend: ties, medians halfway between two values
    Alternate, // 0 0 1 1 0 0 ...: many cuts score exactly alike
    HeavyTails // a step plus Student t noise of 2 degrees of freedom: a few huge targets
};

// configure(fast) picks the fast splitter's path where it has several.
template <class Splitter, class Configure = void (*)(Splitter&)>
void runRegression(
    const Case& c, std::uint32_t seed, std::size_t extra = 0, TargetKind kind = TargetKind::Signal,
    Configure configure = [](Splitter&) {}) {
    std::mt19937 rng(seed);
    const std::size_t n = 40 + rng() % 400 + extra;
    const arma::Row<float> values = makeValues(rng, n);
    const arma::Row<float> weights = makeWeights(rng, n, c.weights);
    arma::Mat<float> targets(c.outputs, n);
    std::normal_distribution<float> normal;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < c.outputs; ++j) {
            switch (kind) {
            case TargetKind::Signal:
                targets(j, i) = (rng() % 4 == 0 ? 100.0f : 0.0f) +
                                values[i] * (1.0f + static_cast<float>(j)) + normal(rng);
                break;
            case TargetKind::Noise:
                targets(j, i) = normal(rng);
                break;
            case TargetKind::Repeats:
                targets(j, i) = static_cast<float>(rng() % 4);
                break;
            case TargetKind::Alternate:
                targets(j, i) = static_cast<float>((i / 2 + j) % 2);
                break;
            case TargetKind::HeavyTails: {
                const float a = normal(rng);
                const float b = normal(rng);
                targets(j, i) = (i < n / 3 ? 0.0f : 2.0f) +
                                normal(rng) / std::sqrt(std::max(0.5f * (a * a + b * b), 1e-6f));
                break;
            }
            }
        }
    }
    Splitter fast(values, weights, targets);
    Splitter plain(values, weights, targets);
    configure(fast);
    compareWholeTree(fast, plain, c.minLeafSize);
}

TEST(FastScan, MatchesThePlainSearchOnEveryNode) {
    for (const Case& c : kCases) {
        for (std::uint32_t seed = 1; seed <= 25; ++seed) {
            SCOPED_TRACE("case outputs=" + std::to_string(c.outputs) +
                         " classes=" + std::to_string(c.classes) + " minLeafSize=" +
                         std::to_string(c.minLeafSize) + " seed=" + std::to_string(seed));
            if (c.classes == 0) {
                runRegression<SquaredErrorSplitter>(c, seed);
                runRegression<AbsoluteErrorSplitter>(c, seed);
            } else {
                runClassification<GiniSplitter>(c, seed);
                runClassification<EntropySplitter>(c, seed);
            }
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Nodes long enough for the absolute-error search to refine its coarse grid
// in several rounds and to bound cuts one by one, and for the squared-error
// search to pass over whole strides of cuts: with a trend, without one (flat
// optima), with few repeated values and with exact ties.
TEST(FastScan, LongNodesMatchThePlainSearch) {
    struct LongCase {
        Case c;
        TargetKind targets;
    };
    const LongCase cases[] = {
        {{WeightKind::Unit, 1, 0, 1}, TargetKind::Signal},
        {{WeightKind::WithZeros, 1, 0, 5}, TargetKind::Signal},
        {{WeightKind::Fractional, 2, 0, 2}, TargetKind::Signal},
        // Larger leaves: without a trend the trees grow deep.
        {{WeightKind::Fractional, 1, 0, 40}, TargetKind::Noise},
        {{WeightKind::WithZeros, 2, 0, 40}, TargetKind::Noise},
        {{WeightKind::Integer, 1, 0, 40}, TargetKind::Repeats},
        {{WeightKind::Unit, 2, 0, 40}, TargetKind::Repeats},
        {{WeightKind::Unit, 1, 0, 40}, TargetKind::Alternate},
        {{WeightKind::Nano, 1, 0, 1}, TargetKind::Repeats},
        {{WeightKind::Tiny, 1, 0, 5}, TargetKind::Signal},
    };
    for (const LongCase& l : cases) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE("case " + std::to_string(&l - cases) + " seed " + std::to_string(seed));
            runRegression<AbsoluteErrorSplitter>(l.c, seed, 4000, l.targets);
            runRegression<SquaredErrorSplitter>(l.c, seed, 4000, l.targets);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Both of the absolute-error search's ways of bounding the cuts it does not score, sweeps
// of the sides (weights whose sums are exact) and gaps between scored cuts (any weights),
// against the plain search on whole trees: ties, zero weights, several outputs, heavy tails,
// leaves of one sample and larger, nodes long and short.
TEST(FastScan, AbsoluteErrorBoundsMatchThePlainSearch) {
    using Bounds = AbsoluteErrorSplitter::Bounds;
    const WeightKind kinds[] = {WeightKind::Unit,      WeightKind::Integer, WeightKind::Counts,
                                WeightKind::WithZeros, WeightKind::Tiny,    WeightKind::Nano};
    const TargetKind targetKinds[] = {TargetKind::Signal, TargetKind::Noise, TargetKind::Repeats,
                                      TargetKind::Alternate, TargetKind::HeavyTails};
    for (const Bounds bounds : {Bounds::sweepsWhereExact, Bounds::gaps}) {
        for (const WeightKind weights : kinds) {
            for (const TargetKind targets : targetKinds) {
                for (std::uint32_t seed = 1; seed <= 3; ++seed) {
                    const Case c{weights, 1 + seed % 3, 0,
                                 std::vector<std::size_t>{1, 2, 9}[seed - 1]};
                    SCOPED_TRACE("bounds " + std::to_string(static_cast<int>(bounds)) +
                                 " weights " + std::to_string(static_cast<int>(weights)) +
                                 " targets " + std::to_string(static_cast<int>(targets)) +
                                 " seed " + std::to_string(seed));
                    runRegression<AbsoluteErrorSplitter>(
                        c, seed + 300, seed == 3 ? 2500 : 0, targets,
                        [bounds](AbsoluteErrorSplitter& fast) { fast.useBounds(bounds); });
                    if (::testing::Test::HasFailure())
                        return;
                }
            }
        }
    }
}

// Whole gini and entropy trees of the fast search against the plain one.
void compareBothCriteria(const arma::Row<float>& values, const arma::Row<float>& weights,
                         const arma::Mat<unsigned long>& labels, unsigned long classes,
                         std::size_t minLeafSize) {
    const std::vector<unsigned long> counts(labels.n_rows, classes);
    GiniSplitter fastGini(values, weights, labels, counts);
    GiniSplitter plainGini(values, weights, labels, counts);
    compareWholeTree(fastGini, plainGini, minLeafSize);
    EntropySplitter fastEntropy(values, weights, labels, counts);
    EntropySplitter plainEntropy(values, weights, labels, counts);
    compareWholeTree(fastEntropy, plainEntropy, minLeafSize);
}

// Weights >= 0 whose sums are all exact let the search skip the cuts inside
// runs of equal labels (fractional weights in the table above do too). Long
// runs, pure stretches, ties across run ends, zero counts and several
// outputs, for both criteria and several leaf sizes.
TEST(FastScan, SkippingRunsMatchesThePlainSearch) {
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        const std::size_t n = 200 + rng() % 2000;
        const std::size_t outputs = 1 + seed % 2;
        const unsigned long classes = 2 + seed % 3;
        const std::size_t minLeafSize = std::vector<std::size_t>{1, 2, 7, 40}[seed % 4];
        const arma::Row<float> values = makeValues(rng, n);
        const arma::Row<float> weights =
            makeWeights(rng, n, seed % 3 == 0 ? WeightKind::Counts : WeightKind::Unit);
        arma::Mat<unsigned long> labels(outputs, n);
        const unsigned runChange = seed % 5 == 0 ? 400 : 12; // some trees with pure stretches
        for (std::size_t j = 0; j < outputs; ++j) {
            unsigned long label = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (rng() % runChange == 0)
                    label = rng() % classes;
                labels(j, i) = label;
            }
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        compareBothCriteria(values, weights, labels, classes, minLeafSize);
        if (::testing::Test::HasFailure())
            return;
    }
}

// Many classes of one output, with weights whose sums are exact: the entropy
// search estimates run ends from the running sum of the class terms. Labels
// in bands of the feature, blocks of classes in no order, and pure noise;
// layouts the compiler does not fix, up to a thousand classes.
TEST(FastScan, ManyClassesMatchThePlainSearch) {
    enum class Layout { Bands, Blocks, Noise };
    struct ManyCase {
        unsigned long classes;
        Layout layout;
        WeightKind weights;
        std::size_t minLeafSize;
    };
    const ManyCase cases[] = {
        {7, Layout::Noise, WeightKind::Unit, 1},     // the smallest free layout
        {16, Layout::Blocks, WeightKind::Counts, 2}, // blocks allowed: 16 flat statistics
        {33, Layout::Bands, WeightKind::Unit, 1},
        {300, Layout::Blocks, WeightKind::Integer, 5}, // whole weights 1 to 5
        {1000, Layout::Noise, WeightKind::Unit, 40},   // most classes absent from a side
        {1000, Layout::Bands, WeightKind::Counts, 1},
    };
    for (const ManyCase& c : cases) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            std::mt19937 rng(seed);
            const std::size_t n = 3000 + rng() % 3000;
            const arma::Row<float> values = makeValues(rng, n);
            const arma::Row<float> weights = makeWeights(rng, n, c.weights);
            std::vector<unsigned long> ofBlock(64);
            for (unsigned long& label : ofBlock)
                label = rng() % c.classes;
            arma::Mat<unsigned long> labels(1, n);
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned long band = i * c.classes / n;
                const bool noisy = c.layout == Layout::Noise || rng() % 3 == 0;
                labels(0, i) = noisy                       ? rng() % c.classes
                               : c.layout == Layout::Bands ? band
                                                           : ofBlock[i * ofBlock.size() / n];
            }
            SCOPED_TRACE("classes " + std::to_string(c.classes) + " case " +
                         std::to_string(&c - cases) + " seed " + std::to_string(seed));
            EntropySplitter fast(values, weights, labels, {c.classes});
            EntropySplitter plain(values, weights, labels, {c.classes});
            compareWholeTree(fast, plain, c.minLeafSize);
            EXPECT_TRUE(fast.fastSearch().plan.skipRuns);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// The running sum of the class terms, carried from move to move, stays within
// the bound its estimates are widened by: half of runningSumError for each
// side, against the terms' sum taken afresh in long double (whose own error
// is far below it), after every move of a whole scan.
TEST(FastScan, RunningClassTermsStayWithinTheirBound) {
    struct BoundCase {
        unsigned long classes;
        WeightKind weights;
    };
    const BoundCase cases[] = {
        {7, WeightKind::Unit},
        {50, WeightKind::Counts},
        {1000, WeightKind::Unit},
        {1000, WeightKind::Integer},
    };
    for (const BoundCase& c : cases) {
        std::mt19937 rng(static_cast<std::uint32_t>(c.classes));
        const std::size_t n = 20000;
        const arma::Row<float> values = arma::regspace<arma::Row<float>>(0, n - 1);
        const arma::Row<float> weights = makeWeights(rng, n, c.weights);
        arma::Mat<unsigned long> labels(1, n);
        for (std::size_t i = 0; i < n; ++i)
            labels(0, i) = rng() % 4 == 0 ? rng() % c.classes : rng() % 3; // a few heavy classes
        EntropySplitter splitter(values, weights, labels, {c.classes});
        const UnivariateSplitCandidate root = splitter.makeRoot();
        double smallest = INFINITY;
        for (const float w : weights)
            smallest = w > 0.0f ? std::min(smallest, static_cast<double>(w)) : smallest;
        SCOPED_TRACE("classes " + std::to_string(c.classes));
        splitter.withKernel([&](const auto& kernel) {
            auto left = kernel.zero();
            auto right = kernel.zero();
            splitter.flatFromStats(splitter.getStats(root), right.data());
            kernel.prepare(right.data());
            const std::size_t F = c.classes;
            ASSERT_EQ(right.size(), 2 * F + 1);
            const double perSide = kernel.runningSumError(root.weight, smallest, n) / 2.0;
            ASSERT_GT(perSide, 0.0);
            double worst = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                kernel.move(right.data(), left.data(), i);
                for (const auto* side : {&left, &right}) {
                    long double exact = 0.0L;
                    for (std::size_t m = 0; m < F; ++m)
                        exact += (*side)[F + m];
                    worst = std::max(worst, static_cast<double>(std::fabs((*side)[2 * F] - exact)));
                }
            }
            EXPECT_LE(worst, perSide);
        });
    }
}

// A feature of few distinct values: the runs are few and their targets mixed,
// so the search moves each run by its summed class weights. Unit and
// whole-number weights (with zeros), one and two outputs, class counts with
// fixed and free layouts, leaf sizes that cut inside runs. The last seeds
// have a few hundred values over longer features: summed runs outnumber the
// blocks of the long nodes, which pass over blocks, while short nodes list
// their runs.
TEST(FastScan, FewValuesMoveWholeRunsAsThePlainSearchDoes) {
    for (std::uint32_t seed = 1; seed <= 28; ++seed) {
        std::mt19937 rng(seed + 1000);
        const bool hundreds = seed > 24;
        const std::size_t n = hundreds ? 30000 + rng() % 10000 : 1500 + rng() % 5000;
        const std::size_t outputs = 1 + seed % 2;
        const unsigned long classes =
            hundreds ? 2 + seed % 2 : std::vector<unsigned long>{2, 3, 7, 12}[seed % 4];
        const std::size_t minLeafSize = std::vector<std::size_t>{1, 3, 50, 400}[(seed / 4) % 4];
        const std::size_t distinct = hundreds ? 400 + rng() % 200 : 2 + rng() % 9;
        std::vector<float> pool(distinct);
        for (std::size_t k = 0; k < distinct; ++k)
            pool[k] = static_cast<float>(k) * 0.5f - 1.0f;
        arma::Row<float> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = pool[rng() % distinct];
        values = arma::sort(values);
        const WeightKind kind = std::vector<WeightKind>{WeightKind::Unit, WeightKind::Counts,
                                                        WeightKind::Integer}[seed % 3];
        const arma::Row<float> weights = makeWeights(rng, n, kind);
        arma::Mat<unsigned long> labels(outputs, n);
        for (std::size_t j = 0; j < outputs; ++j) {
            // Labels drift with the value, so that the trees have cuts to find.
            for (std::size_t i = 0; i < n; ++i)
                labels(j, i) =
                    rng() % 3 == 0 ? rng() % classes : static_cast<unsigned long>(i * classes / n);
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n) + " values " +
                     std::to_string(distinct));
        compareBothCriteria(values, weights, labels, classes, minLeafSize);
        if (hundreds) {
            const std::vector<unsigned long> counts(outputs, classes);
            GiniSplitter fast(values, weights, labels, counts);
            GiniSplitter plain(values, weights, labels, counts);
            compareWholeTree(fast, plain, minLeafSize);
            EXPECT_FALSE(fast.fastSearch().runs.sums.empty());
            EXPECT_GT(fast.fastSearch().blocks.passedOver, 0u);
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

// Single nodes where a bound of the absolute-error search once failed, with the
// best cut worked out independently (in exact fractions, or in long double with
// a margin far above its rounding).
TEST(FastScan, AbsoluteErrorNodesKeepTheirBestCut) {
    struct NodeCase {
        const char* name;
        std::vector<float> values; // empty: the positions 0, 1, ...
        std::vector<float> weights;
        std::vector<float> targets;
        std::size_t minLeafSize;
        std::size_t bestLeftEnd;
    };
    const std::vector<NodeCase> cases = {
        // Weights of 1e-14 put every node within the median's absolute tie
        // tolerance: its median is the midpoint of the two middle values even
        // where the weight below is not half, so a side's deviation can fall as
        // the side grows.
        {"tiny weights",
         {},
         std::vector<float>(20, 1e-14f),
         {0, 2, 2, 1, 1, 2, 2, 0, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 1, 0},
         1,
         17},
        // Three weights of 1e16 among weights near 1, beyond 2^53: sums of
        // weights absorb the small ones, and rounding pointed the median of the
        // left side of cut 23 at a half of its tree that held none of the side,
        // which scored that side 0 and made cut 23 win the plain search.
        {"heavy weights among ordinary ones",
         {-5.94666784e+15f, -5.76125302e+15f, -5.32103981e+15f, -5.24155232e+15f, -4.69126017e+15f,
          -4.61159443e+15f, -3.81426194e+15f, -3.06510153e+15f, -2.55977635e+15f, -1.80498014e+15f,
          -1.17531101e+14f, -1.16498731e+14f, -1.12476285e+14f, -8.9918328e+13f,  -8.2430581e+13f,
          -7.80848543e+13f, -7.65233652e+13f, -5.42165969e+13f, -4.72523955e+13f, -4.18228187e+13f,
          -3.52454747e+13f, -2.64330281e+13f, -2.08387556e+13f, -1.99304329e+13f, -1.89820232e+13f,
          -2.10787074e+11f, -1.65746213e+11f, -1.58756979e+11f, -1.58201577e+11f, -1.46478023e+11f,
          -1.15002982e+11f, -1.11452938e+11f},
         {1.71123505f,  0.71166718f, 0.61477983f, 1.87445855f,  1.78132188f, 0.556539714f,
          1.4202311f,   1e16f,       1.20341146f, 1.83072639f,  1.35140312f, 0.840818703f,
          1.80520117f,  1e16f,       1.37419891f, 1.02990973f,  1.2966826f,  0.642929316f,
          1.89485264f,  1.57926893f, 1.86457837f, 1.68470848f,  1.70953047f, 1.49062097f,
          1.48481739f,  1e16f,       1.95850432f, 0.681343973f, 1.71847546f, 1.77164841f,
          0.846465051f, 1.92054856f},
         {1.92141955e+16f,  3.25193277e+16f,  1.25619783e+16f,  1.2366669e+16f,   -2.24824014e+16f,
          4.72559532e+16f,  1.04787163e+16f,  -3.20285182e+16f, 5.40399356e+16f,  3.08771491e+16f,
          -5.09784958e+16f, 2.95047503e+16f,  5.23809186e+16f,  5.04532256e+16f,  -1.44033425e+16f,
          -5.0729523e+15f,  -1.37115424e+16f, 3.55061382e+16f,  1.40566549e+16f,  -4.2298921e+16f,
          4.50599966e+16f,  -5.60928785e+16f, -3.52041225e+16f, -4.28022912e+16f, -5.39771303e+16f,
          1.03446961e+16f,  3.60147246e+16f,  -2.82513049e+16f, -2.23083307e+16f, 1.72093402e+16f,
          1.44280536e+16f,  1.29734577e+16f},
         7,
         7},
    };
    for (const NodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.targets.size();
        arma::Row<float> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = c.values.empty() ? static_cast<float>(i) : c.values[i];
        const arma::Row<float> weights(c.weights);
        const arma::Mat<float> targets(c.targets.data(), 1, n);
        AbsoluteErrorSplitter fast(values, weights, targets);
        AbsoluteErrorSplitter plain(values, weights, targets);
        UnivariateSplitCandidate fastRoot = fast.makeRoot();
        UnivariateSplitCandidate plainRoot = plain.makeRoot();
        ASSERT_TRUE(plain.findBestSplitPlain(plainRoot, c.minLeafSize));
        EXPECT_EQ(plainRoot.leftEnd, c.bestLeftEnd);
        ASSERT_TRUE(fast.findBestSplit(fastRoot, c.minLeafSize));
        expectSameRecord(fastRoot, plainRoot);
    }
}

// Long features whose searches pass over blocks of cuts: a step in the
// class rates (the optimum stands out), pure noise (many cuts score nearly
// alike) and a flat stretch, with two to six classes (the ceiling tries the
// corners of its box up to four), two outputs, whole-number weights with zeros
// and leaf sizes that cut inside blocks. Some blocks must be passed over, and
// the runs listed both stretch by stretch and for the whole feature.
TEST(FastScan, BlocksPassedOverHoldNoBetterCut) {
    bool listedWhole = false;
    bool listedApart = false;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        std::mt19937 rng(seed + 2000);
        const std::size_t n = 6000 + rng() % 14000;
        const std::size_t outputs = seed % 4 == 3 ? 2 : 1;
        const unsigned long classes = std::vector<unsigned long>{2, 3, 4, 6}[seed % 4];
        const std::size_t minLeafSize = std::vector<std::size_t>{1, 30, 400}[seed % 3];
        const arma::Row<float> values = makeValues(rng, n);
        const arma::Row<float> weights =
            makeWeights(rng, n, seed % 2 == 0 ? WeightKind::Counts : WeightKind::Unit);
        arma::Mat<unsigned long> labels(outputs, n);
        for (std::size_t j = 0; j < outputs; ++j) {
            for (std::size_t i = 0; i < n; ++i) {
                const unsigned long band = static_cast<unsigned long>(3 * i / n) % classes;
                switch ((seed + j) % 3) {
                case 0: // a step: the band's class 70% of the time
                    labels(j, i) = rng() % 10 < 7 ? band : rng() % classes;
                    break;
                case 1:
                    labels(j, i) = rng() % classes;
                    break;
                default: // a flat middle third of one class
                    labels(j, i) = band == 1 ? 1 : rng() % classes;
                }
            }
        }
        const std::vector<unsigned long> counts(outputs, classes);
        SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n));
        GiniSplitter fastGini(values, weights, labels, counts);
        GiniSplitter plainGini(values, weights, labels, counts);
        compareWholeTree(fastGini, plainGini, minLeafSize);
        EXPECT_GT(fastGini.fastSearch().blocks.passedOver, 0u);
        // Deep trees list more than the feature stretch by stretch, and then
        // the whole feature's runs once; shallow ones need only stretches.
        (fastGini.fastSearch().runs.listed ? listedWhole : listedApart) = true;
        EntropySplitter fastEntropy(values, weights, labels, counts);
        EntropySplitter plainEntropy(values, weights, labels, counts);
        compareWholeTree(fastEntropy, plainEntropy, minLeafSize);
        EXPECT_GT(fastEntropy.fastSearch().blocks.passedOver, 0u);
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_TRUE(listedWhole && listedApart);
}

// One output's labels find their runs along admissible cuts directly; the
// same labels given twice, as two outputs, take the general way: both must
// give the same run ends and purity. Ties, near-ties and runs of labels of
// every length, whole-number weights with zeros.
TEST(FastScan, RunsOfOneOutputMatchThoseOfTheGeneralWay) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed + 3000);
        const std::size_t n = 600 + rng() % 9000;
        const arma::Row<float> values = makeValues(rng, n);
        const arma::Row<float> weights =
            makeWeights(rng, n, seed % 2 == 0 ? WeightKind::Counts : WeightKind::Unit);
        arma::Mat<unsigned long> one(1, n);
        const unsigned change = std::vector<unsigned>{2, 5, 40}[seed % 3];
        unsigned long label = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (rng() % change == 0)
                label = rng() % 3;
            one(0, i) = label;
        }
        const arma::Mat<unsigned long> twice = arma::join_cols(one, one);
        GiniSplitter direct(values, weights, one, {3});
        GiniSplitter general(values, weights, twice, {3, 3});
        UnivariateSplitCandidate root = direct.makeRoot();
        UnivariateSplitCandidate twin = general.makeRoot();
        direct.findBestSplit(root, 1);
        general.findBestSplit(twin, 1);
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_TRUE(direct.fastSearch().plan.skipRuns && general.fastSearch().plan.skipRuns);
        // The whole feature's runs, and a stretch's, either way.
        for (const auto& [start, last, listedFirst] :
             {std::tuple{std::size_t{0}, n - 2, false}, std::tuple{n / 3 + 1, 2 * n / 3, true}}) {
            LargeVector<std::size_t> endsA, endsB;
            LargeVector<unsigned char> pureA, pureB;
            listRunEnds(direct, start, last, listedFirst, endsA, pureA);
            listRunEnds(general, start, last, listedFirst, endsB, pureB);
            EXPECT_TRUE(std::equal(endsA.begin(), endsA.end(), endsB.begin(), endsB.end()));
            EXPECT_TRUE(std::equal(pureA.begin(), pureA.end(), pureB.begin(), pureB.end()));
            EXPECT_GT(endsA.size(), 2u);
        }
    }
}

// The run ends against their definition, worked out sample by sample: an
// admissible cut ends a run when the samples from the admissible cut before
// it to the one after it do not all share their targets; the first and last
// admissible cuts are listed too, and a run is pure when its samples all
// share their targets. Listed for the whole feature, and for stretches from
// an admissible cut to another one, which need not read what lies outside.
// Ties, near-ties, runs of every length, one output and two.
TEST(FastScan, RunEndsFollowTheirDefinition) {
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
        std::mt19937 rng(seed + 5000);
        const std::size_t n = 50 + rng() % 3000;
        const std::size_t outputs = 1 + seed % 2;
        const arma::Row<float> values = makeValues(rng, n);
        const arma::Row<float> weights(n, arma::fill::ones);
        arma::Mat<unsigned long> labels(outputs, n);
        const unsigned change = std::vector<unsigned>{2, 3, 9, 60}[seed % 4];
        for (std::size_t j = 0; j < outputs; ++j) {
            unsigned long label = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (rng() % change == 0)
                    label = rng() % 3;
                labels(j, i) = label;
            }
        }
        GiniSplitter splitter(values, weights, labels, std::vector<unsigned long>(outputs, 3));
        const auto shared = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from + 1; i <= to; ++i)
                if (arma::any(labels.col(i) != labels.col(from)))
                    return false;
            return true;
        };
        std::vector<std::size_t> admissible;
        for (std::size_t c = 0; c + 1 < n; ++c)
            if (values[c] + 1e-7f < values[c + 1])
                admissible.push_back(c);
        if (admissible.size() < 2)
            continue;
        // The listing of admissible cuts a .. b (indices into admissible).
        const auto expected = [&](std::size_t a, std::size_t b) {
            std::vector<std::size_t> ends{admissible[a]};
            for (std::size_t k = a + 1; k < b; ++k)
                if (!shared(admissible[k - 1] + 1, admissible[k + 1]))
                    ends.push_back(admissible[k]);
            if (b > a)
                ends.push_back(admissible[b]);
            return ends;
        };
        const auto check = [&](std::size_t a, std::size_t b, bool whole) {
            LargeVector<std::size_t> ends;
            LargeVector<unsigned char> pure;
            if (whole)
                listRunEnds(splitter, 0, n - 2, false, ends, pure);
            else
                listRunEnds(splitter, admissible[a] + 1, admissible[b], true, ends, pure);
            const std::vector<std::size_t> want = expected(a, b);
            ASSERT_EQ(std::vector<std::size_t>(ends.begin(), ends.end()), want)
                << "cuts " << admissible[a] << " .. " << admissible[b];
            ASSERT_EQ(pure.size(), ends.size());
            for (std::size_t k = whole ? 0 : 1; k < ends.size(); ++k)
                EXPECT_EQ(pure[k] != 0, shared(k == 0 ? 0 : ends[k - 1] + 1, ends[k]))
                    << "run ending at " << ends[k];
        };
        SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n));
        check(0, admissible.size() - 1, true);
        for (int trial = 0; trial < 20; ++trial) {
            std::size_t a = rng() % admissible.size();
            std::size_t b = rng() % admissible.size();
            check(std::min(a, b), std::max(a, b), false);
        }
        if (::testing::Test::HasFailure())
            return;
    }
}

// The ceiling of a block against the plain search's v of cuts whose left
// side lies in its box: never below any of them, and for up to four classes
// no further above the best corner than its rounding margin.
template <class Splitter>
void checkBlockCeiling(double tolerance) {
    std::mt19937 rng(77);
    for (const std::size_t classes : {2u, 3u, 4u, 5u, 7u}) {
        for (const std::size_t outputs : {1u, 2u}) {
            const std::vector<unsigned long> counts(outputs, classes);
            const std::size_t width = outputs * classes;
            // The splitter only lends its layout and arithmetic here.
            arma::Row<float> values(2 * classes, arma::fill::zeros);
            arma::Row<float> ones(2 * classes, arma::fill::ones);
            arma::Mat<unsigned long> labels(outputs, 2 * classes);
            for (std::size_t i = 0; i < 2 * classes; ++i)
                labels.col(i).fill(i % classes);
            Splitter splitter(values, ones, labels, counts);
            for (int trial = 0; trial < 300; ++trial) {
                std::vector<double> parent(width), low(width), high(width);
                double W = 0.0;
                for (std::size_t m = 0; m < width; ++m) {
                    parent[m] = static_cast<double>(rng() % 2000);
                    const auto a = parent[m] > 0 ? rng() % static_cast<unsigned>(parent[m] + 1) : 0;
                    const auto b = parent[m] > 0 ? rng() % static_cast<unsigned>(parent[m] + 1) : 0;
                    low[m] = static_cast<double>(std::min(a, b));
                    high[m] = static_cast<double>(std::max(a, b));
                }
                for (std::size_t m = 0; m < classes; ++m)
                    W += parent[m];
                // Each output's classes must weigh the same: even out the rest.
                for (std::size_t j = 1; j < outputs; ++j) {
                    for (std::size_t m = 0; m < classes; ++m) {
                        parent[j * classes + m] = parent[m];
                        low[j * classes + m] = low[m];
                        high[j * classes + m] = high[m];
                    }
                }
                if (W <= 0.0)
                    continue;
                const double ceiling =
                    splitter.blockCeiling(low.data(), high.data(), parent.data(), W);
                const auto plainV = [&](const std::vector<double>& left) {
                    std::vector<double> right(width);
                    for (std::size_t m = 0; m < width; ++m)
                        right[m] = parent[m] - left[m];
                    double leftWeight = 0.0;
                    for (std::size_t m = 0; m < classes; ++m)
                        leftWeight += left[m];
                    const double rightWeight = W - leftWeight;
                    const double leftScore = splitter.flatScore(left.data(), 0, 0);
                    const double rightScore = splitter.flatScore(right.data(), 0, 0);
                    return (-rightWeight * rightScore) - (leftScore * leftWeight);
                };
                double bestCorner = -INFINITY;
                std::vector<double> x(width);
                for (std::size_t corner = 0; corner < (std::size_t{1} << classes); ++corner) {
                    for (std::size_t m = 0; m < width; ++m)
                        x[m] = (corner >> (m % classes)) & 1 ? high[m] : low[m];
                    bestCorner = std::max(bestCorner, plainV(x));
                }
                ASSERT_GE(ceiling, bestCorner) << "classes " << classes << " trial " << trial;
                for (int inside = 0; inside < 20; ++inside) {
                    for (std::size_t m = 0; m < classes; ++m) {
                        const auto span = static_cast<unsigned>(high[m] - low[m]) + 1;
                        x[m] = low[m] + static_cast<double>(rng() % span);
                        for (std::size_t j = 1; j < outputs; ++j)
                            x[j * classes + m] = x[m];
                    }
                    ASSERT_GE(ceiling, plainV(x));
                }
                if (classes <= 4) {
                    EXPECT_LE(ceiling - bestCorner, tolerance * W * static_cast<double>(outputs));
                }
            }
        }
    }
}

// Up to four classes, the ceiling is the best corner's v widened by the
// rounding bounds alone: tolerance bounds the widening, per unit of weight.
TEST(FastScan, BlockCeilingBoundsEveryCutInItsBox) {
    checkBlockCeiling<GiniSplitter>(1e-9);
    checkBlockCeiling<EntropySplitter>(1e-6);
}

// A squared-error kernel's own stride sweep (two lanes at a time) leaves the
// sides and the stride's summary exactly as the plain sweep, move by move and
// cut by cut, leaves them: unit weights and others, cuts scored from inside the
// stride, signed zeros and targets far apart in size.
template <class Kernel>
void compareStrideSweeps(const Kernel& kernel, std::size_t n, std::mt19937& rng) {
    if constexpr (requires(double* d, SquaredErrorSplitter::StrideBound& bound) {
                      kernel.sweep(d, d, std::size_t{0}, std::size_t{0}, std::size_t{0}, bound);
                  }) {
        std::normal_distribution<double> start(0.0, 50.0);
        for (std::size_t trial = 0; trial < 200; ++trial) {
            const std::size_t from = rng() % n;
            const std::size_t to = std::min(n - 1, from + rng() % 160);
            const std::size_t firstScored = from + rng() % (to - from + 2);
            const std::array<double, 2> parent = {start(rng), std::fabs(start(rng))};
            std::array<double, 2> left = {trial % 7 == 0 ? -0.0 : start(rng), start(rng)};
            std::array<double, 2> right = {parent[0] - left[0], parent[1] - left[1]};
            std::array<double, 2> plainLeft = left;
            std::array<double, 2> plainRight = right;
            SquaredErrorSplitter::StrideBound packed(parent.data());
            SquaredErrorSplitter::StrideBound plain(parent.data());
            kernel.sweep(left.data(), right.data(), from, to, firstScored, packed);
            sweepStride(kernel, plainLeft.data(), plainRight.data(), from, to, firstScored, plain);
            const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
            SCOPED_TRACE("stride " + std::to_string(from) + ".." + std::to_string(to) +
                         " scored from " + std::to_string(firstScored));
            for (std::size_t m = 0; m < 2; ++m) {
                EXPECT_EQ(bits(left[m]), bits(plainLeft[m]));
                EXPECT_EQ(bits(right[m]), bits(plainRight[m]));
            }
            EXPECT_EQ(bits(packed.lowL), bits(plain.lowL));
            EXPECT_EQ(bits(packed.highL), bits(plain.highL));
            EXPECT_EQ(bits(packed.dev), bits(plain.dev));
            EXPECT_EQ(bits(packed.lowQ), bits(plain.lowQ));
            if (::testing::Test::HasFailure())
                return;
        }
    } else {
        GTEST_SKIP() << "no sweep of its own on this machine";
    }
}

TEST(FastScan, StrideSweepOfItsOwnMatchesThePlainOne) {
    for (const WeightKind kind : {WeightKind::Unit, WeightKind::Fractional, WeightKind::WithZeros,
                                  WeightKind::WithNegatives}) {
        std::mt19937 rng(17 + static_cast<std::uint32_t>(kind));
        const std::size_t n = 600;
        const arma::Row<float> values = makeValues(rng, n);
        const arma::Row<float> weights = makeWeights(rng, n, kind);
        arma::Mat<float> targets(1, n);
        std::normal_distribution<float> normal;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned pick = rng() % 8;
            targets(0, i) = pick == 0   ? 0.0f
                            : pick == 1 ? -0.0f
                            : pick == 2 ? 3e7f * normal(rng)
                                        : normal(rng);
        }
        SquaredErrorSplitter splitter(values, weights, targets);
        SCOPED_TRACE("weights " + std::to_string(static_cast<int>(kind)));
        splitter.withKernel([&](const auto& kernel) {
            compareStrideSweeps(kernel, n, rng);
            return 0;
        });
        // Both kernels, whichever the splitter picked for these weights.
        if (kind == WeightKind::Unit)
            compareStrideSweeps(
                SquaredErrorSplitter::Kernel<1>{weights.memptr(), targets.memptr(), 1}, n, rng);
        if (::testing::Test::HasFailure())
            return;
    }
}

// A long node with a flat optimum, where many cuts score alike: every cut
// near the top must be scored exactly, and the first of equal cuts must win.
TEST(FastScan, FlatOptimumKeepsTheFirstOfEqualCuts) {
    const std::size_t n = 4000;
    arma::Row<float> values(n);
    arma::Row<float> weights(n, arma::fill::ones);
    arma::Mat<unsigned long> labels(1, n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(i);
        labels(0, i) = (i / 2) % 2; // 0 0 1 1 0 0 1 1 ...: many cuts tie
    }
    GiniSplitter fast(values, weights, labels, {2});
    GiniSplitter plain(values, weights, labels, {2});
    compareWholeTree(fast, plain, 1);
    EntropySplitter fastEntropy(values, weights, labels, {2});
    EntropySplitter plainEntropy(values, weights, labels, {2});
    compareWholeTree(fastEntropy, plainEntropy, 1);
}

} // namespace
