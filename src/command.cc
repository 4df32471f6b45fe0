#include "config.h"

#include "command.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <utility>

#include "diag.h"
#include "process.h"

namespace {

// The process descriptor calls, made directly (glibc 2.36's header lacks C linkage for C++).
int open_process_descriptor(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void signal_through(int pidfd, int signo) {
    (void)syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0);
}

// How often a command without a process descriptor is looked for while it is given time.
constexpr int reap_poll_interval_ms = 10;

}  // namespace

bool server_command::ended_within_grace() {
    const auto deadline = std::chrono::steady_clock::now() + command_exit_grace;
    if (pidfd_) {
        return wait_until(pidfd_.get(), POLLIN, {-1, deadline}) == wait_end::ready;
    }
    for (;;) {
        const pid_t found = waitpid(pid_, nullptr, WNOHANG);
        if (found == pid_ || (found < 0 && errno != EINTR)) {
            reaped_ = true;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        (void)poll(nullptr, 0, reap_poll_interval_ms);
    }
}

void server_command::send_signal(int signo) const {
    if (pidfd_) {
        signal_through(pidfd_.get(), signo);
    } else {
        (void)kill(pid_, signo);
    }
}

server_command::server_command(const std::string& command) {
    int to_command[2];
    int from_command[2];
    if (pipe(to_command) < 0) {
        fatal("pipe(in_fd) failed: %s\n", strerror(errno));
    }
    if (pipe(from_command) < 0) {
        fatal("pipe(out_fd) failed: %s\n", strerror(errno));
    }
    pid_t pid = fork();
    if (pid < 0) {
        fatal("fork() failed: %s\n", strerror(errno));
    }
    if (pid == 0) {
        // The command's standard input is what the filter writes, its standard output what
        // the filter reads. A failed redirection is reported and passed over.
        (void)close(to_command[1]);
        (void)close(from_command[0]);
        if (to_command[0] != 0) {
            if (dup2(to_command[0], 0) < 0) {
                errmsg("dup2(%d, 0) failed: %s\n", to_command[0], strerror(errno));
            }
            (void)close(to_command[0]);
        }
        if (from_command[1] != 1) {
            if (dup2(from_command[1], 1) < 0) {
                errmsg("dup2(%d, 1) failed: %s\n", from_command[1], strerror(errno));
            }
            (void)close(from_command[1]);
        }
        restore_inherited_broken_pipes();
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        errmsg("exec() failed: %s\n", strerror(errno));
        _exit(127);
    }
    (void)close(to_command[0]);
    (void)close(from_command[1]);
    to_command_ = unique_fd(to_command[1]);
    from_command_ = unique_fd(from_command[0]);
    pid_ = pid;
    pidfd_ = unique_fd(open_process_descriptor(pid));
    // So that a wait for a command that takes nothing, or sends part of a frame and stops,
    // can watch the client.
    if (!make_nonblocking(to_command_.get()) || !make_nonblocking(from_command_.get())) {
        fatal("fcntl() failed: %s\n", strerror(errno));
    }
}

server_command::server_command(server_command&& other) noexcept
    : to_command_(std::move(other.to_command_)),
      from_command_(std::move(other.from_command_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_) {}

server_command::~server_command() {
    to_command_ = unique_fd();
    from_command_ = unique_fd();
    if (pid_ <= 0) {
        return;
    }
    if (!ended_within_grace()) {
        send_signal(SIGTERM);
        if (!ended_within_grace()) {
            send_signal(SIGKILL);
        }
    }
    while (!reaped_ && waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}
