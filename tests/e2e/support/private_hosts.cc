/*
 * Writes a temporary hosts file and lets a child process see it as /etc/hosts while the machine's
 * own stays as it is. The constructor creates the file and the destructor removes it; an empty
 * path_ means there is none. in_child() gives the hook that mounts it, and unusable() runs getent
 * through that same hook to check what the name resolves to.
 */
#include "e2e/support/private_hosts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/filter_process.h"

namespace e2e {

private_hosts::private_hosts() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tarnwick-hosts-XXXXXX";
    // mkstemp fills in the X's in place, so path_ then holds the real name.
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
        path_.clear();
        return;
    }
    const std::string text = std::string(
                                 "127.0.0.1\tlocalhost\n"
                                 "::1\t\tlocalhost ip6-localhost ip6-loopback\n"
                                 "ff02::1\t\tip6-allnodes\n"
                                 "ff02::2\t\tip6-allrouters\n") +
                             "127.0.0.1 " + both_families + "\n::1 " + both_families +
                             "\n127.0.0.1 " + named_twice + "\n127.0.0.1 " + named_twice +
                             "\n::1 " + named_twice + "\n";
    const unique_fd owned(fd);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        (void)unlink(path_.c_str());
        path_.clear();
    }
}

private_hosts::~private_hosts() {
    if (!path_.empty()) {
        (void)unlink(path_.c_str());
    }
}

std::function<void()> private_hosts::in_child() const {
    // Points into path_, so this object must outlive every use of the returned function.
    const char* path = path_.c_str();
    return [path] {
        // Making the whole tree private first keeps the bind mount from propagating back to the
        // parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            _exit(125);
        }
    };
}

std::string private_hosts::unusable() const {
    if (path_.empty()) {
        return "cannot write a hosts file";
    }
    spawn_options probe;
    probe.program = "/usr/bin/getent";
    probe.args = {"ahosts", both_families};
    probe.in_child = in_child();
    filter_process getent(std::move(probe));
    const exit_report r = getent.wait();
    if (r.status == 125) {
        return "cannot mount a hosts file of its own (needs root and unshare -m)";
    }
    if (r.status != 0) {
        return "getent ahosts " + std::string(both_families) + " ended with status " +
               std::to_string(r.status) + ": " + r.err;
    }
    std::vector<std::string> streams;
    // getent lists an address once per socket type; keeping the STREAM lines counts it once, so
    // "::1 STREAM both.test" adds "::1".
    for (size_t at = 0; at < r.out.size();) {
        const size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        if (line.find("STREAM") != std::string::npos) {
            streams.push_back(line.substr(0, line.find(' ')));
        }
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    // Sorting makes the resolver's order irrelevant ('1' sorts before ':'), while a repeated
    // address still fails the comparison.
    std::sort(streams.begin(), streams.end());
    if (streams != std::vector<std::string>{"127.0.0.1", "::1"}) {
        return std::string(both_families) + " does not resolve to 127.0.0.1 and ::1 here: " + r.out;
    }
    return {};
}

}  // namespace e2e
