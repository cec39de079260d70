// The categorical fast search must choose what the plain search chooses, with
// the same gain to the last bit and the same side lists, on every node.
#include "FastSearchComparison.hpp"
#include "categorical/AbsoluteErrorSides.hpp"
#include "categorical/CategoricalClassificationSplitter.hpp"
#include "categorical/CategoricalRegressionSplitter.hpp"
#include "categorical/CategoryIndex.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace sorbinet;

namespace {

std::uint64_t bitsOf(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

struct Problem {
    arma::Mat<float> X;
    arma::Row<float> weights;
    arma::Mat<unsigned long> labels;
    arma::Mat<float> targets;
    std::vector<std::size_t> features;
};

// One-hot or multi-hot indicators with samples of no category and NaN cells;
// features list a row twice and leave one row out.
Problem makeProblem(std::uint32_t seed, bool multiHot, bool fractionalWeights,
                    std::size_t outputs) {
    std::mt19937 rng(seed);
    const std::size_t rows = 6;
    const std::size_t n = 30 + rng() % 200;
    Problem p;
    p.X.zeros(rows, n);
    for (std::size_t s = 0; s < n; ++s) {
        if (rng() % 10 == 0)
            continue; // no category
        p.X(rng() % rows, s) = 1.0f;
        if (multiHot && rng() % 3 == 0)
            p.X(rng() % rows, s) = 0.75f;
        if (rng() % 17 == 0)
            p.X(rng() % rows, s) = std::nanf("");
    }
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    p.weights.set_size(n);
    for (std::size_t s = 0; s < n; ++s)
        p.weights[s] = fractionalWeights ? unit(rng) * 3.0f : static_cast<float>(rng() % 3);
    p.labels.set_size(outputs, n);
    p.targets.set_size(outputs, n);
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t j = 0; j < outputs; ++j) {
            // Labels and targets that depend on the category, with noise.
            std::size_t first = 0;
            while (first < rows && !(p.X(first, s) >= 0.5f))
                ++first;
            p.labels(j, s) = (first + j + (rng() % 4 == 0 ? 1 : 0)) % 3;
            p.targets(j, s) = static_cast<float>(first) + unit(rng);
        }
    }
    p.features = {2, 0, 1, 4, 2, 3}; // row 2 twice, row 5 never
    return p;
}

// findBestSplit against findBestSplitPlain down the first eight nodes of the chain.
template <class Splitter>
void compareChain(Splitter& splitter, std::size_t minLeafSize) {
    const auto result = sorbinet::testing::compareChain(splitter, minLeafSize, 8);
    EXPECT_TRUE(result.ok()) << "node " << sorbinet::testing::describe(result.at) << "\n"
                             << result.mismatch;
}

TEST(CategoricalFastSearch, ClassificationMatchesThePlainSearch) {
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        for (const bool multiHot : {false, true}) {
            for (const bool fractional : {false, true}) { // fractional: often not exact
                const std::size_t outputs = 1 + seed % 2;
                const Problem p = makeProblem(seed, multiHot, fractional, outputs);
                const std::vector<std::size_t> classes(outputs, 3);
                for (const CriterionType criterion : {Gini, Entropy}) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + " multiHot " +
                                 std::to_string(multiHot) + " fractional " +
                                 std::to_string(fractional) + " criterion " +
                                 std::to_string(criterion));
                    CategoricalClassificationSplitter splitter(p.X, p.weights, p.labels, classes,
                                                               p.features, criterion);
                    compareChain(splitter, seed % 3);
                    if (::testing::Test::HasFailure())
                        return;
                }
            }
        }
    }
}

TEST(CategoricalFastSearch, RegressionMatchesThePlainSearch) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        for (const bool multiHot : {false, true}) {
            const std::size_t outputs = 1 + seed % 2;
            const Problem p = makeProblem(seed, multiHot, seed % 3 == 0, outputs);
            for (const CriterionType criterion : {SquaredError, AbsoluteError}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + " criterion " +
                             std::to_string(criterion));
                CategoricalRegressionSplitter splitter(p.X, p.weights, p.features, p.targets,
                                                       criterion);
                compareChain(splitter, seed % 3);
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
}

