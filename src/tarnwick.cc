/*
 * Runs the filter from its command line: it reads the arguments, reaches the server over TCP or
 * through the pipes of a shell command, and hands the descriptors to do_protocol. parse_p4host
 * picks the route, and each route fills server_in and server_out and records itself in child_type.
 * clean_up relies on all three to close the stream once and to know whether a child must be waited
 * for. A server that cannot be reached ends the process, so the relay starts only with both
 * descriptors set.
 */
#include "config.h"

#include "tarnwick.h"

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

#include "netjunk.h"
#include "util.h"

childtype child_type = PROCESS;

void usage() {
    errmsg(
        "tarnwick: monitor or modify a Perforce data stream\n"
        "\n"
        "Usage: tarnwick [--verbose] [--help] p4host user\n"
        "\n"
        "--help: print this message\n"
        "--verbose: print the data stream as it goes by\n"
        "--version: print the version and exit\n"
        "p4host: Perforce host specification for the actual Perforce server\n"
        "user: New username to put in the stream\n"
        "\n"
        "Note that standard input and output should be connected to a Perforce\n"
        "client, and that any actual messages will be printed to standard\n"
        "error.  Nothing is printed if neither --verbose nor --help are specified.\n");
}

namespace {

// Converts a port text as strtol with base 0 does, clamped to a signed 32-bit value, and
// keeps its low 16 bits. Ends the process for a non-empty text that is not wholly a number.
uint16_t convert_port(const char* portnum) {
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the prefix into account: 0x682 is 1666, while 01666 is octal and means 950. An
    // empty text gives 0.
    long value = strtol(portnum, &end, 0);
    if (*portnum != '\0' && *end != '\0') {
        fatal("Invalid port %s\n", portnum);
    }
    value = std::clamp<long>(value, INT32_MIN, INT32_MAX);
    // Numbers outside the port range wrap: 65537 becomes 1 and -1 becomes 65535.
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

// Connects fd to an IPv4 address and port (both in network byte order), retrying an
// interrupted call by waiting for the connection to complete.
bool connect_to(int fd, in_addr_t addr, uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = addr;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    // An interrupted connect goes on in the background; wait for its outcome.
    for (;;) {
        pollfd pfd{fd, POLLOUT, 0};
        int n = poll(&pfd, 1, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // Being writable only means that the attempt has ended; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
            return false;
        }
        // Callers report a failure through errno, so the outcome is put where a plain connect
        // would have left it.
        errno = error;
        return error == 0;
    }
}

// Ownership passes from the unique_fd to setup, where one descriptor serves both directions;
// clean_up recognizes this by the equal numbers.
void use_socket(unique_fd fd, protocol_data& setup) {
    setup.server_in = fd.release();
    setup.server_out = setup.server_in;
    child_type = SOCKET;
}

}  // namespace

void p4host_with_port(const char* hostname, const char* portnum, protocol_data& setup) {
    uint16_t port = htons(convert_port(portnum));
    // A null hostname comes from an argument without a colon, so "1666" alone means that port on
    // the local machine.
    const char* host = hostname != nullptr ? hostname : "127.0.0.1";

    in_addr_t inaddr = inet_addr(host);
    if (inaddr != INADDR_NONE) {
        unique_fd fd = new_socket();
        if (!connect_to(fd.get(), inaddr, port)) {
            fatal("connect() failed: %s\n", strerror(errno));
        }
        use_socket(std::move(fd), setup);
        return;
    }

    // The result lies in the C library's own storage: it is not freed, and another lookup may
    // overwrite it.
    const hostent* he = gethostbyname(host);
    if (he == nullptr) {
        fatal("gethostbyname() failed: %s\n", hstrerror(h_errno));
    }
    // This also guarantees that each address in the list has the four bytes copied into addr
    // below.
    if (he->h_addrtype != AF_INET) {
        fatal("Specified host doesn't have an IPv4 address\n");
    }
    if (he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
        fatal("Specified host has no addresses\n");
    }
    for (char** ia = he->h_addr_list; *ia != nullptr; ++ia) {
        // Each address gets a new socket, because the state of one whose connect failed is
        // unspecified. The failed one is closed at the end of its pass.
        unique_fd fd = new_socket();
        in_addr_t addr;
        std::memcpy(&addr, *ia, sizeof addr);
        if (connect_to(fd.get(), addr, port)) {
            use_socket(std::move(fd), setup);
            return;
        }
        errmsg("connect() failed: %s\n", strerror(errno));
    }
    fatal("All addresses for specified host failed\n");
}

// The names are from the command's side: in_fd becomes its standard input and out_fd its standard
// output, so the filter writes to server_in and reads from server_out.
void p4host_is_command(const char* cmd, protocol_data& setup) {
    int in_fd[2];
    int out_fd[2];
    if (pipe(in_fd) < 0) {
        fatal("pipe(in_fd) failed: %s\n", strerror(errno));
    }
    if (pipe(out_fd) < 0) {
        fatal("pipe(out_fd) failed: %s\n", strerror(errno));
    }
    pid_t childpid = fork();
    if (childpid < 0) {
        fatal("fork() failed: %s\n", strerror(errno));
    }
    if (childpid == 0) {
        // If the child kept the write end of its own input pipe, it would never see end of file
        // there.
        close(in_fd[1]);
        close(out_fd[0]);
        // When the pipe already has number 0, dup2 would change nothing and the close would then
        // shut the command's input.
        if (in_fd[0] != 0) {
            if (dup2(in_fd[0], 0) < 0) {
                errmsg("dup2(%d, 0) failed: %s\n", in_fd[0], strerror(errno));
            }
            close(in_fd[0]);
        }
        if (out_fd[1] != 1) {
            if (dup2(out_fd[1], 1) < 0) {
                errmsg("dup2(%d, 1) failed: %s\n", out_fd[1], strerror(errno));
            }
            close(out_fd[1]);
        }
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
        errmsg("exec() failed: %s\n", strerror(errno));
        // _exit leaves out the exit handlers and buffered output copied from the parent; 127 is
        // the shell's status for a command not found.
        _exit(127);
    }
    // The parent must drop the child's ends, above all out_fd[1]: while it is open here, reading
    // server_out cannot reach end of file.
    close(in_fd[0]);
    close(out_fd[1]);
    setup.server_in = in_fd[1];
    child_type = PROCESS;
    setup.server_out = out_fd[0];
}

void parse_p4host(const char* p4host, protocol_data& setup) {
    // Only the first colon splits, so a command after "rsh:" may contain colons of its own.
    const char* colon = std::strchr(p4host, ':');
    if (colon == nullptr) {
        p4host_with_port(nullptr, p4host, setup);
        return;
    }
    std::string hostname(p4host, colon);
    std::string portnum(colon + 1);
    if (hostname == "rsh") {
        p4host_is_command(portnum.c_str(), setup);
    } else {
        p4host_with_port(hostname.c_str(), portnum.c_str(), setup);
    }
}

void clean_up(const protocol_data& setup) {
    (void)close(setup.server_in);
    if (setup.server_out != setup.server_in) {
        (void)close(setup.server_out);
    }
    // The descriptors are closed before this wait, so that a command reading its input sees end of
    // file and can finish; the other order could wait forever.
    if (child_type == PROCESS) {
        while (wait(nullptr) < 0 && errno == EINTR) {
        }
    }
}

namespace {

// Waits, without sleeping, until a debugger attached to the process clears the flag.
void debug_wait() {
    // volatile makes the loop read q again on each pass, so a value set from the debugger is
    // noticed.
    volatile int q = 1;
    errmsg("pid is %d\n", static_cast<int>(getpid()));
    while (q != 0) {
    }
}

// One dash is not enough: "-x" is taken as the host or the user.
bool starts_with_dashes(const char* arg) {
    return arg[0] == '-' && arg[1] == '-';
}

// Shuts the server's stream down when the relay is over. A fatal failure ends the process
// without it, as exit does not unwind.
struct server_stream_guard {
    // Held by reference, so setup must outlive the guard; tarnwick_main declares it first for that
    // reason.
    const protocol_data& setup;
    explicit server_stream_guard(const protocol_data& s) : setup(s) {}
    server_stream_guard(const server_stream_guard&) = delete;
    server_stream_guard& operator=(const server_stream_guard&) = delete;
    ~server_stream_guard() { clean_up(setup); }
};

}  // namespace

int tarnwick_main(int argc, char** argv) {
    verbose = 0;
    install_out_of_memory_handler();

    const char* p4host = nullptr;
    const char* newuser = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--verbose") == 0) {
            verbose = 1;
        } else if (std::strcmp(arg, "--help") == 0) {
            verbose = 1;
            usage();
            return 0;
        } else if (std::strcmp(arg, "--version") == 0) {
            // TARNWICK_VERSION comes from the build: the version of the CMake project.
            static constexpr char version_line[] = "tarnwick " TARNWICK_VERSION "\n";
            const size_t length = sizeof version_line - 1;
            return dowrite(1, version_line, length) == static_cast<ssize_t>(length) ? 0 : 1;
        } else if (std::strcmp(arg, "--debug") == 0) {
            debug_wait();
        } else if (starts_with_dashes(arg)) {
            errmsg("Unrecognized option on command line\n");
            usage();
            return 1;
        } else if (p4host == nullptr) {
            p4host = arg;
        } else if (newuser == nullptr) {
            newuser = arg;
        } else {
            errmsg("Too many command line options\n");
            usage();
            return 1;
        }
    }
    // newuser is filled only after p4host, so this one test covers both missing arguments.
    if (newuser == nullptr) {
        errmsg("Too few command line options\n");
        usage();
        return 1;
    }

    protocol_data setup;
    // Named from the client's side, like the server's pair: the client's input is the filter's
    // standard output, and what the client writes arrives on 0.
    setup.client_in = 1;
    setup.client_out = 0;
    setup.user = newuser;
    parse_p4host(p4host, setup);
    // Created only after parse_p4host has set the descriptors that its destructor closes.
    server_stream_guard shutdown{setup};
    do_protocol(setup);
    return 0;
}
