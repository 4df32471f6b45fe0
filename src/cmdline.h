// The command line: options and the two arguments, in any order, and the usage text.
#pragma once
#include "config.h"

#include <optional>

struct command_line {
    const char* server_address = nullptr;  // the server argument, "p4host" in the usage text
    const char* user = nullptr;            // the only Perforce user this connection may act as
    bool syslog = false;                   // --syslog: records of the connection in the system log
};

// Scans the arguments in order. --verbose turns diagnostics on from where it stands, --syslog
// asks for the records of the connection wherever it stands; --help
// and --version act when they are reached. Returns the arguments, or the exit status when the
// process is to end now (0 after --help or --version, 1 for a command-line error, whose
// message is printed only after an earlier --verbose).
std::optional<command_line> scan_command_line(int argc, char** argv, int& exit_status);

// Prints the usage text through errmsg.
void usage();
