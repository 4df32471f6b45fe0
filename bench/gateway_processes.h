// What /proc shows of a gateway's sessions, for the gateway bench: the processes below sshd
// with their CPU time and memory (PSS), the TCP ports of their sockets, the pipes an account's
// processes hold, and the size a new pipe of the account gets, asked of a helper process that
// runs as the account.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"

namespace gateway {

struct process_info {
    pid_t pid = 0;
    pid_t ppid = 0;
    uid_t uid = 0;
    std::string name;          // the command name, as /proc/PID/stat gives it
    double cpu_seconds = 0;    // its own time on a CPU: exact where /proc/PID/sched has it,
                               // else user and system time in clock ticks
    double child_seconds = 0;  // the user and system time of its reaped children, in ticks
};

// Every process that descends from root (root itself left out), by process ID.
std::map<pid_t, process_info> processes_below(pid_t root);

// The proportional set size of a process in KiB (smaps_rollup), or -1.
long pss_kib(pid_t pid);

// The socket inodes of the established TCP connections on 127.0.0.1 to a port, by their local
// port (the same local port may serve connections to other ports).
std::map<uint16_t, uint64_t> tcp_socket_inodes(uint16_t remote_port);

// The targets of a process's descriptors, by number ("pipe:[123]", "socket:[456]", ...).
std::map<int, std::string> descriptor_targets(pid_t pid);

// The size of the pipe one of a process's descriptors is, opened through /proc; -1 when it
// is none.
int pipe_size(pid_t pid, int fd);

// The pages of every pipe the processes of an account hold (each pipe once), and how many
// pipes that is.
struct pipe_pages {
    long pages = 0;
    long pipes = 0;
};
pipe_pages pipes_held_by(uid_t uid, const std::map<pid_t, process_info>& processes);

// A process of the account that makes a pipe on each request and says what size it got: the
// size a new session's pipe would get right now.
class new_pipe_probe {
  public:
    // Forks the helper, which drops to the account; throws std::runtime_error when it cannot.
    new_pipe_probe(uid_t uid, gid_t gid);
    ~new_pipe_probe();
    new_pipe_probe(const new_pipe_probe&) = delete;
    new_pipe_probe& operator=(const new_pipe_probe&) = delete;

    // The size of a pipe made now, in bytes; nothing when the helper does not answer.
    std::optional<int> size_now();

  private:
    testlib::unique_fd link_;
    pid_t pid_ = -1;
};

}  // namespace gateway
