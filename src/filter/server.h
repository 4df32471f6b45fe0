// The server's stream, reached from a parsed server address (server_address.h gives its
// forms; server_*.h the steps): a TCP connection, over IPv4 or IPv6, perhaps with TLS over it
// (the ssl forms, the server's key trusted by the trust file), or a command run through
// /bin/sh ("rsh:COMMAND") whose standard input and output carry the stream.
#pragma once
#include "base/config.h"

#include <memory>

#include "base/io.h"
#include "base/result.h"
#include "command/server_command.h"
#include "pipes/pipe_account.h"
#include "server/server_address.h"

class server_connection {
  public:
    // Reaches the server the address names and opens its stream, the client watched all the
    // while (see wait_bounds); a command's pipes are sized with its traffic within the
    // connection's share of the account's pipe pages. The one failure
    // returned is the client gone before the server is reached; any other failure ends the process
    // with its diagnostic.
    static result<server_connection> reach(const server_address& address, const client_ends& client,
                                           pipe_account& pipes);

    // Closes the stream, then the command's pipes (the one the filter writes first) and waits
    // for the command, if any. A fatal exit skips this, as it does not unwind (the command's
    // group is then ended by the exit's own hook, command_group.h).
    ~server_connection() = default;
    server_connection(server_connection&&) noexcept = default;
    server_connection& operator=(server_connection&&) = delete;
    server_connection(const server_connection&) = delete;
    server_connection& operator=(const server_connection&) = delete;

    stream& io() { return *stream_; }
    // The process group of the rsh: command; 0 for the other forms.
    [[nodiscard]] pid_t command_group() const { return command_ ? command_->group() : 0; }

  private:
    server_connection() = default;

    // Destroyed in the reverse order: the stream, the socket, then the command (which closes
    // its pipes and ends its group). The command stays where it is for the stream, which ends
    // its input.
    std::unique_ptr<server_command> command_;
    unique_fd socket_;
    std::unique_ptr<stream> stream_;
};
