// Descriptors for everything around the product: an owned descriptor, pipes and socket pairs,
// and a few small operations on them. None of it is the filter's code, so what is built on it
// can judge the filter.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <utility>

namespace testlib {

// Owns one descriptor and closes it when it goes.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now (and takes fd instead).
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Both ends of a pipe or a socket pair; for a pipe, first reads and second writes.
struct fd_pair {
    unique_fd first;
    unique_fd second;
};

// Throw std::runtime_error when the system gives none.
fd_pair make_pipe(int flags = O_CLOEXEC);
fd_pair make_socketpair(int type = SOCK_STREAM | SOCK_CLOEXEC);

// One read of at most count bytes, repeated when interrupted: the number read, 0 at the end
// of the stream, -1 on failure (errno set).
ssize_t read_some(int fd, void* buf, size_t count);

// Makes a descriptor non-blocking (or blocking again).
void set_nonblocking(int fd, bool on = true);

// Whether fd is a socket.
bool is_socket(int fd);

}  // namespace testlib
