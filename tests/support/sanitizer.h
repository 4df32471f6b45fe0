// Whether this build runs under AddressSanitizer (the program is built the same way), for
// the unit and end-to-end tests that cannot run there, such as those that limit the address
// space.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool built_with_asan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool built_with_asan = true;
#else
inline constexpr bool built_with_asan = false;
#endif
#else
inline constexpr bool built_with_asan = false;
#endif
