// The one wait of each relay wakeup: for each side, its input while it is read and its output
// while something waits to go to it; the client's output always, so that its reader's going
// is seen whatever the relay waits for.
#pragma once
#include "base/config.h"

#include <array>

#include "base/io.h"
#include "filter/sides.h"

struct relay_watch {
    std::array<bool, 2> input{};   // watch the side's input
    std::array<bool, 2> output{};  // watch the side's output for room
    // How long to wait at most, in milliseconds; -1 for as long as it takes, 0 not at all.
    int timeout_ms = -1;
};

struct relay_ready {
    std::array<bool, 2> input{};   // input, its end or a failure to read
    std::array<bool, 2> output{};  // room, or a failure to write
    bool client_gone = false;      // nobody reads the client's output any more
    bool timed_out = false;        // nothing happened before the timeout
};

// Waits once as the watch asks, repeating interrupted waits; a failed wait ends the process.
relay_ready wait_for_sides(const std::array<stream*, 2>& streams, const relay_watch& watch);
