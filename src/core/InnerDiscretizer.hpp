#pragma once

#include "splitters/NodeStats.hpp"

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorbinet {

inline constexpr const char* kUntrainedMessage =
    "Cannot use discretizer outputs without first training it";

// Discretizers are neither copied nor assigned: training builds a fresh
// object and swaps its state in.
class InnerDiscretizerBase {
public:
    InnerDiscretizerBase() = default;
    InnerDiscretizerBase(const InnerDiscretizerBase&) = delete;
    InnerDiscretizerBase& operator=(const InnerDiscretizerBase&) = delete;
    virtual ~InnerDiscretizerBase() = default;
};

// The trained outputs every discretizer shares, one entry per bin: the tree's
// leaves first, then one extra last bin (missing values, or no category).
// They move as one: a field added here is swapped in with the rest.
template <class S>
struct TrainedOutputs {
    int trainState = 0;
    std::vector<std::vector<std::size_t>> binSampleIndices;
    std::vector<std::size_t> binSampleCounts;
    std::vector<double> binWeights;
    std::vector<std::vector<S>> binStats;
    std::size_t numLeaves = 0; // leaves of the tree, without the extra bin
};

template <class S>
class InnerDiscretizer : public InnerDiscretizerBase, public TrainedOutputs<S> {
public:
    virtual std::size_t getNumLeaves() const { return this->numLeaves; }
    virtual bool isTrained() const { return this->trainState == 1; }
    virtual void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const = 0;
    virtual std::size_t routeToBin(const std::vector<float>& featureValues) const = 0;
    virtual std::vector<std::size_t> getRootSplitSides(std::size_t /*missingSide*/) const {
        return {};
    }

    virtual const std::vector<std::vector<std::size_t>>& getInSampleDiscretizations() const {
        requireTrained();
        return this->binSampleIndices;
    }
    virtual std::vector<std::vector<std::size_t>>& getInSampleDiscretizations() {
        requireTrained();
        return this->binSampleIndices;
    }
    virtual const std::vector<std::size_t>& getBinSampleCounts() const {
        requireTrained();
        return this->binSampleCounts;
    }
    virtual std::vector<std::size_t>& getBinSampleCounts() {
        requireTrained();
        return this->binSampleCounts;
    }
    virtual const std::vector<double>& getLeafNodeWeights() const {
        requireTrained();
        return this->binWeights;
    }
    virtual std::vector<double>& getLeafNodeWeights() {
        requireTrained();
        return this->binWeights;
    }

protected:
    void requireTrained() const {
        if (this->trainState != 1)
            throw std::runtime_error(kUntrainedMessage);
    }

    // Exchanges every trained output with another discretizer's: training runs
    // on a fresh object and is installed only once it has succeeded.
    void swapOutputs(InnerDiscretizer& other) noexcept {
        std::swap<TrainedOutputs<S>>(*this, other);
    }
};

using Stats = std::vector<double>;

class ClassificationDiscretizer : public virtual InnerDiscretizer<Stats> {
public:
    virtual void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                       const arma::Mat<unsigned long>& y,
                       const std::vector<unsigned long>& nClassesPerOutput,
                       unsigned long minLeafSize, double minGainSplit, unsigned long maxDepth,
                       unsigned long maxLeafNodes, const arma::Row<float>& sample_weights) = 0;
};

class RegressionDiscretizer : public virtual InnerDiscretizer<Stats> {
public:
    virtual void Train(const arma::Mat<float>& X, arma::Col<unsigned long long>& features,
                       const arma::Mat<float>& y, unsigned long minLeafSize, double minGainSplit,
                       unsigned long maxDepth, unsigned long maxLeafNodes,
                       const arma::Row<float>& sample_weights) = 0;
};

class UnivariateThresholds {
public:
    virtual ~UnivariateThresholds() = default;
    virtual const std::vector<double>& getThresholds() const = 0;
};

} // namespace sorbinet
