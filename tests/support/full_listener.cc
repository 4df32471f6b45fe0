/*
 * Occupies a loopback accept queue with connections that stay unaccepted, then drains it to reach
 * a foreign one. The constructor keeps its client sockets in queued_, and accept_next uses their
 * local ports to tell its own connections from the one under test.
 */
#include "support/full_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace e2e {

full_listener::full_listener() : listener_(0, loopback::ipv4, 0) {
    if (!listener_.ok()) {
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener_.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sixteen tries bound the loop; if none goes unanswered, full_ stays false.
    for (int tries = 0; tries < 16 && !full_; ++tries) {
        unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            return;
        }
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            queued_.push_back(std::move(fd));
            continue;
        }
        pollfd pfd{fd.get(), POLLOUT, 0};
        // No event within 200 ms counts as unanswered. This fd is not kept, so it closes at the
        // end of the round and gives up its attempt.
        if (poll(&pfd, 1, 200) == 0) {
            full_ = true;  // this SYN was dropped: the queue is full
        } else {
            queued_.push_back(std::move(fd));
        }
    }
}

namespace {

uint16_t port_of(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto* a = reinterpret_cast<sockaddr*>(&address);
    const int rc = peer ? getpeername(fd, a, &length) : getsockname(fd, a, &length);
    return rc == 0 ? ntohs(address.sin_port) : 0;
}

}  // namespace

peer_stream full_listener::accept_next(milliseconds timeout) {
    std::vector<uint16_t> own;
    for (const unique_fd& fd : queued_) {
        own.push_back(port_of(fd.get(), false));
    }
    const deadline until = deadline_after(timeout);
    for (;;) {
        // Discarded connections use up the same timeout, so what is left is worked out anew each
        // round.
        const auto left =
            std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= milliseconds(0)) {
            return {};
        }
        unique_fd fd = listener_.accept_fd(left);
        if (!fd) {
            return {};
        }
        // An accepted connection's remote port is its client's local port, so a match means one of
        // queued_.
        if (std::find(own.begin(), own.end(), port_of(fd.get(), true)) == own.end()) {
            return peer_stream(std::move(fd));
        }
    }
}

}  // namespace e2e
