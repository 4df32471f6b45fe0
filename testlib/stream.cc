/*
 * Moves bytes to and from a peer under a deadline. A timeout is turned into a fixed point in time
 * once, and poll_timeout says what is left of it before a wait, so a signal or a partial transfer
 * does not start the wait anew. The receive calls share one path: pump_until polls, fill appends
 * to buffer_, take removes from its front; read_some drains that buffer before it reads the
 * descriptor itself. Sends end in the gathering write_all. The end of input stays recorded in eof_
 * and read_errno_, so it can be reported again without another read.
 */
#include "stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace testlib {

namespace {

// Set once SIGPIPE is ignored by the whole process: writes need not block it then.
std::atomic<bool> sigpipe_ignored{false};

// Blocks SIGPIPE in this thread while it lives; a SIGPIPE raised meanwhile is discarded, so
// that a write to a peer that has gone fails with EPIPE instead of ending the process.
class sigpipe_blocked {
  public:
    sigpipe_blocked() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    }
    ~sigpipe_blocked() {
        // The caller reads errno to learn why its write failed, and sigtimedwait sets it to EAGAIN
        // once no signal is pending.
        const int saved = errno;
        const timespec zero{0, 0};
        // Has to come before the old mask returns: a SIGPIPE still pending when it is unblocked
        // would be delivered and end the process. The zero timeout makes this a look, not a wait.
        while (sigtimedwait(&pipe_set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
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
    // Port 0 stands for a failed lookup; a connected TCP socket does not have it.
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
        // An address reads like 0100007F:0682, whose port is hexadecimal: 0682 gives 1666. The
        // heading is skipped above because its words are not such addresses.
        auto port = [](const std::string& address) {
            size_t colon = address.find(':');
            return colon == std::string::npos ? 0UL
                                              : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        // Only the two ports and the state are compared, not the IP addresses.
        if (port(local) == local_port && port(remote) == remote_port && st == state) {
            return true;
        }
    }
    return false;
}

}  // namespace

void ignore_sigpipe() {
    (void)std::signal(SIGPIPE, SIG_IGN);
    // write_all reads this flag to skip the signal mask calls around its writes.
    sigpipe_ignored.store(true, std::memory_order_relaxed);
}

deadline deadline_after(milliseconds timeout) {
    // Any negative timeout means no deadline, not only forever; a timeout of 0 gives a deadline
    // that is already due.
    if (timeout < milliseconds(0)) {
        return deadline::max();
    }
    return std::chrono::steady_clock::now() + timeout;
}

int poll_timeout(deadline until) {
    // Tested first because the milliseconds up to deadline::max() would not fit in the int that
    // poll takes.
    if (until == deadline::max()) {
        return -1;
    }
    // The cast drops fractions: 2.7 ms left gives 2, and 0.9 ms gives 0, which makes poll return
    // at once.
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool eventually(const std::function<bool()>& condition, milliseconds timeout) {
    deadline until = deadline_after(timeout);
    // The condition is tested before the clock, so it is tried at least once, and a change during
    // the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

bool write_all(int fd, std::string_view bytes, deadline until) {
    // The cast only satisfies iovec's type: writev reads from the buffer and does not change it.
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    return write_all(fd, &iov, 1, until);
}

bool write_all(int fd, iovec* iov, int iovcnt, deadline until) {
    std::optional<sigpipe_blocked> guard;
    if (!sigpipe_ignored.load(std::memory_order_relaxed)) {
        guard.emplace();
    }
    bool waiting = false;  // the descriptor was full (non-blocking): wait in poll
    while (iovcnt > 0) {
        // Empty buffers are dropped before any poll, so a call with nothing to write succeeds
        // without touching the descriptor.
        if (iov->iov_len == 0) {
            ++iov;
            --iovcnt;
            continue;
        }
        // Without a deadline the write itself may wait; with one, poll waits instead.
        if (until != deadline::max() || waiting) {
            pollfd pfd{fd, POLLOUT, 0};
            int ready = poll(&pfd, 1, poll_timeout(until));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            if (ready < 0) {
                return false;
            }
            // A peer that has gone is reported here without trying the write, under the errno the
            // write would have given.
            if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                errno = (pfd.revents & POLLNVAL) != 0 ? EBADF : EPIPE;
                return false;
            }
        }
        ssize_t n = writev(fd, iov, iovcnt);
        // With no deadline the next round would go straight back to writev and spin on a full
        // descriptor; this sends it through poll first.
        waiting = n < 0 && errno == EAGAIN;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        auto left = static_cast<size_t>(n);
        // Steps over the buffers written whole, then trims the one cut short. With buffers of 5
        // and 10 bytes and n = 8, the first is passed, left becomes 3, and the second goes on from
        // its byte 3 with 7 to go.
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool pump_until(std::initializer_list<peer_stream*> streams, const std::function<bool()>& done,
                deadline until) {
    for (;;) {
        // Asked before polling, so bytes already buffered can satisfy the caller without a read.
        if (done()) {
            return true;
        }
        // Rebuilt each round, since a stream may have ended in the last one; polled[i] is the
        // stream behind fds[i].
        std::vector<pollfd> fds;
        std::vector<peer_stream*> polled;
        for (peer_stream* s : streams) {
            if (*s && !s->at_eof()) {
                fds.push_back({s->fd(), POLLIN, 0});
                polled.push_back(s);
            }
        }
        int timeout = poll_timeout(until);
        // With every stream ended nothing more can arrive, so waiting out the deadline would be
        // pointless.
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
            // Any event counts, not just POLLIN: on a hang-up or error the read in fill records
            // the end, which takes the stream out of the next poll. Otherwise poll would return at
            // once, over and over.
            if (fds[i].revents != 0) {
                polled[i]->fill();
            }
        }
        if (timeout == 0) {
            return done();  // the deadline has passed: this was the last look
        }
    }
}

// own_in_ is declared before in_, so it already holds the descriptor when in_ is set. own_out_
// stays empty, as one owner must close the shared descriptor.
peer_stream::peer_stream(unique_fd fd)
    : own_in_(std::move(fd)), in_(own_in_.get()), out_(in_), socket_(is_socket(in_)) {}

peer_stream::peer_stream(unique_fd in, unique_fd out)
    : own_in_(std::move(in)),
      own_out_(std::move(out)),
      in_(own_in_.get()),
      out_(own_out_.get()),
      socket_(is_socket(out_)) {}

// The source's raw numbers become -1, so it tests false and cannot use descriptors that now belong
// to this stream.
peer_stream::peer_stream(peer_stream&& other) noexcept
    : own_in_(std::move(other.own_in_)),
      own_out_(std::move(other.own_out_)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      socket_(other.socket_),
      out_closed_(other.out_closed_),
      buffer_(std::move(other.buffer_)),
      eof_(other.eof_),
      read_errno_(other.read_errno_) {}

peer_stream& peer_stream::operator=(peer_stream&& other) noexcept {
    if (this != &other) {
        own_in_ = std::move(other.own_in_);
        own_out_ = std::move(other.own_out_);
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        socket_ = other.socket_;
        out_closed_ = other.out_closed_;
        buffer_ = std::move(other.buffer_);
        eof_ = other.eof_;
        read_errno_ = other.read_errno_;
    }
    return *this;
}

peer_stream peer_stream::borrowed(int in, int out) {
    // Both owners stay empty, so destroying the stream leaves the descriptors open.
    peer_stream s;
    s.in_ = in;
    s.out_ = out;
    s.socket_ = is_socket(out);
    return s;
}

void peer_stream::fill() {
    char chunk[65536];
    ssize_t n;
    do {
        // A single read of up to 64 KiB; on a blocking descriptor it may wait unless poll has
        // reported something.
        n = read(in_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        read_errno_ = n < 0 ? errno : 0;
        eof_ = true;  // an error ends the stream as well
        return;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
}

std::string peer_stream::take(size_t n) {
    // substr stops at the end of the buffer, so asking for more than there is takes everything.
    std::string head = buffer_.substr(0, n);
    buffer_.erase(0, head.size());
    return head;
}

bool peer_stream::send(std::string_view bytes, milliseconds timeout) {
    return write_all(out_, bytes, deadline_after(timeout));
}

bool peer_stream::send(iovec* iov, int iovcnt, milliseconds timeout) {
    return write_all(out_, iov, iovcnt, deadline_after(timeout));
}

ssize_t peer_stream::read_some(void* buf, size_t count, milliseconds timeout) {
    // Buffered bytes arrived first and must go out first; mixing in a fresh read here would put
    // the stream out of order.
    if (!buffer_.empty()) {
        const size_t n = std::min(count, buffer_.size());
        std::memcpy(buf, buffer_.data(), n);
        buffer_.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    if (eof_) {
        errno = read_errno_;
        return read_errno_ == 0 ? 0 : -1;
    }
    if (timeout != forever) {
        const deadline until = deadline_after(timeout);
        pollfd pfd{in_, POLLIN, 0};
        int ready = 0;
        do {
            ready = poll(&pfd, 1, poll_timeout(until));
        } while (ready < 0 && errno == EINTR);
        // A timeout leaves eof_ unset, so the caller may try again.
        if (ready <= 0) {
            errno = ready == 0 ? ETIMEDOUT : errno;
            return -1;
        }
    }
    // Goes straight into the caller's buffer, past buffer_. The namespace is spelled out because
    // the member of the same name hides the free function.
    const ssize_t n = testlib::read_some(in_, buf, count);
    if (n <= 0) {
        read_errno_ = n < 0 ? errno : 0;
        eof_ = true;
    }
    return n;
}

std::string peer_stream::receive(size_t n, milliseconds timeout) {
    pump_until(
        {this}, [&] { return buffer_.size() >= n; }, deadline_after(timeout));
    // Bytes beyond n stay buffered for the next call: with 10 there, receive(4) returns 4 and
    // leaves 6.
    return take(n);
}

std::string peer_stream::receive_all(milliseconds timeout) {
    pump_until(
        {this}, [&] { return eof_; }, deadline_after(timeout));
    return take(buffer_.size());
}

std::string peer_stream::receive_some(milliseconds timeout) {
    pump_until(
        {this}, [&] { return !buffer_.empty() || eof_; }, deadline_after(timeout));
    return take(buffer_.size());
}

std::string peer_stream::receive_for(milliseconds period) {
    // The condition never holds, so the wait runs to the deadline, or to the end of the stream if
    // that comes sooner.
    pump_until(
        {this}, [] { return false; }, deadline_after(period));
    return take(buffer_.size());
}

bool peer_stream::shutdown_write() {
    if (out_closed_ || out_ < 0) {
        return true;
    }
    // Set before the attempt, so a failure is reported once and a descriptor number is not closed
    // twice.
    out_closed_ = true;
    // A socket may serve both directions through one descriptor; shutdown ends the writing and
    // leaves reading possible, which close would not.
    if (socket_) {
        return ::shutdown(out_, SHUT_WR) == 0;
    }
    if (out_ == in_) {
        return true;  // a descriptor read only (a pipe's read end) has no write direction
    }
    if (own_out_) {
        own_out_.reset();
        return true;
    }
    // Reached with a borrowed pair, which has no owner to reset: the end of the stream is shown
    // only by really closing the descriptor.
    return ::close(out_) == 0;
}

void peer_stream::finish(milliseconds linger) {
    (void)shutdown_write();
    // The reset to be avoided comes from closing a TCP socket with input unread; a pipe has none.
    if (!socket_) {
        return;
    }
    (void)receive_all(linger);
}

bool peer_stream::wait_acknowledged(milliseconds timeout) {
    return eventually(
        [&] {
            int unacknowledged = -1;
            // TIOCOUTQ gives the bytes still in the send queue, which TCP keeps until they are
            // acknowledged. A failing ioctl counts as not yet, so it ends in a timeout.
            return ioctl(out_, TIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
        },
        timeout);
}

bool peer_stream::shutdown_write_and_wait(milliseconds timeout) {
    (void)shutdown_write();
    const uint16_t ours = port_of(out_, false);
    const uint16_t theirs = port_of(out_, true);
    // The ports are swapped to find the peer's own row, so the peer must be on this machine and
    // keep its end open meanwhile. If ours is 40000 and theirs 1666, the row has local port 0682,
    // remote port 9C40 and state 08.
    return eventually([&] { return connection_in_state(theirs, ours, "08"); }, timeout);
}

void peer_stream::close() {
    // Borrowed descriptors are merely forgotten. buffer_ is kept, so bytes that had arrived can
    // still be taken.
    own_in_.reset();
    own_out_.reset();
    in_ = -1;
    out_ = -1;
}

}  // namespace testlib
