// The filter started against a loopback server, with the server's end of its connection
// accepted: the test then plays the client on the filter's standard input and output and the
// server on that connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "loopback.h"
#include "support/filter_process.h"

namespace e2e {

struct tcp_session {
    // Runs "tarnwick OPTIONS PORT USER"; in_child and client as for spawn_options.
    explicit tcp_session(const std::string& user = "alice",
                         std::vector<std::string> options = {"--verbose"},
                         std::function<void()> in_child = {},
                         stdio_link client = stdio_link::pipes);

    // Ends the session as a client and a server end theirs: the client ends its input, the
    // server reads the rest of its stream up to the end the filter passes on (kept in
    // at_server) and then closes, and the filter's end is waited for.
    exit_report end(milliseconds timeout = default_timeout);

    loopback_listener listener;
    filter_process filter;
    peer_stream server;     // empty when the filter did not connect in time
    std::string at_server;  // what end() read
};

}  // namespace e2e