// A chain grown without sample lists must see every node as the plain search
// does: the same count, weight and score of each child, the same split and
// gain to the last bit. Returns whether the splitter followed the chain.
template <class Splitter>
bool compareChainGrowth(Splitter& splitter, std::size_t minLeafSize) {
    bool followed = false;
    const auto result = sorbinet::testing::compareChainGrowth(splitter, minLeafSize, followed);
    EXPECT_TRUE(result.ok()) << "node " << sorbinet::testing::describe(result.at) << "\n"
                             << result.mismatch;
    return followed;
}

// Every splitter that follows chains, on one-hot and multi-hot problems,
// with integer or fractional weights (often exact sums still) and, for
// absolute error, targets with many ties (the median between two targets).
TEST(CategoricalFastSearch, ChainGrowthMatchesThePlainSearch) {
    std::size_t chains = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        for (const bool multiHot : {false, true}) {
            for (const bool fractional : {false, true}) {
                const std::size_t outputs = 1 + seed % 2;
                Problem p = makeProblem(seed, multiHot, fractional, outputs);
                if (seed % 2 == 0)
                    p.targets = arma::round(p.targets * 2.0f) / 2.0f;
                SCOPED_TRACE("seed " + std::to_string(seed) + " multiHot " +
                             std::to_string(multiHot) + " fractional " +
                             std::to_string(fractional));
                const std::vector<std::size_t> classes(outputs, 3);
                CategoricalClassificationSplitter gini(p.X, p.weights, p.labels, classes,
                                                       p.features, Gini);
                CategoricalRegressionSplitter absolute(p.X, p.weights, p.features, p.targets,
                                                       AbsoluteError);
                chains += compareChainGrowth(gini, seed % 3);
                chains += compareChainGrowth(absolute, seed % 3);
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
    EXPECT_GT(chains, 100u); // most problems have exact weight sums
}

// Labels spread over many classes, most of which never occur: the search
// then keeps bins only for the classes that occur and sparse histograms per
// category, and must still choose and score as the plain search does. With
// spread false, the labels are the ranks 0..4 of the spread ones instead.
Problem withSpreadLabels(Problem p, std::uint32_t seed, bool spread = true) {
    const unsigned long values[] = {0, 15, 7321, 9000, 14999};
    for (std::size_t s = 0; s < p.labels.n_cols; ++s) {
        for (std::size_t j = 0; j < p.labels.n_rows; ++j) {
            const unsigned long rank = (p.labels(j, s) + j + seed) % 5;
            p.labels(j, s) = spread ? values[rank] : rank;
        }
    }
    return p;
}

TEST(CategoricalFastSearch, ClassificationWithManyClassesMatchesThePlainSearch) {
    std::size_t chains = 0;
    for (std::uint32_t seed = 1; seed <= 16; ++seed) {
        for (const bool multiHot : {false, true}) {
            const std::size_t outputs = 1 + seed % 2;
            const Problem p = withSpreadLabels(makeProblem(seed, multiHot, false, outputs), seed);
            const std::vector<std::size_t> classes(outputs, 15000);
            for (const CriterionType criterion : {Gini, Entropy}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + " multiHot " +
                             std::to_string(multiHot) + " criterion " + std::to_string(criterion));
                CategoricalClassificationSplitter searched(p.X, p.weights, p.labels, classes,
                                                           p.features, criterion);
                compareChain(searched, seed % 3);
                CategoricalClassificationSplitter grown(p.X, p.weights, p.labels, classes,
                                                        p.features, criterion);
                chains += compareChainGrowth(grown, seed % 3);
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
    EXPECT_EQ(chains, 64u);
}

// The chain a splitter grows: each split's feature, gain and both children's
// counts, weights and scores, as bits.
std::vector<std::uint64_t> chainOf(CategoricalClassificationSplitter& splitter,
                                   std::size_t minLeafSize) {
    std::vector<std::uint64_t> trace;
    CategoricalSplitCandidate node;
    if (!splitter.startChain(node))
        return trace;
    trace.push_back(bitsOf(node.score));
    while (splitter.searchChain(node, minLeafSize)) {
        CategoricalSplitCandidate rest;
        CategoricalSplitCandidate category;
        splitter.splitChain(node, rest, category);
        trace.insert(trace.end(),
                     {node.splitFeature, bitsOf(node.gain), category.count, bitsOf(category.weight),
                      bitsOf(category.score), rest.count, bitsOf(rest.weight), bitsOf(rest.score)});
        for (const std::size_t f : node.features) {
            if (f != node.splitFeature)
                rest.features.push_back(f);
        }
        node = rest;
    }
    return trace;
}

// Classes that no sample has change no score: labels spread over class
// counts far beyond them, up to counts whose sum does not fit in 64 bits,
// grow the chain of their ranks among five classes, bit for bit.
TEST(CategoricalFastSearch, ClassesThatNoSampleHasChangeNothing) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        const Problem ranked =
            withSpreadLabels(makeProblem(seed, seed % 2 == 0, false, 2), seed, false);
        const Problem p = withSpreadLabels(makeProblem(seed, seed % 2 == 0, false, 2), seed);
        const std::vector<std::size_t> fitting(2, 5);
        for (const std::size_t count :
             {std::size_t{15000}, std::size_t{1} << 40, std::size_t{1} << 63}) {
            const std::vector<std::size_t> many(2, count);
            for (const CriterionType criterion : {Gini, Entropy}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + " count " + std::to_string(count) +
                             " criterion " + std::to_string(criterion));
                CategoricalClassificationSplitter reference(ranked.X, ranked.weights, ranked.labels,
                                                            fitting, ranked.features, criterion);
                CategoricalClassificationSplitter wide(p.X, p.weights, p.labels, many, p.features,
                                                       criterion);
                const std::vector<std::uint64_t> expected = chainOf(reference, seed % 3);
                EXPECT_GT(expected.size(), 1u);
                EXPECT_EQ(chainOf(wide, seed % 3), expected);
            }
        }
    }
}

// Lists are scored from one presorted order instead of a sort by value: the
// result must be Criterion::absoluteError's to the last bit, with repeated
// targets, signed zeros, zero weights of both signs, repeated samples, and
// NaN targets (where the order cannot come from integer keys).
TEST(CategoricalFastSearch, PresortedAbsoluteErrorMatchesTheCriterion) {
    for (const bool withNaN : {true, false}) {
        SCOPED_TRACE(withNaN ? "NaN targets" : "finite targets");
        std::mt19937 rng(7);
        const std::size_t n = 500;
        arma::Mat<float> X(1, n, arma::fill::zeros);
        arma::Mat<float> targets(1, n);
        arma::Row<float> weights(n);
        const float pool[] = {-1.0f, -0.0f, 0.0f, 0.5f, 0.5f, 2.0f, 3.0f, std::nanf("")};
        const float weightPool[] = {0.0f, -0.0f, 0.5f, 1.0f};
        for (std::size_t s = 0; s < n; ++s) {
            targets(0, s) = pool[rng() % (withNaN ? 8 : 7)];
            weights[s] = weightPool[rng() % 4];
        }
        const std::vector<std::size_t> features;
        CategoricalRegressionSplitter splitter(X, weights, features, targets, AbsoluteError);
        for (int trial = 0; trial < 300; ++trial) {
            std::vector<std::size_t> list;
            const std::size_t size = 1 + rng() % (n + n / 8); // short lists too
            for (std::size_t k = 0; k < size; ++k)
                list.push_back(rng() % n); // any order, repeats allowed
            const AbsoluteErrorResult expected = Criterion::absoluteError(
                splitter.ysForSamples(0, list), splitter.wsForSamples(list));
            const std::vector<float> median = splitter.predict(list);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(median[0]),
                      std::bit_cast<std::uint32_t>(static_cast<float>(expected.median)))
                << median[0] << " vs " << expected.median;
            if (splitter.weightOf(list) > 0.0) {
                const double score = splitter.score(list);
                EXPECT_TRUE(std::bit_cast<std::uint64_t>(score) ==
                                std::bit_cast<std::uint64_t>(expected.mae) ||
                            (std::isnan(score) && std::isnan(expected.mae)))
                    << score << " vs " << expected.mae;
            }
        }
    }
}

