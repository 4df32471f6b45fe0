#include "config.h"

#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag.h"
#include "process.h"

namespace {

// Converts a port text as strtol with base 0 does, clamped to a signed 32-bit value, and
// keeps its low 16 bits. Ends the process for a non-empty text that is not wholly a number.
uint16_t convert_port(const char* port) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(port, &end, 0);
    if (*port != '\0' && *end != '\0') {
        fatal("Invalid port %s\n", port);
    }
    value = std::clamp<long>(value, INT32_MIN, INT32_MAX);
    return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFU);
}

// Creates a TCP socket; ends the process when none can be had.
unique_fd new_socket() {
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (!fd) {
        fatal("socket() failed: %s\n", strerror(errno));
    }
    return fd;
}

// Connects fd to an IPv4 address and port (both in network byte order). An interrupted
// connect goes on in the background, so its outcome is waited for rather than asked again.
bool connect_to(int fd, in_addr_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = addr;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    for (;;) {
        pollfd pfd{fd, POLLOUT, 0};
        int n = poll(&pfd, 1, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
            return false;
        }
        errno = error;
        return error == 0;
    }
}

// Connects to the first address of the host that accepts; ends the process when none does.
unique_fd connect_tcp(const char* host, uint16_t port) {
    in_addr_t numeric = inet_addr(host);
    if (numeric != INADDR_NONE) {
        unique_fd fd = new_socket();
        if (!connect_to(fd.get(), numeric, port)) {
            fatal("connect() failed: %s\n", strerror(errno));
        }
        return fd;
    }
    const hostent* he = gethostbyname(host);
    if (he == nullptr) {
        fatal("gethostbyname() failed: %s\n", hstrerror(h_errno));
    }
    if (he->h_addrtype != AF_INET) {
        fatal("Specified host doesn't have an IPv4 address\n");
    }
    if (he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
        fatal("Specified host has no addresses\n");
    }
    for (char** ia = he->h_addr_list; *ia != nullptr; ++ia) {
        unique_fd fd = new_socket();
        in_addr_t addr;
        std::memcpy(&addr, *ia, sizeof addr);
        if (connect_to(fd.get(), addr, port)) {
            return fd;
        }
        errmsg("connect() failed: %s\n", strerror(errno));
    }
    fatal("All addresses for specified host failed\n");
}

}  // namespace

server_connection::server_connection(const char* address) {
    // The text before the first colon names the host (or "rsh"); without a colon the whole
    // argument is a port on the local host.
    const char* colon = std::strchr(address, ':');
    if (colon == nullptr) {
        open_tcp("127.0.0.1", address);
        return;
    }
    std::string host(address, colon);
    if (host == "rsh") {
        open_command(colon + 1);
    } else {
        open_tcp(host.c_str(), colon + 1);
    }
}

void server_connection::open_tcp(const char* host, const char* port) {
    uint16_t port_number = htons(convert_port(port));
    to_server_ = connect_tcp(host, port_number);
    stream_ = std::make_unique<fd_stream>(to_server_.get(), to_server_.get());
}

void server_connection::open_command(const char* command) {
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
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        errmsg("exec() failed: %s\n", strerror(errno));
        _exit(127);
    }
    (void)close(to_command[0]);
    (void)close(from_command[1]);
    to_server_ = unique_fd(to_command[1]);
    from_server_ = unique_fd(from_command[0]);
    command_ = pid;
    stream_ = std::make_unique<fd_stream>(from_server_.get(), to_server_.get());
}

server_connection::~server_connection() {
    stream_.reset();
    to_server_ = unique_fd();
    from_server_ = unique_fd();
    if (command_ > 0) {
        while (waitpid(command_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}
