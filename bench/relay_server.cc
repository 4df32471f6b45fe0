#include "relay_server.h"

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

bench_server::bench_server() : listener_(0, testlib::loopback::ipv4, 64) {
    if (!listener_.ok()) {
        throw std::runtime_error(listener_.error());
    }
}

std::string bench_server::serve(const conversation& c, uint64_t connections) const {
    for (uint64_t i = 0; i < connections; ++i) {
        testlib::unique_fd fd = listener_.accept_fd(testlib::milliseconds(accept_timeout_ms));
        if (!fd) {
            return errno == ETIMEDOUT ? "server: no connection came" : sys_error("server accept");
        }
        std::string error = serve_connection(fd.get(), c);
        if (!error.empty()) {
            return error + " on connection " + std::to_string(i);
        }
    }
    return {};
}
