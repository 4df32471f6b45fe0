// Descriptors and byte streams: an owned descriptor, full-length reads and writes that wait
// out interruptions and full or empty non-blocking descriptors, and the stream interface that
// the relay reads frames from and writes frames to.
#pragma once
#include "config.h"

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

// Waits until fd is ready for the poll events (or has failed or hung up, which the next call
// reports), repeating interrupted waits. false when the wait itself fails.
bool wait_until(int fd, short events);

// What else cuts a wait short: the end of another descriptor's stream, seen without reading
// from it (a hang-up, or a socket's peer that has stopped writing), and a deadline.
struct wait_bounds {
    int watched_fd = -1;  // none when negative
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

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

// One read of at most count bytes from fd (count > 0): the number read, 0 at end of stream,
// -1 on failure with errno set. Interrupted reads are repeated; on a non-blocking descriptor
// with nothing to read it waits until there is.
ssize_t read_some(int fd, void* buf, size_t count);

// Writes every byte of the iovcnt buffers as one write request (more only when the system
// takes part of it). Interrupted writes are repeated; on a full non-blocking descriptor it
// waits until the descriptor is writable again. false on failure, with errno set. The iovec
// array is used as scratch space. Nothing left to write makes no system call.
bool write_all(int fd, iovec* iov, int iovcnt);
bool write_all(int fd, const void* buf, size_t count);

// Both directions of one peer's byte stream.
class stream {
  public:
    stream() = default;
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    virtual ~stream() = default;

    // As read_some on a descriptor.
    virtual ssize_t read_some(void* buf, size_t count) = 0;
    // As write_all on a descriptor.
    virtual bool write_all(iovec* iov, int iovcnt) = 0;
    // The descriptor that becomes readable when input or the end of the stream arrives.
    [[nodiscard]] virtual int input_fd() const = 0;
    // Whether bytes have already been taken off the descriptor and are held by the stream, so
    // that a read may not have to wait although the descriptor shows nothing.
    [[nodiscard]] virtual bool holds_input() const { return false; }
    // Asked when input_fd() has shown ready, or holds_input() said so: whether a read would
    // now find input, the end of the stream or a failure, rather than wait. A stream that
    // takes bytes of its own off the descriptor (records that carry no data, or only part of
    // a record) answers false once it has taken all there is and holds nothing for a read;
    // the descriptor shows ready again when more arrives.
    virtual bool ready_after_wait() { return true; }
    // Whether the stream holds bytes of its own making for the peer (answers to what it read)
    // that wait for the descriptor to become writable.
    [[nodiscard]] virtual bool has_pending_output() const { return false; }
    // Sends what of the pending output the descriptor takes now, without waiting; false when
    // that fails (errno set), which ends the stream as a failed write does.
    virtual bool send_pending_output() { return true; }
};

// Reads exactly count bytes unless the stream ends or fails first: count, fewer at end of
// stream, or -1 on failure. A count of 0 reads nothing.
ssize_t read_full(stream& from, void* buf, size_t count);

// A stream over plain descriptors, not owned: one to read, one to write (the same one for a
// socket).
class fd_stream final : public stream {
  public:
    fd_stream(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

    ssize_t read_some(void* buf, size_t count) override;
    bool write_all(iovec* iov, int iovcnt) override;
    [[nodiscard]] int input_fd() const override { return read_fd_; }

  private:
    int read_fd_;
    int write_fd_;
};
