#include "splitters/AbsoluteErrorSplitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorbinet {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// The exact terms of one cut, as the plain search computes them.
struct ScoredCut {
    std::size_t position;
    double leftWeight;
    double rightWeight;
    double leftScore;
    double rightScore;
    double left;  // leftScore * leftWeight
    double right; // rightWeight * rightScore
};

// A gap between two scored cuts whose inner cuts are not scored yet.
struct Gap {
    ScoredCut lo;
    ScoredCut hi;
    double bound;
    bool operator<(const Gap& other) const { return bound < other.bound; }
};

} // namespace

bool AbsoluteErrorSplitter::findBestSplit(UnivariateSplitCandidate& node, std::size_t minLeafSize) {
    const std::size_t b = node.begin;
    const std::size_t e = node.end;
    const double W = node.weight;
    if (node.count / 2 < minLeafSize || W <= 0.0 || e < b + 1)
        return false;
    if (e >= sortedValues.n_elem || e >= sortedWeights.n_elem || e >= sortedTargets.n_cols ||
        e + 1 >= cumulativeWeights.size())
        throw std::out_of_range("Mat::operator(): index out of bounds");

    // The bound needs weights >= 0 and finite targets; anything else scans plainly.
    for (std::size_t i = b; i <= e; ++i) {
        const float w = sortedWeights[i];
        if (!(w >= 0.0f) || !(w < INFINITY))
            return findBestSplitPlain(node, minLeafSize);
        for (std::size_t j = 0; j < numOutputs; ++j) {
            if (!std::isfinite(sortedTargets.at(j, i)))
                return findBestSplitPlain(node, minLeafSize);
        }
    }

    // The cuts the plain search scores.
    const std::size_t firstScored = minLeafSize > 1 ? b + minLeafSize - 1 : b;
    std::size_t lastScored = e - std::max<std::size_t>(minLeafSize, 1);
    for (std::size_t i = b; i <= lastScored; ++i) {
        if (!std::isfinite(sortedValues[i + 1])) {
            if (i == b)
                return false;
            lastScored = i - 1;
            break;
        }
    }
    if (lastScored < firstScored)
        return false;
    if (firstScored <= lastScored && !std::isfinite(sortedValues[firstScored]) && firstScored == b)
        throw std::runtime_error("NaN value passed to findBestSplit");

    // Rounding of an exact term: its sums are prefix differences over the
    // whole order, so the bound grows with the prefix up to the range's end.
    double targetScale = 0.0;
    for (const double largest : largestTarget)
        targetScale += largest;
    const auto roundingUpTo = [&](std::size_t end) {
        return 512.0 * kEpsilon * targetScale * std::fabs(cumulativeWeights[end + 1]) *
               static_cast<double>(numOutputs + 4);
    };
    const double rightRounding = roundingUpTo(e);

    std::vector<ScoredCut> scored;
    const auto scoreCut = [&](std::size_t i) {
        ScoredCut cut{i, rangeWeight(b, i), rangeWeight(i + 1, e), 0.0, 0.0, 0.0, 0.0};
        cut.leftScore = score(emptyStats, b, i);
        cut.rightScore = score(emptyStats, i + 1, e);
        cut.left = cut.leftScore * cut.leftWeight;
        cut.right = cut.rightWeight * cut.rightScore;
        scored.push_back(cut);
        return cut;
    };
    double best = -std::numeric_limits<double>::infinity();
    const auto admissible = [&](std::size_t i) {
        return sortedValues[i] + 1e-7f < sortedValues[i + 1];
    };
    const auto consider = [&](const ScoredCut& cut) {
        if (admissible(cut.position))
            best = std::max(best,
                            (-cut.rightWeight * cut.rightScore) - (cut.leftScore * cut.leftWeight));
    };

    // A coarse grid first, then the gaps by decreasing bound.
    constexpr std::size_t kFine = 16;
    const std::size_t span = lastScored - firstScored;
    const std::size_t stride = std::max<std::size_t>(kFine, span / 64 + 1);
    std::vector<std::pair<std::size_t, ScoredCut>> grid;
    for (std::size_t i = firstScored;; i = std::min(i + stride, lastScored)) {
        const ScoredCut cut = scoreCut(i);
        consider(cut);
        grid.emplace_back(i, cut);
        if (i == lastScored)
            break;
    }
    std::priority_queue<Gap> gaps;
    // False when a bound is not finite: the search then falls back to the plain scan.
    const auto pushGap = [&](const ScoredCut& lo, const ScoredCut& hi) {
        if (hi.position <= lo.position + 1)
            return true;
        const double bound = -(lo.left + hi.right) + roundingUpTo(lo.position) +
                             roundingUpTo(hi.position) + 2.0 * rightRounding;
        if (!std::isfinite(bound))
            return false;
        gaps.push({lo, hi, bound});
        return true;
    };
    bool bounded = true;
    for (std::size_t k = 0; k + 1 < grid.size() && bounded; ++k)
        bounded = pushGap(grid[k].second, grid[k + 1].second);
    while (bounded && !gaps.empty()) {
        const Gap gap = gaps.top();
        gaps.pop();
        if (gap.bound < best)
            continue; // every cut inside scores below the best already found
        const ScoredCut& lo = gap.lo;
        const ScoredCut& hi = gap.hi;
        if (hi.position - lo.position <= kFine) {
            for (std::size_t i = lo.position + 1; i < hi.position; ++i)
                consider(scoreCut(i));
            continue;
        }
        const std::size_t step = (hi.position - lo.position) / 8 + 1;
        ScoredCut previous = lo;
        for (std::size_t i = lo.position + step; i < hi.position && bounded; i += step) {
            const ScoredCut cut = scoreCut(i);
            consider(cut);
            bounded = pushGap(previous, cut);
            previous = cut;
        }
        bounded = bounded && pushGap(previous, hi);
    }
    if (!bounded)
        return findBestSplitPlain(node, minLeafSize);

    // The winner: the first admissible cut of greatest exact v, as in the plain scan.
    std::sort(scored.begin(), scored.end(),
              [](const ScoredCut& x, const ScoredCut& y) { return x.position < y.position; });
    double winner = -std::numeric_limits<double>::infinity();
    const ScoredCut* chosen = nullptr;
    std::size_t previousPosition = SIZE_MAX;
    for (const ScoredCut& cut : scored) {
        if (cut.position == previousPosition || !admissible(cut.position))
            continue;
        previousPosition = cut.position;
        const double v = (-cut.rightWeight * cut.rightScore) - (cut.leftScore * cut.leftWeight);
        if (winner >= v)
            continue;
        winner = v;
        chosen = &cut;
    }
    if (chosen == nullptr)
        return false;
    const double total = cumulativeWeights.back();
    recordCut(node, sortedValues[chosen->position], sortedValues[chosen->position + 1],
              chosen->position, chosen->leftWeight, chosen->rightWeight, chosen->leftScore,
              chosen->rightScore, W, total, sortedValues.n_elem);
    auto& slot = childStats[b][e];
    slot.clear();
    slot.push_back(makeEmptyStats());
    slot.push_back(makeEmptyStats());
    return true;
}

} // namespace sorbinet
