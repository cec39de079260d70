#include "splitters/AbsoluteErrorSplitter.hpp"

#include "util/SortByFeature.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <queue>
#include <stdexcept>
#include <type_traits>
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

constexpr std::size_t kNoBands = SIZE_MAX;

// A gap between two scored cuts whose inner cuts are not scored yet.
struct Gap {
    ScoredCut lo;
    ScoredCut hi;
    double bound;
    // Where the gap's bands start in the search's band store: a left and a right band per
    // output; kNoBands while the gap has only the plain bound. A part of a refined gap starts
    // with the bands of the whole, which hold for it too, only wider.
    std::size_t bands;
    bool ownBands;
    bool operator<(const Gap& other) const { return bound < other.bound; }
};

} // namespace

double AbsoluteErrorSplitter::deviationRounding(std::size_t end) const {
    const double C = std::fabs(weightBefore(end + 1));
    const double mass = std::min(C * targetScale, absoluteMass);
    return kEpsilon *
           (static_cast<double>(end + 2) * (massRate * mass + roundingRate * C * targetScale) +
            constantRate * C * targetScale);
}

double AbsoluteErrorSplitter::bandSlack(std::size_t e) const {
    return slackRate * static_cast<double>(e + 2) * kEpsilon * std::fabs(weightBefore(e + 1));
}

AbsoluteErrorSplitter::Band AbsoluteErrorSplitter::medianBand(const WaveletTreeMAE& tree,
                                                              std::size_t l, std::size_t r,
                                                              double sideWeight, double gapWeight,
                                                              double slack) {
    Band band{-INFINITY, INFINITY};
    const int first = static_cast<int>(l);
    const int last = static_cast<int>(r);
    const double below = 0.5 * (sideWeight - gapWeight) - slack;
    const double above = 0.5 * (sideWeight + gapWeight) + slack;
    const bool bounded = below > 0.0;
    const bool boundedAbove = above < sideWeight - slack;
    std::array<int, 2> ranks{-1, -1};
    if (bounded && boundedAbove)
        ranks = tree.weightedMedianRanks(first, last, below, above);
    else if (bounded)
        ranks[0] = tree.weightedMedianRank(first, last, below);
    else if (boundedAbove)
        ranks[1] = tree.weightedMedianRank(first, last, above);
    if (ranks[0] >= 0)
        band.low = tree.distinctValue(ranks[0]);
    if (ranks[1] >= 0)
        band.high = tree.distinctValue(ranks[1]);
    return band;
}

namespace {

// The gap search of one node (see AbsoluteErrorSplitter::findBestSplit): the
// cuts it scored exactly, the gaps between them by decreasing bound, and the
// bounds as named functions.
class GapSearch {
public:
    // firstScored..lastScored: the cuts the plain search scores.
    // known: the node's side scores that its parent already has.
    GapSearch(AbsoluteErrorSplitter& searcher, const UnivariateSplitCandidate& node,
              std::size_t firstCut, std::size_t lastCut,
              AbsoluteErrorSplitter::KnownSides knownSides)
        : splitter(searcher), values(searcher.sortedValues), b(node.begin), e(node.end),
          firstScored(firstCut), lastScored(lastCut), tie(searcher.tieAllowance()),
          rightRounding(searcher.deviationRounding(node.end)), slack(searcher.bandSlack(node.end)),
          known(std::move(knownSides)) {}

    // Scores a coarse grid, then refines the gaps by decreasing bound; false
    // when a bound is not finite and the node needs the plain scan.
    bool run() {
        const std::size_t span = lastScored - firstScored;
        const std::size_t stride = std::max<std::size_t>(kFine, span / 128 + 1);
        std::vector<ScoredCut> grid;
        for (std::size_t i = firstScored;;) {
            const ScoredCut cut = scoreCut(i);
            consider(cut);
            grid.push_back(cut);
            if (i == lastScored)
                break;
            i = std::min(nextGridCut(i, stride), lastScored);
        }
        bool bounded = true;
        for (std::size_t k = 0; k + 1 < grid.size() && bounded; ++k)
            bounded = pushGap(grid[k], grid[k + 1], kNoBands, false);
        while (bounded && !gaps.empty()) {
            const Gap gap = gaps.top();
            gaps.pop();
            if (gap.bound < best)
                continue; // every cut inside scores below the best already found
            bounded = refine(gap);
        }
        return bounded;
    }

