#pragma once

// Helpers that several C++ test files share.

#include "Describe.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <typeindex>
#include <typeinfo>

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

} // namespace sorbinet::testing
