#pragma once

#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CategoricalTree.hpp"
#include "categorical/CategoryIndex.hpp"
#include "core/GrowTree.hpp"
#include "core/InnerDiscretizer.hpp"
#include "util/LargeBuffer.hpp"

#include <armadillo>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorbinet {

// What a categorical Train leaves beyond the shared outputs; it moves as one.
template <class P>
struct CategoricalTrainedState {
    int treeState = 0; // 0 nothing grown or growing, 1 grown, 2 leaves processed
    std::vector<std::size_t> featureIndices;
    std::vector<P> binPredictions; // one per bin, the no-category bin included
    std::vector<CategoricalTreeNode> nodes;
    std::vector<CategoricalLeaf> leaves;
};

// Bins samples by their categories (indicator rows of X). The tree is a chain:
// each split takes the samples that have one category as a bin and goes on
// with the rest. Bins: the category leaves in the order chosen, the last rest
// leaf, then one bin for training samples that have none of the categories.
template <class S, class P>
class CategoricalDiscretizer : public virtual InnerDiscretizer<S>,
                               public CategoricalTrainedState<P> {
public:
    using SplitterType = CategoricalSplitter<S, P>;

    void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
        this->requireTrained();
        bins.zeros(X.n_cols);
        if (X.n_cols == 0)
            return;
        const unsigned long noCategoryBin = this->binStats.size() - 1;
        for (std::size_t i = 0; i < X.n_cols; ++i) {
            bins[i] = noCategoryBin;
            for (const std::size_t f : this->featureIndices) {
                if (hasCategory(X(f, i))) { // bounds-checked: X may have fewer rows
                    bins[i] = routeColumn(X, i);
                    break;
                }
            }
        }
    }

    std::size_t routeColumn(const arma::Mat<float>& X, std::size_t column) const {
        this->requireTrained();
        const CategoricalTreeNode* node = &this->nodes[0];
        while (!node->isLeaf) {
            if (hasCategory(X(node->splitFeature, column)))
                return node->inBin;
            node = &this->nodes[node->restChild];
        }
        return node->bin;
    }

    // featureValues: one value per entry of featureIndices, in that order.
    std::size_t routeToBin(const std::vector<float>& featureValues) const override {
        if (featureValues.size() != this->featureIndices.size())
            throw std::invalid_argument(
                "featureValues length must match trained featureIndices count");
        this->requireTrained();
        bool any = false;
        for (const float v : featureValues)
            any = any || hasCategory(v);
        if (!any)
            return this->binStats.size() - 1;
        const CategoricalTreeNode* node = &this->nodes[0];
        while (!node->isLeaf) {
            std::size_t j = 0;
            while (j < this->featureIndices.size() && this->featureIndices[j] != node->splitFeature)
                ++j;
            if (j == this->featureIndices.size())
                throw std::runtime_error("routing split feature not in featureIndices");
            if (hasCategory(featureValues[j]))
                return node->inBin;
            node = &this->nodes[node->restChild];
        }
        return node->bin;
    }

    std::vector<std::size_t> getRootSplitSides(std::size_t missingSide) const override {
        if (this->nodes.empty() || this->nodes[0].isLeaf)
            return {};
        std::vector<std::size_t> sides(this->binStats.size(), 0);
        sides[this->nodes[0].inBin] = 1;
        sides.back() = missingSide;
        return sides;
    }

    const std::vector<P>& getBinPredictions() const {
        this->requireTrained();
        return this->binPredictions;
    }

    std::size_t addLeaf(const std::vector<std::size_t>& samples) {
        this->leaves.push_back(CategoricalLeaf{samples});
        return this->leaves.size() - 1;
    }

    void buildTree(const arma::Mat<float>& /*X*/, SplitterType& splitter, std::size_t minLeafSize,
                   double minGainSplit, std::size_t maxDepth, std::size_t maxLeafNodes) {
        this->trainState = 0;
        this->binSampleIndices.clear();
        this->binSampleCounts.clear();
        this->binWeights.clear();
        this->binStats.clear();
        this->numLeaves = 0;
        this->leaves.clear();
        this->nodes.clear();
        this->nodes.emplace_back();
        this->treeState = 0;

        // In a chain the splitter follows the rest node itself: candidates
        // carry no sample lists and the leaves are filled once growth ends.
        CategoricalSplitCandidate root;
        const bool chain = splitter.startChain(root);
        if (!chain)
            root = splitter.makeRoot();
        const auto search = [&](CategoricalSplitCandidate& node, std::size_t leafSize) {
            return chain ? splitter.searchChain(node, leafSize)
                         : splitter.findBestSplit(node, leafSize);
        };
        const std::size_t depthLimit = maxDepth - 1;
        if (!mayGrow(root, kGrowthEpsilon, depthLimit) || !search(root, minLeafSize)) {
            makeLeaf(root);
        } else {
            // Nodes whose best split is known and that wait to be split. The
            // chain keeps at most one.
            std::unordered_map<std::size_t, CategoricalSplitCandidate> pendingNodes;
            pendingNodes[0] = root;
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
                    return search(node, leafSize);
                },
                [&](CategoricalSplitCandidate& parent) {
                    return makeChildren(splitter, parent, chain);
                },
                [&](CategoricalSplitCandidate& parent,
                    Children<CategoricalSplitCandidate>& children) {
                    pendingNodes.erase(parent.nodeIndex);
                    const std::size_t inBin = addLeaf(children[1].samples);
                    CategoricalTreeNode& split = this->nodes[parent.nodeIndex];
                    split.isLeaf = false;
                    split.splitFeature = parent.splitFeature;
                    split.inBin = inBin;
                    CategoricalSplitCandidate& rest = children[0];
                    rest.nodeIndex = this->nodes.size();
                    this->nodes.emplace_back();
                    this->nodes[parent.nodeIndex].restChild = rest.nodeIndex;
                    // Exactly the test growTree applies before pushing the rest child.
                    CategoricalSplitCandidate probe = rest;
                    if (mayGrow(rest, kGrowthEpsilon, depthLimit) && search(probe, minLeafSize)) {
                        this->nodes[rest.nodeIndex].isLeaf = false;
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
        if (chain)
            fillChainLeaves(splitter.categoryIndex());
        this->treeState = 1;
        this->numLeaves = this->leaves.size();
    }

    // Turns the leaves into bins and moves the training samples that have none
    // of the categories into the extra last bin.
    void processLeaves(const arma::Mat<float>& /*X*/, SplitterType& splitter) {
        if (this->treeState != 1)
            throw std::runtime_error("tree must be fit before leaves are processed");
        const CategoryIndex& index = splitter.categoryIndex();
        this->binSampleIndices.clear();
        this->binPredictions.clear();
        this->binStats.clear();
        this->binSampleCounts.clear();
        this->binWeights.clear();
        std::vector<std::size_t> pool;
        for (CategoricalLeaf& leaf : this->leaves) {
            std::vector<std::size_t> kept;
            kept.reserve(leaf.samples.size());
            for (const std::size_t s : leaf.samples)
                (index.hasAny(s) ? kept : pool).push_back(s);
            leaf.samples = std::move(kept);
            appendBin(leaf.samples, splitter);
        }
        this->treeState = 2;
        appendNoCategoryBin(pool, splitter);
        this->trainState = 1;
    }

    void appendNoCategoryBin(const std::vector<std::size_t>& samples, SplitterType& splitter) {
        appendBin(samples, splitter);
    }

protected:
    // Exchanges the whole trained state with another discretizer of this
    // class: a Train grows its tree on a fresh object and installs it only
    // once every step has succeeded.
    void swapTrainedState(CategoricalDiscretizer& other) noexcept {
        this->swapOutputs(other);
        std::swap<CategoricalTrainedState<P>>(*this, other);
    }

private:
    // The leaves of a chain grown without sample lists: a sample lands in the
    // category leaf of the first chosen category it has, else in the last
    // leaf, as routing would send it; every list ascending.
    void fillChainLeaves(const CategoryIndex& index) {
        const std::size_t last = this->leaves.size() - 1;
        std::vector<std::size_t> leafOfId(index.distinctRows(), last);
        std::size_t bin = 0;
        for (const CategoricalTreeNode* node = &this->nodes[0]; !node->isLeaf;
             node = &this->nodes[node->restChild])
            leafOfId[index.idOfRow(node->splitFeature)] = bin++;
        const std::size_t n = index.samples();
        LargeVector<std::uint32_t> leafOf(n);
        std::vector<std::size_t> counts(this->leaves.size(), 0);
        for (std::size_t s = 0; s < n; ++s) {
            const std::uint32_t code = index.code(s);
            std::size_t leaf = last;
            if (CategoryIndex::isMultiCode(code))
                index.forEachId(s, [&](std::uint32_t id) { leaf = std::min(leaf, leafOfId[id]); });
            else if (code != CategoryIndex::kNone)
                leaf = leafOfId[code];
            leafOf[s] = static_cast<std::uint32_t>(leaf);
            ++counts[leaf];
        }
        for (std::size_t b = 0; b < this->leaves.size(); ++b) {
            this->leaves[b].samples.clear();
            this->leaves[b].samples.reserve(counts[b]);
        }
        for (std::size_t s = 0; s < n; ++s)
            this->leaves[leafOf[s]].samples.push_back(s);
    }

    void appendBin(const std::vector<std::size_t>& samples, SplitterType& splitter) {
        this->binSampleIndices.push_back(samples);
        auto [prediction, stats] = splitter.binOutputs(samples);
        this->binPredictions.push_back(std::move(prediction));
        this->binStats.push_back(std::move(stats));
        this->binSampleCounts.push_back(samples.size());
        this->binWeights.push_back(splitter.weightOf(samples));
    }

    void makeLeaf(const CategoricalSplitCandidate& node) {
        const std::size_t bin = addLeaf(node.samples);
        this->nodes[node.nodeIndex] = CategoricalTreeNode{true, bin, 0, 0, 0};
    }

    static Children<CategoricalSplitCandidate>
    makeChildren(SplitterType& splitter, CategoricalSplitCandidate& parent, bool chain) {
        CategoricalSplitCandidate rest;
        rest.depth = parent.depth + 1;
        for (const std::size_t f : parent.features) {
            if (f != parent.splitFeature)
                rest.features.push_back(f);
        }
        CategoricalSplitCandidate category;
        category.depth = parent.depth + 1;
        category.terminal = true;
        if (chain) {
            splitter.splitChain(parent, rest, category);
            return {std::move(rest), std::move(category)};
        }
        rest.samples = parent.outSamples;
        rest.count = rest.samples.size();
        rest.weight = splitter.weightOf(rest.samples);
        rest.score = splitter.score(rest.samples);
        category.samples = parent.inSamples;
        category.count = category.samples.size();
        category.weight = splitter.weightOf(category.samples);
        category.score = splitter.score(category.samples);
        return {std::move(rest), std::move(category)};
    }
};

} // namespace sorbinet
