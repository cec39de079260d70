#pragma once

#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CategoryIndex.hpp"
#include "categorical/CriterionType.hpp"
#include "splitters/Criterion.hpp"

#include <armadillo>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorbinet {

inline constexpr const char* kClassificationCriterionMessage =
    "CategoricalClassificationSplitter requires Gini or Entropy";

// Weighted class histograms of any list of samples, scored by Gini impurity or
// entropy. Labels are checked against their class counts before a splitter is
// built, so the histograms are indexed without a test here.
class CategoricalClassificationSplitter final
    : public CategoricalSplitter<std::vector<double>, std::vector<unsigned long>> {
public:
    CategoricalClassificationSplitter(const arma::Mat<float>& data, const arma::Row<float>& weights,
                                      const arma::Mat<unsigned long>& labels,
                                      const std::vector<std::size_t>& nClassesPerOutput,
                                      const std::vector<std::size_t>& featureIndices, int criterion)
        : CategoricalSplitter(data, weights, featureIndices), labels(labels),
          nClassesPerOutput(nClassesPerOutput), numOutputs(labels.n_rows), criterion(criterion) {
        if (static_cast<unsigned>(criterion) >= 2)
            throw std::invalid_argument(kClassificationCriterionMessage);
        if (nClassesPerOutput.size() != numOutputs)
            throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
        offsets.assign(numOutputs + 1, 0);
        for (std::size_t j = 0; j < numOutputs; ++j)
            offsets[j + 1] = offsets[j] + nClassesPerOutput[j];
        exactSums = weightSumsAreExact(weights) && labels.n_cols == data.n_cols &&
                    weights.n_elem == data.n_cols;
    }

    NodeStats classCounts(const std::vector<std::size_t>& samples) const {
        NodeStats counts(numOutputs);
        for (std::size_t j = 0; j < numOutputs; ++j)
            counts[j].assign(nClassesPerOutput[j], 0.0);
        for (const std::size_t s : samples) {
            const double w = static_cast<double>(weights(s));
            for (std::size_t j = 0; j < numOutputs; ++j)
                counts[j][labels(j, s)] += w;
        }
        return counts;
    }

    NodeStats statsForSamples(const std::vector<std::size_t>& samples) override {
        return classCounts(samples);
    }

    double score(const std::vector<std::size_t>& samples) override {
        if (samples.empty())
            return 0.0;
        if (exactSums) {
            // Same sums, same order; one flat histogram, no allocation.
            scratch.assign(offsets.back(), 0.0);
            double W = 0.0;
            const float* weight = weights.memptr();
            const unsigned long* label = labels.memptr();
            for (const std::size_t s : samples) {
                const double w = static_cast<double>(weight[s]);
                W += w;
                for (std::size_t j = 0; j < numOutputs; ++j)
                    scratch[offsets[j] + label[s * numOutputs + j]] += w;
            }
            return scoreOf(scratch.data(), samples.size(), W);
        }
        if (weightOf(samples) <= 0.0)
            return 0.0;
        const NodeStats counts = classCounts(samples);
        switch (criterion) {
        case Entropy:
            return Criterion::entropy(counts);
        case Gini:
            return Criterion::gini(counts);
        default:
            throw std::invalid_argument(kClassificationCriterionMessage);
        }
    }

    std::vector<unsigned long> predict(const std::vector<std::size_t>& samples) override {
        return predictionOf(classCounts(samples));
    }

    std::pair<std::vector<unsigned long>, NodeStats>
    binOutputs(const std::vector<std::size_t>& samples) override {
        NodeStats counts = classCounts(samples);
        std::vector<unsigned long> prediction = predictionOf(counts);
        return {std::move(prediction), std::move(counts)};
    }

    // Per output the class of largest weight; the lowest index wins a tie.
    std::vector<unsigned long> predictionOf(const NodeStats& counts) const {
        std::vector<unsigned long> result(numOutputs, 0);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            if (counts[j].size() < 2)
                continue;
            std::size_t bestClass = 0;
            for (std::size_t m = 1; m < counts[j].size(); ++m) {
                if (counts[j][m] > counts[j][bestClass])
                    bestClass = m;
            }
            result[j] = bestClass;
        }
        return result;
    }

    const arma::Mat<unsigned long>& labels;
    std::vector<std::size_t> nClassesPerOutput;
    std::size_t numOutputs;
    int criterion;

    // When every weight sum is exact (unit or integer weights, and most real
    // ones), sums do not depend on their order: one pass over a node's samples
    // gives the class histogram of every category's side, the other side is
    // the node's histogram less it, and every score is the plain search's to
    // the last bit. For the same reason a chain can keep one tally of its rest
    // node and take each chosen category's samples out of it.
    bool startChain(CategoricalSplitCandidate& root) override {
        if (!exactSums)
            return false;
        const CategoryIndex& index = categoryIndex();
        chain.reset(index.distinctRows(), offsets.back());
        for (std::size_t s = 0; s < index.samples(); ++s)
            add(chain, s, index);
        chainMulti = index.multiCategorySamples();
        root.features = featureIndices;
        root.count = chain.count;
        root.weight = chain.weight;
        root.score = scoreOf(chain.node.data(), chain.count, chain.weight);
        return true;
    }

    bool searchChain(CategoricalSplitCandidate& node, std::size_t minLeafSize) override {
        return bestOf(chain, categoryIndex(), node, minLeafSize, node.score);
    }

    void splitChain(const CategoricalSplitCandidate& parent, CategoricalSplitCandidate& rest,
                    CategoricalSplitCandidate& category) override {
        const CategoryIndex& index = categoryIndex();
        const std::uint32_t chosen = index.idOfRow(parent.splitFeature);
        const std::size_t C = offsets.back();
        category.count = chain.inCounts[chosen];
        category.weight = chain.inWeights[chosen];
        category.score = scoreOf(chain.inHistogram(chosen), category.count, category.weight);
        // Exact sums: what is left is exactly the sum over the rest's samples.
        for (std::size_t m = 0; m < C; ++m)
            chain.node[m] -= chain.inHistogram(chosen)[m];
        chain.count -= category.count;
        chain.weight -= category.weight;
        // A sample with several categories also leaves its other categories.
        std::size_t kept = 0;
        for (const std::size_t s : chainMulti) {
            if (!index.has(s, chosen)) {
                chainMulti[kept++] = s;
                continue;
            }
            const double w = static_cast<double>(weights[s]);
            index.forEachId(s, [&](std::uint32_t id) {
                if (id == chosen)
                    return;
                addLabels(chain.inHistogram(id), s, -w);
                chain.inWeights[id] -= w;
                --chain.inCounts[id];
            });
        }
        chainMulti.resize(kept);
        rest.count = chain.count;
        rest.weight = chain.weight;
        rest.score = scoreOf(chain.node.data(), chain.count, chain.weight);
    }

