/*
 * Pins down the behaviour of the categorical splitters and of the discretizers that train a tree
 * on them. The splitter tests build small weighted data sets by hand and check scores, predictions
 * and node statistics for lists of sample indices, with expected values that can be worked out on
 * paper. The discretizer tests share one five-sample example: they train it, then route feature
 * rows to bins, read the sides of the root split, and call methods before and after training.
 * Error cases compare the full exception message, so rewording a message breaks them.
 */
#include "TestSupport.hpp"
#include "categorical/CategoricalClassificationSplitter.hpp"
#include "categorical/CategoricalDiscretizers.hpp"
#include "categorical/CategoricalRegressionSplitter.hpp"
#include "categorical/CriterionType.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace sorbinet;

namespace {

constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();
using sorbinet::testing::kUntrained;

// Catches just E, so an exception of an unrelated type escapes and fails the test by itself. When
// nothing is thrown, the marker text returned at the end cannot equal an expected message, so the
// comparison fails and shows why.
template <class E, class F>
std::string messageOf(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

using Samples = std::vector<std::size_t>;

// Two outputs over four samples: output 0 has classes {0, 0, 1, 1} of 2,
// output 1 has {0, 1, 2, 2} of 3. The splitters never look at X.
struct ClassData {
    arma::Mat<float> X = arma::Mat<float>(1, 4, arma::fill::zeros);
    arma::Row<float> weights = arma::Row<float>(4, arma::fill::ones);
    // One row per output and one column per sample, so label values in row i must stay below
    // classes[i].
    arma::Mat<unsigned long> labels = {{0, 0, 1, 1}, {0, 1, 2, 2}};
    std::vector<std::size_t> classes = {2, 3};
    std::vector<std::size_t> features = {0};
};

TEST(CategoricalClassificationSplitter, ListsWithoutWeight) {
    ClassData d;
    d.weights = {0.0f, 0.0f, 1.0f, 1.0f};
    for (const CriterionType criterion : {Gini, Entropy}) {
        CategoricalClassificationSplitter splitter(d.X, d.weights, d.labels, d.classes, d.features,
                                                   criterion);
        EXPECT_EQ(splitter.score({}), 0.0);
        EXPECT_EQ(splitter.score({0, 1}), 0.0); // weights sum to 0
        // Even with no samples, the statistics keep one slot per class, two for the first output
        // and three for the second.
        EXPECT_EQ(splitter.statsForSamples({}), (NodeStats{{0.0, 0.0}, {0.0, 0.0, 0.0}}));
        EXPECT_EQ(splitter.predict({}), (std::vector<unsigned long>{0, 0}));
    }
}

TEST(CategoricalClassificationSplitter, ScoresSumOverOutputs) {
    ClassData d;
    CategoricalClassificationSplitter gini(d.X, d.weights, d.labels, d.classes, d.features, Gini);
    CategoricalClassificationSplitter entropy(d.X, d.weights, d.labels, d.classes, d.features,
                                              Entropy);
    // {2, 3} is pure in both outputs.
    EXPECT_EQ(gini.score({2, 3}), 0.0);
    // Exact equality is deliberate: a pure node must give exactly zero, so classes with no weight
    // must not bring a NaN out of 0 * log 0.
    EXPECT_EQ(entropy.score({2, 3}), 0.0);
    EXPECT_EQ(gini.score({3}), 0.0);
    // Gini 0.5 + (1 - 6/16); entropy 1 + 1.5.
    EXPECT_DOUBLE_EQ(gini.score({0, 1, 2, 3}), 1.125);
    // In output 1 the class shares are 1/4, 1/4 and 1/2, giving 0.5 + 0.5 + 0.5 = 1.5. The
    // logarithm is therefore base 2.
    EXPECT_DOUBLE_EQ(entropy.score({0, 1, 2, 3}), 2.5);
    // Samples 1, 2 and 3 have labels 0, 1, 1 in output 0 and 1, 2, 2 in output 1. Class 0 of
    // output 1 keeps its slot with weight 0.
    EXPECT_EQ(gini.statsForSamples({1, 2, 3}), (NodeStats{{1.0, 2.0}, {0.0, 1.0, 2.0}}));
}

TEST(CategoricalClassificationSplitter, PredictionsBreakTiesTowardsTheSmallerClass) {
    ClassData d;
    d.weights = {1.0f, 2.0f, 2.0f, 1.0f};
    CategoricalClassificationSplitter splitter(d.X, d.weights, d.labels, d.classes, d.features,
                                               Gini);
    // Output 0: 3 against 3; output 1: classes 0, 1, 2 weigh 1, 2 and 3.
    EXPECT_EQ(splitter.predict({0, 1, 2, 3}), (std::vector<unsigned long>{0, 2}));
    // Both outputs tie at 2 against 2; in output 1 class 0 is absent.
    EXPECT_EQ(splitter.predict({1, 2}), (std::vector<unsigned long>{0, 1}));
    EXPECT_EQ(splitter.predict({2, 3}), (std::vector<unsigned long>{1, 2}));
}

TEST(CategoricalClassificationSplitter, ConstructorChecksCriterionFirst) {
    ClassData d;
    const std::vector<std::size_t> wrongLength = {2};
    // Both the criterion and the class count list are wrong here, and the criterion message must
    // win. The last case repeats the short list with a valid criterion to show that the length
    // check does run.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  CategoricalClassificationSplitter(d.X, d.weights, d.labels, wrongLength,
                                                    d.features, SquaredError);
              }),
              "CategoricalClassificationSplitter requires Gini or Entropy");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  CategoricalClassificationSplitter(d.X, d.weights, d.labels, d.classes, d.features,
                                                    static_cast<CriterionType>(-1));
              }),
              "CategoricalClassificationSplitter requires Gini or Entropy");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  CategoricalClassificationSplitter(d.X, d.weights, d.labels, wrongLength,
                                                    d.features, Gini);
              }),
              "nClassesPerOutput length must equal y.n_rows");
}

