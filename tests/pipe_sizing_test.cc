// The decision to grow a pipe: traffic seen, the system's limits and the pipe's size give the
// size asked for and the room the account must have left.
#include "pipe_sizing.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * kib;

// The system's defaults: 4 KiB pages, pipe-max-size 1 MiB, 16,384 pages soft.
constexpr pipe_limits defaults{4096, mib, 16384};

struct sizing_case {
    const char* name;
    uint64_t moved;
    size_t current;
    pipe_limits limits;
    pipe_request expected;
};

const sizing_case cases[] = {
    // Little traffic: an interactive command's connection keeps the default pipe.
    {"nothing moved yet", 0, 64 * kib, defaults, {}},
    {"an interactive exchange", 12 * kib, 64 * kib, defaults, {}},
    {"just under the busy mark", busy_pipe_bytes - 1, 64 * kib, defaults, {}},
    // A busy pipe grows to the bound; the account must keep an eighth of its limit free
    // after the 240 pages the growth adds.
    {"at the busy mark", busy_pipe_bytes, 64 * kib, defaults, {mib, 240 + 2048}},
    {"long past the mark", uint64_t{1} << 34, 64 * kib, defaults, {mib, 240 + 2048}},
    {"a pipe made smaller than the default", busy_pipe_bytes, 8 * kib, defaults, {mib, 254 + 2048}},
    // Never larger than the bound, nor than the system's maximum, and never smaller.
    {"already at the bound", busy_pipe_bytes, mib, defaults, {}},
    {"already larger than the bound", busy_pipe_bytes, 4 * mib, defaults, {}},
    {"a higher system maximum",
     busy_pipe_bytes,
     64 * kib,
     {4096, 16 * mib, 16384},
     {mib, 240 + 2048}},
    {"a lower system maximum",
     busy_pipe_bytes,
     64 * kib,
     {4096, 256 * kib, 16384},
     {256 * kib, 48 + 2048}},
    {"a maximum that is not a power of two",
     busy_pipe_bytes,
     64 * kib,
     {4096, 300 * kib, 16384},
     {256 * kib, 48 + 2048}},
    {"a maximum at the default", busy_pipe_bytes, 64 * kib, {4096, 64 * kib, 16384}, {}},
    {"the maximum unreadable", busy_pipe_bytes, 64 * kib, {4096, 0, 16384}, {}},
    // Not a pipe (a socket, a file, a terminal): nothing, whatever the traffic.
    {"not a pipe", uint64_t{1} << 34, 0, defaults, {}},
    // The account's limit: the reserve scales with it; none without a limit; a limit too
    // small to hold the growth and the reserve allows no growth.
    {"a higher soft limit", busy_pipe_bytes, 64 * kib, {4096, mib, 65536}, {mib, 240 + 8192}},
    {"no soft limit", busy_pipe_bytes, 64 * kib, {4096, mib, 0}, {mib, 0}},
    {"a soft limit of 256 pages", busy_pipe_bytes, 64 * kib, {4096, mib, 256}, {}},
    {"the smallest limit that leaves room",
     busy_pipe_bytes,
     64 * kib,
     {4096, mib, 275},
     {mib, 240 + 34}},
    // Larger pages: the same bytes are fewer pages.
    {"64 KiB pages", busy_pipe_bytes, 64 * kib, {65536, mib, 16384}, {mib, 15 + 2048}},
};

TEST(PipeSizingTest, SizeAskedForTrafficLimitsAndSize) {
    for (const sizing_case& c : cases) {
        SCOPED_TRACE(c.name);
        const pipe_request got = pipe_size_to_ask(c.moved, c.current, c.limits);
        EXPECT_EQ(c.expected.size, got.size);
        EXPECT_EQ(c.expected.free_pages, got.free_pages);
    }
}

}  // namespace
