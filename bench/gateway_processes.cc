/*
 * Looks into Linux's /proc to find the processes below a given one, their CPU time and memory, and
 * the sockets and pipes they hold. The table from processes_below is a snapshot: pipes_held_by
 * takes it but goes back to /proc for the descriptors, so a process may have ended in between. The
 * readers therefore answer a vanished process with an empty result, -1 or nullopt instead of
 * throwing. The inodes from tcp_socket_inodes match the "socket:[N]" texts from
 * descriptor_targets, which ties a connection to its process. new_pipe_probe works differently: it
 * keeps a forked child under another user and asks it over a socket pair.
 */
#include "gateway_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace gateway {

namespace {

// A file that cannot be opened gives an empty string, which callers see as "no such line".
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a directory of /proc that are numbers.
std::vector<long> numbered_entries(const std::string& dir) {
    std::vector<long> numbers;
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        return numbers;
    }
    while (const dirent* e = readdir(d.get())) {
        char* end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        // The whole name must be a number: "self" stops at its first character and is left out.
        if (end != e->d_name && *end == '\0') {
            numbers.push_back(n);
        }
    }
    return numbers;
}

// A process's /proc/PID/stat and the real user of /proc/PID/status; nothing when it has gone.
std::optional<process_info> read_process(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_text(base + "/stat");
    const size_t open = stat.find('(');
    // The last ')' ends the name, since a name may hold parentheses and spaces itself: "7 (a) b) S
    // 1" gives "a) b", and the fields after it still count from 3.
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    process_info p;
    p.pid = pid;
    p.name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // After the name: state (3), ppid (4), ..., utime (14), stime (15), cutime (16), cstime (17).
    for (int i = 3; i <= 17 && fields >> field; ++i) {
        const double value = std::strtod(field.c_str(), nullptr);
        if (i == 4) {
            p.ppid = static_cast<pid_t>(value);
        } else if (i == 14 || i == 15) {
            p.cpu_seconds += value / tick;
        } else if (i == 16 || i == 17) {
            p.child_seconds += value / tick;
        }
    }
    // The scheduler's own count, in milliseconds to the nanosecond: a session's processes run
    // for less than a clock tick at a time.
    std::istringstream sched(read_text(base + "/sched"));
    std::string line;
    while (std::getline(sched, line)) {
        if (line.rfind("se.sum_exec_runtime", 0) == 0) {
            // Replaces the sum of ticks from stat, which stands when sched has no such line;
            // 1234.5 there becomes 1.2345 s. child_seconds stays in whole ticks.
            p.cpu_seconds = std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1000;
            break;
        }
    }
    std::istringstream status(read_text(base + "/status"));
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            p.uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
            return p;
        }
    }
    // Without a Uid line the process ended between the reads, so the half-filled record is
    // dropped.
    return std::nullopt;
}

}  // namespace

// Reads the whole table before following parents, because a parent may be listed after its child.
std::map<pid_t, process_info> processes_below(pid_t root) {
    std::map<pid_t, process_info> all;
    for (long pid : numbered_entries("/proc")) {
        if (std::optional<process_info> p = read_process(static_cast<pid_t>(pid))) {
            all.emplace(p->pid, *p);
        }
    }
    std::map<pid_t, process_info> below;
    for (const auto& [pid, p] : all) {
        // Up the parents until root, the top, or a loop the table cannot have.
        pid_t up = p.ppid;
        // With root 100, a process whose parent is 110, itself a child of 100, goes 110, then 100,
        // and is kept. A parent absent from the table sets up to 0, which ends the climb and
        // leaves the process out.
        for (int depth = 0; depth < 64 && up > 1 && up != root; ++depth) {
            const auto parent = all.find(up);
            up = parent == all.end() ? 0 : parent->second.ppid;
        }
        if (up == root && pid != root) {
            below.emplace(pid, p);
        }
    }
    return below;
}

