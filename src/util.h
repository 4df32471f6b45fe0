// Diagnostics: the one switch and the one writer to standard error.
#pragma once
#include "config.h"

// Non-zero once --verbose or --help was given; errmsg prints nothing while it is 0.
extern int verbose;

// Formats a message into a fixed 1,024-byte buffer (at most 1,023 characters) and writes it
// to standard error in one write. Does nothing, not even formatting, while verbose is 0.
void errmsg(const char* msg, ...) TARNWICK_PRINTF(1, 2);

// Prints a message through errmsg and ends the process with status 1. In-process harnesses
// (fuzzers, tests) may install a handler that leaves by an exception instead; it must not return.
[[noreturn]] void fatal(const char* msg, ...) TARNWICK_PRINTF(1, 2);

using fatal_handler = void (*)();
// Installs the handler that fatal calls after printing; nullptr restores exit(1).
void set_fatal_handler(fatal_handler handler);

// Makes a failed operator new end the process through fatal, with the system's convention
// ("operator new() failed: ..."), instead of an uncaught exception and abort.
void install_out_of_memory_handler();
