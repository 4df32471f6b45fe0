#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace e2e {

loopback_listener::loopback_listener(uint16_t port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return;
    }
    int one = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd.get(), 16) != 0) {
        return;
    }
    socklen_t len = sizeof sa;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return;
    }
    port_ = ntohs(sa.sin_port);
    fd_ = std::move(fd);
}

bool loopback_listener::connection_within(milliseconds period) {
    if (!fd_) {
        return false;
    }
    pollfd pfd{fd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, static_cast<int>(period.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

peer_stream loopback_listener::accept(milliseconds timeout) {
    if (!connection_within(timeout)) {
        return {};
    }
    return peer_stream{unique_fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC))};
}

uint16_t closed_port() {
    loopback_listener given_up;
    return given_up.port();
}

}  // namespace e2e
