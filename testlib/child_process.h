// Child processes: a program (or a function, in a forked copy of this process) started with
// chosen standard descriptors, watched under deadlines, stopped, killed and reaped, with a
// report of how it ended; and the same with pipes on its standard input, output and error.
// A child_process never outlives its owner: the destructor kills and reaps it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "stream.h"

namespace testlib {

struct launch {
    // The program and its arguments; a program name without a '/' is looked up in PATH.
    std::vector<std::string> argv;
    // Changes to our environment: NAME=VALUE added (a same-named entry replaced), a bare NAME
    // removed.
    std::vector<std::string> env;
    // The descriptors the child gets as 0, 1 and 2 (-1: its own, inherited as they are).
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The child leads a process group of its own; killing it kills the group.
    bool new_group = false;
    // Runs in the child just before exec, after descriptors 0-2 are in place and every other
    // inherited descriptor is marked close-on-exec: set limits here, or place descriptors the
    // program is to inherit (inherit_as). Async-signal-safe calls only.
    std::function<void()> in_child;
    // Instead of a program: runs in the forked child, which then ends with its result
    // (nothing is marked close-on-exec; close_in_child lists descriptors the child closes).
    std::function<int()> body;
    std::vector<int> close_in_child;
    // Start the program with posix_spawn (a vfork: cheap from a large process), not fork and
    // exec; in_child, body and new_group are not available then.
    bool spawn = false;
};

// For launch::in_child: makes descriptor from available to the program as descriptor to.
void inherit_as(int from, int to);

// How a process ended.
struct exit_report {
    bool exited = false;  // by exit; status holds its exit status
    int status = -1;
    int signal = 0;           // the signal that ended it, or 0
    bool timed_out = false;   // still running at the deadline: it was killed
    int wait_status = 0;      // as waitpid gave it
    double wall_seconds = 0;  // from the start to the end of the process
    double cpu_seconds = 0;   // user + system time, from wait4
    long peak_kib = 0;        // peak resident set, from wait4
    std::string out;          // standard output not yet taken (piped_child only)
    std::string err;          // all of standard error (piped_child only)
};

// A wait status in words: "exit status 1", "killed by signal 9".
std::string describe_wait_status(int wait_status);

class child_process {
  public:
    child_process() = default;
    // Starts the child; throws std::runtime_error when it cannot be started.
    explicit child_process(const launch& how);
    // Kills (SIGKILL; its group too, if it leads one) and reaps a child still running.
    ~child_process();
    child_process(child_process&& other) noexcept;
    child_process& operator=(child_process&& other) noexcept;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool running() const { return pid_ > 0 && !reaped_; }

    // Reaps the child if it has ended; true once it is reaped.
    bool try_reap();
    // Waits for it to end; kills it at the deadline (forever: waits as long as it takes).
    // Later calls return the same report.
    exit_report wait(milliseconds timeout = forever);
    // Records that it ended with this wait status, for an owner that reaps with waitpid(-1).
    void ended(int wait_status);
    // How it ended, once reaped.
    [[nodiscard]] const exit_report& report() const { return report_; }

    // Whether it is still running once the period has passed (on_tick runs meanwhile).
    bool still_running_after(milliseconds period, const std::function<void()>& on_tick = {});
    // Stops it (SIGSTOP) and returns once it is stopped; false if that did not happen.
    bool stop(milliseconds timeout = default_timeout);
    void resume() const;
    // Sends a signal (to its group, if it leads one).
    void kill(int signo) const;
    // Kills it and reaps it.
    void kill_and_reap();

  private:
    void reaped(int wait_status, const ::rusage* usage);

    pid_t pid_ = -1;
    bool group_ = false;
    bool reaped_ = false;
    std::chrono::steady_clock::time_point started_;
    exit_report report_;
};

// How a piped child's standard input and output are joined to the test.
enum class stdio_link : uint8_t {
    pipes,   // a pipe each
    socket,  // one socket for both, as inetd or an sshd without pipes gives it
    tcp,     // one TCP connection on 127.0.0.1 for both, as inetd gives a remote client
};

// A child with pipes on its standard input, output and error (or one socket for the first
// two), which the test writes and reads under deadlines.
class piped_child {
  public:
    // how's stdin_fd, stdout_fd and stderr_fd are replaced by the pipes (the socket).
    explicit piped_child(launch how, stdio_link link = stdio_link::pipes);

    [[nodiscard]] pid_t pid() const { return child_.pid(); }
    child_process& process() { return child_; }

    // Writes to its standard input; false when it no longer reads it, or on timeout.
    bool write_stdin(std::string_view bytes, milliseconds timeout = default_timeout);
    // Ends its standard input and goes on reading its output: the pipe closed, or the
    // socket's end of writing (shutdown SHUT_WR).
    void close_stdin();
    // Goes away as a peer that has gone does: ends its standard input and no longer reads its
    // standard output (what it writes there fails from now on); the socket closed both ways.
    void hang_up() {
        stdin_ = unique_fd();
        stdout_ = peer_stream();
    }
    [[nodiscard]] int stdin_fd() const { return stdin_.get(); }

    // Reads its standard output until n bytes have come (fewer at its end or on timeout).
    std::string read_stdout(size_t n, milliseconds timeout = default_timeout);
    // What has come on standard error so far (not taken: wait() returns all of it).
    std::string stderr_so_far();

    // Whether it is still running once the period has passed, reading its output meanwhile.
    bool still_running_after(milliseconds period);
    bool stop(milliseconds timeout = default_timeout) { return child_.stop(timeout); }
    void resume() const { child_.resume(); }

    // Waits for it to end, reading its output meanwhile; kills it at the deadline. The
    // report holds the rest of its standard output and all of its standard error.
    exit_report wait(milliseconds timeout = default_timeout);

  private:
    void pump(milliseconds period);

    child_process child_;
    unique_fd stdin_;  // with a socket: a second descriptor of it
    peer_stream stdout_;
    peer_stream stderr_;
};

}  // namespace testlib
