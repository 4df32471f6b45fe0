// The benchmark's workloads and one measured run of a workload over one path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay_frames.h"
#include "relay_paths.h"
#include "relay_server.h"

enum class metric { mib_per_s, kframes_per_s, us_per_round_trip, ms_per_connection, peak_mib };

// The unit of a metric in the tables, and whether a larger figure is better.
const char* metric_unit(metric m);
bool higher_is_better(metric m);

struct workload {
    std::string name;
    metric measure = metric::mib_per_s;
    bool relay_only = false;  // no figure for the direct path (a relay's memory)
    uint64_t connections = 1;
    bool fresh_process = false;  // relays started by fork, for a true ru_maxrss
    bool ping_pong = false;      // each frame waits for its reply before the next one is sent
    // The first frame is a round trip before the rest, which alone are timed: a burst on a
    // connection already set up, after it has idled for idle_before.
    bool warm_up = false;
    std::chrono::milliseconds idle_before{0};
    conversation talk;  // the frames of one connection and their replies
    std::unique_ptr<frame_template> request;
    std::unique_ptr<frame_template> reply;
};

// Sizes of the workloads: the full run or the quick one.
struct workload_sizes {
    uint64_t bulk_bytes;
    uint64_t small_frames;
    uint64_t round_trips;
    uint64_t large_round_trips;  // of 20 KiB frames, more than one TLS record each
    uint64_t start_connections;
    uint64_t big_frame_bytes;
};
workload_sizes full_sizes();
workload_sizes quick_sizes();

// The seven workloads, templates built, for a user name.
std::vector<workload> make_workloads(const workload_sizes& sizes, const std::string& user);

// The short bursts of a session, client to server: 500,000 pipelined 100-byte frames and 16
// MiB of 64 KiB frames (a p4 submit of a 16 MiB file), each from the connection's start, after
// one round trip, and after a round trip and 2.5 s of idling.
std::vector<workload> make_burst_workloads(const std::string& user);

// The small-frames conversation with another frame count (for counting system calls).
workload small_frames_workload(uint64_t frames, const std::string& user);
// The listing: one client request answered by that many server messages of about 150 bytes.
workload listing_workload(uint64_t messages, const std::string& user);

// One measured run. The figure is in the workload's metric; peak_kib and cpu_ms are the
// relay's (cpu_ms per connection).
struct sample {
    double figure = 0;
    long peak_kib = 0;
    double cpu_ms = 0;
};

// Runs w once over a path against the listener; throws with what went wrong (a wrong byte
// on either side, a relay that failed).
sample run_workload(const workload& w, path_kind kind, const path_setup& setup,
                    const bench_server& listener);
