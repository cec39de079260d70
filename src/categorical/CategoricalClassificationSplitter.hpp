#pragma once

#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CategoryIndex.hpp"
#include "categorical/CriterionType.hpp"
#include "splitters/Criterion.hpp"

#include <armadillo>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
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
    CategoricalClassificationSplitter(const arma::Mat<float>& X,
                                      const arma::Row<float>& sampleWeights,
                                      const arma::Mat<unsigned long>& sampleLabels,
                                      const std::vector<std::size_t>& classesPerOutput,
                                      const std::vector<std::size_t>& indicatorRows,
                                      CriterionType chosenCriterion)
        : CategoricalSplitter(X, sampleWeights, indicatorRows), labels(sampleLabels),
          nClassesPerOutput(classesPerOutput), numOutputs(sampleLabels.n_rows),
          criterion(chosenCriterion) {
        if (!isClassificationCriterion(chosenCriterion))
            throw std::invalid_argument(kClassificationCriterionMessage);
        if (classesPerOutput.size() != numOutputs)
            throw std::invalid_argument("nClassesPerOutput length must equal y.n_rows");
        offsets.assign(numOutputs + 1, 0);
        for (std::size_t j = 0; j < numOutputs; ++j)
            offsets[j + 1] = offsets[j] + classesPerOutput[j];
        exactSums = weightSumsAreExact(sampleWeights) && sampleLabels.n_cols == X.n_cols &&
                    sampleWeights.n_elem == X.n_cols;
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
            return scoreOf(scratch.data(), samples.size(), W, offsets, nClassesPerOutput);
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
    CriterionType criterion;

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
        fillTally(chain, index, [&](auto visit) {
            for (std::size_t s = 0; s < index.samples(); ++s)
                visit(s);
        });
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
        category.count = chain.inCounts[chosen];
        category.weight = chain.inWeights[chosen];
        // Exact sums: what is left is exactly the sum over the rest's samples.
        if (chain.sparse) {
            std::vector<double>& in = denseIn(chain, chosen);
            category.score = scoreOf(in.data(), category.count, category.weight);
            clearDenseIn(chain, chosen);
            for (const SparseEntry& e : chain.entriesOf(chosen))
                chain.node[e.bin] -= e.value;
        } else {
            category.score = scoreOf(chain.inHistogram(chosen), category.count, category.weight);
            for (std::size_t m = 0; m < chain.bins; ++m)
                chain.node[m] -= chain.inHistogram(chosen)[m];
        }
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
                if (chain.sparse)
                    addSparseLabels(chain, id, s, -w);
                else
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
        fillTally(tally, index, [&](auto visit) {
            for (const std::size_t s : node.samples)
                visit(s);
        });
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
    // One class of one output and its summed weight, in a sparse histogram.
    struct SparseEntry {
        std::size_t bin = 0;
        double value = 0.0;
    };

    // Class histograms of a node and, per category id, of its samples that
    // have that category. Dense: every id has a histogram of all bins. Sparse:
    // an id lists only the bins its samples have, ascending, each once.
    struct Tally {
        std::size_t bins = 0;
        bool sparse = false;
        std::vector<double> node;
        std::vector<double> in;           // dense, id-major: entry id * bins + bin
        std::vector<std::size_t> inStart; // sparse: id's entries from inStart[id] on
        std::vector<SparseEntry> inEntries;
        std::vector<double> inWeights;
        std::vector<std::size_t> inCounts;
        double weight = 0.0;
        std::size_t count = 0;

        double* inHistogram(std::uint32_t id) { return in.data() + id * bins; }
        const double* inHistogram(std::uint32_t id) const { return in.data() + id * bins; }
        std::span<SparseEntry> entriesOf(std::uint32_t id) {
            return {inEntries.data() + inStart[id], inEntries.data() + inStart[id + 1]};
        }
        std::span<const SparseEntry> entriesOf(std::uint32_t id) const {
            return {inEntries.data() + inStart[id], inEntries.data() + inStart[id + 1]};
        }
    };

    // How the search's histograms index the classes. Commonly every class of
    // every output has a bin (output j's from offsets[j] on) and each category
    // a dense histogram. When categories x classes would be large compared
    // with the samples' labels, only the classes that occur get bins, in
    // ascending order per output, and the categories' histograms are sparse:
    // memory then follows samples x outputs, not categories x classes. A
    // class that occurs nowhere has weight +0 in every histogram (sums start
    // at +0, and no sum or difference of exact values gives -0), so it adds
    // nothing to the class total or to the sum of squares or logarithms of a
    // score, which keeps the order of the other terms: the scores are those
    // over every class to the last bit.
    struct SearchBins {
        bool ready = false;
        bool sparse = false;
        const unsigned long* labels = nullptr; // per sample its outputs' bins less offsets
        std::vector<unsigned long> compactLabels;
        std::vector<std::size_t> offsets;
        std::vector<std::size_t> classes;
    };

    // Dense histograms up to this many bins in all (node and categories) per
    // label of the training set, plus a fixed allowance.
    static constexpr std::size_t kDenseBinsPerLabel = 4;
    static constexpr std::size_t kDenseBinsAllowance = std::size_t{1} << 16;

    const SearchBins& searchBins(const CategoryIndex& index) {
        if (search.ready)
            return search;
        search.ready = true;
        const std::size_t n = labels.n_cols;
        std::size_t total = 0;
        bool overflow = false;
        for (const std::size_t classes : nClassesPerOutput) {
            overflow = overflow || classes > std::numeric_limits<std::size_t>::max() - total;
            total += classes;
        }
        const std::size_t budget = kDenseBinsPerLabel * n * numOutputs + kDenseBinsAllowance;
        search.sparse = overflow || total > budget / (index.distinctRows() + 1);
        if (!search.sparse) {
            search.labels = labels.memptr();
            search.offsets = offsets;
            search.classes = nClassesPerOutput;
            return search;
        }
        // Each output's classes that occur, ranked.
        search.compactLabels.resize(n * numOutputs);
        search.offsets.assign(numOutputs + 1, 0);
        search.classes.assign(numOutputs, 0);
        std::vector<unsigned long> occurring(n);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            for (std::size_t s = 0; s < n; ++s)
                occurring[s] = labels.at(j, s);
            std::sort(occurring.begin(), occurring.end());
            const auto end = std::unique(occurring.begin(), occurring.end());
            for (std::size_t s = 0; s < n; ++s)
                search.compactLabels[s * numOutputs + j] = static_cast<unsigned long>(
                    std::lower_bound(occurring.begin(), end, labels.at(j, s)) - occurring.begin());
            search.classes[j] = static_cast<std::size_t>(end - occurring.begin());
            search.offsets[j + 1] = search.offsets[j] + search.classes[j];
        }
        search.labels = search.compactLabels.data();
        return search;
    }

    // Adds w to the histogram bins of the sample's labels, one per output.
    // Indices were checked by Train: raw reads.
    void addLabels(double* histogram, std::size_t sample, double w) const {
        const unsigned long* sampleLabels = search.labels + sample * numOutputs;
        for (std::size_t j = 0; j < numOutputs; ++j)
            histogram[search.offsets[j] + sampleLabels[j]] += w;
    }

    // The same into the sparse histogram of category id, which has the bins.
    void addSparseLabels(Tally& tally, std::uint32_t id, std::size_t sample, double w) const {
        const std::span<SparseEntry> entries = tally.entriesOf(id);
        const unsigned long* sampleLabels = search.labels + sample * numOutputs;
        for (std::size_t j = 0; j < numOutputs; ++j) {
            const std::size_t bin = search.offsets[j] + sampleLabels[j];
            std::lower_bound(entries.begin(), entries.end(), bin,
                             [](const SparseEntry& e, std::size_t b) { return e.bin < b; })
                ->value += w;
        }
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

    // Tallies the samples that forEachSample(visit) visits.
    template <class ForEachSample>
    void fillTally(Tally& tally, const CategoryIndex& index, ForEachSample forEachSample) {
        const SearchBins& bins = searchBins(index);
        const std::size_t ids = index.distinctRows();
        tally.bins = bins.offsets.back();
        tally.sparse = bins.sparse;
        tally.node.assign(tally.bins, 0.0);
        tally.inWeights.assign(ids, 0.0);
        tally.inCounts.assign(ids, 0);
        tally.weight = 0.0;
        tally.count = 0;
        if (!tally.sparse) {
            tally.in.assign(ids * tally.bins, 0.0);
            forEachSample([&](std::size_t s) { add(tally, s, index); });
            return;
        }
        tally.in.clear();
        forEachSample([&](std::size_t s) {
            const double w = static_cast<double>(weights.memptr()[s]);
            tally.weight += w;
            ++tally.count;
            addLabels(tally.node.data(), s, w);
            index.forEachId(s, [&](std::uint32_t id) {
                tally.inWeights[id] += w;
                ++tally.inCounts[id];
            });
        });
        // One entry per sample, category and output, gathered by category,
        // then per category sorted by bin and merged (exact sums: in any order).
        tally.inStart.assign(ids + 1, 0);
        for (std::size_t id = 0; id < ids; ++id)
            tally.inStart[id + 1] = tally.inStart[id] + tally.inCounts[id] * numOutputs;
        std::vector<std::size_t> next(tally.inStart.begin(), tally.inStart.end() - 1);
        tally.inEntries.resize(tally.inStart.back());
        forEachSample([&](std::size_t s) {
            const double w = static_cast<double>(weights.memptr()[s]);
            const unsigned long* sampleLabels = bins.labels + s * numOutputs;
            index.forEachId(s, [&](std::uint32_t id) {
                for (std::size_t j = 0; j < numOutputs; ++j)
                    tally.inEntries[next[id]++] = {bins.offsets[j] + sampleLabels[j], w};
            });
        });
        std::size_t kept = 0;
        for (std::size_t id = 0; id < ids; ++id) {
            const auto begin =
                tally.inEntries.begin() + static_cast<std::ptrdiff_t>(tally.inStart[id]);
            const auto end =
                tally.inEntries.begin() + static_cast<std::ptrdiff_t>(tally.inStart[id + 1]);
            std::sort(begin, end,
                      [](const SparseEntry& a, const SparseEntry& b) { return a.bin < b.bin; });
            tally.inStart[id] = kept;
            const std::size_t first = kept;
            for (auto e = begin; e != end; ++e) {
                if (kept > first && tally.inEntries[kept - 1].bin == e->bin)
                    tally.inEntries[kept - 1].value += e->value;
                else
                    tally.inEntries[kept++] = *e;
            }
        }
        tally.inStart[ids] = kept;
        tally.inEntries.resize(kept);
    }

    // The sparse histogram of category id spread over all bins, in a buffer
    // that is all zeros again once clearDenseIn has run.
    std::vector<double>& denseIn(const Tally& tally, std::uint32_t id) {
        inScratch.resize(tally.bins, 0.0);
        for (const SparseEntry& e : tally.entriesOf(id))
            inScratch[e.bin] = e.value;
        return inScratch;
    }
    void clearDenseIn(const Tally& tally, std::uint32_t id) {
        for (const SparseEntry& e : tally.entriesOf(id))
            inScratch[e.bin] = 0.0;
    }

    // The best split of the tallied node among node.features; sets gain and
    // splitFeature.
    bool bestOf(const Tally& tally, const CategoryIndex& index, CategoricalSplitCandidate& node,
                std::size_t minLeafSize, double parentScore) {
        std::vector<double> outHistogram(tally.bins);
        return chooseSplit(
            node, tally.count, tally.weight, parentScore, minLeafSize, [&](std::size_t f) {
                const std::uint32_t id = index.idOfRow(f);
                CategorySides sides;
                sides.inCount = tally.inCounts[id];
                sides.inWeight = tally.inWeights[id];
                const double* in = nullptr;
                if (tally.sparse) {
                    // Bins the category lacks: node - 0, the node's value.
                    std::copy(tally.node.begin(), tally.node.end(), outHistogram.begin());
                    for (const SparseEntry& e : tally.entriesOf(id))
                        outHistogram[e.bin] = tally.node[e.bin] - e.value;
                    in = denseIn(tally, id).data();
                } else {
                    in = tally.inHistogram(id);
                    for (std::size_t m = 0; m < tally.bins; ++m)
                        outHistogram[m] = tally.node[m] - in[m];
                }
                sides.outScore = scoreOf(outHistogram.data(), tally.count - sides.inCount,
                                         tally.weight - sides.inWeight);
                sides.inScore = scoreOf(in, sides.inCount, sides.inWeight);
                if (tally.sparse)
                    clearDenseIn(tally, id);
                return sides;
            });
    }

    // score() of a list from its exact histogram over the search's bins,
    // count and weight.
    double scoreOf(const double* histogram, std::size_t count, double weight) const {
        return scoreOf(histogram, count, weight, search.offsets, search.classes);
    }

    // The same over the bins that offsets and classes describe.
    double scoreOf(const double* histogram, std::size_t count, double weight,
                   const std::vector<std::size_t>& binOffsets,
                   const std::vector<std::size_t>& binClasses) const {
        if (count == 0 || weight <= 0.0)
            return 0.0;
        const auto sum = [&](auto term) {
            return Criterion::sumOfOutputTerms(histogram, binOffsets, binClasses, term);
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
    std::vector<double> inScratch;
    bool exactSums = false;
    SearchBins search;
    Tally chain;                         // the rest node of a chain
    std::vector<std::size_t> chainMulti; // its samples with several categories
};

} // namespace sorbinet
