#pragma once

#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CategoricalTree.hpp"
#include "core/GrowTree.hpp"
#include "core/InnerDiscretizer.hpp"

#include <armadillo>

#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorbinet {

// Bins samples by their categories (indicator rows of X). The tree is a chain:
// each split takes the samples that have one category as a bin and goes on
// with the rest. Bins: the category leaves in the order chosen, the last rest
// leaf, then one bin for training samples that have none of the categories.
template <class S, class P>
class CategoricalDiscretizer : public virtual InnerDiscretizer<S> {
public:
    using SplitterType = CategoricalSplitter<S, P>;

    int treeState = 0; // 0 nothing grown or growing, 1 grown, 2 leaves processed
    std::vector<std::size_t> featureIndices;
    std::vector<P> binPredictions; // one per bin, the no-category bin included
    std::vector<CategoricalTreeNode> nodes;
    std::vector<CategoricalLeaf> leaves;

    void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
        this->requireTrained();
        bins.zeros(X.n_cols);
        if (X.n_cols == 0)
            return;
        const unsigned long noCategoryBin = this->binStats.size() - 1;
        for (std::size_t i = 0; i < X.n_cols; ++i) {
            bins[i] = noCategoryBin;
            for (const std::size_t f : featureIndices) {
                if (hasCategory(X(f, i))) { // bounds-checked: X may have fewer rows
                    bins[i] = routeColumn(X, i);
                    break;
                }
            }
        }
    }

    std::size_t routeColumn(const arma::Mat<float>& X, std::size_t column) const {
        this->requireTrained();
        const CategoricalTreeNode* node = &nodes[0];
        while (!node->isLeaf) {
            if (hasCategory(X(node->splitFeature, column)))
                return node->inBin;
            node = &nodes[node->restChild];
        }
        return node->bin;
    }

    // featureValues: one value per entry of featureIndices, in that order.
    std::size_t routeToBin(const std::vector<float>& featureValues) const override {
        if (featureValues.size() != featureIndices.size())
            throw std::invalid_argument(
                "featureValues length must match trained featureIndices count");
        this->requireTrained();
        bool any = false;
        for (const float v : featureValues)
            any = any || hasCategory(v);
        if (!any)
            return this->binStats.size() - 1;
        const CategoricalTreeNode* node = &nodes[0];
        while (!node->isLeaf) {
            std::size_t j = 0;
            while (j < featureIndices.size() && featureIndices[j] != node->splitFeature)
                ++j;
            if (j == featureIndices.size())
                throw std::runtime_error("routing split feature not in featureIndices");
            if (hasCategory(featureValues[j]))
                return node->inBin;
            node = &nodes[node->restChild];
        }
        return node->bin;
    }

    std::vector<std::size_t> getRootSplitSides(std::size_t missingSide) const override {
        if (nodes.empty() || nodes[0].isLeaf)
            return {};
        std::vector<std::size_t> sides(this->binStats.size(), 0);
        sides[nodes[0].inBin] = 1;
        sides.back() = missingSide;
        return sides;
    }

    const std::vector<P>& getBinPredictions() const {
        this->requireTrained();
        return binPredictions;
    }

    std::size_t addLeaf(const std::vector<std::size_t>& samples) {
        leaves.push_back(CategoricalLeaf{samples});
        return leaves.size() - 1;
    }

    void buildTree(const arma::Mat<float>& /*X*/, SplitterType& splitter, std::size_t minLeafSize,
                   double minGainSplit, std::size_t maxDepth, std::size_t maxLeafNodes) {
        this->trainState = 0;
        this->binSampleIndices.clear();
        this->binSampleCounts.clear();
        this->binWeights.clear();
        this->binStats.clear();
        this->numLeaves = 0;
        leaves.clear();
        nodes.clear();
        nodes.emplace_back();
        treeState = 0;

        CategoricalSplitCandidate root = splitter.makeRoot();
        if (root.score <= kGrowthEpsilon || !splitter.findBestSplit(root, minLeafSize)) {
            makeLeaf(root);
        } else {
            // Nodes whose best split is known and that wait to be split. The
            // chain keeps at most one.
            std::unordered_map<std::size_t, CategoricalSplitCandidate> pendingNodes;
            pendingNodes[0] = root;
            const std::size_t depthLimit = maxDepth - 1;
            growTree<CategoricalSplitCandidate>(
                GrowthLimits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes, kGrowthEpsilon},
                root,
                [&](CategoricalSplitCandidate& node, std::size_t leafSize) {
                    if (node.terminal)
                        return false;
                    // A pending node's split was found when it was made;
                    // the search is deterministic, so reuse it.
                    // Its side lists move over: should the node stay
                    // unsplit, only its samples are read again.
                    const auto pending = pendingNodes.find(node.nodeIndex);
                    if (pending != pendingNodes.end() && pending->second.samples == node.samples) {
                        CategoricalSplitCandidate& known = pending->second;
                        node.gain = known.gain;
                        node.splitFeature = known.splitFeature;
                        node.inSamples = std::move(known.inSamples);
                        node.outSamples = std::move(known.outSamples);
                        return true;
                    }
                    return splitter.findBestSplit(node, leafSize);
                },
                [&](CategoricalSplitCandidate& parent) { return makeChildren(splitter, parent); },
                [&](CategoricalSplitCandidate& parent,
                    std::vector<CategoricalSplitCandidate>& children) {
                    pendingNodes.erase(parent.nodeIndex);
                    const std::size_t inBin = addLeaf(children[1].samples);
                    CategoricalTreeNode& split = nodes[parent.nodeIndex];
                    split.isLeaf = false;
                    split.splitFeature = parent.splitFeature;
                    split.inBin = inBin;
                    CategoricalSplitCandidate& rest = children[0];
                    rest.nodeIndex = nodes.size();
                    nodes.emplace_back();
                    nodes[parent.nodeIndex].restChild = rest.nodeIndex;
                    // Exactly the test growTree applies before pushing the rest child.
                    CategoricalSplitCandidate probe = rest;
                    if (rest.score > kGrowthEpsilon && rest.depth <= depthLimit &&
                        splitter.findBestSplit(probe, minLeafSize)) {
                        nodes[rest.nodeIndex].isLeaf = false;
                        pendingNodes[rest.nodeIndex] = std::move(probe);
                    } else {
                        makeLeaf(rest);
                    }
                });
            // What waits still (a root never split, or the rest node growth
            // stopped at) becomes the last leaf.
            for (auto& [index, node] : pendingNodes)
                makeLeaf(node);
        }
        treeState = 1;
        this->numLeaves = leaves.size();
    }

    // Turns the leaves into bins and moves the training samples that have none
    // of the categories into the extra last bin.
    void processLeaves(const arma::Mat<float>& X, SplitterType& splitter) {
        if (treeState != 1)
            throw std::runtime_error("tree must be fit before leaves are processed");
        this->binSampleIndices.clear();
        binPredictions.clear();
        this->binStats.clear();
        this->binSampleCounts.clear();
        this->binWeights.clear();
        std::vector<std::size_t> pool;
        for (CategoricalLeaf& leaf : leaves) {
            std::vector<std::size_t> kept;
            kept.reserve(leaf.samples.size());
            for (const std::size_t s : leaf.samples)
                (hasAnyCategory(X, s) ? kept : pool).push_back(s);
            leaf.samples = std::move(kept);
            appendBin(leaf.samples, splitter);
        }
        treeState = 2;
        appendNoCategoryBin(pool, splitter);
        this->trainState = 1;
    }

    void appendNoCategoryBin(const std::vector<std::size_t>& samples, SplitterType& splitter) {
        appendBin(samples, splitter);
    }

