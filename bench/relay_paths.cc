#include "relay_paths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

std::runtime_error sys_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw sys_error("socket");
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        close(fd);
        throw sys_error("connect");
    }
    return fd;
}

// Owns a posix_spawn file-actions object.
struct spawn_actions {
    posix_spawn_file_actions_t actions;
    spawn_actions() { posix_spawn_file_actions_init(&actions); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions); }
};

// Owns a posix_spawn attributes object.
struct spawn_attributes {
    posix_spawnattr_t attr;
    spawn_attributes() { posix_spawnattr_init(&attr); }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;
    ~spawn_attributes() { posix_spawnattr_destroy(&attr); }
};

// Starts argv with stdin and stdout on the given descriptors through posix_spawn (a vfork:
// cheap, but the child's ru_maxrss then starts from the parent's peak). Returns 0 or an error.
int spawn(std::vector<char*>& argv, int in, int out, pid_t& pid) {
    spawn_actions sa;
    posix_spawn_file_actions_adddup2(&sa.actions, in, 0);
    posix_spawn_file_actions_adddup2(&sa.actions, out, 1);
    // The benchmark ignores SIGPIPE; the relay gets the default disposition back.
    spawn_attributes attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF);
    return posix_spawnp(&pid, argv[0], &sa.actions, &attr.attr, argv.data(), environ);
}

// The same through fork and exec: the child's memory is a copy of the parent's without the
// regions marked MADV_DONTFORK, so its ru_maxrss measures the program it runs.
int fork_exec(std::vector<char*>& argv, int in, int out, pid_t& pid) {
    pid = fork();
    if (pid < 0) {
        return errno;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the parent has other threads.
        (void)signal(SIGPIPE, SIG_DFL);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0) {
            _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return 0;
}

}  // namespace

const char* path_name(path_kind kind) {
    switch (kind) {
        case path_kind::direct:
            return "direct";
        case path_kind::socat:
            return "socat";
        case path_kind::tarnwick:
            return "tarnwick";
    }
    return "?";
}

std::vector<std::string> relay_command(path_kind kind, const path_setup& setup, uint16_t port) {
    std::string target = "127.0.0.1:" + std::to_string(port);
    switch (kind) {
        case path_kind::direct:
            return {};
        case path_kind::socat:
            return {setup.socat, "STDIO", "TCP:" + target};
        case path_kind::tarnwick:
            if (!setup.strace_output.empty()) {
                return {"strace",       "-f",   "-c",      "-o", setup.strace_output,
                        setup.tarnwick, target, setup.user};
            }
            return {setup.tarnwick, target, setup.user};
    }
    return {};
}

client_connection::client_connection(path_kind kind, const path_setup& setup, uint16_t port) {
    if (kind == path_kind::direct) {
        to_server_ = connect_loopback(port);
        from_server_ = to_server_;
        socket_ = true;
        return;
    }
    int to_relay[2];
    int from_relay[2];
    if (pipe2(to_relay, O_CLOEXEC) < 0) {
        throw sys_error("pipe");
    }
    if (pipe2(from_relay, O_CLOEXEC) < 0) {
        close(to_relay[0]);
        close(to_relay[1]);
        throw sys_error("pipe");
    }
    std::vector<std::string> args = relay_command(kind, setup, port);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int rc = setup.fresh_process ? fork_exec(argv, to_relay[0], from_relay[1], pid_)
                                 : spawn(argv, to_relay[0], from_relay[1], pid_);
    close(to_relay[0]);
    close(from_relay[1]);
    to_server_ = to_relay[1];
    from_server_ = from_relay[0];
    if (rc != 0) {
        pid_ = -1;
        errno = rc;
        throw sys_error("posix_spawn " + args[0]);
    }
}

client_connection::~client_connection() {
    close_sending();
    if (from_server_ >= 0) {
        close(from_server_);
    }
    if (pid_ > 0) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void client_connection::close_sending() {
    if (to_server_ < 0) {
        return;
    }
    if (socket_) {
        (void)shutdown(to_server_, SHUT_WR);
    } else {
        close(to_server_);
    }
    to_server_ = -1;
}

client_connection::usage client_connection::finish() {
    close_sending();
    if (pid_ <= 0) {
        return {};
    }
    int status = 0;
    rusage ru{};
    pid_t got;
    while ((got = wait4(pid_, &status, 0, &ru)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (got < 0) {
        throw sys_error("wait4");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("relay ended with status " + std::to_string(status));
    }
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    return {ru.ru_maxrss, seconds(ru.ru_utime) + seconds(ru.ru_stime)};
}
