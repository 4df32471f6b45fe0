/*
 * Moves whole buffers through descriptors despite short reads and writes, and codes the length
 * word and its check byte. dowrite wraps its buffer in a single iovec and hands it to dowritev, so
 * one loop deals with partial and interrupted writes. unique_fd passes a descriptor on by move,
 * with -1 marking an object that owns none.
 */
#include "config.h"

#include "netjunk.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

ssize_t doread(int fd, void* buf, size_t count) {
    auto* bytes = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t dowrite(int fd, const void* buf, size_t count) {
    iovec iov{const_cast<void*>(buf), count};
    return dowritev(fd, &iov, 1);
}

ssize_t dowritev(int fd, struct iovec* iov, int iovcnt) {
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        total += iov[i].iov_len;
    }
    // Skip empty buffers so that nothing left to write means no system call.
    while (iovcnt > 0 && iov->iov_len == 0) {
        ++iov;
        --iovcnt;
    }
    while (iovcnt > 0) {
        ssize_t n = writev(fd, iov, iovcnt);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        auto left = static_cast<size_t>(n);
        // A short write may end inside a buffer: with buffers of 5 and 10 bytes and 8 written, the
        // first is dropped, leaving 3, and the second then starts 3 bytes further on with 7 to go.
        // The >= also passes over empty buffers that follow.
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return static_cast<ssize_t>(total);
}

uint32_t read_p4_long(const unsigned char* buf) {
    return static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
           static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
}

void write_p4_long(unsigned char* buf, uint32_t val) {
    for (int i = 0; i < 4; ++i) {
        buf[i] = static_cast<unsigned char>(val >> (8 * i));
    }
}

unsigned char p4_checksum(const unsigned char* buf) {
    return static_cast<unsigned char>(buf[0] ^ buf[1] ^ buf[2] ^ buf[3]);
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        // old closes the descriptor held before, at the end of this block, once fd_ has the new
        // one.
        unique_fd old(std::exchange(fd_, other.release()));
    }
    return *this;
}

unique_fd::~unique_fd() {
    if (fd_ >= 0) {
        (void)close(fd_);
    }
}

int unique_fd::release() {
    return std::exchange(fd_, -1);
}
