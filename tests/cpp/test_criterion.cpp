#include "splitters/Criterion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

using sorbinet::NodeStats;
namespace Criterion = sorbinet::Criterion;

namespace {

std::string describe(const NodeStats& stats) {
    std::ostringstream out;
    out << std::setprecision(17) << "{";
    for (const auto& output : stats) {
        out << " {";
        for (const double w : output)
            out << " " << w;
        out << " }";
    }
    out << " }";
    return out.str();
}

struct ImpurityCase {
    const char* name;
    NodeStats stats;
    double gini;
    double entropy;
};

TEST(Criterion, GiniAndEntropyOfClassWeights) {
    const double third = 1.0 / 3.0;
    const std::vector<ImpurityCase> cases = {
        {"three to one", {{3, 1}}, 0.375, 0.8112781244591328},
        // Only proportions matter.
        {"scaled", {{0.75, 0.25}}, 0.375, 0.8112781244591328},
        {"pure", {{0, 4}}, 0.0, 0.0},
        {"three equal classes", {{2, 2, 2}}, 1.0 - 3 * third * third, std::log2(3.0)},
        // Several outputs add up rather than average.
        {"two balanced outputs", {{1, 1}, {1, 1}}, 1.0, 2.0},
        {"two pure outputs", {{5, 0}, {0, 2}}, 0.0, 0.0},
        {"mixed outputs", {{3, 1}, {1, 1}}, 0.875, 1.8112781244591328},
        // No outputs, an output without classes, or one whose weights total
        // zero or less: nothing to contribute.
        {"no outputs", {}, 0.0, 0.0},
        {"empty output", {{}, {3, 1}}, 0.375, 0.8112781244591328},
        {"zero total", {{0, 0}, {3, 1}}, 0.375, 0.8112781244591328},
        {"negative total", {{-1, 0.5}}, 0.0, 0.0},
        // A negative class weight under a positive total enters the Gini sum
        // but is skipped by the entropy, as are zero weights.
        {"negative entry", {{4, -1, 1}}, 1.0 - (1.0 + 1.0 / 16 + 1.0 / 16), 0.5},
        {"zero entry", {{3, 0, 1}}, 0.375, 0.8112781244591328},
    };
    for (const ImpurityCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + describe(c.stats));
        EXPECT_DOUBLE_EQ(Criterion::gini(c.stats), c.gini);
        EXPECT_DOUBLE_EQ(Criterion::entropy(c.stats), c.entropy);
    }
}

} // namespace
