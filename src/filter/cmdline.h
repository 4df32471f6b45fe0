// The command line: options and the two arguments, in any order, and the usage text.
#pragma once
#include "base/config.h"

#include "base/result.h"

struct command_line {
    const char* server_address = nullptr;  // the server argument, "p4host" in the usage text
    const char* user = nullptr;            // the only Perforce user this connection may act as
    bool syslog = false;                   // --syslog: records of the connection in the system log
};

// Scans the arguments in order: --verbose turns diagnostics on from where it stands, --syslog
// counts wherever it stands. --help and --version do their work and end the process where they
// stand (status 0; 1 if the version cannot be written). A command-line error is a failure
// whose message is the error and the usage text, for the caller to print (errmsg prints it
// only after an earlier --verbose) before it ends with status 1.
result<command_line> scan_command_line(int argc, char** argv);
