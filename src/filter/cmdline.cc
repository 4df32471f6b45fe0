/*
 * Turns the argument vector into a command_line in one pass from left to right, acting on some
 * options the moment they are met. The two positional results are pointers into argv, not copies.
 * Errors come back as a failure carrying the usage text, while --help and --version leave through
 * std::exit.
 */
#include "base/config.h"

#include "filter/cmdline.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/diag.h"
#include "base/io.h"

namespace {

// Byte for byte as sites know it; "New username" predates the check, which never renames.
constexpr char usage_text[] =
    "tarnwick: monitor or modify a Perforce data stream\n"
    "\n"
    "Usage: tarnwick [--verbose] [--help] p4host user\n"
    "\n"
    "--help: print this message\n"
    "--verbose: print the data stream as it goes by\n"
    "--syslog: record each connection in the system log (authpriv)\n"
    "--version: print the version and exit\n"
    "p4host: Perforce host specification for the actual Perforce server\n"
    "user: New username to put in the stream\n"
    "\n"
    "Note that standard input and output should be connected to a Perforce\n"
    "client, and that any actual messages will be printed to standard\n"
    "error.  Nothing is printed if neither --verbose nor --help are specified.";

// A command-line error: its line, then the usage text.
failure usage_error(const char* message) {
    return failure{std::string(message) + '\n' + usage_text};
}

// Waits, without sleeping, until a debugger attached to the process clears the flag.
void debug_wait() {
    // volatile makes each test read q from memory; otherwise the compiler could assume it stays 1
    // and a debugger's write would go unseen.
    volatile int q = 1;
    errmsg("pid is %d\n", static_cast<int>(getpid()));
    while (q != 0) {
    }
}

bool starts_with_dashes(const char* arg) {
    // The second byte is read only after a leading '-', so an empty argument is not read past its
    // terminator.
    return arg[0] == '-' && arg[1] == '-';
}

}  // namespace

result<command_line> scan_command_line(int argc, char** argv) {
    command_line line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--verbose") == 0) {
            verbose = true;
        } else if (std::strcmp(arg, "--syslog") == 0) {
            line.syslog = true;
        } else if (std::strcmp(arg, "--help") == 0) {
            // errmsg prints only under verbose, so it is turned on before the usage text is sent.
            verbose = true;
            errmsg("%s\n", usage_text);
            std::exit(0);
        } else if (std::strcmp(arg, "--version") == 0) {
            static constexpr char version[] = "tarnwick " TARNWICK_VERSION "\n";
            std::exit(fd_write_all(1, version, sizeof version - 1) ? 0 : 1);
        } else if (std::strcmp(arg, "--debug") == 0) {
            debug_wait();
        } else if (starts_with_dashes(arg)) {
            return usage_error("Unrecognized option on command line");
        } else if (line.server_address == nullptr) {
            // Only a double dash marks an option: "-x" would land here as the address.
            line.server_address = arg;
        } else if (line.user == nullptr) {
            line.user = arg;
        } else {
            return usage_error("Too many command line options");
        }
    }
    // user is filled only after server_address, so this one test covers both being absent.
    if (line.user == nullptr) {
        return usage_error("Too few command line options");
    }
    return line;
}
