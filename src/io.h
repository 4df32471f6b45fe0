// Descriptors and byte streams: an owned descriptor, full-length reads and writes that wait
// out interruptions and full or empty non-blocking descriptors, the stream interface that the
// relay reads frames from and writes frames to, and the gathering of many writes into one.
#pragma once
#include "config.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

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

// Waits until fd is ready for the poll events (or has failed or hung up, which the next call
// reports), repeating interrupted waits. false when the wait itself fails.
bool wait_until(int fd, short events);

// What end of the watched descriptor cuts a wait short.
enum class watched_end : uint8_t {
    // The end of its input, seen without reading from it: a pipe whose writer has gone, a
    // socket whose peer has stopped writing.
    input,
    // Nobody reading it any more: a pipe whose reader has gone, a socket closed both ways. A
    // peer that has only stopped writing is still there.
    reader,
};

// What else cuts a wait short: the end of another descriptor's stream, and a deadline.
struct wait_bounds {
    int watched_fd = -1;  // none when negative
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    watched_end watch_for = watched_end::input;
};

// The bounds of a wait for a peer on behalf of whoever reads fd: cut short once nobody reads
// it any more (a client that has gone, and whom nothing waited for could reach), and at the
// deadline.
inline wait_bounds until_nobody_reads(int fd, std::chrono::steady_clock::time_point deadline =
                                                  std::chrono::steady_clock::time_point::max()) {
    return {fd, deadline, watched_end::reader};
}

enum class wait_end : uint8_t {
    ready,          // fd is ready for the events (or has failed, which the next call reports)
    watched_ended,  // the watched descriptor's stream has ended
    timed_out,      // the deadline has passed
    failed,         // the wait itself failed, errno set
};

// As wait_until, within the bounds; fd's readiness is reported before the watched end when
// both are there. Bytes waiting on the watched descriptor do not end the wait, and are left
// where they are.
wait_end wait_until(int fd, short events, const wait_bounds& bounds);

// The errno of a read or write whose wait was cut short by the end of the watched stream.
inline constexpr int watched_stream_ended = ECANCELED;

// As wait_until within the bounds, for a read or a write on a non-blocking descriptor that
// has to wait: false with errno set when the wait failed, watched_stream_ended when the
// watched stream ended first, ETIMEDOUT at the deadline.
bool wait_for_io(int fd, short events, const wait_bounds& bounds);

// Makes fd non-blocking (its open file description: whoever shares it sees the change);
// false with errno set on failure.
bool make_nonblocking(int fd);

// One read of at most count bytes from fd (count > 0): the number read, 0 at end of stream,
// -1 on failure with errno set. Interrupted reads are repeated; on a non-blocking descriptor
// with nothing to read it waits until there is, within the bounds (as wait_for_io).
ssize_t fd_read_some(int fd, void* buf, size_t count, const wait_bounds& bounds = {});

// Writes every byte of the iovcnt buffers as one write request (more only when the system
// takes part of it). Interrupted writes are repeated; on a full non-blocking descriptor it
// waits until the descriptor is writable again, within the bounds (as wait_for_io). false on
// failure, with errno set. The iovec array is used as scratch space. Nothing left to write
// makes no system call.
bool fd_write_all(int fd, iovec* iov, int iovcnt, const wait_bounds& bounds = {});
bool fd_write_all(int fd, const void* buf, size_t count);

// Both directions of one peer's byte stream.
class stream {
  public:
    stream() = default;
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    virtual ~stream() = default;

    // As fd_read_some.
    virtual ssize_t read_some(void* buf, size_t count) = 0;
    // As fd_write_all.
    virtual bool write_all(iovec* iov, int iovcnt) = 0;
    // The descriptor that becomes readable when input or the end of the stream arrives.
    [[nodiscard]] virtual int input_fd() const = 0;
    // Whether a read would now return without waiting: with input, the end of the stream or a
    // failure. descriptor_ready says whether input_fd() has just shown ready. A stream that
    // holds no bytes of its own answers with descriptor_ready. One that takes bytes off the
    // descriptor itself (a TLS session: records read ahead, records that carry no data)
    // answers from what it holds, taking what the descriptor has without waiting for more.
    [[nodiscard]] virtual bool has_input_without_waiting(bool descriptor_ready) {
        return descriptor_ready;
    }
    // Whether the stream holds bytes of its own that must go out although no write is asked of it
    // (a TLS session's answers to the server's records).
    [[nodiscard]] virtual bool has_pending_output() const { return false; }
    // Sends what it can of them without waiting; false when the stream has failed.
    virtual bool send_pending_output() { return true; }
};

// Reads exactly count bytes unless the stream ends or fails first: count, fewer at end of
// stream, or -1 on failure. A count of 0 reads nothing.
ssize_t read_full(stream& from, void* buf, size_t count);

// A stream over plain descriptors, not owned: one to read, one to write (the same one for a
// socket). When they are non-blocking, a read or write that has to wait is bounded by waits:
// the end it watches fails the call with watched_stream_ended.
class fd_stream final : public stream {
  public:
    fd_stream(int read_fd, int write_fd, wait_bounds waits = {})
        : read_fd_(read_fd), write_fd_(write_fd), waits_(waits) {}

    ssize_t read_some(void* buf, size_t count) override;
    bool write_all(iovec* iov, int iovcnt) override;
    [[nodiscard]] int input_fd() const override { return read_fd_; }

  private:
    int read_fd_;
    int write_fd_;
    wait_bounds waits_;
};

// Spans bound for one stream, gathered so that they leave in one write request: a span that
// continues the last one extends it. The bytes must stay in place until they are written.
class gathered_writes {
  public:
    // At most this many spans, and this many bytes unless one span is larger, go in one write
    // request.
    static constexpr int max_spans = 64;
    static constexpr size_t max_bytes = size_t{1} << 20;
    static_assert(max_spans <= IOV_MAX);

    explicit gathered_writes(stream& to) : to_(to) {}

    // Adds the spans of one frame (at most max_spans), writing what is gathered first when
    // they would pass a bound, so that a frame is never split between write requests; false
    // when that write failed, with errno set.
    bool add(std::initializer_list<iovec> pieces);
    // Writes what is gathered and empties the gathering (nothing gathered: no system call);
    // false when the write failed, with errno set.
    bool write();
    // The bytes written so far.
    [[nodiscard]] uint64_t written() const { return written_; }

  private:
    stream& to_;
    iovec spans_[max_spans]{};
    int count_ = 0;
    size_t bytes_ = 0;
    uint64_t written_ = 0;
};
