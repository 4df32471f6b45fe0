#include "base/config.h"

#include "command/server_command.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/diag.h"
#include "base/startup.h"

namespace {

// The process descriptor call, made directly (glibc 2.36's header lacks C linkage for C++).
int open_process_descriptor(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

server_command::server_command(const std::string& command) {
    int to_command[2];
    int from_command[2];
    if (pipe(to_command) < 0) {
        fatal("pipe(in_fd) failed: %s\n", strerror(errno));
    }
    if (pipe(from_command) < 0) {
        fatal("pipe(out_fd) failed: %s\n", strerror(errno));
    }
    // A termination signal that comes before the group is watched waits until it is (this
    // constructor's end), and the child gives its command the default action back.
    const termination_signals_held held;
    pid_t pid = fork();
    if (pid < 0) {
        fatal("fork() failed: %s\n", strerror(errno));
    }
    if (pid == 0) {
        // A group of its own, whose processes are ended together when the filter ends.
        (void)setpgid(0, 0);
        held.release_in_child();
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
    watch_command({pid_, pidfd_.get(), to_command_.get(), from_command_.get()});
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
      pidfd_(std::move(other.pidfd_)) {}

bool server_command::close_input() {
    if (!to_command_) {
        return false;
    }
    forget_command_pipe(to_command_.get());
    to_command_ = unique_fd();
    return true;
}

server_command::~server_command() {
    if (pid_ <= 0) {
        return;
    }
    // The watch closes the pipes as it ends the group, as at a fatal exit or on a signal.
    (void)to_command_.release();
    (void)from_command_.release();
    end_watched_command();
}
