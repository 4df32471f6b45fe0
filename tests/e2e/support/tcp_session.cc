/*
 * Starts the filter against a listening port and accepts its connection, relying on member order:
 * the listener exists before its port goes into the arguments, and the accept comes after the
 * filter has started.
 */
#include "e2e/support/tcp_session.h"

namespace e2e {

namespace {

spawn_options session_options(uint16_t port, const std::string& user,
                              std::vector<std::string> options, std::function<void()> in_child,
                              stdio_link client) {
    spawn_options spawn;
    spawn.client = client;
    spawn.args = std::move(options);
    spawn.args.push_back(std::to_string(port));
    spawn.args.push_back(user);
    spawn.in_child = std::move(in_child);
    return spawn;
}

}  // namespace

tcp_session::tcp_session(const std::string& user, std::vector<std::string> options,
                         std::function<void()> in_child, stdio_link client)
    : filter(
          session_options(listener.port(), user, std::move(options), std::move(in_child), client)),
      server(listener.accept()) {}

exit_report tcp_session::end(milliseconds timeout) {
    filter.close_stdin();
    // Reading to the end before closing keeps the filter's last bytes. The timeout applies
    // separately to this read and to the wait.
    at_server = server.receive_all(timeout);
    server.close();
    return filter.wait(timeout);
}

}  // namespace e2e