    // The search where every cut i of firstScored..lastScored has a bound, bound(i) >= the v
    // that the plain search computes for it: the admissible cut of greatest bound is scored
    // first, then, by decreasing bound, every other one whose bound still reaches the best exact
    // v. Every cut left unscored has v below the best, so it is not the winner. False when a
    // bound is not finite: the node then needs the plain scan.
    template <class Bound>
    bool runWithBounds(Bound&& bound) {
        std::size_t top = lastScored + 1;
        double highest = -INFINITY;
        for (std::size_t i = firstScored; i <= lastScored; ++i) {
            const double reach = bound(i);
            if (!std::isfinite(reach))
                return false;
            if (reach > highest && admissible(i)) {
                highest = reach;
                top = i;
            }
        }
        if (top > lastScored)
            return true;
        consider(scoreCut(top));
        reaches.clear();
        for (std::size_t i = firstScored; i <= lastScored; ++i) {
            const double reach = bound(i);
            if (i != top && !(reach < best) && admissible(i))
                reaches.emplace_back(reach, i);
        }
        std::stable_sort(reaches.begin(), reaches.end(),
                         [](const auto& x, const auto& y) { return x.first > y.first; });
        for (const auto& [reach, i] : reaches) {
            if (!(reach < best))
                consider(scoreCut(i));
        }
        return true;
    }

    // The side scores that the children of the cut after c know: of [b, i] for the left
    // child's cuts i < c, of [i + 1, e] for the right child's cuts i > c. After winner().
    void knownToChildren(std::size_t c, AbsoluteErrorSplitter::KnownSides& left,
                         AbsoluteErrorSplitter::KnownSides& right) const {
        std::size_t previousPosition = SIZE_MAX;
        for (const ScoredCut& cut : scored) {
            if (cut.position == previousPosition)
                continue;
            previousPosition = cut.position;
            if (cut.position < c)
                left.left.emplace_back(cut.position, cut.leftScore);
            else if (cut.position > c)
                right.right.emplace_back(cut.position, cut.rightScore);
        }
    }

    // The winner: the first admissible cut of greatest exact v, as in the plain
    // scan; null when no scored cut is admissible. Leaves the scored cuts in position order.
    const ScoredCut* winner() {
        std::sort(scored.begin(), scored.end(),
                  [](const ScoredCut& x, const ScoredCut& y) { return x.position < y.position; });
        double most = -std::numeric_limits<double>::infinity();
        const ScoredCut* chosen = nullptr;
        std::size_t previousPosition = SIZE_MAX;
        for (const ScoredCut& cut : scored) {
            if (cut.position == previousPosition || !admissible(cut.position))
                continue;
            previousPosition = cut.position;
            const double v = (-cut.rightWeight * cut.rightScore) - (cut.leftScore * cut.leftWeight);
            if (most >= v)
                continue;
            most = v;
            chosen = &cut;
        }
        return chosen;
    }

private:
    // A gap this narrow has its inner cuts scored one by one, and so have this many
    // candidates of a wider one.
    static constexpr std::size_t kFine = 16;
    // Candidates scored to split a gap that has more, besides the likeliest winner.
    static constexpr std::size_t kProbes = 3;

    bool admissible(std::size_t i) const { return valuesSeparable(values[i], values[i + 1]); }

    using Known = std::vector<std::pair<std::size_t, double>>;