protected:
    // featureIndices were checked against the rows of X by Train.
    bool hasAnyCategory(const arma::Mat<float>& X, std::size_t sample) const {
        for (const std::size_t f : featureIndices) {
            if (hasCategory(X.at(f, sample)))
                return true;
        }
        return false;
    }

private:
    void appendBin(const std::vector<std::size_t>& samples, SplitterType& splitter) {
        this->binSampleIndices.push_back(samples);
        binPredictions.push_back(splitter.predict(samples));
        this->binStats.push_back(splitter.statsForSamples(samples));
        this->binSampleCounts.push_back(samples.size());
        this->binWeights.push_back(splitter.weightOf(samples));
    }

    void makeLeaf(const CategoricalSplitCandidate& node) {
        const std::size_t bin = addLeaf(node.samples);
        nodes[node.nodeIndex] = CategoricalTreeNode{true, bin, 0, 0, 0};
    }

    static std::vector<CategoricalSplitCandidate> makeChildren(SplitterType& splitter,
                                                               CategoricalSplitCandidate& parent) {
        CategoricalSplitCandidate rest;
        rest.depth = parent.depth + 1;
        rest.samples = parent.outSamples;
        for (const std::size_t f : parent.features) {
            if (f != parent.splitFeature)
                rest.features.push_back(f);
        }
        rest.count = rest.samples.size();
        rest.weight = splitter.weightOf(rest.samples);
        rest.score = splitter.score(rest.samples);

        CategoricalSplitCandidate category;
        category.depth = parent.depth + 1;
        category.samples = parent.inSamples;
        category.count = category.samples.size();
        category.weight = splitter.weightOf(category.samples);
        category.score = splitter.score(category.samples);
        category.terminal = true;
        return {std::move(rest), std::move(category)};
    }
};

} // namespace sorbinet
