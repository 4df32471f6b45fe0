// What /proc shows of a running process: fields of its status (the seccomp mode, no new
// privileges, ...) and the system call it is blocked in, for tests of the confinement.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A field of /proc/PID/status ("Seccomp", "NoNewPrivs", ...), its value as written there;
// nothing when the process or the field is not there. pid may be "self".
std::optional<std::string> status_field(const std::string& pid, const std::string& name);
std::optional<std::string> status_field(pid_t pid, const std::string& name);

// Waits until the process sits in poll (the filter waiting for input), as /proc/PID/syscall
// shows the call a blocked process is in; false if it has not by the default timeout.
bool wait_until_blocked_in_poll(pid_t pid);

// Whether the process holds a process descriptor (pidfd_open's) among its descriptors.
bool holds_process_descriptor(pid_t pid);

// The processes whose parent is pid.
std::vector<std::string> children_of(pid_t pid);

// What each descriptor of the process names ("pipe:[1234]", "socket:[5678]", a path), by
// number, as its links in /proc/PID/fd read.
std::map<int, std::string> descriptor_targets(pid_t pid);

}  // namespace e2e
