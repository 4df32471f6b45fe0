/*
 * Opens TCP listeners on the loopback address of either family and hands accepted connections on
 * as peer_stream. The constructor prepares the socket in a local descriptor and moves it into fd_
 * only after the last step has succeeded, so a listener that failed has no descriptor and port 0.
 * Accepting waits in connection_within first, which puts the time limit on it.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace e2e {

namespace {

// The loopback address of the family with the port, and its length.
socklen_t loopback_address(loopback on, uint16_t port, sockaddr_storage& ss) {
    ss = {};
    if (on == loopback::ipv6) {
        auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        sa.sin6_addr = in6addr_loopback;
        return sizeof sa;
    }
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof sa;
}

uint16_t port_of(const sockaddr_storage& ss) {
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

}  // namespace

loopback_listener::loopback_listener(uint16_t port, loopback on) {
    const int family = on == loopback::ipv6 ? AF_INET6 : AF_INET;
    unique_fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return;
    }
    int one = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (on == loopback::ipv6 &&
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        return;
    }
    sockaddr_storage ss{};
    socklen_t len = loopback_address(on, port, ss);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
        listen(fd.get(), 16) != 0) {
        return;
    }
    // With port 0 the system chooses at bind, so the real number is read back. getsockname takes
    // len as the buffer's capacity, hence the reset.
    len = sizeof ss;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return;
    }
    port_ = port_of(ss);
    fd_ = std::move(fd);
}

bool loopback_listener::connection_within(milliseconds period) {
    // Without a descriptor poll would just sit out the period; answering at once lets accept
    // return an empty stream.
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
    // The port is read before given_up is destroyed; it is 0 when listening failed.
    return given_up.port();
}

std::string ipv6_loopback_missing() {
    unique_fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::string("no IPv6 socket: ") + strerror(errno);
    }
    sockaddr_storage ss{};
    socklen_t len = loopback_address(loopback::ipv6, 0, ss);
    // A socket can be had even where no interface carries ::1, so only bind shows whether the
    // address is there.
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        return std::string("no IPv6 loopback address ::1: ") + strerror(errno);
    }
    return {};
}

}  // namespace e2e
