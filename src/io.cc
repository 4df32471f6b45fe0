/*
 * Wraps poll, read and writev so that callers see a finished transfer or an errno that says why
 * not. Reads and writes try the system call first and turn to wait_for_io only when it would
 * block, then try again, so the bounds matter only once there is something to wait for. fd_stream
 * passes its stored bounds down that path, and gathered_writes hands a stream many spans as one
 * request.
 */
#include "config.h"

#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        // The descriptor held until now moves into a local, which closes it on return, after fd_
        // has taken the new one.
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

bool wait_until(int fd, short events) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        if (poll(&pfd, 1, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

wait_end wait_until(int fd, short events, const wait_bounds& bounds) {
    using clock = std::chrono::steady_clock;
    // Bytes waiting on the watched descriptor are not asked for, so they neither end the wait
    // nor spin it. Its input ends as a hang-up (a pipe) or its peer's end of writing (a
    // socket); its reader is gone when writing it would fail (a pipe) or it has hung up.
    const bool input = bounds.watch_for == watched_end::input;
    // poll reports POLLHUP, POLLERR and POLLNVAL unasked, so only POLLRDHUP has to be requested.
    // With reader it is left out, and a peer that has only stopped writing goes unnoticed.
    const short watched_events = input ? POLLRDHUP : 0;
    const auto ended = static_cast<short>(POLLHUP | POLLERR | POLLNVAL | (input ? POLLRDHUP : 0));
    for (;;) {
        // Worked out afresh each round, so interruptions do not extend the wait. With 0.3 ms left
        // the timeout is 1, not 0, which would make the loop spin. A wait cut to the int limit
        // just goes round again.
        int timeout = -1;
        if (bounds.deadline != clock::time_point::max()) {
            const auto left = bounds.deadline - clock::now();
            if (left <= clock::duration::zero()) {
                return wait_end::timed_out;
            }
            // Rounded up, so that the wait never ends just before the deadline.
            timeout = static_cast<int>(
                std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                  std::numeric_limits<int>::max()));
        }
        pollfd fds[2] = {{fd, events, 0}, {bounds.watched_fd, watched_events, 0}};
        const int n = poll(fds, bounds.watched_fd >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return wait_end::failed;
        }
        // What fd shows comes first: an outcome already there is reported as it would be
        // without the watch.
        if (fds[0].revents != 0) {
            return wait_end::ready;
        }
        if (bounds.watched_fd >= 0 && (fds[1].revents & ended) != 0) {
            return wait_end::watched_ended;
        }
    }
}

bool wait_for_io(int fd, short events, const wait_bounds& bounds) {
    switch (wait_until(fd, events, bounds)) {
        case wait_end::ready:
            return true;
        case wait_end::watched_ended:
            errno = watched_stream_ended;
            return false;
        case wait_end::timed_out:
            errno = ETIMEDOUT;
            return false;
        // The errno that poll set is left as it is for the caller.
        case wait_end::failed:
            break;
    }
    return false;
}

bool make_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

ssize_t fd_read_some(int fd, void* buf, size_t count, const wait_bounds& bounds) {
    for (;;) {
        ssize_t n = read(fd, buf, count);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        // A real read error returns with the errno of read, a wait cut short with the one
        // wait_for_io set. After a successful wait the read is tried again.
        if (!would_block(errno) || !wait_for_io(fd, POLLIN, bounds)) {
            return -1;
        }
    }
}

bool fd_write_all(int fd, iovec* iov, int iovcnt, const wait_bounds& bounds) {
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
            if (!would_block(errno) || !wait_for_io(fd, POLLOUT, bounds)) {
                return false;
            }
            continue;
        }
        auto left = static_cast<size_t>(n);
        // Drops the buffers that went out whole, then moves the start of the one cut in the
        // middle. With buffers of 4 and 10 bytes and 6 written, the first goes and the second
        // continues at offset 2 with 8 bytes left. The >= also passes over empty buffers.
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
    return true;
}

bool fd_write_all(int fd, const void* buf, size_t count) {
    iovec iov{const_cast<void*>(buf), count};
    return fd_write_all(fd, &iov, 1);
}

ssize_t read_full(stream& from, void* buf, size_t count) {
    auto* bytes = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = from.read_some(bytes + done, count - done);
        if (n < 0) {
            // Bytes already read are in buf, but their number is lost to the caller.
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t fd_stream::read_some(void* buf, size_t count) {
    return fd_read_some(read_fd_, buf, count, waits_);
}

bool fd_stream::write_all(iovec* iov, int iovcnt) {
    return fd_write_all(write_fd_, iov, iovcnt, waits_);
}

bool gathered_writes::add(std::initializer_list<iovec> pieces) {
    size_t size = 0;
    for (const iovec& piece : pieces) {
        size += piece.iov_len;
    }
    const auto spans = static_cast<int>(pieces.size());
    // Pieces are counted before empty ones are skipped or neighbours merged: with 63 spans held, a
    // frame of three makes 66 and sends the 63 first. The bytes_ > 0 test lets a frame larger than
    // max_bytes into an empty gathering.
    if ((count_ + spans > max_spans || (bytes_ > 0 && bytes_ + size > max_bytes)) && !write()) {
        return false;
    }
    for (const iovec& piece : pieces) {
        if (piece.iov_len == 0) {
            continue;
        }
        auto* bytes = static_cast<unsigned char*>(piece.iov_base);
        iovec* last = count_ > 0 ? &spans_[count_ - 1] : nullptr;
        if (last != nullptr &&
            static_cast<unsigned char*>(last->iov_base) + last->iov_len == bytes) {
            last->iov_len += piece.iov_len;
        } else {
            spans_[count_++] = piece;
        }
        bytes_ += piece.iov_len;
    }
    return true;
}

bool gathered_writes::write() {
    // Emptied before the write, because write_all uses the spans as scratch space and they could
    // not be sent again after a failure. A failed write adds nothing to written_, even if part of
    // it went out.
    const size_t bytes = std::exchange(bytes_, 0);
    const int count = std::exchange(count_, 0);
    if (count == 0) {
        return true;
    }
    if (!to_.write_all(spans_, count)) {
        return false;
    }
    written_ += bytes;
    return true;
}
