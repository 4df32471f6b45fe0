// The decision on a pipe's size: its traffic, how long the connection has idled, its size,
// what the account's room is known to be and the system's limits give the size asked for and
// the room the account must be asked to have first.
#include "pipes/pipe_sizing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using std::chrono::milliseconds;

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * kib;

// The system's defaults: 4 KiB pages, pipe-max-size 1 MiB, 16,384 pages soft.
constexpr pipe_limits defaults{4096, mib, 16384};
constexpr pipe_limits no_soft_limit{4096, mib, 0};

constexpr milliseconds busy{0};
constexpr milliseconds idle = idle_pipe_after;

struct sizing_case {
    const char* name;
    pipe_state pipe;
    account_room room;
    pipe_limits limits;
    pipe_request expected;
};

constexpr account_room unasked = account_room::unasked;
constexpr account_room granted = account_room::granted;
constexpr account_room no_room = account_room::no_room;
constexpr account_room exhausted = account_room::exhausted;

// A pipe found at start_size, now of size, its traffic having filled it or not.
constexpr pipe_state full(size_t size, size_t start_size = 64 * kib) {
    return {size, start_size, true, busy};
}
constexpr pipe_state not_full(size_t size, size_t start_size = 64 * kib) {
    return {size, start_size, false, busy};
}
constexpr pipe_state idle_for(milliseconds how_long, size_t size, size_t start_size = 64 * kib) {
    return {size, start_size, false, how_long};
}

