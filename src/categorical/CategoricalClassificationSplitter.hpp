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

    // Per output the class of largest weight; the lowest index wins a tie.
    std::vector<unsigned long> predict(const std::vector<std::size_t>& samples) override {
        const NodeStats counts = classCounts(samples);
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

protected:
    // When every weight sum is exact (unit or integer weights, and most real
    // ones), sums do not depend on their order: one pass over a node's samples
    // gives the class histogram of every category's side, the other side is
    // the node's histogram less it, and every score is the plain search's to
    // the last bit. Otherwise the plain search runs.
    std::optional<bool> fastSearch(CategoricalSplitCandidate& node,
                                   std::size_t minLeafSize) override {
        if (!exactSums)
            return std::nullopt;
        if (!index)
            index.emplace(data, featureIndices);
        const std::size_t rows = index->distinctRows();
        const std::size_t C = offsets.back();
        std::vector<char> active(rows, 0);
        for (const std::size_t f : node.features)
            active[index->idOfRow(f)] = 1;
        std::vector<double> inHistograms(rows * C, 0.0);
        std::vector<double> inWeights(rows, 0.0);
        std::vector<std::size_t> inCounts(rows, 0);
        std::vector<double> nodeHistogram(C, 0.0);
        double W = 0.0;
        // Indices were checked by Train: raw reads from here on.
        const float* weight = weights.memptr();
        const unsigned long* label = labels.memptr();
        const std::size_t* offset = offsets.data();
        double* inHistogram = inHistograms.data();
        for (const std::size_t s : node.samples) {
            const double w = static_cast<double>(weight[s]);
            W += w;
            const unsigned long* sampleLabels = label + s * numOutputs;
            for (std::size_t j = 0; j < numOutputs; ++j)
                nodeHistogram[offset[j] + sampleLabels[j]] += w;
            for (const std::uint32_t* id = index->begin(s); id != index->end(s); ++id) {
                if (!active[*id])
                    continue;
                double* histogram = inHistogram + *id * C;
                for (std::size_t j = 0; j < numOutputs; ++j)
                    histogram[offset[j] + sampleLabels[j]] += w;
                inWeights[*id] += w;
                ++inCounts[*id];
            }
        }
        const std::size_t n = node.samples.size();
        const double parentScore = scoreOf(nodeHistogram.data(), n, W);
        if (n == 0 || W <= 0.0 || node.features.empty()) {
            node.gain = 0.0;
            return false;
        }
        double best = -std::numeric_limits<double>::infinity();
        std::size_t bestFeature = 0;
        bool found = false;
        std::vector<double> outHistogram(C);
        for (const std::size_t f : node.features) {
            const std::uint32_t id = index->idOfRow(f);
            const std::size_t inCount = inCounts[id];
            const std::size_t outCount = n - inCount;
            if (inCount < minLeafSize || outCount < minLeafSize)
                continue;
            const double* inHistogram = inHistograms.data() + id * C;
            for (std::size_t m = 0; m < C; ++m)
                outHistogram[m] = nodeHistogram[m] - inHistogram[m];
            const double wIn = inWeights[id];
            const double wOut = W - wIn;
            const double sOut = scoreOf(outHistogram.data(), outCount, wOut);
            const double sIn = scoreOf(inHistogram, inCount, wIn);
            const double g = parentScore - (wOut * sOut + wIn * sIn) / W;
            if (g > best) {
                best = g;
                bestFeature = f;
                found = true;
            }
        }
        if (!found) {
            node.gain = 0.0;
            return false;
        }
        const std::uint32_t bestId = index->idOfRow(bestFeature);
        node.inSamples.clear();
        node.outSamples.clear();
        node.inSamples.reserve(inCounts[bestId]);
        node.outSamples.reserve(n - inCounts[bestId]);
        for (const std::size_t s : node.samples)
            (index->has(s, bestId) ? node.inSamples : node.outSamples).push_back(s);
        node.splitFeature = bestFeature;
        node.gain = best;
        return true;
    }

private:
    // score() of a list from its exact histogram, count and weight.
    double scoreOf(const double* histogram, std::size_t count, double weight) const {
        if (count == 0 || weight <= 0.0)
            return 0.0;
        const auto sum = [&](auto term) {
            double result = 0.0;
            double value = 0.0;
            for (std::size_t j = 0; j < numOutputs; ++j) {
                if (term(histogram + offsets[j], nClassesPerOutput[j], value))
                    result += value;
            }
            return result;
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
    std::optional<CategoryIndex> index;
};

} // namespace sorbinet
