#pragma once

// Helpers that several C++ test files share.

#include "Describe.hpp"

#include <gtest/gtest.h>

#include <armadillo>

#include <cstddef>
#include <exception>
#include <functional>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace sorbinet::testing {

// Runs f and checks the exact exception type and message.
inline void expectError(const std::function<void()>& f, std::type_index type,
                        const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::type_index(typeid(e)), type) << "message: " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// The texts of the errors that several files expect, written out here rather
// than taken from the engine, so that a changed text fails.
inline const std::string kUntrained = "Cannot use discretizer outputs without first training it";
inline const std::string kOutOfBounds = "Mat::operator(): index out of bounds";

// Every output of an untrained discretizer refuses with kUntrained, through
// the const overloads too.
template <class D>
void expectUntrained(D& d) {
    const D& c = d;
    const auto untrained = [](const std::function<void()>& f) {
        expectError(f, typeid(std::runtime_error), kUntrained);
    };
    EXPECT_FALSE(d.isTrained());
    EXPECT_EQ(d.getNumLeaves(), 0u);
    untrained([&] { d.getInSampleDiscretizations(); });
    untrained([&] { c.getInSampleDiscretizations(); });
    untrained([&] { d.getBinSampleCounts(); });
    untrained([&] { c.getBinSampleCounts(); });
    untrained([&] { d.getLeafNodeWeights(); });
    untrained([&] { c.getLeafNodeWeights(); });
    untrained([&] { d.getBinPredictions(); });
    arma::Row<unsigned long> bins;
    untrained([&] { d.transform(arma::Mat<float>(1, 3, arma::fill::zeros), bins); });
    untrained([&] { d.routeToBin({1.0f}); });
}

namespace detail {

template <class Values>
void putValues(std::ostream& out, const Values& values) {
    for (const auto v : values)
        out << " " << v;
}

} // namespace detail

// A one-feature splitter's data in full: values, weights and one row of
// targets per output, with its class count where classes are given.
template <class Targets>
std::string describeSplitData(const arma::Row<float>& values, const arma::Row<float>& weights,
                              const Targets& targets,
                              const std::vector<unsigned long>& classes = {}) {
    std::ostringstream out;
    out << std::setprecision(9) << "values";
    detail::putValues(out, values);
    out << "; weights";
    detail::putValues(out, weights);
    for (std::size_t j = 0; j < targets.n_rows; ++j) {
        out << "; output " << j;
        if (j < classes.size())
            out << " (" << classes[j] << " classes)";
        out << ":";
        for (std::size_t i = 0; i < targets.n_cols; ++i)
            out << " " << targets(j, i);
    }
    return out.str();
}

// Every argument of a one-feature Train call, for a trace: X, the features,
// each output's targets, the class counts where there are any, the weights
// and the limits.
template <class Args>
std::string describeTrain(const Args& a) {
    std::ostringstream out;
    out << std::setprecision(9) << "X:";
    for (std::size_t r = 0; r < a.X.n_rows; ++r) {
        out << (r ? " |" : "");
        for (std::size_t i = 0; i < a.X.n_cols; ++i)
            out << " " << a.X(r, i);
    }
    out << "; features";
    detail::putValues(out, a.features);
    for (std::size_t j = 0; j < a.y.n_rows; ++j) {
        out << "; y" << j << ":";
        for (std::size_t i = 0; i < a.y.n_cols; ++i)
            out << " " << a.y(j, i);
    }
    if constexpr (requires { a.nClasses; }) {
        out << "; numClasses";
        detail::putValues(out, a.nClasses);
    }
    out << "; weights";
    detail::putValues(out, a.weights);
    out << "; minLeafSize " << a.minLeafSize << " minGainSplit " << a.minGainSplit << " maxDepth "
        << a.maxDepth << " maxLeafNodes " << a.maxLeafNodes;
    return out.str();
}

} // namespace sorbinet::testing
