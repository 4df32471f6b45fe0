// A system log of the test's own. The filter always writes to /dev/log, so the filter runs in
// a private mount namespace where a directory of the test is bound over /dev: it holds the
// test's datagram socket as "log" and the device nodes a program may open (null, zero, ...),
// bound from the real /dev. Nothing outside the filter's namespace changes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace e2e {

// One datagram as syslog(3) sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
struct syslog_datagram {
    int priority = -1;  // facility * 8 + level
    std::string ident;
    pid_t pid = -1;
    std::string message;
};

// The parts of a datagram; none when it does not have that form (a newline in it included).
std::optional<syslog_datagram> parse_syslog_datagram(std::string_view datagram);

class syslog_sink {
  public:
    // Makes the directory and binds the socket; throws when either fails.
    syslog_sink();
    // Removes the socket, the placeholders and the directory.
    ~syslog_sink();
    syslog_sink(const syslog_sink&) = delete;
    syslog_sink& operator=(const syslog_sink&) = delete;

    // Why a program cannot be run with this log here (a private mount namespace is not
    // allowed, for instance), or empty when it can. Found out once, by trying in a child.
    static std::string unavailable_reason();

    // For spawn_options::in_child: enters the namespace and binds the directory over /dev;
    // when that fails the child ends with status 126 before the program starts.
    [[nodiscard]] std::function<void()> in_child() const;

    // Stands for a log daemon that restarts: the socket is closed and a new one bound at the
    // same path, so that a program's connection to the old one is gone.
    void restart();

    // Stands for a log daemon that has stopped reading: the socket's queue is filled, from a
    // socket of the sink's own, until a sender would have to wait. take() then gives those
    // datagrams first, each "filler".
    void fill();

    // As a system's /dev/log: a process of any account may log (the directory searchable,
    // the socket writable by everyone), for a program run as another user.
    void open_to_every_account();

    // Stands for a system without a log daemon: there is no /dev/log.
    void remove();

    // Takes every datagram that has arrived by now (the filter has ended: it has sent
    // them all), in the order they came.
    std::vector<std::string> take();

  private:
    void bind_socket();
    // In a child: the namespace and the mounts; the errno of the first failure, or 0.
    [[nodiscard]] int enter() const;

    std::string dir_;
    std::string socket_path_;
    std::vector<std::string> nodes_;         // "/dev/NAME" paths that exist, in the same order ...
    std::vector<std::string> placeholders_;  // ... as their placeholders in the directory
    std::vector<std::string> links_;
    testlib::unique_fd socket_;
    testlib::unique_fd filler_;
};

}  // namespace e2e