// Output 0 holds 1, 2, 3, 10; output 1 holds 0, 4, 4, 8.
struct RegressionData {
    arma::Mat<float> X = arma::Mat<float>(1, 4, arma::fill::zeros);
    arma::Row<float> weights = arma::Row<float>(4, arma::fill::ones);
    arma::Mat<float> targets = {{1.0f, 2.0f, 3.0f, 10.0f}, {0.0f, 4.0f, 4.0f, 8.0f}};
    std::vector<std::size_t> features = {0};
};

TEST(CategoricalRegressionSplitter, ListsWithoutWeight) {
    RegressionData d;
    // Samples 0 and 1 have targets but no weight, so a weighted mean or median over them would
    // divide by zero or have no middle. Score and prediction must fall back to zero instead.
    d.weights = {0.0f, 0.0f, 1.0f, 1.0f};
    for (const CriterionType criterion : {SquaredError, AbsoluteError}) {
        CategoricalRegressionSplitter splitter(d.X, d.weights, d.features, d.targets, criterion);
        EXPECT_EQ(splitter.score({}), 0.0);
        EXPECT_EQ(splitter.score({0, 1}), 0.0);
        EXPECT_EQ(splitter.predict({}), (std::vector<float>{0.0f, 0.0f}));
        EXPECT_EQ(splitter.predict({0, 1}), (std::vector<float>{0.0f, 0.0f}));
    }
    CategoricalRegressionSplitter squared(d.X, d.weights, d.features, d.targets, SquaredError);
    EXPECT_EQ(squared.statsForSamples({}), (NodeStats{{0.0, 0.0}, {0.0, 0.0}}));
    CategoricalRegressionSplitter absolute(d.X, d.weights, d.features, d.targets, AbsoluteError);
    // Under AbsoluteError the statistics hold one empty list per output even when samples are
    // given, whereas SquaredError fills two numbers per output.
    EXPECT_EQ(absolute.statsForSamples({0, 1, 2}), (NodeStats{{}, {}}));
}

TEST(CategoricalRegressionSplitter, SingleSampleAndTwoOutputs) {
    RegressionData d;
    CategoricalRegressionSplitter squared(d.X, d.weights, d.features, d.targets, SquaredError);
    CategoricalRegressionSplitter absolute(d.X, d.weights, d.features, d.targets, AbsoluteError);
    EXPECT_EQ(absolute.score({3}), 0.0);
    // The squared score is allowed a rounding error, while the absolute score of a single sample
    // must be exactly zero.
    EXPECT_NEAR(squared.score({3}), 0.0, 1e-12);
    EXPECT_EQ(squared.predict({3}), (std::vector<float>{10.0f, 8.0f}));
    EXPECT_EQ(absolute.predict({3}), (std::vector<float>{10.0f, 8.0f}));
    // Variances 12.5 + 8; absolute deviations from the medians 2.5 and 4: 2.5 + 2.
    EXPECT_DOUBLE_EQ(squared.score({0, 1, 2, 3}), 20.5);
    EXPECT_DOUBLE_EQ(absolute.score({0, 1, 2, 3}), 4.5);
    EXPECT_EQ(squared.predict({0, 1, 2, 3}), (std::vector<float>{4.0f, 4.0f}));
    EXPECT_EQ(absolute.predict({0, 1, 2, 3}), (std::vector<float>{2.5f, 4.0f}));
    // Each output holds the sum of its targets and the sum of their squares: 2 + 10 = 12 and 4 +
    // 100 = 104, then 4 + 8 = 12 and 16 + 64 = 80.
    EXPECT_EQ(squared.statsForSamples({1, 3}), (NodeStats{{12.0, 104.0}, {12.0, 80.0}}));
}

