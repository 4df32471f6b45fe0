// The real filter (or any program) run as a child process with pipes for its standard input,
// output and error (or one socket for input and output), under deadlines (testlib's
// piped_child): a test talks to it as the client does and collects how it ended. This header also
// gives the end-to-end tests testlib's names.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "fd.h"
#include "loopback.h"
#include "stream.h"

namespace e2e {

using testlib::closed_port;
using testlib::deadline;
using testlib::deadline_after;
using testlib::default_timeout;
using testlib::exit_report;
using testlib::inherit_as;
using testlib::ipv6_loopback_missing;
using testlib::loopback;
using testlib::loopback_listener;
using testlib::milliseconds;
using testlib::peer_stream;
using testlib::pump_until;
using testlib::stdio_link;
using testlib::unique_fd;
using testlib::write_all;

struct spawn_options {
    std::vector<std::string> args;  // the arguments after the program name
    std::string program = TARNWICK_BINARY;
    // NAME=VALUE entries added to (or replacing in) ours; a bare NAME removes that variable.
    std::vector<std::string> env;
    // As testlib::launch::in_child.
    std::function<void()> in_child;
    // How the test, as the client, is joined to its standard input and output.
    testlib::stdio_link client = testlib::stdio_link::pipes;
};

// Whether the filter runs under a wrapper: TARNWICK_WRAPPER holds a command (for instance
// "valgrind --error-exitcode=99") that filter_process puts before the filter's own command
// line, and tarnwick-keys'. Other programs it starts are not wrapped.
bool filter_is_wrapped();

// The ways a client is joined to the filter, named for the rows of a test table.
struct client_kind {
    const char* name;
    stdio_link link;
};

inline constexpr client_kind client_kinds[] = {{"Pipes", stdio_link::pipes},
                                               {"Socket", stdio_link::socket}};

void PrintTo(const client_kind& kind, std::ostream* os);

// A piped child of the filter (or of another program); killed and reaped when it goes.
class filter_process : public testlib::piped_child {
  public:
    explicit filter_process(spawn_options options);
};

// How soon the filter must end once the client has gone: a second or two, more under a
// wrapper (valgrind) that slows its exit.
milliseconds prompt_end();

// Runs the filter with these arguments and standard input (then its end), and waits for it.
exit_report run_filter(std::vector<std::string> args, std::string_view input = {},
                       milliseconds timeout = default_timeout);

}  // namespace e2e
