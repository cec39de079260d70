#pragma once

#include "categorical/CategoricalTree.hpp"
#include "categorical/CategoryIndex.hpp"
#include "splitters/NodeStats.hpp"

#include <armadillo>

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace sorbinet {

// Answers growth's questions about arbitrary lists of training samples:
// categories partition samples, so nothing is kept between calls.
template <class S, class P>
class CategoricalSplitter {
public:
    CategoricalSplitter(const arma::Mat<float>& X, const arma::Row<float>& sampleWeights,
                        const std::vector<std::size_t>& indicatorRows)
        : data(X), weights(sampleWeights), featureIndices(indicatorRows) {}
    virtual ~CategoricalSplitter() = default;
    CategoricalSplitter(const CategoricalSplitter&) = delete;
    CategoricalSplitter& operator=(const CategoricalSplitter&) = delete;

    virtual P predict(const std::vector<std::size_t>& samples) = 0;
    // 0 for an empty list or one whose weight is not positive.
    virtual double score(const std::vector<std::size_t>& samples) = 0;
    virtual NodeStats statsForSamples(const std::vector<std::size_t>& samples) = 0;

    // What leaf processing records of a bin: predict(samples) and
    // statsForSamples(samples), which a splitter may answer from one pass.
    virtual std::pair<P, NodeStats> binOutputs(const std::vector<std::size_t>& samples) {
        P prediction = predict(samples);
        return {std::move(prediction), statsForSamples(samples)};
    }

    CategoricalSplitCandidate makeRoot() {
        CategoricalSplitCandidate root;
        root.samples.resize(data.n_cols);
        for (std::size_t s = 0; s < data.n_cols; ++s)
            root.samples[s] = s;
        root.features = featureIndices;
        root.count = root.samples.size();
        root.weight = weightOf(root.samples);
        root.score = score(root.samples);
        return root;
    }

    // The category whose yes/no partition of the node has the largest gain
    // parentScore - (wOut * sOut + wIn * sIn) / W; the first in the node's
    // feature order wins a tie. Unlike the one-feature gain it is not scaled by
    // the node's share of the training weight.
    bool findBestSplit(CategoricalSplitCandidate& node, std::size_t minLeafSize) {
        if (node.terminal)
            return false;
        if (const std::optional<bool> found = fastSearch(node, minLeafSize))
            return *found;
        return findBestSplitPlain(node, minLeafSize);
    }

    // The search exactly as written: every category partitions the node's
    // samples and both sides are scored from scratch. The fast searches of the
    // concrete splitters are checked against it.
    bool findBestSplitPlain(CategoricalSplitCandidate& node, std::size_t minLeafSize) {
        if (node.terminal)
            return false;
        const double parentScore = score(node.samples);
        const double W = weightOf(node.samples);
        if (node.samples.empty() || W <= 0.0 || node.features.empty()) {
            node.gain = 0.0;
            return false;
        }
        double best = -std::numeric_limits<double>::infinity();
        bool found = false;
        std::vector<std::size_t> in;
        std::vector<std::size_t> out;
        for (const std::size_t f : node.features) {
            in.clear();
            out.clear();
            for (const std::size_t s : node.samples)
                (hasCategory(data(f, s)) ? in : out).push_back(s);
            if (in.size() < minLeafSize || out.size() < minLeafSize)
                continue;
            const double wIn = weightOf(in);
            const double wOut = weightOf(out);
            const double sOut = score(out);
            const double sIn = score(in);
            const double g = parentScore - (wOut * sOut + wIn * sIn) / W;
            if (g > best) { // a NaN gain is never taken
                best = g;
                found = true;
                node.splitFeature = f;
                node.inSamples = in;
                node.outSamples = out;
            }
        }
        node.gain = found ? best : 0.0;
        return found;
    }

    // A faster search with exactly the same result, where the splitter has
    // one for this node; nullopt otherwise.
    virtual std::optional<bool> fastSearch(CategoricalSplitCandidate&, std::size_t) {
        return std::nullopt;
    }

    // Growth along the chain without sample lists. A splitter that can follow
    // the rest node of the chain itself (its statistics updated as each
    // category is split off) sets up the root here, with count, weight, score
    // and features but no samples, and returns true; growth then asks
    // searchChain and splitChain instead of findBestSplit and the sample lists,
    // and fills the leaves from the categories chosen. Results are those of
    // the plain search to the last bit.
    virtual bool startChain(CategoricalSplitCandidate& /*root*/) { return false; }
    // findBestSplit of the current rest node, which the node describes (its
    // score and features); sets gain and splitFeature, no side lists.
    virtual bool searchChain(CategoricalSplitCandidate& /*node*/, std::size_t /*minLeafSize*/) {
        return false;
    }
    // Splits parent.splitFeature off the current rest node: sets count,
    // weight and score of both children, and rest becomes the current node.
    virtual void splitChain(const CategoricalSplitCandidate& /*parent*/,
                            CategoricalSplitCandidate& /*rest*/,
                            CategoricalSplitCandidate& /*category*/) {}

    // One category's two sides in a node: the in side's count and weight, and
    // the scores of both sides as score() gives them.
    struct CategorySides {
        std::size_t inCount = 0;
        double inWeight = 0.0;
        double inScore = 0.0;
        double outScore = 0.0;
    };

    // findBestSplit's choice for a node of count samples and weight W, when
    // sidesOf(f) gives the sides of category f without their sample lists;
    // the out side's weight is W less the in side's (sums must be exact).
    template <class SidesOf>
    static bool chooseSplit(CategoricalSplitCandidate& node, std::size_t count, double W,
                            double parentScore, std::size_t minLeafSize, SidesOf&& sidesOf) {
        node.gain = 0.0;
        if (count == 0 || W <= 0.0 || node.features.empty())
            return false;
        double best = -std::numeric_limits<double>::infinity();
        bool found = false;
        for (const std::size_t f : node.features) {
            const CategorySides sides = sidesOf(f);
            if (sides.inCount < minLeafSize || count - sides.inCount < minLeafSize)
                continue;
            const double wIn = sides.inWeight;
            const double wOut = W - wIn;
            const double g = parentScore - (wOut * sides.outScore + wIn * sides.inScore) / W;
            if (g > best) {
                best = g;
                node.splitFeature = f;
                found = true;
            }
        }
        if (found)
            node.gain = best;
        return found;
    }

    // Which categories of featureIndices each sample has, read from X once.
    const CategoryIndex& categoryIndex() {
        if (!builtIndex)
            builtIndex.emplace(data, featureIndices);
        return *builtIndex;
    }

    // Summed in list order, each float weight widened first.
    double weightOf(const std::vector<std::size_t>& samples) const {
        double total = 0.0;
        for (const std::size_t s : samples)
            total += static_cast<double>(weights(s));
        return total;
    }

    const arma::Mat<float>& data;
    const arma::Row<float>& weights;
    const std::vector<std::size_t>& featureIndices;

private:
    // Built on first use.
    std::optional<CategoryIndex> builtIndex;
};

} // namespace sorbinet
