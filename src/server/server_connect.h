// The connect loop: the addresses of a TCP server tried in order until one gives the
// server's stream, the client watched all the while so that its going ends the attempt.
#pragma once
#include "base/config.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "server/server_resolve.h"

// How long a TLS handshake may take, for each address.
inline constexpr std::chrono::seconds tls_handshake_timeout{30};

// What the client sees when it has gone before the server's stream is open.
inline constexpr const char* client_gone_message =
    "Client closed the connection before the server was reached";

struct connect_options {
    bool tls = false;         // a TLS handshake and the check of the server's key follow
    std::string server_name;  // for the server name indication; empty for none
    // Watched while the server is reached: once the client has gone (see wait_bounds),
    // nothing the server is waited for can reach it. A client that has only stopped writing
    // after sending something is still there: what it sent is relayed once the server is
    // reached.
    client_ends client;
    std::chrono::milliseconds handshake_timeout = tls_handshake_timeout;
    // How long a connect may take, for each address; none: the system's own timeout (the
    // filter's, whose client's going cuts it short).
    std::optional<std::chrono::milliseconds> connect_timeout;
};

// One TCP link to the server: the socket, the address that accepted it, and the stream
// over it (plain or TLS).
struct tcp_link {
    unique_fd fd;
    endpoint peer;  // the address that accepted
    std::unique_ptr<stream> io;
};

// Connects to the first address that accepts and, with TLS, completes the handshake with a
// trusted key. A lone numeric address fails at once; otherwise each failure is reported and
// the next address tried, and the process ends once none is left. An address of a family the
// system lacks counts as a failed one; any other failure to get a socket ends the process.
// The one failure returned: the client went first (client_gone_message).
result<tcp_link> connect_first(const candidates& to, const connect_options& options);

// The fingerprint of the key the TLS server at one address presents, not judged: the
// connection and the handshake as connect_first makes them (the options' server name,
// deadlines and watched client), then the connection ended with nothing sent but the
// handshake and close_notify. A failure holds the whole message, naming the address.
result<std::string> presented_key_fingerprint(const endpoint& at, const connect_options& options);
