// When a pipe of the filter's is grown, and to what size: a decision on the traffic seen, the
// pipe's size and what the system allows, made without any system call.
//
// Linux charges a pipe's pages to the account that made it. Once an account holds more than
// its soft limit (fs.pipe-user-pages-soft), an unprivileged process of it can grow no pipe,
// and every new pipe it makes gets 2 pages instead of 16: every later session of a gateway
// account would be slower. So a pipe is grown only when the traffic through it shows that it
// pays, once, to a bound, and only when the account keeps a reserve of its soft limit free
// afterwards, which the system is asked to confirm (see pipe_system.h).
#pragma once
#include "config.h"

#include <cstddef>
#include <cstdint>

// What the system allows a pipe, read once at start.
struct pipe_limits {
    size_t page_size = 4096;
    size_t max_size = 0;  // the most an unprivileged process may ask (fs.pipe-max-size); 0: unknown
    size_t soft_pages = 0;  // the account's soft limit in pages (fs.pipe-user-pages-soft); 0: none
};

// The size Linux gives a new pipe.
inline constexpr size_t default_pipe_size = size_t{64} * 1024;
// The largest size the filter asks for: the system's default pipe-max-size (the most an
// unprivileged process may ask), and what the relay reads at a time (relay_buffer_size).
inline constexpr size_t pipe_size_bound = size_t{1} << 20;
// The bytes that must have passed through a pipe before it is grown: an interactive command
// moves a few KiB a connection, a transfer many MiB.
inline constexpr uint64_t busy_pipe_bytes = uint64_t{1} << 20;
// The share of the soft limit that must stay free after a pipe is grown: 1/reserve_divisor
// of it (2,048 pages, 128 new pipes of the default size, under the default limit).
inline constexpr size_t reserve_divisor = 8;

// What to ask of a pipe: nothing when size is 0; else grow it to size, provided the account
// has room for free_pages more pages under its soft limit (0: no check needed).
struct pipe_request {
    size_t size = 0;
    size_t free_pages = 0;
    friend bool operator==(const pipe_request&, const pipe_request&) = default;
};

// The request for a pipe of current_size bytes (0: not a pipe, or its size unknown) through
// which bytes_moved bytes have passed.
pipe_request pipe_size_to_ask(uint64_t bytes_moved, size_t current_size, const pipe_limits& limits);
