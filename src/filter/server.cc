#include "base/config.h"

#include "filter/server.h"

#include <string>
#include <utility>

#include "pipes/sized_pipe_stream.h"
#include "server/server_connect.h"
#include "server/server_resolve.h"

result<server_connection> server_connection::reach(const server_address& address,
                                                   const client_ends& client, pipe_account& pipes) {
    server_connection opened;
    if (address.kind == transport::command) {
        opened.command_ = std::make_unique<server_command>(address.command);
        server_command& command = *opened.command_;
        opened.stream_ =
            std::make_unique<sized_pipe_stream>(command.from_command(), command.to_command(), pipes,
                                                [&command] { return command.close_input(); });
        return opened;
    }
    connect_options options;
    options.client = client;
    options.tls = address.tls_after_connect;
    if (address.tls_after_connect) {
        options.server_name = tls_server_name(address);
    }
    result<tcp_link> connected = connect_first(resolve_server(address), options);
    if (!connected) {
        return failure{connected.error()};
    }
    opened.socket_ = std::move(connected->fd);
    opened.stream_ = std::move(connected->io);
    return opened;
}
