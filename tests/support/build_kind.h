// How this build was made (the program is built the same way), for the unit and end-to-end
// tests that depend on it.
#pragma once

// Whether the filter confines itself (the CMake option TARNWICK_SANDBOX, on by default; off
// for tools that cannot run inside it, such as valgrind and the sanitizers' runtimes).
#ifdef TARNWICK_SANDBOX
inline constexpr bool sandbox_built_in = true;
#else
inline constexpr bool sandbox_built_in = false;
#endif

// Whether it runs under AddressSanitizer, where the address space cannot be limited.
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