protected:
    std::optional<bool> fastSearch(CategoricalSplitCandidate& node,
                                   std::size_t minLeafSize) override {
        if (!exactSums)
            return std::nullopt;
        const CategoryIndex& index = categoryIndex();
        Tally tally;
        tally.reset(index.distinctRows(), offsets.back());
        for (const std::size_t s : node.samples)
            add(tally, s, index);
        const double parentScore = scoreOf(tally.node.data(), tally.count, tally.weight);
        if (!bestOf(tally, index, node, minLeafSize, parentScore))
            return false;
        const std::uint32_t bestId = index.idOfRow(node.splitFeature);
        node.inSamples.clear();
        node.outSamples.clear();
        node.inSamples.reserve(tally.inCounts[bestId]);
        node.outSamples.reserve(tally.count - tally.inCounts[bestId]);
        for (const std::size_t s : node.samples)
            (index.has(s, bestId) ? node.inSamples : node.outSamples).push_back(s);
        return true;
    }

private:
    // Class histograms of a node and, per category id, of its samples that
    // have that category.
    struct Tally {
        std::size_t classes = 0;
        std::vector<double> node;
        std::vector<double> in; // id-major: entry id * classes + class
        std::vector<double> inWeights;
        std::vector<std::size_t> inCounts;
        double weight = 0.0;
        std::size_t count = 0;

        void reset(std::size_t ids, std::size_t histogramSize) {
            classes = histogramSize;
            node.assign(classes, 0.0);
            in.assign(ids * classes, 0.0);
            inWeights.assign(ids, 0.0);
            inCounts.assign(ids, 0);
            weight = 0.0;
            count = 0;
        }
        double* inHistogram(std::uint32_t id) { return in.data() + id * classes; }
        const double* inHistogram(std::uint32_t id) const { return in.data() + id * classes; }
    };

    // Adds w to the histogram bins of the sample's labels, one per output.
    // Indices were checked by Train: raw reads.
    void addLabels(double* histogram, std::size_t sample, double w) const {
        const unsigned long* sampleLabels = labels.memptr() + sample * numOutputs;
        for (std::size_t j = 0; j < numOutputs; ++j)
            histogram[offsets[j] + sampleLabels[j]] += w;
    }

    void add(Tally& tally, std::size_t sample, const CategoryIndex& index) const {
        const double w = static_cast<double>(weights.memptr()[sample]);
        tally.weight += w;
        ++tally.count;
        addLabels(tally.node.data(), sample, w);
        index.forEachId(sample, [&](std::uint32_t id) {
            addLabels(tally.inHistogram(id), sample, w);
            tally.inWeights[id] += w;
            ++tally.inCounts[id];
        });
    }

    // The best split of the tallied node among node.features; sets gain and
    // splitFeature.
    bool bestOf(const Tally& tally, const CategoryIndex& index, CategoricalSplitCandidate& node,
                std::size_t minLeafSize, double parentScore) const {
        std::vector<double> outHistogram(tally.classes);
        return chooseSplit(
            node, tally.count, tally.weight, parentScore, minLeafSize, [&](std::size_t f) {
                const std::uint32_t id = index.idOfRow(f);
                CategorySides sides;
                sides.inCount = tally.inCounts[id];
                sides.inWeight = tally.inWeights[id];
                const double* in = tally.inHistogram(id);
                for (std::size_t m = 0; m < tally.classes; ++m)
                    outHistogram[m] = tally.node[m] - in[m];
                sides.outScore = scoreOf(outHistogram.data(), tally.count - sides.inCount,
                                         tally.weight - sides.inWeight);
                sides.inScore = scoreOf(in, sides.inCount, sides.inWeight);
                return sides;
            });
    }

private:
    // score() of a list from its exact histogram, count and weight.
    double scoreOf(const double* histogram, std::size_t count, double weight) const {
        if (count == 0 || weight <= 0.0)
            return 0.0;
        const auto sum = [&](auto term) {
            return Criterion::sumOfOutputTerms(histogram, offsets, nClassesPerOutput, term);
        };
        switch (criterion) {
        case Entropy:
            return sum(Criterion::entropyTerm);
        case Gini:
            return sum(Criterion::giniTerm);
        default:
            throw std::invalid_argument(kClassificationCriterionMessage);
        }
    }

    std::vector<std::size_t> offsets;
    std::vector<double> scratch;
    bool exactSums = false;
    Tally chain;                         // the rest node of a chain
    std::vector<std::size_t> chainMulti; // its samples with several categories
};

} // namespace sorbinet
