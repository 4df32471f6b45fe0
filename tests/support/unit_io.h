// Descriptors and children for the unit tests: socket pairs and pipes (testlib's), code run
// in a forked child, reads bounded by a deadline, a
// capture of standard error, and signal dispositions restored on scope exit.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "child_process.h"
#include "fd.h"

namespace unit_support {

using testlib::fd_pair;
using testlib::make_pipe;
using testlib::make_socketpair;

// A function run in a forked child, which ends with its result; its standard error is
// collected by wait(). The child first closes the descriptors of close_in_child.
class child_process : public testlib::piped_child {
  public:
    explicit child_process(std::function<int()> body, std::vector<int> close_in_child = {});
};
using child_outcome = testlib::exit_report;

// Four pipes standing for the four descriptors of a connection, for user "alice".
struct four_pipes {
    fd_pair client_in = make_pipe();   // the filter writes the client's input
    fd_pair client_out = make_pipe();  // the filter reads what the client sends
    fd_pair server_in = make_pipe();
    fd_pair server_out = make_pipe();

    // The client's and the server's streams on the filter's ends of the pipes.
    [[nodiscard]] fd_stream client() const {
        return {client_out.first.get(), client_in.second.get()};
    }
    [[nodiscard]] fd_stream server() const {
        return {server_out.first.get(), server_in.second.get()};
    }
};

// Reads until count bytes have arrived, the stream ends or timeout_ms has passed.
std::string read_for(int fd, size_t count, int timeout_ms = 5000);

// Reads until the stream ends or timeout_ms has passed.
std::string read_to_end(int fd, int timeout_ms = 5000);

// Whether fd has input (or an end of stream) within timeout_ms.
bool readable_within(int fd, int timeout_ms);

// Bytes waiting in a socket or pipe, as FIONREAD reports them.
int bytes_waiting(int fd);

// Sets a socket's send buffer size (the system may round it).
void set_send_buffer(int fd, int bytes);

// Points descriptor 2 at a pipe while it lives; text() restores it and returns what came.
class stderr_capture {
  public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;

    // Restores descriptor 2 (once) and returns everything written to it meanwhile.
    std::string text();

  private:
    testlib::unique_fd saved_;
    testlib::unique_fd read_end_;
    std::string text_;
};

// Installs a disposition for one signal and restores the previous one on scope exit.
class signal_guard {
  public:
    signal_guard(int signo, const struct sigaction& action);
    ~signal_guard();
    signal_guard(const signal_guard&) = delete;
    signal_guard& operator=(const signal_guard&) = delete;

  private:
    int signo_;
    struct sigaction old_ {};
};

// A disposition that ignores the signal.
struct sigaction ignore_action();

}  // namespace unit_support
