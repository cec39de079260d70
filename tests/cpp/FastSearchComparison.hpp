#pragma once

// The fast best-cut searches against their plain twins, node by node: the
// same choice, the same record to the last bit and the same statistics handed
// to the children. Shared by the C++ tests and the stress run, so each
// comparison reports its first difference as text instead of failing a test.
#include "Describe.hpp"
#include "categorical/CategoricalSplitter.hpp"
#include "categorical/CategoricalTree.hpp"
#include "core/GrowTree.hpp"
#include "core/SplitCandidate.hpp"
#include "core/UnivariateDiscretizer.hpp"
#include "splitters/NodeStats.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sorbinet::testing {

// Empty when both records of a searched node agree in every field the search sets.
inline std::string recordDifference(const UnivariateSplitCandidate& fast,
                                    const UnivariateSplitCandidate& plain) {
    const bool equal =
        fast.leftBegin == plain.leftBegin && fast.leftEnd == plain.leftEnd &&
        fast.rightBegin == plain.rightBegin && fast.rightEnd == plain.rightEnd &&
        fast.leftCount == plain.leftCount && fast.rightCount == plain.rightCount &&
        same(fast.gain, plain.gain) && same(fast.threshold, plain.threshold) &&
        same(fast.leftWeight, plain.leftWeight) && same(fast.rightWeight, plain.rightWeight) &&
        same(fast.leftScore, plain.leftScore) && same(fast.rightScore, plain.rightScore);
    if (equal)
        return {};
    return "fast:  " + describe(fast) + "\nplain: " + describe(plain);
}

inline std::string statsDifference(const NodeStats& fast, const NodeStats& plain) {
    std::ostringstream out;
    out << std::setprecision(17);
    if (fast.size() != plain.size()) {
        out << "outputs " << fast.size() << " vs " << plain.size();
        return out.str();
    }
    for (std::size_t j = 0; j < fast.size(); ++j) {
        if (fast[j].size() != plain[j].size()) {
            out << "output " << j << ": sizes " << fast[j].size() << " vs " << plain[j].size();
            return out.str();
        }
        for (std::size_t m = 0; m < fast[j].size(); ++m) {
            if (!same(fast[j][m], plain[j][m])) {
                out << "output " << j << " entry " << m << ": " << fast[j][m] << " vs "
                    << plain[j][m];
                return out.str();
            }
        }
    }
    return {};
}

// What one comparison saw: the nodes compared and, at its first difference,
// the node and what differed (empty when none did).
template <class Node>
struct Comparison {
    std::size_t nodes = 0;
    std::string mismatch;
    Node at;

    bool ok() const { return mismatch.empty(); }
};

// The children of a searched node as training makes them.
template <class S, class P>
Children<UnivariateSplitCandidate> childrenOf(Splitter<S, P>& splitter,
                                              UnivariateSplitCandidate& parent) {
    return UnivariateDiscretizer<S, P>::makeChildren(splitter, parent);
}

// Grows one tree under the given limits with the plain search of one splitter
// and checks the fast search of a twin splitter on every node growth asks
// about. The twins must be built over the same rows; they must be fresh, since
// a splitter keeps what its first search decided.
template <class Splitter>
Comparison<UnivariateSplitCandidate> compareGrownTree(Splitter& fast, Splitter& plain,
                                                      const GrowthLimits& limits) {
    Comparison<UnivariateSplitCandidate> result;
    UnivariateSplitCandidate root = plain.makeRoot();
    const UnivariateSplitCandidate fastRoot = fast.makeRoot();
    if (std::string d = recordDifference(fastRoot, root);
        !d.empty() || !same(fastRoot.score, root.score)) {
        result.mismatch = "roots differ: " + d;
        result.at = root;
        return result;
    }
    growTree<UnivariateSplitCandidate>(
        limits, root,
        [&](UnivariateSplitCandidate& node, std::size_t minLeafSize) {
            if (!result.ok())
                return false;
            ++result.nodes;
            UnivariateSplitCandidate fastNode = node;
            const bool fastFound = fast.findBestSplit(fastNode, minLeafSize);
            const bool plainFound = plain.findBestSplitPlain(node, minLeafSize);
            if (fastFound != plainFound) {
                result.mismatch = std::string("fast search ") +
                                  (fastFound ? "found a cut" : "found none") + ", plain " +
                                  (plainFound ? "found one: " + describe(node) : "none");
            } else if (plainFound) {
                result.mismatch = recordDifference(fastNode, node);
                const auto& fastChildren = fast.childStats.at(node.begin, node.end);
                const auto& plainChildren = plain.childStats.at(node.begin, node.end);
                for (std::size_t side = 0; side < 2 && result.ok(); ++side) {
                    const std::string d =
                        statsDifference(fastChildren.at(side), plainChildren.at(side));
                    if (!d.empty())
                        result.mismatch =
                            (side == 0 ? "left statistics: " : "right statistics: ") + d;
                }
            }
            if (!result.ok()) {
                result.at = node;
                return false;
            }
            return plainFound;
        },
        [&](UnivariateSplitCandidate& parent) {
            childrenOf(fast, parent);
            return childrenOf(plain, parent);
        },
        [](UnivariateSplitCandidate&, Children<UnivariateSplitCandidate>&) {});
    return result;
}

