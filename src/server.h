// The server's stream, opened from the server argument (see address.h for its forms): a TCP
// connection, over IPv4 or IPv6, perhaps with TLS over it (the ssl forms, the server's key
// trusted by the trust file), or a command run through /bin/sh ("rsh:COMMAND") whose
// standard input and output carry the stream.
#pragma once
#include "config.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <optional>

#include "address.h"
#include "io.h"

// A socket address as the system gives it, of either family.
struct endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

class server_connection {
  public:
    // Opens the stream the argument names. Any failure ends the process with its diagnostic.
    explicit server_connection(const char* argument);
    // Closes the stream (the side the filter writes first), then waits for the command, if
    // any. A fatal exit skips this, as it does not unwind.
    ~server_connection();
    server_connection(const server_connection&) = delete;
    server_connection& operator=(const server_connection&) = delete;

    stream& io() { return *stream_; }

    // The numeric address and port the TCP connection reached; none for a command.
    [[nodiscard]] const std::optional<endpoint>& peer() const { return peer_; }

  private:
    void open_tcp(const server_address& address);
    void open_command(const char* command);

    unique_fd to_server_;
    unique_fd from_server_;  // empty for a socket, which carries both directions
    pid_t command_ = -1;
    std::optional<endpoint> peer_;
    std::unique_ptr<stream> stream_;
};
