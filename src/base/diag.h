// Diagnostics: the one switch, the message writer to standard error, the fatal exit, and the
// trace of message entries.
#pragma once
#include "base/config.h"

#include <string_view>

// Set once --verbose or --help was given; nothing is printed while it is false.
extern bool verbose;

// Formats a message into a fixed 1,024-byte buffer (at most 1,023 characters, the rest cut)
// and writes it to standard error in one write. Does nothing, not even formatting, while
// verbose is false.
void errmsg(const char* msg, ...) TARNWICK_PRINTF(1, 2);

// Prints a message through errmsg and ends the process with status 1, without unwinding, so
// that no destructor runs. In-process harnesses (fuzzers, tests) may install a handler that
// leaves by an exception instead; it must not return.
[[noreturn]] void fatal(const char* msg, ...) TARNWICK_PRINTF(1, 2);

using fatal_handler = void (*)();
// Installs the handler that fatal calls after printing; nullptr restores exit(1).
void set_fatal_handler(fatal_handler handler);

// Receives the text of the message a fatal exit ends with, without its newline, whether or not
// verbose is set (cut as errmsg cuts it). It is called once, before the handler and the exit,
// and must not allocate with operator new (a failed allocation ends the process this way).
using fatal_reporter = void (*)(std::string_view message);
// Installs the reporter of fatal exits; nullptr removes it.
void set_fatal_reporter(fatal_reporter reporter);

// Traces one message entry under --verbose as "Label key: value\n". A byte of the key or the
// value below 0x20 (the zero byte included) or 0x7F is written as \xHH, so that no entry can
// start a line of its own or reach a terminal as a control sequence; every other byte is
// written as it is. A line longer than 1,023 characters is cut and still ends with its newline.
void trace_entry(std::string_view label, std::string_view key, std::string_view value);