const sizing_case cases[] = {
    // Traffic that has not filled the pipe (an interactive exchange) changes nothing.
    {"nothing filled yet", not_full(64 * kib), unasked, defaults, {}},
    {"given back, not filled since", not_full(8 * kib), granted, defaults, {}},
    // The first full pipe grows it to the bound; the account is asked first for the pages the
    // growth adds and an eighth of its limit besides.
    {"a full pipe", full(64 * kib), unasked, defaults, {mib, 240 + 2048}},
    {"a pipe made smaller than the default",
     full(8 * kib, 8 * kib),
     unasked,
     defaults,
     {mib, 254 + 2048}},
    // Never larger than the bound, nor than the system's maximum, and never shrunk by traffic.
    {"already at the bound", full(mib), unasked, defaults, {}},
    {"larger than the bound", full(4 * mib, 4 * mib), unasked, defaults, {}},
    {"larger than the bound, no soft limit", full(4 * mib, 4 * mib), unasked, no_soft_limit, {}},
    {"larger than the bound, room granted", full(4 * mib, 4 * mib), granted, defaults, {}},
    {"a higher system maximum",
     full(64 * kib),
     unasked,
     {4096, 16 * mib, 16384},
     {mib, 240 + 2048}},
    {"a lower system maximum",
     full(64 * kib),
     unasked,
     {4096, 256 * kib, 16384},
     {256 * kib, 48 + 2048}},
    {"a maximum that is not a power of two",
     full(64 * kib),
     unasked,
     {4096, 300 * kib, 16384},
     {256 * kib, 48 + 2048}},
    {"a maximum at the default", full(64 * kib), unasked, {4096, 64 * kib, 16384}, {}},
    {"the maximum unreadable", full(64 * kib), unasked, {4096, 0, 16384}, {}},
    // Not a pipe (a socket, a file, a terminal): nothing, whatever the traffic or the time.
    {"not a pipe", full(0, 0), unasked, defaults, {}},
    {"not a pipe, idle", idle_for(idle, 0, 0), unasked, defaults, {}},
    // The account's limit: the reserve scales with it; none without a limit; a limit too
    // small to hold the growth and the reserve allows no growth past the start size.
    {"a higher soft limit", full(64 * kib), unasked, {4096, mib, 65536}, {mib, 240 + 8192}},
    {"no soft limit", full(64 * kib), unasked, no_soft_limit, {mib, 0}},
    {"a soft limit of 256 pages", full(64 * kib), unasked, {4096, mib, 256}, {}},
    {"a soft limit of 256 pages, given back",
     full(8 * kib),
     unasked,
     {4096, mib, 256},
     {64 * kib, 0}},
    {"the smallest limit that leaves room",
     full(64 * kib),
     unasked,
     {4096, mib, 275},
     {mib, 240 + 34}},
    // Larger pages: the same bytes are fewer pages.
    {"64 KiB pages", full(64 * kib), unasked, {65536, mib, 16384}, {mib, 15 + 2048}},
    // Given back, a pipe grows to its start size first. Asked once: granted, every later
    // growth is made without asking again; refused, a pipe grows back to its start size at
    // most; refused by the system itself, not at all.
    {"room granted", full(64 * kib), granted, defaults, {mib, 0}},
    {"room granted, given back", full(8 * kib), granted, defaults, {64 * kib, 0}},
    {"given back, not asked yet", full(8 * kib), unasked, defaults, {64 * kib, 0}},
    {"given back, no soft limit", full(8 * kib), unasked, no_soft_limit, {64 * kib, 0}},
    {"given back, made at 16 KiB", full(8 * kib, 16 * kib), granted, defaults, {16 * kib, 0}},
    {"no room, given back", full(8 * kib), no_room, defaults, {64 * kib, 0}},
    {"no room, given back, a lower maximum",
     full(8 * kib),
     no_room,
     {4096, 32 * kib, 16384},
     {32 * kib, 0}},
    {"no room, at the start size", full(64 * kib), no_room, defaults, {}},
    {"no room, made small", full(8 * kib, 8 * kib), no_room, defaults, {}},
    {"the system refused", full(8 * kib), exhausted, defaults, {}},
    {"the system refused, no soft limit", full(64 * kib), exhausted, no_soft_limit, {}},
    // An idle connection gives its pipes back to two pages, whatever the room, as far as the
    // filter could grow them again.
    {"idle", idle_for(idle, 64 * kib), unasked, defaults, {8 * kib, 0}},
    {"not idle long enough", idle_for(idle - milliseconds(1), 64 * kib), unasked, defaults, {}},
    {"idle long since", idle_for(idle * 60, 64 * kib), unasked, defaults, {8 * kib, 0}},
    {"idle, grown", idle_for(idle, mib), granted, defaults, {8 * kib, 0}},
    {"idle, filled before", {mib, 64 * kib, true, idle}, granted, defaults, {8 * kib, 0}},
    {"idle, the system refused", idle_for(idle, 64 * kib), exhausted, defaults, {8 * kib, 0}},
    {"idle, no soft limit", idle_for(idle, 64 * kib), unasked, no_soft_limit, {8 * kib, 0}},
    {"idle, given back already", idle_for(idle, 8 * kib), granted, defaults, {}},
    {"idle, a page", idle_for(idle, 4 * kib, 4 * kib), unasked, defaults, {}},
    {"idle, larger than the bound", idle_for(idle, 4 * mib, 4 * mib), unasked, defaults, {}},
    {"idle, larger than the bound, no soft limit",
     idle_for(idle, 4 * mib, 4 * mib),
     unasked,
     no_soft_limit,
     {}},
    {"idle, the maximum unreadable", idle_for(idle, 64 * kib), unasked, {4096, 0, 16384}, {}},
    {"idle, a maximum below the default",
     idle_for(idle, 64 * kib),
     unasked,
     {4096, 16 * kib, 16384},
     {}},
    {"idle, 64 KiB pages", idle_for(idle, mib, mib), unasked, {65536, mib, 16384}, {128 * kib, 0}},
};

TEST(PipeSizingTest, SizeAskedForTrafficLimitsAndSize) {
    for (const sizing_case& c : cases) {
        SCOPED_TRACE(c.name);
        const pipe_request got = pipe_size_to_ask(c.pipe, c.room, c.limits);
        EXPECT_EQ(c.expected.size, got.size);
        EXPECT_EQ(c.expected.free_pages, got.free_pages);
    }
}

TEST(PipeSizingTest, AReadThatTookHalfThePipeFilledIt) {
    struct read_case {
        size_t bytes;
        size_t pipe_size;
        bool filled;
    };
    const read_case reads[] = {
        {0, 64 * kib, false},
        {100, 64 * kib, false},
        {32 * kib - 1, 64 * kib, false},
        {32 * kib, 64 * kib, true},
        {61498, 64 * kib, true},
        {64 * kib, 64 * kib, true},
        {4 * kib, 8 * kib, true},
        {4 * kib - 1, 8 * kib, false},
        {mib, mib, true},
        {mib, 0, false},
    };
    for (const read_case& r : reads) {
        SCOPED_TRACE(std::to_string(r.bytes) + " bytes from a pipe of " +
                     std::to_string(r.pipe_size));
        EXPECT_EQ(r.filled, read_filled_pipe(r.bytes, r.pipe_size));
    }
}

}  // namespace
