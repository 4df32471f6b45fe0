#include "relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "relay_stream.h"

namespace {

constexpr size_t read_chunk = size_t{1024} * 1024;
// No connection may keep the server waiting longer than this.
constexpr int accept_timeout_ms = 60000;

std::string sys_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Serves one accepted connection; empty text when it was right.
std::string serve_connection(int fd, const conversation& c) {
    stream_verifier requests(*c.request, c.count);
    std::vector<unsigned char> buf(read_chunk);
    uint64_t replies_sent = 0;
    bool write_failed = false;
    auto on_frame = [&](uint64_t index) {
        if (c.answered(index) && !write_failed) {
            write_failed = !send_frames(fd, *c.reply, replies_sent++, 1);
        }
    };
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return sys_error("server read");
        }
        if (n == 0) {
            break;
        }
        if (!requests.feed(buf.data(), static_cast<size_t>(n), on_frame)) {
            return "server received " + requests.error();
        }
        if (write_failed) {
            return sys_error("server write");
        }
    }
    if (!requests.complete()) {
        (void)requests.fail("end of stream before the last frame");
        return "server received " + requests.error();
    }
    return {};
}

}  // namespace

uint64_t conversation::replies() const {
    uint64_t n = reply_every != 0 ? count / reply_every : 0;
    return answered(count - 1) && (reply_every == 0 || count % reply_every != 0) ? n + 1 : n;
}

loopback_listener::loopback_listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error(sys_error("socket"));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd_, 64) < 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
        std::string e = sys_error("bind/listen");
        close(fd_);
        throw std::runtime_error(e);
    }
    port_ = ntohs(sa.sin_port);
}

loopback_listener::~loopback_listener() {
    close(fd_);
}

std::string loopback_listener::serve(const conversation& c, uint64_t connections) const {
    for (uint64_t i = 0; i < connections; ++i) {
        pollfd pfd{fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, accept_timeout_ms);
        if (ready < 0 && errno == EINTR) {
            --i;
            continue;
        }
        if (ready <= 0) {
            return ready == 0 ? "server: no connection came" : sys_error("server poll");
        }
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return sys_error("server accept");
        }
        std::string error = serve_connection(fd, c);
        close(fd);
        if (!error.empty()) {
            return error + " on connection " + std::to_string(i);
        }
    }
    return {};
}
