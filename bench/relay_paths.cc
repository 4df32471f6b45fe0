/*
 * Turns a path kind into a running connection to the server on a loopback port. A direct path is
 * one TCP socket used both ways; any other path starts the program named by relay_command with a
 * pipe on its standard input and another on its standard output. Callers write and read through
 * plain descriptors and need not know which it is. Ending the stream comes before waiting for the
 * relay, because the relay learns from end of input that the client is done.
 */
#include "relay_paths.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "loopback.h"

namespace {

// Reads errno when called, so it has to follow the failed call directly.
std::runtime_error sys_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string path_name(path_kind kind, const path_setup& setup) {
    switch (kind) {
        case path_kind::other:
            return setup.other_name;
        case path_kind::other_tls:
            return setup.other_name + " ssl:";
        case path_kind::direct:
            return "direct";
        case path_kind::socat:
            return "socat";
        case path_kind::tarnwick:
            return "tarnwick";
        case path_kind::socat_tls:
            return "socat OPENSSL";
        case path_kind::tarnwick_tls:
            return "tarnwick ssl:";
        case path_kind::ssh_forward:
            return "ssh -W";
        case path_kind::ssh_socat:
            return "ssh socat";
        case path_kind::ssh_tarnwick:
            return "ssh tarnwick";
        case path_kind::ssh_other:
            return "ssh " + setup.other_name;
    }
    // Reached only by a value outside the enumerators; with no default label, the compiler can
    // warn when a new kind lacks a case.
    return "?";
}

namespace {

// The ssh client's command line: its options, then what is added (a -W option, or after the
// host the command the session runs), with the host in its place.
std::vector<std::string> ssh_command(const path_setup& setup, const std::string& forward,
                                     const std::string& command) {
    std::vector<std::string> argv = setup.ssh;
    if (!forward.empty()) {
        argv.insert(argv.end(), {"-W", forward});
    }
    // ssh takes what follows the host as the remote command, so the options, -W included, must
    // already be in place.
    argv.push_back(setup.ssh_host);
    if (!command.empty()) {
        // The whole command is one argument, which the remote login shell splits into words.
        argv.push_back(command);
    }
    return argv;
}

}  // namespace

std::vector<std::string> relay_command(path_kind kind, const path_setup& setup, uint16_t port) {
    std::string target = "127.0.0.1:" + std::to_string(port);
    switch (kind) {
        case path_kind::ssh_forward:
            return ssh_command(setup, target, "");
        case path_kind::ssh_socat:
            return ssh_command(setup, "", setup.socat + " STDIO TCP:" + target);
        case path_kind::ssh_tarnwick:
        case path_kind::ssh_other:
            return ssh_command(setup, "",
                               (runs_other(kind) ? setup.other : setup.tarnwick) + " " + target +
                                   " " + setup.user);
        case path_kind::direct:
            return {};
        case path_kind::socat:
            return {setup.socat, "STDIO", "TCP:" + target};
        case path_kind::socat_tls:
            // No certificate check: tarnwick checks the key against the trust file instead.
            return {setup.socat, "STDIO", "OPENSSL:" + target + ",verify=0"};
        case path_kind::tarnwick:
        case path_kind::tarnwick_tls:
        case path_kind::other:
        case path_kind::other_tls: {
            std::string server = over_tls(kind) ? "ssl:" + target : target;
            const std::string& program = runs_other(kind) ? setup.other : setup.tarnwick;
            // Only these four local paths are traced. The process started and waited for is then
            // strace, with the relay as its child.
            if (!setup.strace_output.empty()) {
                return {"strace", "-f",   "-c",      "-o", setup.strace_output,
                        program,  server, setup.user};
            }
            return {program, server, setup.user};
        }
    }
    return {};
}

client_connection::client_connection(path_kind kind, const path_setup& setup, uint16_t port) {
    if (kind == path_kind::direct) {
        from_server_ = testlib::connect_loopback(port);
        if (!from_server_) {
            throw sys_error("connect");
        }
        // Borrowed from from_server_, which owns the socket; to_server_ stays empty on this path.
        to_fd_ = from_server_.get();
        socket_ = true;
        return;
    }
    testlib::fd_pair to_relay = testlib::make_pipe();
    testlib::fd_pair from_relay = testlib::make_pipe();
    testlib::launch how;
    how.argv = relay_command(kind, setup, port);
    // The relay gets the read end of one pipe and the write end of the other. The parent's copies
    // of those two ends close with the locals when the constructor returns; a write end left open
    // here would keep from_server() from ever reaching end of file.
    how.stdin_fd = to_relay.first.get();
    how.stdout_fd = from_relay.second.get();
    // posix_spawn is a vfork: cheap, but the child's ru_maxrss then starts from the parent's
    // peak. With fork and exec the child's memory is a copy of the parent's without the
    // regions marked MADV_DONTFORK, so its ru_maxrss measures the program it runs.
    how.spawn = !setup.fresh_process;
    relay_ = testlib::child_process(how);
    to_server_ = std::move(to_relay.second);
    to_fd_ = to_server_.get();
    from_server_ = std::move(from_relay.first);
}

client_connection::~client_connection() {
    // The relay's input ends first, then its output pipe loses its reader, so a relay stuck
    // writing unread replies fails that write instead of holding up the wait.
    close_sending();
    from_server_.reset();
    (void)relay_.wait();
}

void client_connection::close_sending() {
    if (to_fd_ < 0) {
        return;
    }
    // A socket is only half closed, so replies can still be read from the same descriptor; a
    // pipe's write end is simply closed.
    if (socket_) {
        (void)shutdown(to_fd_, SHUT_WR);
    } else {
        to_server_.reset();
    }
    // Makes a second call a no-op, as when the destructor runs after finish().
    to_fd_ = -1;
}

// Replies should be read to the end before this call: nothing drains the output pipe here, and a
// relay blocked on a full one does not exit.
client_connection::usage client_connection::finish() {
    close_sending();
    // A direct connection has no process, so its usage stays zero.
    if (relay_.pid() <= 0) {
        return {};
    }
    const testlib::exit_report r = relay_.wait();
    if (!r.exited || r.status != 0) {
        throw std::runtime_error("relay ended with " +
                                 testlib::describe_wait_status(r.wait_status));
    }
    // On the ssh paths these are the figures of the ssh client, the process started here, not of
    // the relay that sshd runs.
    return {r.peak_kib, r.cpu_seconds};
}
