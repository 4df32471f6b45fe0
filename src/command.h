// The rsh: transport: a command run through /bin/sh whose standard input is what the filter
// writes to the server and whose standard output is what it reads.
#pragma once
#include "config.h"

#include <sys/types.h>

#include <string>

#include "io.h"

class server_command {
  public:
    // Starts the command. A failure to start ends the process with its diagnostic.
    explicit server_command(const std::string& command);
    // Closes both pipes (the one the filter writes first), then waits for the command.
    ~server_command();
    server_command(server_command&& other) noexcept;
    server_command& operator=(server_command&&) = delete;
    server_command(const server_command&) = delete;
    server_command& operator=(const server_command&) = delete;

    [[nodiscard]] int to_command() const { return to_command_.get(); }
    [[nodiscard]] int from_command() const { return from_command_.get(); }

  private:
    unique_fd to_command_;
    unique_fd from_command_;
    pid_t pid_ = -1;
};
