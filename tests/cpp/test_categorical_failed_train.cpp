// A categorical Train that fails at any allocation, during growth and leaf
// processing included, leaves a trained object exactly as it was, and a
// fresh one untrained. Every operator new of this program can be made to
// throw std::bad_alloc after a given number of allocations; the test fails
// each allocation of a Train in turn.
#include "categorical/CategoricalDiscretizers.hpp"
#include "categorical/CriterionType.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Allocations left before the next one fails; negative: none fails.
long allocationsLeft = -1;
bool allocationFailed = false;

void* allocate(std::size_t bytes, std::size_t alignment) {
    if (allocationsLeft == 0) {
        allocationFailed = true;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0)
        --allocationsLeft;
    bytes = bytes == 0 ? 1 : bytes;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t))
        p = std::malloc(bytes);
    else if (posix_memalign(&p, alignment, bytes) != 0)
        p = nullptr;
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t bytes) {
    return allocate(bytes, 0);
}
void* operator new[](std::size_t bytes) {
    return allocate(bytes, 0);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return allocate(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return allocate(bytes, static_cast<std::size_t>(alignment));
}
// The non-throwing forms too, so that every allocation comes from malloc and
// is released by the free below (with AddressSanitizer's forms, a mismatch).
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes, static_cast<std::size_t>(alignment));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes, static_cast<std::size_t>(alignment));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

using namespace sorbinet;

namespace {

// Everything a trained categorical object holds.
template <class D>
auto stateOf(const D& d) {
    std::vector<std::tuple<bool, std::size_t, std::size_t, std::size_t, std::size_t>> nodes;
    for (const CategoricalTreeNode& node : d.nodes)
        nodes.emplace_back(node.isLeaf, node.bin, node.splitFeature, node.restChild, node.inBin);
    std::vector<std::vector<std::size_t>> leaves;
    for (const CategoricalLeaf& leaf : d.leaves)
        leaves.push_back(leaf.samples);
    return std::make_tuple(d.trainState, d.treeState, d.numLeaves, d.featureIndices,
                           d.binSampleIndices, d.binSampleCounts, d.binWeights, d.binStats,
                           d.binPredictions, nodes, leaves, d.criterion);
}

// Indicator rows 0..3 (sample 9 has none, sample 4 has two); two outputs.
struct Problem {
    arma::Mat<float> X = {{1, 1, 0, 0, 1, 0, 0, 1, 0, 0},
                          {0, 0, 1, 0, 1, 0, 0, 0, 1, 0},
                          {0, 0, 0, 1, 0, 1, 0, 0, 0, 0},
                          {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}};
    arma::Col<unsigned long long> features = {0, 1, 2, 3};
    arma::Mat<unsigned long> labels = {{0, 0, 1, 1, 2, 2, 0, 0, 1, 2},
                                       {1, 1, 0, 0, 1, 0, 1, 1, 0, 0}};
    std::vector<unsigned long> classes = {3, 2};
    arma::Mat<float> targets = {{0.5f, 1, 4, 4.5f, 2, 7, 0, 1, 4, 3},
                                {1, 1, 0, 0, 2, 0, 1, 1, 0, 5}};
    arma::Row<float> weights = {1, 2, 1, 1, 3, 1, 1, 2, 1, 1};
};

// Trains `trained` on prior data, then fails each allocation of a Train on
// other data in turn: every failure must leave both objects as they were.
// Ends once the Train gets through all its allocations.
template <class D, class TrainPrior, class TrainOther>
void failEachAllocation(CriterionType criterion, TrainPrior trainPrior, TrainOther trainOther) {
    D trained;
    trained.criterion = criterion;
    trainPrior(trained);
    const auto before = stateOf(trained);
    D fresh;
    fresh.criterion = criterion;
    const auto untrained = stateOf(fresh);
    long failures = 0;
    for (long k = 0;; ++k) {
        for (D* d : {&trained, &fresh}) {
            allocationsLeft = k;
            allocationFailed = false;
            bool failed = false;
            try {
                trainOther(*d);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            const bool reached = allocationFailed;
            allocationsLeft = -1;
            if (!reached) {
                // Every allocation went through: the Train succeeded.
                ASSERT_FALSE(failed);
                EXPECT_GT(failures, 10);
                D reference;
                reference.criterion = criterion;
                trainOther(reference);
                EXPECT_EQ(stateOf(*d), stateOf(reference));
                if (d == &fresh)
                    return;
                continue;
            }
            ASSERT_TRUE(failed) << "allocation " << k;
            ++failures;
            EXPECT_EQ(stateOf(*d), d == &trained ? before : untrained) << "allocation " << k;
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// failEachAllocation for each criterion, with unit weights and with weights
// whose sums are not exact in every order (the two ways of growth).
// train(d, features, targets, maxDepth, weights) trains d.
template <class D, class Targets, class Train>
void failEachAllocationOfEachSetting(std::initializer_list<CriterionType> criteria,
                                     const Targets& targets, Train train) {
    const Problem p;
    for (const CriterionType criterion : criteria) {
        for (const bool unitWeights : {true, false}) {
            SCOPED_TRACE("criterion " + std::to_string(criterion) + " unit weights " +
                         std::to_string(unitWeights));
            arma::Row<float> weights;
            if (!unitWeights) {
                weights = p.weights;
                weights[3] = 1e-30f;
            }
            const Targets reversed = arma::fliplr(targets);
            failEachAllocation<D>(
                criterion,
                [&](D& d) { train(d, arma::Col<unsigned long long>{3, 2}, reversed, 1, {}); },
                [&](D& d) { train(d, p.features, targets, 0, weights); });
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TEST(CategoricalFailedTrain, ClassificationKeepsTheObjectAtEveryAllocation) {
    const Problem p;
    failEachAllocationOfEachSetting<CategoricalClassificationDiscretizer>(
        {Gini, Entropy}, p.labels,
        [&](CategoricalClassificationDiscretizer& d, arma::Col<unsigned long long> features,
            const arma::Mat<unsigned long>& labels, unsigned long maxDepth,
            const arma::Row<float>& weights) {
            d.Train(p.X, features, labels, p.classes, 1, 1e-7, maxDepth, 0, weights);
        });
}

TEST(CategoricalFailedTrain, RegressionKeepsTheObjectAtEveryAllocation) {
    const Problem p;
    failEachAllocationOfEachSetting<CategoricalRegressionDiscretizer>(
        {SquaredError, AbsoluteError}, p.targets,
        [&](CategoricalRegressionDiscretizer& d, arma::Col<unsigned long long> features,
            const arma::Mat<float>& targets, unsigned long maxDepth,
            const arma::Row<float>& weights) {
            d.Train(p.X, features, targets, 1, 1e-7, maxDepth, 0, weights);
        });
}

} // namespace
