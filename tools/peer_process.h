// The scripted peer's process handling: the overall deadline, the signals it cares about,
// and the command it runs in client --exec mode.
#pragma once

#include <string>

#include "child_process.h"
#include "fd.h"

// Exit statuses of the peer.
inline constexpr int peer_ok = 0;
inline constexpr int peer_failed = 1;
inline constexpr int peer_usage = 2;
inline constexpr int peer_timed_out = 3;

// Ignores SIGPIPE (a write to a closed peer is a failed step) and makes SIGALRM end the
// process with "tarnwick-peer: timed out" and status 3, and SIGINT, SIGTERM and SIGHUP end
// it as they would, each after killing the running command, if any.
void install_peer_signals();

// Sets the overall deadline seconds from now (0: none) and arms the timer for it.
void start_deadline(double seconds);

// Re-arms the timer for what is left of the deadline (a forked child has no timer of its
// own); ends the process as timed out when nothing is left.
void rearm_deadline();

// Milliseconds left before the deadline (-1: no deadline).
long deadline_left_ms();

// A command run through /bin/sh in a process group of its own, with its standard input and
// output on pipes. Destroying a running command kills its group and reaps it.
class peer_child {
  public:
    // Starts cmd; false with error set when it cannot be started.
    bool start(const std::string& cmd, std::string& error);

    // The peer's ends: what it writes to the command's input, what it reads from its output.
    testlib::unique_fd& to_child() { return to_child_; }
    testlib::unique_fd& from_child() { return from_child_; }

    // Waits for the command to end (bounded by the deadline) and returns its wait status;
    // later calls return the same status.
    int wait();

    // Kills the command's process group and reaps it.
    void kill_and_reap();

  private:
    testlib::child_process process_;
    testlib::unique_fd to_child_;
    testlib::unique_fd from_child_;
};

using testlib::describe_wait_status;
