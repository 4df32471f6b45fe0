#include "config.h"

#include "command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "diag.h"
#include "process.h"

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
}

server_command::server_command(server_command&& other) noexcept
    : to_command_(std::move(other.to_command_)),
      from_command_(std::move(other.from_command_)),
      pid_(std::exchange(other.pid_, -1)) {}

server_command::~server_command() {
    to_command_ = unique_fd();
    from_command_ = unique_fd();
    if (pid_ > 0) {
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}
