// Descriptors and byte streams: an owned descriptor, the bounded wait of the steps before the
// relay (the client watched, a deadline), reads and writes that repeat interrupted calls, and
// the stream interface that the relay reads frames from and writes frames to without waiting.
#pragma once
#include "base/config.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

// Owns one descriptor and closes it when destroyed.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    [[nodiscard]] int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The client's descriptors: its input (what the filter reads) and its output (what the filter
// writes); the same socket for both when it is one.
struct client_ends {
    int input = -1;
    int output = -1;
};

// What else cuts a wait short: the client's going and a deadline. The client has gone once
// nobody reads its output any more (a pipe whose reader has closed, a socket closed both
// ways), or once its input has ended with nothing left in it: it has nothing to deliver and
// has asked for nothing. One that has only ended its input after sending something has not
// gone: what it sent is still relayed and answered. An end < 0 is not watched.
struct wait_bounds {
    client_ends client;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class wait_end : uint8_t {
    ready,        // fd is ready for the events (or has failed, which the next call reports)
    client_gone,  // the client has gone
    timed_out,    // the deadline has passed
    failed,       // the wait itself failed, errno set
};

// Waits until fd is ready for the poll events, within the bounds, repeating interrupted
// waits; fd's readiness is reported before the client's going when both are there. Bytes
// waiting on the client's input neither end the wait nor are taken.
wait_end wait_until(int fd, short events, const wait_bounds& bounds = {});

// The poll(2) timeout of a wait that ends at deadline: the milliseconds left, rounded up so
// that the wait never ends just before it; 0 once it has passed; -1 (none) for
// time_point::max(). Async-signal-safe.
int poll_timeout_until(std::chrono::steady_clock::time_point deadline);

// Makes fd non-blocking (its open file description: whoever shares it sees the change);
// false with errno set on failure.
bool make_nonblocking(int fd);

// One read of at most count bytes from fd (count > 0): the number read, 0 at end of stream,
// -1 on failure with errno set (EAGAIN: a non-blocking descriptor with nothing to read).
// Interrupted reads are repeated.
ssize_t fd_read_some(int fd, void* buf, size_t count);

// One write request of the iovcnt buffers to fd: the number of bytes the system took, -1 on
// failure with errno set (EAGAIN: a full non-blocking descriptor). Interrupted writes are
// repeated.
ssize_t fd_write_some(int fd, const iovec* iov, int iovcnt);

// Writes every byte of buf to fd, waiting for room when the descriptor is non-blocking and
// full (standard error may share the client's non-blocking output). false on failure, errno
// set.
bool fd_write_all(int fd, const void* buf, size_t count);

// Both directions of one peer's byte stream, read and written without waiting: the relay
// waits on input_fd() and output_fd() itself.
class stream {
  public:
    stream() = default;
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    virtual ~stream() = default;

    // As fd_read_some: -1 with EAGAIN when nothing can be read now.
    virtual ssize_t read_some(void* buf, size_t count) = 0;
    // Takes what it can of the iovcnt buffers (at least one byte in all) without waiting, as
    // fd_write_some: the bytes taken, -1 with EAGAIN when none can be now.
    virtual ssize_t write_some(const iovec* iov, int iovcnt) = 0;
    // The descriptor that becomes readable when input or the end of the stream arrives.
    [[nodiscard]] virtual int input_fd() const = 0;
    // The descriptor that becomes writable when the stream can take more.
    [[nodiscard]] virtual int output_fd() const = 0;
    // Whether a read would now return without waiting: with input, the end of the stream or a
    // failure. descriptor_ready says whether input_fd() has just shown ready. A stream that
    // holds no bytes of its own answers with descriptor_ready. One that takes bytes off the
    // descriptor itself (a TLS session: records read ahead, records that carry no data)
    // answers from what it holds, taking what the descriptor has without waiting for more.
    [[nodiscard]] virtual bool has_input_without_waiting(bool descriptor_ready) {
        return descriptor_ready;
    }
    // Whether the stream holds bytes of its own that must still go out (a TLS session's
    // records, its answers to the server's records).
    [[nodiscard]] virtual bool has_pending_output() const { return false; }
    // Sends what it can of them without waiting; false when the stream has failed.
    virtual bool send_pending_output() { return true; }
    // Ends what the peer reads once everything taken has gone out (a socket shut down for
    // writing, a pipe closed, TLS's close_notify), reading on; no write follows. false on
    // failure, errno set.
    virtual bool end_output() = 0;
    // Gives back what the stream holds only to move traffic, once the connection has moved
    // nothing for idle_for.
    virtual void release_idle_memory(std::chrono::milliseconds /*idle_for*/) {}
};

// A stream over plain descriptors: one to read, one to write (the same one for a socket),
// owned or not. The relay needs them non-blocking.
class fd_stream : public stream {
  public:
    // Descriptors owned elsewhere. Made before the confinement, which allows no fstat.
    fd_stream(int read_fd, int write_fd);
    // Descriptors it owns and closes (the write one first).
    fd_stream(unique_fd read_fd, unique_fd write_fd);
    ~fd_stream() override;
    fd_stream(const fd_stream&) = delete;
    fd_stream& operator=(const fd_stream&) = delete;

    ssize_t read_some(void* buf, size_t count) override;
    ssize_t write_some(const iovec* iov, int iovcnt) override;
    [[nodiscard]] int input_fd() const override { return read_fd_; }
    [[nodiscard]] int output_fd() const override { return write_fd_; }
    // A socket is shut down for writing; a pipe it owns is closed. false (ENOTSUP) for a
    // descriptor that is neither: a pipe owned elsewhere.
    bool end_output() override;

  private:
    int read_fd_;
    int write_fd_;
    bool writes_socket_;
    unique_fd owned_read_;
    unique_fd owned_write_;
};