    // The first known side at a cut >= i.
    static Known::const_iterator knownFrom(const Known& sides, std::size_t i) {
        return std::lower_bound(sides.begin(), sides.end(), i,
                                [](const std::pair<std::size_t, double>& side, std::size_t x) {
                                    return side.first < x;
                                });
    }

    // The known score of cut i's side, or null.
    static const double* knownAt(const Known& sides, std::size_t i) {
        const auto at = knownFrom(sides, i);
        return at != sides.end() && at->first == i ? &at->second : nullptr;
    }

    // The grid's cut after i: a stride on, or a cut with a known side, which costs half, where
    // one lies between half a stride and two strides on. A parent's grid is about twice as
    // coarse as its child's, so the child's grid takes the parent's cuts where it can.
    std::size_t nextGridCut(std::size_t i, std::size_t stride) const {
        const Known& sides = known.left.empty() ? known.right : known.left;
        const auto at = knownFrom(sides, i + stride);
        if (at != sides.end() && at->first <= i + 2 * stride)
            return at->first;
        if (at != sides.begin() && std::prev(at)->first >= i + std::max<std::size_t>(1, stride / 2))
            return std::prev(at)->first;
        return i + stride;
    }

    ScoredCut scoreCut(std::size_t i) {
        ScoredCut cut{i,  splitter.rangeWeight(b, i), splitter.rangeWeight(i + 1, e), 0.0, 0.0, 0.0,
                      0.0};
        const double* knownLeft = knownAt(known.left, i);
        const double* knownRight = knownAt(known.right, i);
        using enum AbsoluteErrorSplitter::Side;
        cut.leftScore = knownLeft != nullptr ? *knownLeft : splitter.sideScore(b, i, left);
        cut.rightScore = knownRight != nullptr ? *knownRight : splitter.sideScore(i + 1, e, right);
        cut.left = cut.leftScore * cut.leftWeight;
        cut.right = cut.rightWeight * cut.rightScore;
        scored.push_back(cut);
        return cut;
    }

    void consider(const ScoredCut& cut) {
        if (admissible(cut.position))
            best = std::max(best,
                            (-cut.rightWeight * cut.rightScore) - (cut.leftScore * cut.leftWeight));
    }

    // Each exact term is within deviationRounding of the least deviation of its side, and
    // the one that a scored cut bounds others with within the tie allowance more.
    // A cut i between lo and hi: its left side holds lo's, so A*_L(i) >= A*_L(lo), and its
    // right side holds hi's. So v(i) <= -(A^_L(lo) + A^_R(hi)) plus the rounding of those two
    // (with their ties) and of the cut's own terms, whose sides end by hi and by e.
    double plainBound(const ScoredCut& lo, const ScoredCut& hi) const {
        return -(lo.left + hi.right) + splitter.deviationRounding(lo.position) +
               splitter.deviationRounding(hi.position) + 2.0 * rightRounding + 2.0 * tie;
    }

    // The bands of a gap (lo, hi): for the left side S = [b, lo] of weight W_S and any part T
    // of the gap of weight W_T <= W_gap, a weighted median m of S and T together leaves at
    // most (W_S + W_T) / 2 of S's weight below it and at most as much above it, so m lies
    // between the smallest value with more than (W_S - W_gap) / 2 of S's weight at or below
    // it and the smallest with more than (W_S + W_gap) / 2; likewise for the right side
    // [hi + 1, e]. These hold for every m that minimises the deviation of S and T, so the
    // inner bounds below start from A*; the median that the plain search takes is the tie
    // allowance's business. bandSlack widens both bands against rounding. Returns where the
    // gap's bands start in the band store.
    std::size_t makeBands(const ScoredCut& lo, const ScoredCut& hi) {
        const std::size_t at = bands.size();
        const double gapWeight = splitter.rangeWeight(lo.position + 1, hi.position);
        for (const auto& tree : splitter.trees) {
            bands.push_back(AbsoluteErrorSplitter::medianBand(*tree, b, lo.position, lo.leftWeight,
                                                              gapWeight, slack));
            bands.push_back(AbsoluteErrorSplitter::medianBand(*tree, hi.position + 1, e,
                                                              hi.rightWeight, gapWeight, slack));
        }
        return at;
    }

