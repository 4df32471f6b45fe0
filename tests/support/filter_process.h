// The real filter (or any program) run as a child process with pipes for its standard input,
// output and error, under deadlines: a test talks to it as the client does and collects how
// it ended. Also usable for the scripted peer.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/peer_stream.h"

namespace e2e {

struct spawn_options {
    std::vector<std::string> args;  // the arguments after the program name
    std::string program = TARNWICK_BINARY;
    // NAME=VALUE entries added to (or replacing in) ours; a bare NAME removes that variable.
    std::vector<std::string> env;
    // Runs in the child just before exec, after descriptors 0-2 are in place and every other
    // inherited descriptor is marked close-on-exec: set limits here, or place descriptors the
    // program is to inherit (dup2 makes a copy that stays open). Async-signal-safe calls only.
    std::function<void()> in_child;
};

// Whether the filter runs under a wrapper: TARNWICK_WRAPPER holds a command (for instance
// "valgrind --error-exitcode=99") that filter_process puts before the filter's own command
// line. Other programs it starts are not wrapped.
bool filter_is_wrapped();

// For in_child: makes descriptor from available to the program as descriptor to.
void inherit_as(int from, int to);

// How the process ended.
struct exit_report {
    bool exited = false;  // by exit; status holds its exit status
    int status = -1;
    int signal = 0;           // the signal that ended it, or 0
    bool timed_out = false;   // still running at the deadline: it was killed
    std::string out;          // standard output not yet taken by read_stdout
    std::string err;          // all of standard error
    double wall_seconds = 0;  // from the start to the end of the process
    double cpu_seconds = 0;   // user + system time, from wait4
};

class filter_process {
  public:
    explicit filter_process(spawn_options options);
    // Kills (SIGKILL) and reaps a process still running: no test leaves one behind.
    ~filter_process();
    filter_process(const filter_process&) = delete;
    filter_process& operator=(const filter_process&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Writes to its standard input; false when it no longer reads it, or on timeout.
    bool write_stdin(std::string_view bytes, milliseconds timeout = default_timeout);
    // Ends its standard input.
    void close_stdin() { stdin_ = unique_fd(); }
    [[nodiscard]] int stdin_fd() const { return stdin_.get(); }

    // Reads its standard output until n bytes have come (fewer at its end or on timeout).
    std::string read_stdout(size_t n, milliseconds timeout = default_timeout);
    // What has come on standard error so far (not taken: wait() returns all of it).
    std::string stderr_so_far();

    // Whether it is still running once the period has passed.
    bool still_running_after(milliseconds period);

    // Stops it (SIGSTOP) and returns once it is stopped; false if that did not happen.
    bool stop(milliseconds timeout = default_timeout);
    void resume() const;

    // Waits for it to end, reading its output meanwhile; kills it at the deadline.
    exit_report wait(milliseconds timeout = default_timeout);

  private:
    // Reaps the process if it has ended; true once it is reaped.
    bool try_reap();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int raw_status_ = 0;
    double cpu_seconds_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point ended_;
    unique_fd stdin_;
    peer_stream stdout_;
    peer_stream stderr_;
};

// Runs the filter with these arguments and standard input (then its end), and waits for it.
exit_report run_filter(std::vector<std::string> args, std::string_view input = {},
                       milliseconds timeout = default_timeout);

}  // namespace e2e
