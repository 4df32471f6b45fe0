// One end of a byte stream (a socket, a pipe, or a pair of descriptors such as standard input
// and output) that is read and written under deadlines, so that nothing waits for ever on a
// peer that has stopped, with a buffer of what has arrived and not yet been taken.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "fd.h"

namespace testlib {

using std::chrono::milliseconds;
using deadline = std::chrono::steady_clock::time_point;

// Long enough for a sanitizer build on a busy machine; only a hang ever waits this long.
inline constexpr milliseconds default_timeout{10000};
// A timeout that never passes.
inline constexpr milliseconds forever{-1};

// The deadline a timeout from now gives (forever: none).
deadline deadline_after(milliseconds timeout);

// Milliseconds left until the deadline, for poll: 0 once it has passed, -1 for none.
int poll_timeout(deadline until);

// Writes every byte to a pipe or socket without a SIGPIPE; false (errno set) on failure or
// timeout (errno ETIMEDOUT).
bool write_all(int fd, std::string_view bytes, deadline until);

// The same for the iovcnt buffers, gathered (the array is used as scratch space).
bool write_all(int fd, iovec* iov, int iovcnt, deadline until);

// Ignores SIGPIPE in the whole process, for programs that never want it (the benchmark, the
// load test, the scripted peer); write_all then no longer blocks it around each call.
void ignore_sigpipe();

class peer_stream {
  public:
    peer_stream() = default;
    // One descriptor for both directions (a socket), or a descriptor read only (a pipe).
    explicit peer_stream(unique_fd fd);
    // A descriptor to read and another to write.
    peer_stream(unique_fd in, unique_fd out);
    // Descriptors owned elsewhere (standard input and output).
    static peer_stream borrowed(int in, int out);
    peer_stream(peer_stream&& other) noexcept;
    peer_stream& operator=(peer_stream&& other) noexcept;
    peer_stream(const peer_stream&) = delete;
    peer_stream& operator=(const peer_stream&) = delete;
    ~peer_stream() = default;

    [[nodiscard]] int fd() const { return in_; }
    [[nodiscard]] int in_fd() const { return in_; }
    [[nodiscard]] int out_fd() const { return out_; }
    explicit operator bool() const { return in_ >= 0; }

    // Writes every byte; false when the peer has gone (no SIGPIPE) or the timeout passed.
    bool send(std::string_view bytes, milliseconds timeout = default_timeout);

    // The same for the iovcnt buffers, gathered (the array is used as scratch space).
    bool send(iovec* iov, int iovcnt, milliseconds timeout = default_timeout);

    // Takes at most count bytes into buf: what is buffered, else what one read brings once
    // something has arrived (forever: the read itself waits). The number taken, 0 at the end
    // of the stream, -1 on failure or timeout (errno ETIMEDOUT).
    ssize_t read_some(void* buf, size_t count, milliseconds timeout = default_timeout);

    // Reads until n bytes have arrived, the stream ends or the timeout passes; takes and
    // returns up to n bytes.
    std::string receive(size_t n, milliseconds timeout = default_timeout);
    // Reads until the stream ends or the timeout passes; takes and returns all it has.
    std::string receive_all(milliseconds timeout = default_timeout);
    // Waits until something has arrived (or the end, or the timeout); takes all there is.
    std::string receive_some(milliseconds timeout = default_timeout);
    // Waits the whole period and takes whatever has arrived by then.
    std::string receive_for(milliseconds period);

    // Whether the end of the stream has been seen (a failed read ends it too).
    [[nodiscard]] bool at_eof() const { return eof_; }
    // The errno of the read that failed, or 0 when the stream ended cleanly or goes on.
    [[nodiscard]] int read_error() const { return read_errno_; }

    // Ends the write direction: shutdown on a socket, close otherwise; later calls do nothing.
    // False (errno set) when that failed.
    bool shutdown_write();
    // Ends a stream whose work is done: ends the write direction and, on a socket, reads and
    // drops input for up to linger (or its end), so that the other side sees a clean end
    // of stream and not a reset.
    void finish(milliseconds linger);

    // TCP only: waits until the peer's system has acknowledged every byte sent, so that they
    // wait in its receive queue, ready for it to read.
    bool wait_acknowledged(milliseconds timeout = default_timeout);
    // TCP only: half-closes and waits until the peer's system has taken the end of the stream
    // (its side of the connection is in CLOSE_WAIT, as /proc/net/tcp shows).
    bool shutdown_write_and_wait(milliseconds timeout = default_timeout);
    void close();

    // Reads once what the descriptor has into the buffer; for pump_until, after poll.
    void fill();
    [[nodiscard]] const std::string& buffered() const { return buffer_; }
    std::string take(size_t n);

  private:
    unique_fd own_in_;
    unique_fd own_out_;
    int in_ = -1;
    int out_ = -1;
    bool socket_ = false;
    bool out_closed_ = false;
    std::string buffer_;
    bool eof_ = false;
    int read_errno_ = 0;
};

// Polls the open streams that have not ended, reading what arrives into their buffers, until
// done() holds or the deadline passes. Returns done()'s last value.
bool pump_until(std::initializer_list<peer_stream*> streams, const std::function<bool()>& done,
                deadline until);

// Checks a condition every millisecond until it holds or the timeout passes.
bool eventually(const std::function<bool()>& condition, milliseconds timeout);

}  // namespace testlib
