/*
 * Runs a function in a forked child and reports how it ended, with its standard error and
 * processor time; on top of that, runs the filter's relay in such a child between two socket
 * pairs. A filter_session creates the pairs, start() gives the filter's ends to the child, and the
 * test then sends and reads on its own ends. finish() needs a start() before it and collects the
 * outcome.
 */
#include "support/unit_child.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "io.h"
#include "relay.h"
#include "support/unit_io.h"
#include "diag.h"

namespace unit_support {

child_process::child_process(const std::function<int()>& body,
                             const std::vector<int>& close_in_child) {
    fd_pair err = make_pipe();
    (void)std::fflush(nullptr);  // nothing buffered may be written twice
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        alarm(30);  // a backstop should the parent be gone
        (void)dup2(err.second.get(), 2);
        (void)close(err.first.release());
        (void)close(err.second.release());
        // A copy of the parent's socket ends left open here would keep the child from ever seeing
        // the end of its own input.
        for (int fd : close_in_child)
            (void)close(fd);
        int status = body();
        (void)std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // stdio's flush with them, hence the flush before it. Only the low 8 bits of the status
        // reach the parent.
        _exit(status);
    }
    err_ = std::move(err.first);
}

child_process::~child_process() {
    // After wait() the pid is -1, so a process already reaped is not signalled.
    if (pid_ > 0) {
        (void)kill(pid_, SIGKILL);
        (void)waitpid(pid_, nullptr, 0);
    }
}

child_outcome child_process::wait(int timeout_ms) {
    child_outcome out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    rusage usage{};
    for (;;) {
        // Standard error is drained while waiting: a child that writes more than the pipe holds
        // would otherwise block and never exit.
        out.err += read_for(err_.get(), 65536, 20);
        // WNOHANG gives 0 while the child runs, and the loop goes on. wait4 also yields the
        // resource usage of this child alone.
        pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("wait4 failed");
        if (std::chrono::steady_clock::now() > deadline) {
            // The wait after SIGKILL may block, as the signal cannot be caught. The outcome then
            // normally has exited false, status -1 and signal SIGKILL.
            out.timed_out = true;
            (void)kill(pid_, SIGKILL);
            (void)wait4(pid_, &status, 0, &usage);
            break;
        }
    }
    pid_ = -1;
    // Collects what the child wrote between the last read and its end.
    out.err += read_to_end(err_.get(), 1000);
    out.exited = WIFEXITED(status);
    out.status = out.exited ? WEXITSTATUS(status) : -1;
    out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    // User plus system time: 1 s 500000 us and 0 s 250000 us give 1.75.
    out.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return out;
}

filter_session::filter_session(std::string user, bool traced)
    : user_(std::move(user)), traced_(traced) {
    fd_pair client = make_socketpair();
    fd_pair server = make_socketpair();
    client_ = std::move(client.first);
    client_filter_end_ = std::move(client.second);
    server_ = std::move(server.first);
    server_filter_end_ = std::move(server.second);
}

void filter_session::start() {
    // Plain numbers and copies are captured because a std::function must be copyable, which an
    // owning descriptor is not. The numbers stay valid in the child, as fork copies the descriptor
    // table.
    int client_fd = client_filter_end_.get();
    int server_fd = server_filter_end_.get();
    std::string user = user_;
    bool verbose_on = traced_;
    child_ = std::make_unique<child_process>(
        [client_fd, server_fd, user, verbose_on] {
            // Sets the child's copy of the variable; the test process keeps its own value.
            verbose = verbose_on ? 1 : 0;
            fd_stream client(client_fd, client_fd);
            fd_stream server(server_fd, server_fd);
            relay(client, server, user);
            return 0;
        },
        std::vector<int>{client_.get(), server_.get()});
    // Only the child holds the filter's ends now, so its exit ends both streams.
    client_filter_end_ = unique_fd();
    server_filter_end_ = unique_fd();
}

namespace {

// Sends every byte within a deadline; a filter that has already ended raises no broken-pipe
// signal here, and one that stops reading makes the send fail rather than hang.
void send_all(int fd, std::string_view bytes, const char* side) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t done = 0;
    while (done < bytes.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        // POLLOUT promises some room, not room for everything, so MSG_DONTWAIT keeps a large send
        // from blocking past the deadline.
        ssize_t n = ready > 0 ? send(fd, bytes.data() + done, bytes.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT)
                              : -1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            throw std::runtime_error(std::string("sending to the filter's ") + side +
                                     " side failed");
        }
        // A send may take only a part: if 60000 of 100000 bytes go out, the next turn starts at
        // offset 60000.
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void filter_session::client_send(std::string_view bytes) {
    send_all(client_.get(), bytes, "client");
}

void filter_session::server_send(std::string_view bytes) {
    send_all(server_.get(), bytes, "server");
}

std::string filter_session::client_read(size_t count, int timeout_ms) {
    return read_for(client_.get(), count, timeout_ms);
}

std::string filter_session::server_read(size_t count, int timeout_ms) {
    return read_for(server_.get(), count, timeout_ms);
}

std::string filter_session::client_rest(int timeout_ms) {
    return read_to_end(client_.get(), timeout_ms);
}

std::string filter_session::server_rest(int timeout_ms) {
    return read_to_end(server_.get(), timeout_ms);
}

bool filter_session::client_has_input(int timeout_ms) {
    return readable_within(client_.get(), timeout_ms);
}

bool filter_session::server_has_input(int timeout_ms) {
    return readable_within(server_.get(), timeout_ms);
}

// Closes only the sending direction: the filter sees the end of the client's input, while the test
// can still read what the filter sends.
void filter_session::client_close() {
    (void)shutdown(client_.get(), SHUT_WR);
}

void filter_session::server_close() {
    (void)shutdown(server_.get(), SHUT_WR);
}

// Call it once, since wait() gives up the pid. Only standard error is drained meanwhile; what the
// filter sent on its two streams stays there for client_rest() and server_rest().
child_outcome filter_session::finish(int timeout_ms) {
    if (!child_)
        throw std::logic_error("finish before start");
    return child_->wait(timeout_ms);
}

}  // namespace unit_support
