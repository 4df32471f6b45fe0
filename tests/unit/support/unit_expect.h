// Expectations shared by the unit tests: the exact standard error of a death test.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace unit_support {

// Matches a death test's standard error as a whole, byte for byte (not as a pattern).
inline testing::Matcher<const std::string&> exactly(const std::string& text) {
    return {text};
}

}  // namespace unit_support
