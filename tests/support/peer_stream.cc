/*
 * Moves bytes through sockets and pipes under deadlines. Reading goes through pump_until, which
 * polls a set of streams and has fill append to their buffers until a condition holds; the receive
 * methods differ in that condition and then take from the buffer, where any surplus waits for the
 * next call. Writing goes through write_all, which keeps SIGPIPE blocked meanwhile. The TCP waits
 * sample the kernel's own records through eventually instead.
 */
#include "support/peer_stream.h"

#include <poll.h>
#include <pthread.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace e2e {

namespace {

// Milliseconds left until the deadline, for poll (0 once it has passed).
int poll_timeout(deadline until) {
    // The cast truncates, so 0.9 ms left becomes 0 and poll looks without waiting. A negative
    // value would make poll wait without limit, hence the floor of 0.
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
        // A blocked SIGPIPE stays pending and would be delivered as soon as the old mask returns,
        // so it is collected first. The zero timeout ends the loop at once when none is pending.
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

// The local port of a socket (or of its peer).
uint16_t port_of(int fd, bool peer) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    auto* addr = reinterpret_cast<sockaddr*>(&sa);
    int r = peer ? getpeername(fd, addr, &len) : getsockname(fd, addr, &len);
    return r == 0 ? ntohs(sa.sin_port) : 0;
}

// Whether /proc/net/tcp lists a connection from local_port to remote_port in this state
// (two hex digits, as the file writes it).
bool connection_in_state(uint16_t local_port, uint16_t remote_port, const std::string& state) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string st;
        fields >> slot >> local >> remote >> st;
        // An address is written as hex IP, colon, hex port: in 0100007F:1F90 the port is 1F90,
        // which is 8080.
        auto port = [](const std::string& address) {
            size_t colon = address.find(':');
            return colon == std::string::npos ? 0UL
                                              : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        if (port(local) == local_port && port(remote) == remote_port && st == state) {
            return true;
        }
    }
    return false;
}

// Checks a condition every millisecond until it holds or the timeout passes.
bool eventually(const std::function<bool()>& condition, milliseconds timeout) {
    deadline until = deadline_after(timeout);
    // The condition comes before the clock, so it is checked at least once even with a timeout of
    // 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

}  // namespace

bool write_all(int fd, std::string_view bytes, deadline until) {
    sigpipe_blocked guard;
    while (!bytes.empty()) {
        pollfd pfd{fd, POLLOUT, 0};
        int ready = poll(&pfd, 1, poll_timeout(until));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // ready is 0 when the deadline passes. An error or hangup may be reported along with
        // POLLOUT, so it is checked before writing.
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
        ssize_t n = write(fd, bytes.data(), bytes.size());
        // A non-blocking descriptor may still answer EAGAIN after POLLOUT; the loop then polls
        // again under the same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // write may take only a part: if 60 of 100 bytes went out, the last 40 go round again.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool pump_until(std::initializer_list<peer_stream*> streams, const std::function<bool()>& done,
                deadline until) {
    for (;;) {
        // Tested before polling, so bytes already buffered can satisfy a receive without touching
        // the descriptor.
        if (done()) {
            return true;
        }
        // Rebuilt each round because fill may have ended a stream, and an ended one would keep
        // poll returning at once. fds[i] and polled[i] belong to the same stream.
        std::vector<pollfd> fds;
        std::vector<peer_stream*> polled;
        for (peer_stream* s : streams) {
            if (*s && !s->at_eof()) {
                fds.push_back({s->fd(), POLLIN, 0});
                polled.push_back(s);
            }
        }
        int timeout = poll_timeout(until);
        // With no stream left to read, no more bytes can come, so this returns before the
        // deadline; receive_for therefore comes back early once its stream has ended.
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
            // Any event counts, not just POLLIN: a bare hangup must reach fill too, which then
            // sets eof_, or the loop would spin on it until the deadline.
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
        // On a blocking descriptor this waits when nothing is there, so call it only after poll
        // has reported an event.
        n = read(fd_.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof_ = true;  // an error ends the stream for the test as well
        return;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
}

std::string peer_stream::take(size_t n) {
    // substr stops at the buffer's end, so asking for 10 bytes with 4 buffered returns those 4.
    std::string head = buffer_.substr(0, n);
    buffer_.erase(0, head.size());
    return head;
}

bool peer_stream::send(std::string_view bytes, milliseconds timeout) {
    return write_all(fd_.get(), bytes, deadline_after(timeout));
}

std::string peer_stream::receive(size_t n, milliseconds timeout) {
    // The result is not needed: after a timeout or an early end, take returns the shorter text and
    // the caller sees it by its length.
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

bool peer_stream::wait_acknowledged(milliseconds timeout) {
    return eventually(
        [&] {
            // For a TCP socket TIOCOUTQ gives the bytes not yet acknowledged. A failing ioctl
            // counts as not done and so runs into the timeout.
            int unacknowledged = -1;
            return ioctl(fd_.get(), TIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
        },
        timeout);
}

bool peer_stream::shutdown_write_and_wait(milliseconds timeout) {
    shutdown_write();
    const uint16_t ours = port_of(fd_.get(), false);
    const uint16_t theirs = port_of(fd_.get(), true);
    // Both ends are on this machine, so the IPv4 table also lists the peer's side, where theirs is
    // the local port and ours the remote one. 08 is CLOSE_WAIT.
    return eventually([&] { return connection_in_state(theirs, ours, "08"); }, timeout);
}

}  // namespace e2e
