#pragma once

// The fast search's plan and buffers, kept from node to node: one struct per
// stage (the estimating pass, the run lists, the block table).

#include "util/LargeBuffer.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace sorbinet {

// The block table keeps the class weights of the positions before every
// multiple of kTableStride, for splitters of at most kBlockTableWidth flat
// statistics: at most 4 bytes per sample. Searches bound blocks of kRunBlock
// positions, and the table's finer steps within those that may hold the best.
inline constexpr std::size_t kTableStride = 32;
inline constexpr std::size_t kRunBlock = 4 * kTableStride;
inline constexpr std::size_t kBlockTableWidth = 16;

// Where the fast search may skip cuts, decided on a splitter's first search.
struct SearchPlan {
    bool known = false;
    bool finiteValues = false; // no value check per cut is needed
    bool nonnegativeWeights = false;
    bool skipRuns = false;       // the runs are listed, as a whole or stretch by stretch
    bool blocksAllowed = false;  // the block table may be made, on the first search that wants it
    double smallestWeight = 0.0; // the smallest positive weight, when skipping
};

// What the estimating pass of one node leaves for its replay.
struct EstimatePass {
    // Per-cut estimates, the cuts they belong to when runs are skipped, and the
    // replay checkpoints: both sides' statistics at checkpointAt positions.
    LargeVector<double> estimates;
    LargeVector<std::size_t> cuts;
    LargeVector<double> checkpoints;
    LargeVector<std::size_t> checkpointAt;
    // Where the listed cuts of each stretch scanned start, when the search
    // passed over blocks; empty when the cuts are one stretch.
    LargeVector<std::size_t> stretches;
    // Without skipping runs: {the index of its first estimate, its first cut}
    // for each stretch of consecutive cuts estimated, in order. Strides that
    // cannot hold the winner take no room among the estimates.
    std::vector<std::array<std::size_t, 2>> estimatedStretches;
};

// The runs of equal targets, kept from search to search.
struct RunLists {
    // The runs of the whole feature, once listed; until then each search
    // lists those of the stretches it scans into stretchEnds and
    // stretchIsPure, and counts the positions it read in listedApart.
    LargeVector<std::size_t> ends;
    LargeVector<unsigned char> isPure;
    bool listed = false;
    LargeVector<std::size_t> stretchEnds;
    LargeVector<unsigned char> stretchIsPure;
    std::size_t listedApart = 0;
    // When the runs are few: each run's flat class weights, so that a search
    // moves a whole run, pure or not, in one step. Empty otherwise.
    LargeVector<double> sums;
};

// The block table and what a node's pass over blocks needs.
struct BlockTable {
    // Row k: the flat class weights of positions 0 .. k * kTableStride - 1, once
    // a search has passed over blocks; empty before and where blocks are not
    // allowed.
    LargeVector<double> table;
    // A node's block boundaries and its left side's class weights at each.
    LargeVector<std::size_t> at;
    LargeVector<double> sides;
    // Blocks of cuts passed over in the splitter's searches so far.
    std::size_t passedOver = 0;
};

// The buffers of the fast search, reused from node to node, and its plan.
struct FastScanScratch {
    SearchPlan plan;
    EstimatePass pass;
    RunLists runs;
    BlockTable blocks;
    // The winning cut's flat statistics of each side, kept between searches
    // so that a node costs no allocation for them.
    std::vector<double> bestLeft;
    std::vector<double> bestRight;
};

} // namespace sorbinet