// Every node of the whole tree, whatever its score or gain, down to the
// leaves that have no admissible cut.
inline GrowthLimits everyNode(std::size_t minLeafSize) {
    constexpr double none = -std::numeric_limits<double>::infinity();
    return GrowthLimits{minLeafSize, none, 0, 0, none};
}

template <class Splitter>
Comparison<UnivariateSplitCandidate> compareWholeTree(Splitter& fast, Splitter& plain,
                                                      std::size_t minLeafSize) {
    return compareGrownTree(fast, plain, everyNode(minLeafSize));
}

// ---------------------------------------------------------------------------
// Categorical chains

inline std::string describe(const CategoricalSplitCandidate& c) {
    std::ostringstream out;
    out << std::setprecision(17) << "depth " << c.depth << " count " << c.count << " weight "
        << c.weight << " score " << c.score << " gain " << c.gain << " feature " << c.splitFeature
        << " in " << c.inSamples.size() << " out " << c.outSamples.size() << " features {";
    for (std::size_t k = 0; k < c.features.size(); ++k)
        out << (k ? " " : "") << c.features[k];
    out << "}";
    return out.str();
}

// The rest node of a chain once parent's category is split off, as growth
// makes it from the plain search's sides.
template <class Splitter>
CategoricalSplitCandidate restOf(Splitter& splitter, const CategoricalSplitCandidate& parent) {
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
    return rest;
}

// findBestSplit against findBestSplitPlain down the chain, at most maxDepth
// nodes deep (0: to its end): the same choice, the same gain to the last bit
// and the same side lists.
template <class Splitter>
Comparison<CategoricalSplitCandidate> compareChain(Splitter& splitter, std::size_t minLeafSize,
                                                   std::size_t maxDepth = 0) {
    Comparison<CategoricalSplitCandidate> result;
    CategoricalSplitCandidate node = splitter.makeRoot();
    for (std::size_t depth = 0; maxDepth == 0 || depth < maxDepth; ++depth) {
        ++result.nodes;
        CategoricalSplitCandidate plain = node;
        CategoricalSplitCandidate fast = node;
        const bool plainFound = splitter.findBestSplitPlain(plain, minLeafSize);
        const bool fastFound = splitter.findBestSplit(fast, minLeafSize);
        if (fastFound != plainFound || !same(fast.gain, plain.gain) ||
            (plainFound &&
             (fast.splitFeature != plain.splitFeature || fast.inSamples != plain.inSamples ||
              fast.outSamples != plain.outSamples))) {
            result.mismatch = "fast:  " + std::string(fastFound ? "" : "(none) ") + describe(fast) +
                              "\nplain: " + (plainFound ? "" : "(none) ") + describe(plain);
            result.at = node;
            return result;
        }
        if (!plainFound)
            break;
        node = restOf(splitter, plain);
    }
    return result;
}

// Growth along the chain without sample lists (startChain, searchChain,
// splitChain) against the plain search: every node's count, weight and score,
// every split and gain, and each category child, to the last bit. Leaves
// followed false when the splitter does not follow chains for these data.
template <class Splitter>
Comparison<CategoricalSplitCandidate> compareChainGrowth(Splitter& splitter,
                                                         std::size_t minLeafSize, bool& followed) {
    Comparison<CategoricalSplitCandidate> result;
    CategoricalSplitCandidate chain;
    followed = splitter.startChain(chain);
    if (!followed)
        return result;
    CategoricalSplitCandidate plain = splitter.makeRoot();
    const auto fail = [&](const std::string& what) {
        result.mismatch = what + "\nchain: " + describe(chain) + "\nplain: " + describe(plain);
        result.at = plain;
        return result;
    };
    while (true) {
        ++result.nodes;
        if (chain.count != plain.count || !same(chain.weight, plain.weight) ||
            !same(chain.score, plain.score))
            return fail("rest nodes differ");
        const bool plainFound = splitter.findBestSplitPlain(plain, minLeafSize);
        const bool chainFound = splitter.searchChain(chain, minLeafSize);
        if (chainFound != plainFound || !same(chain.gain, plain.gain) ||
            (plainFound && chain.splitFeature != plain.splitFeature))
            return fail("searches differ");
        if (!plainFound)
            return result;
        CategoricalSplitCandidate rest;
        CategoricalSplitCandidate category;
        splitter.splitChain(chain, rest, category);
        if (category.count != plain.inSamples.size() ||
            !same(category.weight, splitter.weightOf(plain.inSamples)) ||
            !same(category.score, splitter.score(plain.inSamples)))
            return fail("category children differ: " + describe(category));
        for (const std::size_t f : chain.features) {
            if (f != chain.splitFeature)
                rest.features.push_back(f);
        }
        chain = rest;
        plain = restOf(splitter, plain);
    }
}

} // namespace sorbinet::testing