long pss_kib(pid_t pid) {
    std::istringstream rollup(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(rollup, line)) {
        // The colon matters: it keeps out lines such as "Pss_Anon:".
        if (line.rfind("Pss:", 0) == 0) {
            return std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return -1;
}

// Keyed by the local port of the connecting end. For a connection from port 40000 to 50000, the
// row "0100007F:9C40 0100007F:C350 01" fills entry 40000; the accepting end's row has the ports
// swapped and fails the remote_port test.
std::map<uint16_t, uint64_t> tcp_socket_inodes(uint16_t remote_port) {
    std::map<uint16_t, uint64_t> inodes;
    std::istringstream table(read_text("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
        // inode
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string skip;
        uint64_t inode = 0;
        // Five words are skipped, not seven, because the pairs joined by a colon read as one word.
        if (!(fields >> slot >> local >> remote >> state >> skip >> skip >> skip >> skip >> skip >>
              inode)) {
            continue;
        }
        const size_t colon = local.find(':');
        const size_t remote_colon = remote.find(':');
        if (state != "01" || colon == std::string::npos || remote_colon == std::string::npos ||
            local.substr(0, colon) != "0100007F" ||
            std::strtoul(remote.c_str() + remote_colon + 1, nullptr, 16) != remote_port) {
            continue;  // established connections on 127.0.0.1 to that port only
        }
        inodes[static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16))] = inode;
    }
    return inodes;
}

std::map<int, std::string> descriptor_targets(pid_t pid) {
    std::map<int, std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (long fd : numbered_entries(dir)) {
        char target[256] = {};
        const std::string link = dir + "/" + std::to_string(fd);
        // readlink adds no terminator, so the string is built from the length returned. A
        // descriptor closed since the listing fails here and is skipped.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            targets[static_cast<int>(fd)] = std::string(target, static_cast<size_t>(n));
        }
    }
    return targets;
}

// Opening the /proc link gives a descriptor of our own on the same pipe, so its size can be asked
// from outside the process, for a write end too. What is not a pipe gives -1.
int pipe_size(pid_t pid, int fd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const testlib::unique_fd opened(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return opened ? fcntl(opened.get(), F_GETPIPE_SZ) : -1;
}

pipe_pages pipes_held_by(uid_t uid, const std::map<pid_t, process_info>& processes) {
    pipe_pages held;
    std::set<std::string> seen;
    const long page = sysconf(_SC_PAGESIZE);
    for (const auto& [pid, p] : processes) {
        if (p.uid != uid) {
            continue;
        }
        for (const auto& [fd, target] : descriptor_targets(pid)) {
            // Both ends of a pipe, and copies in other processes, show the same "pipe:[N]", so the
            // set lets a pipe count once. The prefix test comes first, to keep other targets out
            // of the set.
            if (target.rfind("pipe:", 0) != 0 || !seen.insert(target).second) {
                continue;
            }
            const int size = pipe_size(pid, fd);
            if (size > 0) {
                // A pipe of 65536 bytes with 4096-byte pages adds 16.
                held.pages += size / page;
                ++held.pipes;
            }
        }
    }
    return held;
}

// The kernel's limits on pipe pages are kept per user, so the trial pipes must be made by a
// process running as that user. The exchange is one byte in, one int back.
new_pipe_probe::new_pipe_probe(uid_t uid, gid_t gid) {
    testlib::fd_pair link = testlib::make_socketpair();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        const int helper = link.second.get();
        // The groups go first and the user last: after setuid the child no longer has the
        // privilege to change the others.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            _exit(1);
        }
        char request = 0;
        while (read(helper, &request, 1) == 1) {
            int ends[2];
            int size = -1;
            // When no pipe can be made, -1 is still sent, and size_now returns it as a value, not
            // as nullopt.
            if (pipe2(ends, O_CLOEXEC) == 0) {
                size = fcntl(ends[0], F_GETPIPE_SZ);
                (void)close(ends[0]);
                (void)close(ends[1]);
            }
            if (write(helper, &size, sizeof size) != static_cast<ssize_t>(sizeof size)) {
                _exit(1);
            }
        }
        _exit(0);
    }
    link_ = std::move(link.first);
}

new_pipe_probe::~new_pipe_probe() {
    link_.reset();
    // kill with 0 or -1 would signal a whole group of processes or more, hence the test. waitpid
    // then reaps the child so that no zombie stays.
    if (pid_ > 0) {
        (void)kill(pid_, SIGKILL);
        (void)waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> new_pipe_probe::size_now() {
    const char request = 'p';
    int size = -1;
    pollfd answer{link_.get(), POLLIN, 0};
    // The order keeps the read from blocking: it runs once poll has reported the socket ready
    // within 2 seconds. If the child has gone, the write fails with EPIPE, provided the caller
    // ignores SIGPIPE as the bench's main does; otherwise the signal would end the program.
    if (write(link_.get(), &request, 1) != 1 || poll(&answer, 1, 2000) != 1 ||
        read(link_.get(), &size, sizeof size) != static_cast<ssize_t>(sizeof size)) {
        return std::nullopt;
    }
    return size;
}

}  // namespace gateway