// The scores of a category's two sides in the chain, without side lists: for
// every output, each side's error must be Criterion::absoluteErrorPresorted of
// that side's samples in absoluteError's order, to the last bit, and the in
// side's count and weight its own. rest lists the samples of the rest node.
void expectSidesMatchTheirLists(const Problem& p, const std::vector<std::size_t>& rest) {
    const CategoryIndex index(p.X, p.features);
    const ActiveCategories active(index, p.features);
    // Slots number the distinct rows in the order the features list them.
    std::vector<std::size_t> rowOfSlot;
    for (const std::size_t f : p.features) {
        if (std::find(rowOfSlot.begin(), rowOfSlot.end(), f) == rowOfSlot.end())
            rowOfSlot.push_back(f);
    }
    ASSERT_EQ(active.size(), rowOfSlot.size());
    for (std::size_t a = 0; a < rowOfSlot.size(); ++a)
        ASSERT_EQ(active.slotOfRow(rowOfSlot[a]), a);
    for (std::size_t j = 0; j < p.targets.n_rows; ++j) {
        std::vector<std::size_t> sorted = rest;
        std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t c) {
            return Criterion::targetBefore(p.targets(j, a), p.weights[a], p.targets(j, c),
                                           p.weights[c]);
        });
        std::vector<RestSample> order;
        for (const std::size_t s : sorted)
            order.push_back({p.targets(j, s), p.weights[s], index.code(s), s});
        const AbsoluteErrorSides sides(order, active);
        for (std::size_t a = 0; a < active.size(); ++a) {
            std::vector<float> inYs, inWs, outYs, outWs;
            double inWeight = 0.0;
            for (const std::size_t s : sorted) {
                const bool has = hasCategory(p.X(rowOfSlot[a], s));
                (has ? inYs : outYs).push_back(p.targets(j, s));
                (has ? inWs : outWs).push_back(p.weights[s]);
                inWeight += has ? static_cast<double>(p.weights[s]) : 0.0;
            }
            SCOPED_TRACE("output " + std::to_string(j) + " slot " + std::to_string(a));
            EXPECT_EQ(sides.inCount(a), inYs.size());
            EXPECT_EQ(bitsOf(sides.inWeight(a)), bitsOf(inWeight));
            const double inError = Criterion::absoluteErrorPresorted(inYs, inWs).mae;
            const double outError = Criterion::absoluteErrorPresorted(outYs, outWs).mae;
            EXPECT_EQ(bitsOf(sides.inError(a)), bitsOf(inError))
                << sides.inError(a) << " vs " << inError;
            EXPECT_EQ(bitsOf(sides.outError(a)), bitsOf(outError))
                << sides.outError(a) << " vs " << outError;
        }
    }
}

