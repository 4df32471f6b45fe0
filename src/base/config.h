// Build-wide settings. Every module includes this header first; it declares no types.
#pragma once

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif

// Marks a printf-style function so that the compiler checks its callers' formats.
#define TARNWICK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
