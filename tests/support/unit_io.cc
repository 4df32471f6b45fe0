/*
 * Gives the unit tests bounded reads, forked children and process state that is put back
 * afterwards. Reads poll against one steady-clock deadline, so a silent peer costs a test its
 * timeout and not a hang. The capture of standard error builds on the same read: it swaps
 * descriptor 2 for a pipe, puts it back, then drains the pipe. A capture or signal disposition
 * that cannot be set up throws, while a read just returns what arrived.
 */
#include "support/unit_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace unit_support {

namespace {

using steady = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit; fractions are cut, so 0.9 ms
// left gives 0.
int ms_left(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

child_process::child_process(std::function<int()> body, std::vector<int> close_in_child)
    : testlib::piped_child([&] {
          testlib::launch how;
          how.body = std::move(body);
          how.close_in_child = std::move(close_in_child);
          return how;
      }()) {}

std::string read_for(int fd, size_t count, int timeout_ms) {
    std::string out;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Asks for no more than is still missing, so bytes after count stay in the descriptor for
        // the next read: of 70000, at most 65536 come first.
        size_t want = std::min(sizeof buf, count - out.size());
        ssize_t got = read(fd, buf, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

std::string read_to_end(int fd, int timeout_ms) {
    // No stream fills max_size, so the end, an error or the deadline stops the loop.
    return read_for(fd, std::string().max_size(), timeout_ms);
}

bool readable_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

int bytes_waiting(int fd) {
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) != 0)
        return -1;
    return n;
}

void set_send_buffer(int fd, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
        throw std::runtime_error("setsockopt failed");
    }
}

stderr_capture::stderr_capture() {
    fd_pair p = make_pipe();
    (void)std::fflush(stderr);
    // The duplicate must be taken before dup2 replaces descriptor 2, or nothing could be restored.
    saved_ = testlib::unique_fd(dup(2));
    if (!saved_ || dup2(p.second.get(), 2) < 0)
        throw std::runtime_error("dup2 failed");
    read_end_ = std::move(p.first);
}

stderr_capture::~stderr_capture() {
    (void)text();
}

std::string stderr_capture::text() {
    if (saved_) {
        (void)std::fflush(stderr);
        (void)dup2(saved_.get(), 2);  // closes the last write end: the pipe now ends
        // An empty saved_ marks the capture as over: a later call, such as the destructor's, goes
        // straight to the stored text.
        saved_ = testlib::unique_fd();
        text_ = read_to_end(read_end_.get(), 1000);
    }
    return text_;
}

signal_guard::signal_guard(int signo, const struct sigaction& action) : signo_(signo) {
    if (sigaction(signo, &action, &old_) != 0)
        throw std::runtime_error("sigaction failed");
}

signal_guard::~signal_guard() {
    (void)sigaction(signo_, &old_, nullptr);
}

struct sigaction ignore_action() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return action;
}

}  // namespace unit_support
