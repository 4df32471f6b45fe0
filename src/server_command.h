// The rsh: transport: a command run through /bin/sh whose standard input is what the filter
// writes to the server and whose standard output is what it reads.
#pragma once
#include "config.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

#include "io.h"

// How long the command is given to end once its input has ended, and again once it has been
// asked to end (SIGTERM), before it is killed.
inline constexpr std::chrono::milliseconds command_exit_grace{1000};

// The command runs in a process group of its own, whose ID is its process ID: the shell and
// every process it starts, unless one leaves the group on purpose.
class server_command {
  public:
    // Starts the command; the filter's ends of its pipes are non-blocking (the command's own
    // ends are not). A failure to start ends the process with its diagnostic.
    explicit server_command(const std::string& command);
    // Closes the pipes not taken (the one the filter writes first), then waits for the
    // command: its
    // group is sent SIGTERM once the shell has ended or command_exit_grace has passed, and
    // SIGKILL when something of it is still there after as long again, so that no process of
    // the command outlives the filter and none that never ends can keep it alive.
    ~server_command();
    server_command(server_command&& other) noexcept;
    server_command& operator=(server_command&&) = delete;
    server_command(const server_command&) = delete;
    server_command& operator=(const server_command&) = delete;

    // The filter's ends of the command's pipes, for the stream that owns them from then on:
    // what the filter writes (the command's standard input) and what it reads (its output).
    unique_fd take_input() { return std::move(to_command_); }
    unique_fd take_output() { return std::move(from_command_); }
    // The command's process group (its process ID), the one the filter signals.
    [[nodiscard]] pid_t group() const { return pid_; }

  private:
    using clock = std::chrono::steady_clock;

    // Whether the shell has ended by the deadline; it is not reaped, so that its process ID,
    // and with it the group's, cannot be another's while the group is signalled.
    bool shell_ended_by(clock::time_point deadline);
    // Reaps the shell (ended, or killed and about to end).
    void reap();
    // Whether the group has no process left by the deadline, once the shell has been reaped.
    [[nodiscard]] bool group_gone_by(clock::time_point deadline) const;
    void signal_group(int signo) const;

    unique_fd to_command_;
    unique_fd from_command_;
    pid_t pid_ = -1;
    // Readable once the shell has ended. Where the system gives none (Linux before 5.3, or a
    // tool that runs the filter and does not know the call), the shell is looked for with
    // waitid, without reaping it, at short intervals instead.
    unique_fd pidfd_;
    bool reaped_ = false;
};
