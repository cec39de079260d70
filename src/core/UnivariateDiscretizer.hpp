#pragma once

#include "core/GrowTree.hpp"
#include "core/InnerDiscretizer.hpp"
#include "core/SplitCandidate.hpp"
#include "splitters/Splitter.hpp"
#include "util/SortByFeature.hpp"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorbinet {

// What the outputs need of a leaf of a one-feature tree: its range of sorted
// positions, their count and weight, and the upper end of its feature
// interval. A quarter of a node record, for an unlimited tree has about a leaf
// per two samples.
struct UnivariateLeaf {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t count = 0;
    double weight = 0.0;
    double upperBound = 0.0;

    static UnivariateLeaf of(const UnivariateSplitCandidate& node) {
        return {node.begin, node.end, node.count, node.weight, node.upperBound};
    }
    // The node record that the splitter's outputs read, from these fields.
    UnivariateSplitCandidate node() const {
        UnivariateSplitCandidate c;
        c.begin = begin;
        c.end = end;
        c.count = count;
        c.weight = weight;
        c.upperBound = upperBound;
        return c;
    }
};

// The leaves of a one-feature tree while it grows: one record each, found
// through the node's leafRecord, and linked in ascending order of position.
// A split's left child, which starts where its parent does, takes the
// parent's record, and the right child gets a new one linked after it; so a
// split costs neither a search nor an allocation of its own, and no table by
// position is kept. The records are reserved at once for the most leaves the
// limits allow: a large block is mapped lazily, so only the records made
// take memory, and no growth by doubling holds two copies at a time.
class GrowingLeaves {
public:
    GrowingLeaves(UnivariateSplitCandidate& root, std::size_t mostLeaves) {
        const std::size_t room = std::max<std::size_t>(mostLeaves, 1);
        records.reserve(room);
        next.reserve(room);
        root.leafRecord = 0;
        records.push_back(UnivariateLeaf::of(root));
        next.push_back(kNone);
    }

    void split(const UnivariateSplitCandidate& parent,
               Children<UnivariateSplitCandidate>& children) {
        const std::size_t at = parent.leafRecord;
        if (at >= records.size())
            throw std::logic_error("a split of a node that is not a leaf");
        auto& [a, b] = children;
        UnivariateSplitCandidate& left = a.begin < b.begin ? a : b;
        UnivariateSplitCandidate& right = a.begin < b.begin ? b : a;
        right.leafRecord = records.size();
        left.leafRecord = at;
        records.push_back(UnivariateLeaf::of(right));
        next.push_back(next[at]);
        records[at] = UnivariateLeaf::of(left);
        next[at] = right.leafRecord;
    }

    // The leaves in ascending order of position, sorted in place: the root's
    // record starts the list (the leftmost leaf keeps it); each record first
    // takes its rank in place of its link, then moves to it.
    std::vector<UnivariateLeaf> takeInOrder() && {
        std::vector<std::size_t>& rank = next;
        std::size_t k = 0;
        for (std::size_t at = 0; at != kNone; ++k) {
            const std::size_t following = next[at];
            rank[at] = k;
            at = following;
        }
        if (k != records.size())
            throw std::logic_error("leaf records that are not linked");
        for (std::size_t i = 0; i < records.size(); ++i) {
            while (rank[i] != i) {
                const std::size_t j = rank[i];
                std::swap(records[i], records[j]);
                std::swap(rank[i], rank[j]);
            }
        }
        return std::move(records);
    }

private:
    static constexpr std::size_t kNone = SIZE_MAX;
    std::vector<UnivariateLeaf> records;
    std::vector<std::size_t> next; // per record, the record of the leaf after it, or kNone
};

// What a one-feature Train leaves beyond the shared outputs; it moves as one.
template <class P>
struct UnivariateTrainedState {
    int treeState = 0; // 0 nothing grown, 1 tree grown, 2 leaves processed
    std::size_t featureIndex = 0;
    std::vector<P> binPredictions;      // per tree leaf; none for the missing bin
    std::vector<double> thresholds;     // per tree leaf its upperBound; the last is +inf
    std::vector<UnivariateLeaf> leaves; // the tree's, in ascending order of position
    std::size_t rootSplitEnd = SIZE_MAX;
    NodeStats missingStats;
    std::size_t missingCount = 0;
    double missingWeight = 0.0;
    std::vector<std::size_t> missingIndices;
};

