// The server's stream, opened from the server argument: a TCP connection ("HOST:PORT" or
// "PORT") or a command run through /bin/sh ("rsh:COMMAND") whose standard input and output
// carry the stream.
#pragma once
#include "config.h"

#include <sys/types.h>

#include <memory>

#include "io.h"

class server_connection {
  public:
    // Opens the stream the address names. Any failure ends the process with its diagnostic.
    explicit server_connection(const char* address);
    // Closes the stream (the side the filter writes first), then waits for the command, if
    // any. A fatal exit skips this, as it does not unwind.
    ~server_connection();
    server_connection(const server_connection&) = delete;
    server_connection& operator=(const server_connection&) = delete;

    stream& io() { return *stream_; }

  private:
    void open_tcp(const char* host, const char* port);
    void open_command(const char* command);

    unique_fd to_server_;
    unique_fd from_server_;  // empty for a socket, which carries both directions
    pid_t command_ = -1;
    std::unique_ptr<stream> stream_;
};