TEST(CategoricalRegressionSplitter, MedianAndWeightedMean) {
    RegressionData unit;
    CategoricalRegressionSplitter median(unit.X, unit.weights, unit.features, unit.targets,
                                         AbsoluteError);
    // The sample lists are out of target order on purpose, since the median must not depend on the
    // order of the indices.
    EXPECT_EQ(median.predict({2, 0, 1})[0], 2.0f); // 1, 2, 3
    EXPECT_EQ(median.predict({2, 0})[0], 2.0f);    // 1 and 3: the midpoint
    EXPECT_EQ(median.predict({1, 0, 3})[0], 2.0f); // 1, 2, 10

    RegressionData heavy;
    heavy.weights = {1.0f, 1.0f, 3.0f, 1.0f};
    CategoricalRegressionSplitter weightedMedian(heavy.X, heavy.weights, heavy.features,
                                                 heavy.targets, AbsoluteError);
    CategoricalRegressionSplitter weightedMean(heavy.X, heavy.weights, heavy.features,
                                               heavy.targets, SquaredError);
    // Target 1 carries weight 1 of 4, short of half, so the median moves on to 3. With unit
    // weights the same pair gave the midpoint 2.
    EXPECT_EQ(weightedMedian.predict({2, 0})[0], 3.0f); // weight 3 on target 3
    EXPECT_EQ(weightedMean.predict({0, 2})[0], 2.5f);   // (1 + 9) / 4
}

TEST(CategoricalRegressionSplitter, UnknownCriterion) {
    RegressionData d;
    // Unlike the classification splitter, this constructor accepts an unknown criterion, and the
    // error appears on first use.
    CategoricalRegressionSplitter splitter(d.X, d.weights, d.features, d.targets,
                                           static_cast<CriterionType>(3));
    const std::string message =
        "CategoricalRegressionSplitter requires SquaredError or AbsoluteError";
    EXPECT_EQ(splitter.score({}), 0.0); // never reaches the criterion
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { splitter.score({0}); }), message);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { splitter.predict({0}); }), message);
    // Statistics need the criterion to choose their layout, so even an empty list throws here,
    // while score returns early.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { splitter.statsForSamples({}); }), message);
}

// K1 (row 0): samples 0 and 1; K2: sample 2; K3: sample 3; sample 4 none.
struct WorkedExample {
    arma::Mat<float> X = {{1, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}};
    arma::Col<unsigned long long> features = {0, 1, 2};
    arma::Mat<unsigned long> y = {{0, 0, 1, 1, 0}};
    std::vector<unsigned long> classes = {2};
    // Left empty and passed to Train as it is, which accepts it in place of one weight per sample.
    arma::Row<float> weights;

    // A maxDepth of 0 does not stop growth: with this default the tree still splits at the root.
    void train(CategoricalClassificationDiscretizer& disc, unsigned long maxDepth = 0) {
        disc.Train(X, features, y, classes, 1, 1e-7, maxDepth, 0, weights);
    }
};

