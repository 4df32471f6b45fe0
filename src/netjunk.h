// Full-length reads and writes, the protocol's four-byte length word and its check byte.
#pragma once
#include "config.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Reads exactly count bytes unless the stream ends first; repeats interrupted calls.
// Returns count, fewer at end of stream, or -1 on failure. A count of 0 makes no system call.
ssize_t doread(int fd, void* buf, size_t count);

// Writes exactly count bytes; repeats interrupted calls. Returns count, or -1 on failure.
// A count of 0 makes no system call.
ssize_t dowrite(int fd, const void* buf, size_t count);

// Writes every byte of the iovcnt buffers as one write request (more only when the system
// takes part of it); repeats interrupted calls. Returns the total, or -1 on failure. The
// iovec array is used as scratch space.
ssize_t dowritev(int fd, struct iovec* iov, int iovcnt);

// The four-byte unsigned little-endian length word, assembled and taken apart by shifts.
uint32_t read_p4_long(const unsigned char* buf);
void write_p4_long(unsigned char* buf, uint32_t val);

// The check byte of a frame header: the XOR of the four length bytes.
unsigned char p4_checksum(const unsigned char* buf);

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
