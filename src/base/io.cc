#include "base/config.h"

#include "base/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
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

namespace {

// Whether nothing waits to be read on fd (a pipe or socket).
bool nothing_waiting(int fd) {
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

}  // namespace

int poll_timeout_until(std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    if (deadline == clock::time_point::max()) {
        return -1;
    }
    const auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(
        std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                          std::numeric_limits<int>::max()));
}

wait_end wait_until(int fd, short events, const wait_bounds& bounds) {
    // The client's input is asked only for its end (a socket peer's end of writing; a pipe's
    // hang-up is shown whatever is asked), so that bytes waiting there neither end the wait
    // nor spin it. Once it has ended with bytes left, it is not watched again: the client has
    // something to deliver. Its output shows its reader's going (an error on a pipe, a hang-up
    // on a socket closed both ways) whatever is asked.
    int input = bounds.client.input;
    constexpr auto input_ended = static_cast<short>(POLLRDHUP | POLLHUP | POLLERR);
    constexpr auto reader_gone = static_cast<short>(POLLHUP | POLLERR);
    for (;;) {
        const int timeout = poll_timeout_until(bounds.deadline);
        if (timeout == 0) {
            return wait_end::timed_out;
        }
        pollfd fds[3] = {{fd, events, 0}, {input, POLLRDHUP, 0}, {bounds.client.output, 0, 0}};
        if (poll(fds, 3, timeout) < 0) {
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
        if ((fds[2].revents & reader_gone) != 0) {
            return wait_end::client_gone;
        }
        if ((fds[1].revents & input_ended) != 0) {
            if (nothing_waiting(input)) {
                return wait_end::client_gone;
            }
            input = -1;
        }
    }
}

bool make_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

ssize_t fd_read_some(int fd, void* buf, size_t count) {
    for (;;) {
        const ssize_t n = read(fd, buf, count);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

ssize_t fd_write_some(int fd, const iovec* iov, int iovcnt) {
    for (;;) {
        const ssize_t n = writev(fd, iov, iovcnt);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool fd_write_all(int fd, const void* buf, size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buf);
    while (count > 0) {
        const iovec iov{const_cast<unsigned char*>(bytes), count};
        const ssize_t n = fd_write_some(fd, &iov, 1);
        if (n >= 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
        } else if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                   wait_until(fd, POLLOUT) == wait_end::failed) {
            return false;
        }
    }
    return true;
}

namespace {

bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

fd_stream::fd_stream(int read_fd, int write_fd)
    : read_fd_(read_fd), write_fd_(write_fd), writes_socket_(is_socket(write_fd)) {}

fd_stream::fd_stream(unique_fd read_fd, unique_fd write_fd)
    : read_fd_(read_fd.get()),
      write_fd_(write_fd.get()),
      writes_socket_(is_socket(write_fd_)),
      owned_read_(std::move(read_fd)),
      owned_write_(std::move(write_fd)) {}

fd_stream::~fd_stream() {
    // The end the peer reads first, so that it sees the end of its input before its output's
    // reader goes.
    owned_write_ = unique_fd();
}

ssize_t fd_stream::read_some(void* buf, size_t count) {
    return fd_read_some(read_fd_, buf, count);
}

ssize_t fd_stream::write_some(const iovec* iov, int iovcnt) {
    return fd_write_some(write_fd_, iov, iovcnt);
}

bool fd_stream::end_output() {
    if (writes_socket_) {
        return shutdown(write_fd_, SHUT_WR) == 0;
    }
    if (owned_write_) {
        owned_write_ = unique_fd();
        write_fd_ = -1;
        return true;
    }
    errno = ENOTSUP;
    return false;
}
