// One end of a byte stream (a socket or a pipe) that a test reads and writes under deadlines,
// so that no test can hang on a peer that has stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "io.h"

namespace e2e {

using std::chrono::milliseconds;
using deadline = std::chrono::steady_clock::time_point;

// Long enough for a sanitizer build on a busy machine; only a hang ever waits this long.
inline constexpr milliseconds default_timeout{10000};

inline deadline deadline_after(milliseconds timeout) {
    return std::chrono::steady_clock::now() + timeout;
}

// A stream end with a buffer of what has arrived and not yet been taken.
class peer_stream {
  public:
    peer_stream() = default;
    explicit peer_stream(unique_fd fd) : fd_(std::move(fd)) {}

    [[nodiscard]] int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // Writes every byte; false when the peer has gone (no SIGPIPE) or the timeout passed.
    bool send(std::string_view bytes, milliseconds timeout = default_timeout);

    // Reads until n bytes have arrived, the stream ends or the timeout passes; takes and
    // returns up to n bytes.
    std::string receive(size_t n, milliseconds timeout = default_timeout);

    // Reads until the stream ends or the timeout passes; takes and returns all it has.
    std::string receive_all(milliseconds timeout = default_timeout);

    // Waits the whole period and takes whatever has arrived by then.
    std::string receive_for(milliseconds period);

    // Whether the end of the stream has been seen.
    [[nodiscard]] bool at_eof() const { return eof_; }

    // Half-closes a socket (the peer sees the end of the stream; reading goes on).
    void shutdown_write();

    // TCP only: waits until the peer's system has acknowledged every byte sent, so that they
    // wait in its receive queue, ready for it to read.
    bool wait_acknowledged(milliseconds timeout = default_timeout);
    // TCP only: half-closes and waits until the peer's system has taken the end of the stream
    // (its side of the connection is in CLOSE_WAIT, as /proc/net/tcp shows).
    bool shutdown_write_and_wait(milliseconds timeout = default_timeout);
    void close() { fd_ = unique_fd(); }

    // Reads once what the descriptor has into the buffer; for pump_until, after poll.
    void fill();
    [[nodiscard]] const std::string& buffered() const { return buffer_; }
    std::string take(size_t n);

  private:
    unique_fd fd_;
    std::string buffer_;
    bool eof_ = false;
};

// Polls the open streams that have not ended, reading what arrives into their buffers, until
// done() holds or the deadline passes. Returns done()'s last value.
bool pump_until(std::initializer_list<peer_stream*> streams, const std::function<bool()>& done,
                deadline until);

// Writes every byte to a pipe or socket without a SIGPIPE; false on failure or timeout.
bool write_all(int fd, std::string_view bytes, deadline until);

}  // namespace e2e
