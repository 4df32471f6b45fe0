#include "config.h"

#include "server_command.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <utility>

#include "diag.h"
#include "startup.h"

namespace {

// The process descriptor call, made directly (glibc 2.36's header lacks C linkage for C++).
int open_process_descriptor(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// How often the shell (without a process descriptor) or what is left of its group is looked
// for while it is given time.
constexpr int look_interval_ms = 10;

}  // namespace

bool server_command::shell_ended_by(clock::time_point deadline) {
    if (pidfd_) {
        return wait_until(pidfd_.get(), POLLIN, {{}, deadline}) == wait_end::ready;
    }
    for (;;) {
        siginfo_t info{};
        const int found =
            waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (found == 0 && info.si_pid == pid_) {
            return true;
        }
        if (found < 0 && errno != EINTR) {
            reaped_ = true;  // not a child to wait for (any more): nothing to reap either
            return true;
        }
        if (clock::now() >= deadline) {
            return false;
        }
        (void)poll(nullptr, 0, look_interval_ms);
    }
}

void server_command::reap() {
    while (!reaped_) {
        reaped_ = waitpid(pid_, nullptr, 0) >= 0 || errno != EINTR;
    }
}

bool server_command::group_gone_by(clock::time_point deadline) const {
    // A group with no process left is not there (ESRCH); one whose processes may not be
    // signalled (EPERM) cannot be ended by the filter either.
    while (kill(-pid_, 0) == 0) {
        if (clock::now() >= deadline) {
            return false;
        }
        (void)poll(nullptr, 0, look_interval_ms);
    }
    return true;
}

void server_command::signal_group(int signo) const {
    (void)kill(-pid_, signo);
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
        // A group of its own, whose processes are ended together when the filter ends.
        (void)setpgid(0, 0);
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
    // Made here as well, so that the group is there before the filter can signal it, whichever
    // of the two runs first (a child that has already made it, or run its command, is EACCES).
    (void)setpgid(pid, pid);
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
    const bool ended = shell_ended_by(clock::now() + command_exit_grace);
    // The shell if it is still there, and whatever it has left running in its group, are
    // asked to end; the shell is not reaped yet, so the group's ID is still the command's.
    signal_group(SIGTERM);
    const clock::time_point last = clock::now() + command_exit_grace;
    if (ended || shell_ended_by(last)) {
        reap();
        if (group_gone_by(last)) {
            return;
        }
        // The group was still there at the last look, its processes holding its ID.
    }
    signal_group(SIGKILL);
    reap();
}
