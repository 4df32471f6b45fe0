// What size a pipe of the filter's should have: a decision on the pipe's traffic, how long the
// connection has idled, the pipe's size and what the system and the account allow, made
// without any system call. Why pipes are given back and grown: see docs/design.md, "The pipe
// budget".
#pragma once
#include "base/config.h"

#include <chrono>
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
// The largest size the filter asks for; fs.pipe-max-size instead when that is lower.
inline constexpr size_t pipe_size_bound = size_t{1} << 20;
// The pages an idle connection's pipe keeps.
inline constexpr size_t idle_pipe_pages = 2;
// How long a connection must have moved nothing before its pipes are given back.
inline constexpr std::chrono::milliseconds idle_pipe_after{1000};
// The share of the soft limit that must stay free after a pipe is grown past its start size:
// 1/reserve_divisor of it.
inline constexpr size_t reserve_divisor = 8;

// What the connection knows of the account's room for growth past the pipes' start sizes.
enum class account_room : uint8_t {
    unasked,    // not asked yet: the first such growth asks, when the account has a soft limit
    granted,    // asked once and granted: such growths are made without asking again
    no_room,    // asked once and refused: no pipe grows past its start size
    exhausted,  // the system refused a pipe its growth: no pipe of the connection grows again
};

// One pipe of the filter's as the decision sees it.
struct pipe_state {
    size_t size = 0;                    // its size now; 0: not a pipe, or its size unknown
    size_t start_size = 0;              // its size when the filter found or made it
    bool ran_full = false;              // its traffic has filled it since it was last sized
    std::chrono::milliseconds idle{0};  // how long the connection has moved nothing
};

// What to ask of a pipe: nothing when size is 0; else a new size, provided (when free_pages is
// not 0) the account has room for that many more pages under its soft limit, which is then to
// be asked of the system first.
struct pipe_request {
    size_t size = 0;
    size_t free_pages = 0;
    friend bool operator==(const pipe_request&, const pipe_request&) = default;
};

// The request for one pipe: while the connection idles, a smaller size; once its traffic has
// filled it, a larger one, the account's room to be asked first where that is needed;
// otherwise nothing. The rules: docs/design.md, "The pipe budget".
pipe_request pipe_size_to_ask(const pipe_state& pipe, account_room room, const pipe_limits& limits);

// Whether a read of bytes_read bytes from a pipe of pipe_size bytes shows that its writer
// filled it: the read took at least half of what the pipe holds.
bool read_filled_pipe(size_t bytes_read, size_t pipe_size);
