// The ways the benchmark's client reaches its server: straight over TCP, through socat, and
// through tarnwick (each relay a child process on two pipes, as under SSH); and a TLS server
// through socat and through tarnwick.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "fd.h"

// other and other_tls run a second tarnwick program (another build of it) the same way. The
// ssh paths go through a private sshd (relay_sshd.h): ssh_forward is `ssh -W`, sshd itself
// connecting to the server; the others run the relay as the session's command.
enum class path_kind {
    direct,
    socat,
    tarnwick,
    other,
    socat_tls,
    tarnwick_tls,
    other_tls,
    ssh_forward,
    ssh_socat,
    ssh_tarnwick,
    ssh_other
};

// Whether the path reaches the TLS server.
inline bool over_tls(path_kind kind) {
    return kind == path_kind::socat_tls || kind == path_kind::tarnwick_tls ||
           kind == path_kind::other_tls;
}

// Whether the path runs the second tarnwick program.
inline bool runs_other(path_kind kind) {
    return kind == path_kind::other || kind == path_kind::other_tls || kind == path_kind::ssh_other;
}

// Whether the path goes through sshd.
inline bool through_sshd(path_kind kind) {
    return kind == path_kind::ssh_forward || kind == path_kind::ssh_socat ||
           kind == path_kind::ssh_tarnwick || kind == path_kind::ssh_other;
}

// Where the relay programs are and who the client claims to be.
struct path_setup {
    std::string tarnwick = "tarnwick";
    std::string socat = "socat";
    // The second tarnwick program and its name in the tables; no such paths when empty.
    std::string other;
    std::string other_name = "before";
    std::string user = "bench";
    // When not empty, tarnwick runs under `strace -f -c -o strace_output`.
    std::string strace_output;
    // Start relays with fork and exec instead of posix_spawn (see fresh_process in .cc).
    bool fresh_process = false;
    // The ssh client's command line up to the host (options, key, port, login), and the host.
    std::vector<std::string> ssh;
    std::string ssh_host = "127.0.0.1";
};

// The name of a path in the tables.
std::string path_name(path_kind kind, const path_setup& setup);

// One client connection: the descriptor written to reach the server and the one read for
// its replies (the same socket for direct), and the relay's process, if any.
class client_connection {
  public:
    client_connection(path_kind kind, const path_setup& setup, uint16_t port);
    client_connection(const client_connection&) = delete;
    client_connection& operator=(const client_connection&) = delete;
    // Ends the client's stream and waits for the relay.
    ~client_connection();

    int to_server() const { return to_fd_; }
    int from_server() const { return from_server_.get(); }

    // Ends the client's stream (the relay sees its input end).
    void close_sending();

    // What the relay used, from wait4 (zero for direct).
    struct usage {
        long peak_kib = 0;       // peak resident set
        double cpu_seconds = 0;  // user and system time
    };

    // Waits for the relay to exit and returns its usage. Throws when the relay did not exit
    // with status 0.
    usage finish();

  private:
    testlib::unique_fd to_server_;    // the relay's input (none for direct)
    testlib::unique_fd from_server_;  // the relay's output, or for direct the socket
    int to_fd_ = -1;                  // to_server_, or for direct the socket
    testlib::child_process relay_;
    bool socket_ = false;
};

// The argument vector that runs a relay path (empty for direct).
std::vector<std::string> relay_command(path_kind kind, const path_setup& setup, uint16_t port);