    // The bounds of the inner cuts of a gap with bands. A sample t of the gap that joins the
    // left side adds at least w_t * (its distance from the left band) to A_L, since
    // A(S + T) = f_S(m) + f_T(m) >= A(S) + f_T(m) at S + T's median m; one still on the right
    // adds at least its distance from the right band to A_R. So cut i is bounded by
    // offset - d(i), with d(i) the sum over the gap's samples up to i of w * (distance from the
    // left band - distance from the right band). One pass calls visit(i, d(i)) for every
    // inner cut and returns the offset. The margin covers the rounding of the sums: a term
    // w * (sum of distances over the outputs) is off by (outputs + 2) u of itself, a running
    // sum of k of them by k u more, and d(i) and the offset each take two of them.
    template <class Visit>
    double innerBounds(const Gap& gap, Visit&& visit) const {
        const std::size_t first = gap.lo.position + 1;
        const std::size_t last = gap.hi.position;
        const std::size_t outputs = splitter.numOutputs;
        double joined = 0.0;   // sum over first..t of w * distance from the left band
        double departed = 0.0; // the same sum with the right band
        for (std::size_t t = first; t <= last; ++t) {
            double toLeft = 0.0;
            double toRight = 0.0;
            for (std::size_t j = 0; j < outputs; ++j) {
                const double y = splitter.sortedTargets.at(j, t);
                toLeft += bands[gap.bands + 2 * j].distance(y);
                toRight += bands[gap.bands + 2 * j + 1].distance(y);
            }
            const double w = splitter.sortedWeights[t];
            joined += toLeft * w;
            departed += toRight * w;
            if (t < last)
                visit(t, joined - departed);
        }
        const double margin =
            4.0 * kEpsilon * static_cast<double>(last - first + outputs + 8) * (joined + departed);
        return plainBound(gap.lo, gap.hi) + margin - departed;
    }

    // The greatest bound of a gap's inner cuts; not finite sends the node to the plain scan.
    double gapBound(const Gap& gap) const {
        const double plain = plainBound(gap.lo, gap.hi);
        if (gap.bands == kNoBands || !std::isfinite(plain))
            return plain;
        double least = INFINITY;
        const double offset =
            innerBounds(gap, [&](std::size_t, double d) { least = std::min(least, d); });
        return offset - least;
    }

    // False when a bound is not finite: the search then falls back to the plain scan. cap: a
    // bound of the gap's cuts already known, which holds as well.
    bool pushGap(const ScoredCut& lo, const ScoredCut& hi, std::size_t gapBands, bool own,
                 double cap = INFINITY) {
        if (hi.position <= lo.position + 1)
            return true;
        Gap gap{lo, hi, 0.0, gapBands, own};
        gap.bound = gapBound(gap);
        if (!std::isfinite(gap.bound))
            return false;
        gap.bound = std::min(gap.bound, cap);
        gaps.push(gap);
        return true;
    }

