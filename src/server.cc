#include "config.h"

#include "server.h"

#include <string>
#include <utility>

#include "connect.h"
#include "resolve.h"
#include "sized_pipe_stream.h"

namespace {

// The host to name in the TLS server name indication: a host given as a name, not as a
// numeric address.
std::string server_name_of(const server_address& address) {
    return address.host_type == host_kind::name ? address.host : std::string();
}

}  // namespace

result<server_connection> server_connection::open(const server_address& address,
                                                  const client_ends& client,
                                                  const pipe_limits& pipes) {
    server_connection opened;
    connect_options options;
    options.client_fd = client.input;
    options.client_output_fd = client.output;
    if (address.kind == transport::command) {
        server_command& command = opened.command_.emplace(address.command);
        opened.stream_ = std::make_unique<sized_pipe_stream>(
            command.from_command(), command.to_command(), pipes, options.stream_waits());
        return opened;
    }
    options.tls = address.tls_after_connect;
    if (address.tls_after_connect) {
        options.server_name = server_name_of(address);
    }
    result<tcp_connection> connected = connect_first(resolve_server(address), options);
    if (!connected) {
        return failure{connected.error()};
    }
    opened.socket_ = std::move(connected->fd);
    opened.stream_ = std::move(connected->io);
    return opened;
}