// Bins one numeric feature: the samples sorted by that feature grow a binary
// tree whose leaves are ranges of sorted positions; each leaf is one bin
// (thresholds[i-1] < v <= thresholds[i]) and one last bin takes the samples
// whose value is NaN or +-infinity.
template <class S, class P>
class UnivariateDiscretizer : public virtual InnerDiscretizer<S>,
                              public UnivariateThresholds,
                              public UnivariateTrainedState<P> {
public:
    using SplitterType = Splitter<S, P>;

    const std::vector<double>& getThresholds() const override { return this->thresholds; }
    std::size_t getNumLeaves() const override { return this->numLeaves; }

    void transform(const arma::Mat<float>& X, arma::Row<unsigned long>& bins) const override {
        this->requireTrained();
        if (this->featureIndex >= X.n_rows)
            throw std::invalid_argument("Trained feature must be an index < X.n_rows");
        bins.zeros(X.n_cols);
        // Read element by element: a row view of a matrix without columns
        // would bind a reference to its null memory.
        const unsigned long missingBin = this->binStats.size() - 1;
        for (std::size_t i = 0; i < X.n_cols; ++i)
            bins[i] = binOf(X.at(this->featureIndex, i), missingBin);
    }

    std::size_t routeToBin(const std::vector<float>& featureValues) const override {
        this->requireTrained();
        if (featureValues.empty())
            throw std::runtime_error("featureValues is empty");
        return binOf(featureValues[0], this->binStats.size() - 1);
    }

    std::vector<std::size_t> getRootSplitSides(std::size_t missingSide) const override {
        if (this->rootSplitEnd == SIZE_MAX)
            return {};
        std::vector<std::size_t> sides;
        sides.reserve(this->leaves.size() + 1);
        for (const UnivariateLeaf& leaf : this->leaves)
            sides.push_back(leaf.end > this->rootSplitEnd ? 1 : 0);
        sides.push_back(missingSide);
        return sides;
    }

    const std::vector<P>& getBinPredictions() const {
        this->requireTrained();
        return this->binPredictions;
    }

    // Grows the tree of the current training set and sets numLeaves.
    void buildTree(SplitterType& splitter, std::size_t minLeafSize, double minGainSplit,
                   std::size_t maxDepth, std::size_t maxLeafNodes) {
        this->leaves.clear();
        this->rootSplitEnd = SIZE_MAX;
        const GrowthLimits limits{minLeafSize, minGainSplit, maxDepth, maxLeafNodes,
                                  kGrowthEpsilon};
        UnivariateSplitCandidate root = splitter.makeRoot();
        // Every leaf holds minLeafSize positions or more.
        std::size_t mostLeaves = root.count / std::max<std::size_t>(minLeafSize, 1);
        if (maxLeafNodes != 0)
            mostLeaves = std::min(mostLeaves, maxLeafNodes);
        GrowingLeaves grown(root, mostLeaves);
        growTree<UnivariateSplitCandidate>(
            limits, root,
            [&splitter](UnivariateSplitCandidate& node, std::size_t leafSize) {
                return splitter.findBestSplit(node, leafSize);
            },
            [&splitter](UnivariateSplitCandidate& parent) {
                return makeChildren(splitter, parent);
            },
            [this, &grown](UnivariateSplitCandidate& parent,
                           Children<UnivariateSplitCandidate>& children) {
                if (parent.depth == 0)
                    this->rootSplitEnd = parent.leftEnd;
                grown.split(parent, children);
            });
        this->leaves = std::move(grown).takeInOrder();
        this->treeState = 1;
        this->numLeaves = this->leaves.size();
    }

    // Turns the leaves, in ascending feature order, into bins and appends the
    // missing bin. order maps sorted positions to sample indices.
    void processLeaves(const LargeVector<std::size_t>& order, SplitterType& splitter) {
        takeLeafOutputs(splitter);
        gatherBinSamples(order);
    }

    // The first half of processLeaves: each leaf's prediction, statistics,
    // count, weight and upper bound, the splitter's part.
    void takeLeafOutputs(SplitterType& splitter) {
        if (this->treeState != 1)
            throw std::runtime_error("tree must be fit before leaves are processed");
        this->binSampleIndices.clear();
        this->binPredictions.clear();
        this->thresholds.clear();
        this->binStats.clear();
        this->binSampleCounts.clear();
        this->binWeights.clear();
        // At their final size at once: an unlimited tree has about a leaf per
        // few samples, and growing by doubling would touch twice the memory,
        // in fresh pages for every block the allocator maps anew.
        const std::size_t bins = this->leaves.size() + 1; // and the missing bin
        this->binSampleIndices.reserve(bins);
        this->binPredictions.reserve(bins);
        this->thresholds.reserve(bins);
        this->binStats.reserve(bins);
        this->binSampleCounts.reserve(bins);
        this->binWeights.reserve(bins);
        for (const UnivariateLeaf& leaf : this->leaves) {
            const UnivariateSplitCandidate node = leaf.node();
            this->binPredictions.push_back(splitter.predict(node));
            // The splitter is done with its leaves: their statistics move.
            this->binStats.push_back(splitter.takeStats(node));
            this->binSampleCounts.push_back(leaf.count);
            this->binWeights.push_back(leaf.weight);
            this->thresholds.push_back(leaf.upperBound);
        }
    }

    // The second half: each leaf's samples, which need only the order, so
    // that training can let the splitter go first.
    void gatherBinSamples(const LargeVector<std::size_t>& order) {
        for (const UnivariateLeaf& leaf : this->leaves) {
            if (leaf.end < leaf.begin || leaf.end >= order.size())
                throw std::out_of_range("Col::subvec(): indices out of bounds or incorrectly used");
            const auto leafOrder = std::span(order).subspan(leaf.begin, leaf.end + 1 - leaf.begin);
            this->binSampleIndices.emplace_back(leafOrder.begin(), leafOrder.end());
        }
        this->treeState = 2;
        appendMissingBin();
        this->trainState = 1;
    }

    void appendMissingBin() {
        this->binSampleIndices.push_back(this->missingIndices);
        this->binStats.push_back(this->missingStats);
        this->binSampleCounts.push_back(this->missingCount);
        this->binWeights.push_back(this->missingWeight);
    }

protected:
    // The first checks of every one-feature Train: the targets cover the
    // samples and features(0), read with the matrix library's bounds check,
    // names a row of X. Returns that row.
    static std::size_t checkedFeature(const arma::Mat<float>& X,
                                      const arma::Col<unsigned long long>& features,
                                      std::size_t targetColumns) {
        if (targetColumns != X.n_cols)
            throw std::invalid_argument("y columns must equal X.n_cols");
        const unsigned long long feature = features(0);
        if (feature >= X.n_rows)
            throw std::invalid_argument("features(0) must be < X.n_rows");
        return static_cast<std::size_t>(feature);
    }

    // The training steps shared by every one-feature class once its arguments
    // are checked: sort, set the non-finite samples aside, gather the sorted
    // rows, grow and process the tree. addMissing(stats, sample, weight) adds
    // one non-finite sample to the missing-value statistics;
    // makeSplitter(values, weights, targets, arena) builds the splitter over
    // the sorted rows, which live until it is gone, with the Train's arena for
    // its own per-sample arrays.
    template <class Targets, class AddMissing, class MakeSplitter>
    void fitFeature(const arma::Mat<float>& X, std::size_t feature, const Targets& y,
                    const arma::Row<float>& sampleWeights, NodeStats emptyMissingStats,
                    AddMissing addMissing, MakeSplitter makeSplitter, const GrowthLimits& limits) {
        this->featureIndex = feature;
        const std::size_t n = X.n_cols;
        using Target = typename Targets::elem_type;
        ScratchArena arena(trainScratchBytes(n, y.n_rows * sizeof(Target)));
        // Row `feature` of the column-major X, read in place.
        FeatureOrder sorted = sortByFeature(X.memptr() + feature, n, X.n_rows, &arena);
        const std::size_t finiteCount = sorted.finiteCount;

        this->missingStats = std::move(emptyMissingStats);
        this->missingCount = 0;
        this->missingWeight = 0.0;
        this->missingIndices.clear();
        const bool unitWeights = sampleWeights.is_empty();
        for (std::size_t p = finiteCount; p < n; ++p) {
            const std::size_t i = sorted.order[p];
            const double w = unitWeights ? 1.0 : static_cast<double>(sampleWeights(i));
            addMissing(this->missingStats, i, w);
            this->missingWeight += w;
            ++this->missingCount;
            this->missingIndices.push_back(i);
        }
        if (finiteCount == 0)
            return; // nothing to grow: the object stays untrained

        LargeVector<std::size_t>& finiteOrder = sorted.order;
        finiteOrder.resize(finiteCount);
        // The sorted rows live in large buffers that the matrices below only
        // view; the sorted values are viewed where the sort left them.
        LargeVector<Target> targetStorage(y.n_rows * finiteCount, LargeAllocator<Target>(&arena));
        Targets sortedTargets(targetStorage.data(), y.n_rows, finiteCount, false, true);
        const arma::Row<float> sortedValues(sorted.sortedValues.data(), finiteCount, false, true);
        LargeVector<float> weightStorage(finiteCount, LargeAllocator<float>(&arena));
        arma::Row<float> sortedWeights(weightStorage.data(), finiteCount, false, true);
        if (!unitWeights && n > sampleWeights.n_elem) {
            for (std::size_t p = 0; p < finiteCount; ++p) {
                if (finiteOrder[p] >= sampleWeights.n_elem)
                    throw std::invalid_argument(
                        "sample_weights index out of range for training sample order");
            }
        }
        // Pointers, not colptr, which binds a reference to the null memory of
        // a target matrix without outputs. One output, the common case, is
        // copied element by element rather than by a copy call per sample.
        const auto* targets = y.memptr();
        auto* gathered = sortedTargets.memptr();
        const std::size_t outputs = y.n_rows;
        if (outputs == 1) {
            for (std::size_t p = 0; p < finiteCount; ++p)
                gathered[p] = targets[finiteOrder[p]];
        } else {
            for (std::size_t p = 0; p < finiteCount; ++p)
                std::copy_n(targets + finiteOrder[p] * outputs, outputs, gathered + p * outputs);
        }
        if (unitWeights) {
            sortedWeights.fill(1.0f);
        } else {
            for (std::size_t p = 0; p < finiteCount; ++p)
                sortedWeights[p] = sampleWeights[finiteOrder[p]];
        }
        {
            auto splitter = makeSplitter(sortedValues, sortedWeights, sortedTargets, &arena);
            buildTree(splitter, limits.minLeafSize, limits.minGainSplit, limits.maxDepth,
                      limits.maxLeafNodes);
            takeLeafOutputs(splitter);
        } // the splitter goes before the bins' samples are gathered, to lower the peak
        gatherBinSamples(finiteOrder);
    }

    // The block that one Train's per-sample arrays share: the sort's order,
    // values and temporaries (or its few-values ids), whose temporaries' room
    // then takes the sorted targets and weights and the splitter's prefix
    // sums of the weights; with one output that room was touched by the sort
    // already, so the sums add nothing to the peak. Arrays beyond it, such as
    // targets of many outputs, are allocated on their own.
    static std::size_t trainScratchBytes(std::size_t n, std::size_t targetBytesPerSample) {
        const auto room = [](std::size_t bytes) { return ScratchArena::rounded(bytes); };
        const std::size_t kept =
            room(n) + room(n * sizeof(std::size_t)) + room((n + 1) * sizeof(float));
        const std::size_t sortTemporaries = 2 * room(n * sizeof(std::uint64_t));
        const std::size_t sortedRows = room(n * targetBytesPerSample) + room(n * sizeof(float)) +
                                       room((n + 1) * sizeof(double));
        return kept + std::max(sortTemporaries, sortedRows);
    }

    // Exchanges the whole trained state with another discretizer of this class.
    void swapTrainedState(UnivariateDiscretizer& other) noexcept {
        this->swapOutputs(other);
        std::swap<UnivariateTrainedState<P>>(*this, other);
    }

private:
    // A value equal to a threshold belongs to the bin that threshold closes.
    unsigned long binOf(float v, unsigned long missingBin) const {
        if (!(std::fabs(v) < INFINITY))
            return missingBin;
        const auto it = std::lower_bound(this->thresholds.begin(), this->thresholds.end(),
                                         static_cast<double>(v));
        return static_cast<unsigned long>(it - this->thresholds.begin());
    }

public:
    // The two children of a node whose best cut the splitter has found, with
    // the statistics its scan left for them. Public for the checks that grow
    // trees with twin splitters the way training does.
    static Children<UnivariateSplitCandidate> makeChildren(SplitterType& splitter,
                                                           UnivariateSplitCandidate& parent) {
        ChildStats* found = splitter.childStats.find(parent.begin, parent.end);
        if (found == nullptr)
            throw std::runtime_error(
                "Cannot make children for a class that has not found a best split");
        ChildStats& cached = *found;

        UnivariateSplitCandidate left;
        left.depth = parent.depth + 1;
        left.begin = parent.leftBegin;
        left.end = parent.leftEnd;
        left.count = parent.leftCount;
        left.weight = parent.leftWeight;
        left.score = parent.leftScore;
        left.upperBound = parent.threshold;

        UnivariateSplitCandidate right;
        right.depth = parent.depth + 1;
        right.begin = parent.rightBegin;
        right.end = parent.rightEnd;
        right.count = parent.rightCount;
        right.weight = parent.rightWeight;
        right.score = parent.rightScore;
        right.upperBound = parent.upperBound;

        // The children's statistics came out of the parent's scan; move them
        // into the range cache instead of summing the samples again.
        splitter.partitionStats(left.begin, left.end) = std::move(cached.at(0));
        splitter.partitionStats(right.begin, right.end) = std::move(cached.at(1));
        // Only nodes that wait to be split keep an entry, so that the table
        // stays the size of the frontier rather than of the tree; and a split
        // node's own statistics are read no more, its children having theirs.
        splitter.childStats.erase(parent.begin, parent.end);
        splitter.partitionStats.erase(parent.begin, parent.end);
        // Right first, so a depth-first stack expands the left child first.
        return {right, left};
    }
};

} // namespace sorbinet