    // A gap whose bound reaches the best: bounded again with bands of its own, then cut by
    // cut. Cuts whose own bound falls below the best are done with for good, since the best only
    // rises. Of the rest (the candidates), a few are scored exactly where they are few; where
    // they are many, a few probes among them split the gap into parts whose exact ends bound
    // them more tightly.
    bool refine(const Gap& gap) {
        const ScoredCut& lo = gap.lo;
        const ScoredCut& hi = gap.hi;
        if (!gap.ownBands) {
            // The bound does not settle the gap: bound its cuts one by one, with bands of its
            // own.
            return pushGap(lo, hi, makeBands(lo, hi), true);
        }
        const std::size_t first = lo.position + 1;
        cutBound.resize(hi.position - first);
        const double offset =
            innerBounds(gap, [&](std::size_t i, double di) { cutBound[i - first] = di; });
        candidates.clear();
        for (std::size_t k = 0; k < cutBound.size(); ++k) {
            // A bound that is not a number settles nothing: it ranks first, like +infinity.
            const double reach = offset - cutBound[k];
            cutBound[k] = std::isnan(reach) ? INFINITY : reach;
            if (!(cutBound[k] < best))
                candidates.push_back(k);
        }
        const auto higher = [&](std::size_t x, std::size_t y) { return cutBound[x] > cutBound[y]; };
        if (candidates.size() <= kFine) {
            // The likeliest winner first: once scored it lifts the best past the bounds of the
            // cuts around it, which then go unscored. Which cuts get scored never decides the
            // winner, only how many are.
            std::stable_sort(candidates.begin(), candidates.end(), higher);
            for (const std::size_t k : candidates) {
                if (!(cutBound[k] < best))
                    consider(scoreCut(first + k));
            }
            return true;
        }
        // The probes: the likeliest winner and kProbes candidates evenly spaced among them all.
        std::array<std::size_t, kProbes + 1> probes;
        probes[0] = *std::min_element(candidates.begin(), candidates.end(), higher);
        for (std::size_t j = 1; j <= kProbes; ++j)
            probes[j] = candidates[candidates.size() * j / (kProbes + 1)];
        std::sort(probes.begin(), probes.end());
        const auto probesEnd = std::unique(probes.begin(), probes.end());
        // Each part between scored cuts goes on with the bands of the whole, bounded also by its
        // candidates' own bounds; a part without candidates is done.
        bool bounded = true;
        ScoredCut previous = lo;
        auto candidate = candidates.begin();
        for (auto probe = probes.begin(); bounded && probe <= probesEnd; ++probe) {
            const ScoredCut next = probe == probesEnd ? hi : scoreCut(first + *probe);
            if (probe != probesEnd)
                consider(next);
            double reach = -INFINITY;
            for (; candidate != candidates.end() && first + *candidate < next.position; ++candidate)
                reach = std::max(reach, cutBound[*candidate]);
            if (candidate != candidates.end() && first + *candidate == next.position)
                ++candidate;
            if (!(reach < best))
                bounded = pushGap(previous, next, gap.bands, false, reach);
            previous = next;
        }
        return bounded;
    }

    AbsoluteErrorSplitter& splitter;
    const arma::Row<float>& values;
    const std::size_t b;
    const std::size_t e;
    const std::size_t firstScored;
    const std::size_t lastScored;
    const double tie;
    const double rightRounding;
    const double slack;
    const AbsoluteErrorSplitter::KnownSides known;
    std::vector<ScoredCut> scored;
    // refine's bound of each inner cut of a gap, and its candidates (by offset from the gap's
    // first cut, in position order).
    std::vector<double> cutBound;
    std::vector<std::size_t> candidates;
    // runWithBounds' cuts that may still win, with their bounds.
    std::vector<std::pair<double, std::size_t>> reaches;
    std::vector<AbsoluteErrorSplitter::Band> bands;
    std::priority_queue<Gap> gaps;
    double best = -std::numeric_limits<double>::infinity();
};

} // namespace

std::uint8_t& AbsoluteErrorSplitter::orderByTarget(std::size_t b, std::size_t e) {
    if (std::uint8_t* known = targetOrdered.find(b, e))
        return *known;
    const std::size_t n = sortedTargets.n_cols;
    const std::size_t m = e - b + 1;
    byTarget.resize(numOutputs * n);
    LargeVector<std::uint64_t> records(m);
    for (std::size_t j = 0; j < numOutputs; ++j) {
        // The targets are finite here; -0.0 and 0.0 may come in either order.
        for (std::size_t k = 0; k < m; ++k)
            records[k] = std::uint64_t{orderedKey(sortedTargets.at(j, b + k))} << 32 |
                         static_cast<std::uint32_t>(b + k);
        radixSortByKey(records);
        std::uint32_t* order = byTarget.data() + j * n + b;
        for (std::size_t k = 0; k < m; ++k)
            order[k] = static_cast<std::uint32_t>(records[k]);
    }
    std::uint8_t& known = targetOrdered(b, e);
    known = kOrdered;
    return known;
}

