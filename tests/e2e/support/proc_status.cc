/*
 * Answers questions about a process from its files and links under /proc, keeping nothing between
 * calls. The process may end during a look, so a file or directory that cannot be opened gives a
 * false or empty answer, not an error. The search for children reads each entry's parent through
 * the status reader, and the wait for poll repeats one look at the blocked system call.
 */
#include "e2e/support/proc_status.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include "stream.h"

namespace e2e {

namespace {

bool blocked_in_poll(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) {
        return false;  // "running", or gone
    }
#ifdef SYS_poll
    // Some architectures, arm64 for one, have only ppoll, hence the guard.
    if (number == SYS_poll) {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

}  // namespace

std::optional<std::string> status_field(const std::string& pid, const std::string& name) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon and tab keep "Seccomp" from matching "Seccomp_filters". For "PPid", a line of
        // "PPid:", a tab and "42" is cut after 4 + 2 characters, which leaves "42".
        if (line.starts_with(name + ":\t")) {
            return line.substr(name.size() + 2);
        }
    }
    return std::nullopt;
}

std::optional<std::string> status_field(pid_t pid, const std::string& name) {
    return status_field(std::to_string(pid), name);
}

bool wait_until_blocked_in_poll(pid_t pid) {
    testlib::deadline until = testlib::deadline_after(testlib::default_timeout);
    while (!blocked_in_poll(pid)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(testlib::milliseconds(5));
    }
    return true;
}

bool holds_process_descriptor(pid_t pid) {
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(directory.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* e = readdir(d)) {
        char target[64];
        const ssize_t n =
            readlink((directory + "/" + e->d_name).c_str(), target, sizeof target - 1);
        // readlink writes no terminating zero, so n bounds the comparison; "." and ".." are not
        // links and give -1.
        found = found ||
                (n > 0 && std::string_view(target, static_cast<size_t>(n)) == "anon_inode:[pidfd]");
    }
    closedir(d);
    return found;
}

std::vector<std::string> children_of(pid_t pid) {
    std::vector<std::string> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) {
        return found;
    }
    while (const dirent* e = readdir(d)) {
        // An entry without a readable status, such as "meminfo" or a process just gone, gives
        // nothing and is passed over.
        std::optional<std::string> parent = status_field(e->d_name, "PPid");
        if (parent && *parent == std::to_string(pid)) {
            found.emplace_back(e->d_name);
        }
    }
    closedir(d);
    return found;
}

std::map<int, std::string> descriptor_targets(pid_t pid) {
    std::map<int, std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return found;
    }
    while (const dirent* e = readdir(d)) {
        char target[256];
        const std::string link = dir + "/" + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // Also keeps out "." and "..", which atoi would turn into descriptor 0.
        if (n > 0) {
            found[std::atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
        }
    }
    closedir(d);
    return found;
}

}  // namespace e2e
