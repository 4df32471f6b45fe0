#include "relay_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "relay_stream.h"
#include "stream.h"
#include "tls_server_end.h"

namespace {

// No connection may keep the server waiting longer than this.
constexpr int accept_timeout_ms = 60000;

std::string sys_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Serves one accepted connection; empty text when it was right.
template <typename End>
std::string serve_connection(End& io, const conversation& c) {
    stream_verifier requests(*c.request, c.count);
    std::vector<unsigned char> buf(read_chunk);
    uint64_t replies_sent = 0;
    bool write_failed = false;
    auto on_frame = [&](uint64_t index) {
        if (c.answered(index) && !write_failed) {
            write_failed = !send_frames(io, *c.reply, replies_sent, c.reply_frames);
            replies_sent += c.reply_frames;
        }
    };
    for (;;) {
        ssize_t n = io.read_some(buf.data(), buf.size(), testlib::forever);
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
    n = answered(count - 1) && (reply_every == 0 || count % reply_every != 0) ? n + 1 : n;
    // The first frame's answer, unless it is answered anyway (the last, or every frame's).
    const bool first_anyway = count == 1 || reply_every == 1;
    return first_answered && !first_anyway ? n + 1 : n;
}

bench_server::bench_server(const testlib::tls_identity* tls)
    : listener_(0, testlib::loopback::ipv4, 64) {
    if (!listener_.ok()) {
        throw std::runtime_error(listener_.error());
    }
    if (tls != nullptr) {
        tls_ = testlib::server_context(*tls);
        if (!tls_) {
            throw std::runtime_error("TLS server context: " + testlib::openssl_errors());
        }
        // A relay that ends its stream without close_notify ends it all the same.
        SSL_CTX_set_options(tls_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        // The server reads many records in one system call, so that it stays far from being
        // the bottleneck of a relay's throughput.
        SSL_CTX_set_read_ahead(tls_.get(), 1);
        SSL_CTX_set_default_read_buffer_len(tls_.get(), size_t{256} * 1024);
    }
}

std::string bench_server::serve(const conversation& c, uint64_t connections) const {
    for (uint64_t i = 0; i < connections; ++i) {
        testlib::unique_fd fd = listener_.accept_fd(testlib::milliseconds(accept_timeout_ms));
        if (!fd) {
            return errno == ETIMEDOUT ? "server: no connection came" : sys_error("server accept");
        }
        last_accepted_ = std::chrono::steady_clock::now().time_since_epoch().count();
        std::string error;
        if (!tls_) {
            testlib::peer_stream io(std::move(fd));
            error = serve_connection(io, c);
        } else {
            // The server writes each session ticket, and then each reply, as a record of its
            // own: without TCP_NODELAY a reply would wait for the relay's delayed ACK of the
            // last ticket (40 ms on Linux), and the start-up figure would time that instead.
            int on = 1;
            (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            try {
                testlib::tls_server_end io(tls_.get(), std::move(fd));
                agreed_ = io.agreed();
                error = serve_connection(io, c);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        if (!error.empty()) {
            return error + " on connection " + std::to_string(i);
        }
    }
    return {};
}