void AbsoluteErrorSplitter::splitTargetOrder(std::size_t b, std::size_t c, std::size_t e) {
    const std::uint8_t* known = targetOrdered.find(b, e);
    if (known == nullptr)
        return;
    const std::uint8_t parent = *known;
    targetOrdered.erase(b, e);
    const std::size_t n = sortedTargets.n_cols;
    localRanks.resize(e - c);
    for (std::size_t j = 0; j < numOutputs; ++j) {
        std::uint32_t* order = byTarget.data() + j * n + b;
        std::size_t left = 0;
        std::size_t right = 0;
        for (std::size_t k = 0; k < e - b + 1; ++k) {
            const std::uint32_t p = order[k];
            if (p <= c)
                order[left++] = p;
            else
                localRanks[right++] = p;
        }
        std::copy_n(localRanks.data(), right, order + left);
    }
    // The left child's left sides [b, i] are the parent's, and the right child's right sides.
    targetOrdered(b, c) = static_cast<std::uint8_t>(kOrdered | (parent & kLeftSides));
    targetOrdered(c + 1, e) = static_cast<std::uint8_t>(kOrdered | (parent & kRightSides));
}

// The bound of cut i, with side terms A^ as the plain search computes them and A* the least
// deviations: v(i) <= -(A*_L(i) + A*_R(i)) + deviationRounding(i) + deviationRounding(e) (see
// deviationRounding; A^ >= A* less its bound). Each sweep gives a deviation within its error of
// A*, so v(i) <= the sum over outputs and sides of (error - deviation), plus the two rounding
// bounds. The sum itself: each term is at most (1 + 2^-20) * 2 * L_j * W in magnitude
// (deviation and error both below (1 + 2^-20) * L_j * W, W the node's weight), so its rounding
// and that of the 2 * outputs additions into a cut's bound, and of the four that finish it, stay
// below (2 * outputs + 4) * 4 u * W * (sum of L_j), which `slack` adds twice over. The sides'
// terms are kept by cut for the children: a child's sides that end where the parent's do are
// the parent's.
bool AbsoluteErrorSplitter::sweepSides(std::size_t b, std::size_t e) {
    std::uint8_t& known = orderByTarget(b, e);
    const std::size_t n = sortedTargets.n_cols;
    const std::size_t m = e - b + 1;
    const bool sweepLeft = (known & kLeftSides) == 0;
    const bool sweepRight = (known & kRightSides) == 0;
    leftTerms.resize(n);
    rightTerms.resize(n);
    if (sweepLeft)
        std::fill_n(leftTerms.data() + b, m - 1, 0.0);
    if (sweepRight)
        std::fill_n(rightTerms.data() + b, m - 1, 0.0);
    localRanks.resize(m);
    rankValues.resize(m);
    rankWeights.resize(hasUnitWeights() ? 0 : m);
    for (std::size_t j = 0; j < numOutputs && (sweepLeft || sweepRight); ++j) {
        const std::uint32_t* order = byTarget.data() + j * n + b;
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint32_t p = order[k];
            localRanks[p - b] = static_cast<std::uint32_t>(k);
            rankValues[k] = sortedTargets.at(j, p);
        }
        if (!hasUnitWeights()) {
            for (std::size_t k = 0; k < m; ++k)
                rankWeights[k] = sortedWeights[order[k]];
        }
        const auto sweepSides = [&](auto unit) {
            constexpr bool kUnit = decltype(unit)::value;
            // Left sides [b, i] of every cut, for the children too; then right sides [i + 1, e].
            double* left = leftTerms.data() + b;
            double* right = rightTerms.data() + b;
            return (!sweepLeft ||
                    sweep.run<kUnit>(localRanks.data(), rankValues.data(), rankWeights.data(), m,
                                     largestTarget[j], 0, 1, m - 1,
                                     [left](std::size_t k, double term) { left[k] += term; })) &&
                   (!sweepRight ||
                    sweep.run<kUnit>(
                        localRanks.data(), rankValues.data(), rankWeights.data(), m,
                        largestTarget[j], m - 1, -1, m - 1,
                        [right, m](std::size_t k, double term) { right[m - 2 - k] += term; }));
        };
        if (!(hasUnitWeights() ? sweepSides(std::true_type{}) : sweepSides(std::false_type{})))
            return false;
    }
    known = static_cast<std::uint8_t>(known | kLeftSides | kRightSides);
    return true;
}

