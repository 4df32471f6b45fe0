// Expectations shared by the unit tests: exact standard error of a death test, and whether
// this build runs under AddressSanitizer (where address-space limits cannot be used).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/sanitizer.h"

namespace unit_support {

// Matches a death test's standard error as a whole, byte for byte (not as a pattern).
inline testing::Matcher<const std::string&> exactly(const std::string& text) {
    return {text};
}

inline constexpr bool under_asan = e2e::built_with_asan;

}  // namespace unit_support
