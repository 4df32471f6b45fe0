/*
 * Wraps the system calls that open descriptors so that each new one goes straight into an owner
 * that closes it, and a failure to open becomes an exception.
 */
#include "fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testlib {

void unique_fd::reset(int fd) {
    // Resetting to the descriptor already held leaves it open; closing it would leave fd_ naming a
    // closed number.
    if (fd_ >= 0 && fd_ != fd) {
        (void)::close(fd_);
    }
    fd_ = fd;
}

fd_pair make_pipe(int flags) {
    int fds[2];
    if (pipe2(fds, flags) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

fd_pair make_socketpair(int type) {
    int fds[2];
    if (socketpair(AF_UNIX, type, 0, fds) != 0) {
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

ssize_t read_some(int fd, void* buf, size_t count) {
    ssize_t n;
    do {
        n = read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

void set_nonblocking(int fd, bool on) {
    // Reads the status flags first so that changing O_NONBLOCK keeps the others.
    int flags = fcntl(fd, F_GETFL);
    (void)fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace testlib