// Rows are categories, columns samples; features {0, 1, 2}.
Problem smallProblem(arma::Mat<float> X, arma::Mat<float> targets, arma::Row<float> weights) {
    return {std::move(X), std::move(weights), {}, std::move(targets), {0, 1, 2}};
}

TEST(AbsoluteErrorSides, MatchTheScoresOfTheirLists) {
    const Problem table[] = {
        // K0 holds every sample: its out side is empty.
        smallProblem({{1, 1, 1, 1}, {0, 1, 0, 0}, {0, 0, 0, 1}}, {{1, 2, 3, 4}}, {1, 1, 1, 1}),
        // Exactly half the weight below the median on both sides of K0.
        smallProblem({{1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}}, {{1, 2, 3, 4}}, {1, 1, 1, 1}),
        // K1's samples weigh nothing; sample 3 has no category.
        smallProblem({{1, 0, 1, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}}, {{5, -1, 5, 0}}, {2, 0, 0.5, 4}),
        // Multi-hot samples, repeated targets, two outputs.
        smallProblem({{1, 1, 0, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, 1, 0, 1}},
                     {{2, 2, 2, 7, 1}, {-3, 0.5, 0.5, 0.5, 9}}, {1, 3, 1, 0.25, 2}),
    };
    for (std::size_t c = 0; c < std::size(table); ++c) {
        SCOPED_TRACE("table row " + std::to_string(c));
        std::vector<std::size_t> all(table[c].X.n_cols);
        std::iota(all.begin(), all.end(), std::size_t{0});
        expectSidesMatchTheirLists(table[c], all);
    }
    // The random problems (NaN cells, a row listed twice, one never), half
    // with ties among the targets, on a rest node that has lost some samples.
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Problem p = makeProblem(seed, seed % 2 == 0, false, 1 + seed % 2);
        if (seed % 4 < 2)
            p.targets = arma::round(p.targets * 2.0f) / 2.0f;
        std::vector<std::size_t> rest;
        for (std::size_t s = 0; s < p.X.n_cols; ++s) {
            if (s % 5 != seed % 5)
                rest.push_back(s);
        }
        expectSidesMatchTheirLists(p, rest);
    }
}

} // namespace
