// The rsh: transport: a command run through /bin/sh whose standard input is what the filter
// writes to the server and whose standard output is what it reads.
#pragma once
#include "config.h"

#include <sys/types.h>

#include <chrono>
#include <string>

#include "io.h"

// How long the command is given to end once its input has ended, and again once it has been
// asked to end (SIGTERM), before it is killed.
inline constexpr std::chrono::milliseconds command_exit_grace{1000};

class server_command {
  public:
    // Starts the command; the filter's ends of its pipes are non-blocking (the command's own
    // ends are not). A failure to start ends the process with its diagnostic.
    explicit server_command(const std::string& command);
    // Closes both pipes (the one the filter writes first), then waits for the command: one
    // that has not ended within command_exit_grace is sent SIGTERM, and SIGKILL after as long
    // again, so that a command that never ends cannot keep the filter alive.
    ~server_command();
    server_command(server_command&& other) noexcept;
    server_command& operator=(server_command&&) = delete;
    server_command(const server_command&) = delete;
    server_command& operator=(const server_command&) = delete;

    [[nodiscard]] int to_command() const { return to_command_.get(); }
    [[nodiscard]] int from_command() const { return from_command_.get(); }

  private:
    // Whether the command has ended within command_exit_grace.
    bool ended_within_grace();
    void send_signal(int signo) const;

    unique_fd to_command_;
    unique_fd from_command_;
    pid_t pid_ = -1;
    // Readable once the command has ended; signals it. Where the system gives none (Linux
    // before 5.3, or a tool that runs the filter and does not know the call), the command is
    // looked for with waitpid instead and signalled by its process ID, which stays its own
    // until it is reaped.
    unique_fd pidfd_;
    bool reaped_ = false;
};