TEST(CategoricalRouting, RouteToBin) {
    CategoricalClassificationDiscretizer disc;
    // Before training there are no feature indices, so one value already fails the length check.
    // An empty row matches the length and gets as far as the untrained check, which shows the
    // order of the two.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { disc.routeToBin({1.0f}); }),
              "featureValues length must match trained featureIndices count");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { disc.routeToBin({}); }), kUntrained);

    WorkedExample w;
    w.train(disc);
    EXPECT_EQ(disc.routeToBin({0.0f, 0.0f, 1.0f}), 2u);
    // K1 and K3 are both set, and the bin of the category asked about first wins.
    EXPECT_EQ(disc.routeToBin({1.0f, 0.0f, 1.0f}), 0u);
    EXPECT_EQ(disc.routeToBin({0.0f, 0.0f, 0.0f}), 4u);
    EXPECT_EQ(disc.routeToBin({kNaNF, 0.49f, kNaNF}), 4u);
    EXPECT_EQ(disc.routeToBin({kNaNF, 0.5f, 1.0f}), 1u);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { disc.routeToBin({1.0f, 0.0f}); }),
              "featureValues length must match trained featureIndices count");

    // The chain asks for row 0 first; once row 0 is no longer listed the
    // question cannot be answered.
    disc.featureIndices = {5, 1, 2};
    EXPECT_EQ(messageOf<std::runtime_error>([&] { disc.routeToBin({0.0f, 0.0f, 1.0f}); }),
              "routing split feature not in featureIndices");
}

TEST(CategoricalRouting, RootSplitSides) {
    CategoricalClassificationDiscretizer disc;
    EXPECT_TRUE(disc.getRootSplitSides(7).empty());
    WorkedExample w;
    w.train(disc);
    // The root separates K1 from the rest, so slot 0 holds 1 and the slots of K2 and K3 hold 0.
    // The argument comes back in slot 4, the bin of rows with no category. Under Gini, cutting off
    // K1 leaves 3/5 * 4/9 = 0.267, against 0.3 for K2 or K3.
    EXPECT_EQ(disc.getRootSplitSides(7), (std::vector<std::size_t>{1, 0, 0, 0, 7}));
    w.features = {1}; // K2 only: a split that is not worth making
    // With a single class there is no impurity to remove, so the tree stays one leaf. Training the
    // same object again must also drop the earlier root split.
    w.y = {{0, 0, 0, 0, 0}};
    w.train(disc);
    EXPECT_EQ(disc.numLeaves, 1u);
    EXPECT_TRUE(disc.getRootSplitSides(7).empty());
}

TEST(CategoricalTrain, ProcessLeavesNeedsAGrownTree) {
    WorkedExample w;
    const arma::Row<float> weights(5, arma::fill::ones);
    const std::vector<std::size_t> featureIndices = {0, 1, 2};
    const std::vector<std::size_t> classes = {2};
    CategoricalClassificationSplitter splitter(w.X, weights, w.y, classes, featureIndices, Gini);
    CategoricalClassificationDiscretizer disc;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { disc.processLeaves(w.X, splitter); }),
              "tree must be fit before leaves are processed");
    w.train(disc);
    // Train runs through to state 2, and processLeaves refuses both that state and the untrained
    // one. The refused call must leave the finished predictions in place.
    EXPECT_EQ(disc.treeState, 2);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { disc.processLeaves(w.X, splitter); }),
              "tree must be fit before leaves are processed");
    EXPECT_EQ(disc.getBinPredictions().size(), 5u); // still trained
}

TEST(CategoricalTrain, InvalidCriterionIsRejectedBeforeAnythingChanges) {
    WorkedExample w;
    CategoricalClassificationDiscretizer classification;
    w.train(classification);
    // The criterion is a plain field that can change between trainings, so Train has to reject a
    // bad value itself.
    classification.criterion = SquaredError;
    arma::Col<unsigned long long> other = {2};
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  classification.Train(w.X, other, w.y, w.classes, 1, 1e-7, 0, 0, w.weights);
              }),
              "CategoricalClassificationSplitter requires Gini or Entropy");
    // Had Train stored the new list {2} before failing, the three-value row below would no longer
    // match the trained length. Old indices and old tree have to survive together.
    EXPECT_EQ(classification.featureIndices, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(classification.routeToBin({0.0f, 0.0f, 1.0f}), 2u);

    CategoricalRegressionDiscretizer regression;
    const arma::Mat<float> targets = {{0.0f, 0.0f, 1.0f, 1.0f, 0.0f}};
    regression.Train(w.X, w.features, targets, 1, 1e-7, 0, 0, w.weights);
    // The regression splitter can be constructed with this value, so construction alone does not
    // protect the trained state. The error still has to surface before Train replaces anything.
    regression.criterion = static_cast<CriterionType>(3);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { regression.Train(w.X, other, targets, 1, 1e-7, 0, 0, w.weights); }),
              "CategoricalRegressionSplitter requires SquaredError or AbsoluteError");
    EXPECT_EQ(regression.featureIndices, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(regression.getBinPredictions().size(), 5u);
}

} // namespace
