/*
 * Makes both sides of a TCP connection on the loopback network. The listener's constructor runs
 * socket, bind, listen and getsockname in order and stores the descriptor only after the last one
 * succeeds, so a failed step leaves the object empty with a text in error_. Accepting first polls
 * under a deadline and then calls accept4, while connecting blocks. The address for either family
 * is built in one helper that the listener, the connector and the IPv6 probe share.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace testlib {

namespace {

// The loopback address of the family with the port, and its length.
socklen_t loopback_address(loopback on, uint16_t port, sockaddr_storage& ss) {
    // Clearing first leaves the fields not set below, such as the IPv6 scope, at zero. The
    // returned length is that of the family's own structure, not of the larger storage.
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
    sa.sin_addr.s_addr = htonl(on == loopback::ipv4_second ? INADDR_LOOPBACK + 1 : INADDR_LOOPBACK);
    return sizeof sa;
}

uint16_t port_of(const sockaddr_storage& ss) {
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

const char* address_text(loopback on) {
    return on == loopback::ipv6 ? "::1" : on == loopback::ipv4_second ? "127.0.0.2" : "127.0.0.1";
}

}  // namespace

loopback_listener::loopback_listener(uint16_t port, loopback on, int backlog) {
    const int family = on == loopback::ipv6 ? AF_INET6 : AF_INET;
    // Reads errno, so it has to run right after the failed call.
    auto failed = [&](const char* what) {
        error_ = std::string(what) + " on " + address_text(on) + ": " + strerror(errno);
    };
    unique_fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        failed("no socket");
        return;
    }
    // Lets a given port be bound again while old connections on it are still in TIME_WAIT.
    int one = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to come before bind, as Linux refuses the change on a bound socket.
    if (on == loopback::ipv6 &&
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        failed("no IPv6-only socket");
        return;
    }
    sockaddr_storage ss{};
    socklen_t len = loopback_address(on, port, ss);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
        listen(fd.get(), backlog) != 0) {
        failed("cannot listen");
        return;
    }
    // getsockname reads len as the room available and overwrites it. For a requested port 0, this
    // is where the number the system chose becomes known.
    len = sizeof ss;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        failed("no port");
        return;
    }
    port_ = port_of(ss);
    fd_ = std::move(fd);
}

bool loopback_listener::connection_within(milliseconds period) {
    if (!fd_) {
        return false;
    }
    pollfd pfd{fd_.get(), POLLIN, 0};
    const deadline until = deadline_after(period);
    int ready;
    do {
        // The time left is worked out anew after each interruption, so repeated signals do not
        // stretch the period.
        ready = poll(&pfd, 1, poll_timeout(until));
    } while (ready < 0 && errno == EINTR);
    // A poll that times out does not set errno, so it is set here for callers of accept_fd.
    if (ready == 0) {
        errno = ETIMEDOUT;
    }
    return ready > 0;
}

unique_fd loopback_listener::accept_fd(milliseconds timeout, int flags) {
    if (!connection_within(timeout)) {
        return {};
    }
    // An accepted socket does not inherit close-on-exec from the listener. A failed accept4 gives
    // -1, which makes an empty descriptor.
    return unique_fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | flags));
}

peer_stream loopback_listener::accept(milliseconds timeout) {
    unique_fd fd = accept_fd(timeout);
    return fd ? peer_stream(std::move(fd)) : peer_stream();
}

unique_fd connect_loopback(uint16_t port, loopback on) {
    unique_fd fd(socket(on == loopback::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    sockaddr_storage ss{};
    socklen_t len = loopback_address(on, port, ss);
    int r;
    do {
        r = connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len);
    } while (r != 0 && errno == EINTR);
    // An interrupted connect carries on in the kernel, so the repeated call can find the
    // connection already made; EISCONN therefore counts as success.
    if (r != 0 && errno != EISCONN) {
        return {};
    }
    return fd;
}

// The number is read before the listener is destroyed and closes its socket. Nothing reserves the
// port afterwards.
uint16_t closed_port() {
    loopback_listener given_up;
    return given_up.port();
}

std::string ipv6_loopback_missing() {
    unique_fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::string("no IPv6 socket: ") + strerror(errno);
    }
    sockaddr_storage ss{};
    socklen_t len = loopback_address(loopback::ipv6, 0, ss);
    // A kernel can offer IPv6 sockets while no interface has ::1, and only bind shows that. Port 0
    // avoids a clash with a port in use.
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        return std::string("no IPv6 loopback address ::1: ") + strerror(errno);
    }
    return {};
}

}  // namespace testlib