bool AbsoluteErrorSplitter::findBestSplit(UnivariateSplitCandidate& node, std::size_t minLeafSize) {
    const std::size_t b = node.begin;
    const std::size_t e = node.end;
    const double W = node.weight;
    if (!nodeAdmitsSplit(node.count, W, b, e, minLeafSize))
        return false;
    if (e >= sortedValues.n_elem || e >= sortedWeights.n_elem || e >= sortedTargets.n_cols)
        throw std::out_of_range(kIndexOutOfBounds);

    // The bound needs weights >= 0 and finite targets; anything else scans plainly. Checked
    // without branches, so the loops vectorize; the node's targets are one block.
    bool boundable = true;
    for (std::size_t i = b; i <= e; ++i) {
        const float w = sortedWeights[i];
        boundable &= (w >= 0.0f) & (w < INFINITY);
    }
    const float* targets = sortedTargets.memptr() + b * numOutputs;
    for (std::size_t k = 0; k < (e - b + 1) * numOutputs; ++k)
        boundable &= std::fabs(targets[k]) < INFINITY;
    if (!boundable)
        return findBestSplitPlain(node, minLeafSize);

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

    KnownSides* stored = knownSides.find(b, e);
    GapSearch search(*this, node, firstScored, lastScored,
                     stored != nullptr ? std::exchange(*stored, {}) : KnownSides{});
    const bool sweeps =
        weightSumsExact &&
        (bounds == Bounds::automatic ? hasUnitWeights() : bounds == Bounds::sweepsWhereExact);
    if (sweeps) {
        if (!sweepSides(b, e))
            return findBestSplitPlain(node, minLeafSize);
        const double slack = 2.0 * (2.0 * static_cast<double>(numOutputs) + 4.0) * 4.0 *
                             (0.5 * kEpsilon) * std::fabs(W) * targetScale;
        const double rightSide = deviationRounding(e);
        const auto bound = [&](std::size_t i) {
            return leftTerms[i] + rightTerms[i] + deviationRounding(i) + rightSide + slack;
        };
        if (!search.runWithBounds(bound))
            return findBestSplitPlain(node, minLeafSize);
    } else if (!search.run()) {
        return findBestSplitPlain(node, minLeafSize);
    }
    const ScoredCut* chosen = search.winner();
    if (chosen == nullptr)
        return false;
    if (sweeps)
        splitTargetOrder(b, chosen->position, e);
    KnownSides left;
    KnownSides right;
    search.knownToChildren(chosen->position, left, right);
    knownSides(b, chosen->position) = std::move(left);
    knownSides(chosen->position + 1, e) = std::move(right);
    const double total = totalWeight();
    recordCut(node, sortedValues[chosen->position], sortedValues[chosen->position + 1],
              chosen->position, chosen->leftWeight, chosen->rightWeight, chosen->leftScore,
              chosen->rightScore, W, total, sortedValues.n_elem);
    storeChildStats(childStats(b, e), makeEmptyStats(), makeEmptyStats());
    return true;
}

} // namespace sorbinet
