#include "support/peer_stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace e2e {

namespace {

// Milliseconds left until the deadline, for poll (0 once it has passed).
int poll_timeout(deadline until) {
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Blocks SIGPIPE in this thread while it lives; a SIGPIPE raised meanwhile is discarded, so
// that a write to a peer that has gone fails with EPIPE instead of ending the test process.
class sigpipe_blocked {
  public:
    sigpipe_blocked() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    }
    ~sigpipe_blocked() {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_blocked(const sigpipe_blocked&) = delete;
    sigpipe_blocked& operator=(const sigpipe_blocked&) = delete;

  private:
    sigset_t pipe_set_{};
    sigset_t old_{};
};

}  // namespace

bool write_all(int fd, std::string_view bytes, deadline until) {
    sigpipe_blocked guard;
    while (!bytes.empty()) {
        pollfd pfd{fd, POLLOUT, 0};
        int ready = poll(&pfd, 1, poll_timeout(until));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool pump_until(std::initializer_list<peer_stream*> streams, const std::function<bool()>& done,
                deadline until) {
    for (;;) {
        if (done()) {
            return true;
        }
        std::vector<pollfd> fds;
        std::vector<peer_stream*> polled;
        for (peer_stream* s : streams) {
            if (*s && !s->at_eof()) {
                fds.push_back({s->fd(), POLLIN, 0});
                polled.push_back(s);
            }
        }
        int timeout = poll_timeout(until);
        if (fds.empty()) {
            return done();
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return done();
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                polled[i]->fill();
            }
        }
        if (timeout == 0) {
            return done();  // the deadline has passed: this was the last look
        }
    }
}

void peer_stream::fill() {
    char chunk[65536];
    ssize_t n;
    do {
        n = read(fd_.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof_ = true;  // an error ends the stream for the test as well
        return;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
}

std::string peer_stream::take(size_t n) {
    std::string head = buffer_.substr(0, n);
    buffer_.erase(0, head.size());
    return head;
}

bool peer_stream::send(std::string_view bytes, milliseconds timeout) {
    return write_all(fd_.get(), bytes, deadline_after(timeout));
}

std::string peer_stream::receive(size_t n, milliseconds timeout) {
    pump_until(
        {this}, [&] { return buffer_.size() >= n; }, deadline_after(timeout));
    return take(n);
}

std::string peer_stream::receive_all(milliseconds timeout) {
    pump_until(
        {this}, [&] { return eof_; }, deadline_after(timeout));
    return take(buffer_.size());
}

std::string peer_stream::receive_for(milliseconds period) {
    pump_until(
        {this}, [] { return false; }, deadline_after(period));
    return take(buffer_.size());
}

void peer_stream::shutdown_write() {
    (void)::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace e2e
