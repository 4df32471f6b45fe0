// The rsh: transport: a command run through /bin/sh whose standard input is what the filter
// writes to the server and whose standard output is what it reads.
#pragma once
#include "base/config.h"

#include <sys/types.h>

#include <string>

#include "base/io.h"
#include "command/command_group.h"

// The command runs in a process group of its own, whose ID is its process ID: the shell and
// every process it starts, unless one leaves the group on purpose.
class server_command {
  public:
    // Starts the command and watches its group (command_group.h), so that the group is ended
    // however the filter ends; the filter's ends of its pipes are non-blocking (the command's
    // own ends are not). A failure to start ends the process with its diagnostic.
    explicit server_command(const std::string& command);
    // Ends the group as the end of the connection does (end_watched_command): both pipes
    // closed (the one the filter writes first), then SIGTERM and, when needed, SIGKILL.
    ~server_command();
    server_command(server_command&& other) noexcept;
    server_command& operator=(server_command&&) = delete;
    server_command(const server_command&) = delete;
    server_command& operator=(const server_command&) = delete;

    // The filter's ends of the command's pipes: what it writes (the command's standard
    // input) and what it reads (its output); -1 once closed.
    [[nodiscard]] int to_command() const { return to_command_.get(); }
    [[nodiscard]] int from_command() const { return from_command_.get(); }
    // Closes the command's standard input now (the end of the client's input passed on),
    // the end of the group no longer closing it. false when it was closed already.
    bool close_input();
    // The command's process group (its process ID), the one the filter signals.
    [[nodiscard]] pid_t group() const { return pid_; }

  private:
    unique_fd to_command_;
    unique_fd from_command_;
    pid_t pid_ = -1;
    // Readable once the shell has ended. Where the system gives none (Linux before 5.3, or a
    // tool that runs the filter and does not know the call), the shell is looked for with
    // waitid, without reaping it, at short intervals instead.
    unique_fd pidfd_;
};
