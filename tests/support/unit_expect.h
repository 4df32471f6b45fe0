// Expectations shared by the unit tests: exact standard error of a death test, and whether
// this build runs under AddressSanitizer (where address-space limits cannot be used).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace unit_support {

// Matches a death test's standard error as a whole, byte for byte (not as a pattern).
inline testing::Matcher<const std::string&> exactly(const std::string& text) {
    return {text};
}

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_asan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_asan = true;
#else
inline constexpr bool under_asan = false;
#endif
#else
inline constexpr bool under_asan = false;
#endif

}  // namespace unit_support
