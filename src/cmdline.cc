#include "config.h"

#include "cmdline.h"

#include <unistd.h>

#include <cstring>

#include "diag.h"
#include "io.h"

void usage() {
    errmsg(
        "tarnwick: monitor or modify a Perforce data stream\n"
        "\n"
        "Usage: tarnwick [--verbose] [--help] p4host user\n"
        "\n"
        "--help: print this message\n"
        "--verbose: print the data stream as it goes by\n"
        "--syslog: record each connection in the system log (auth facility)\n"
        "--version: print the version and exit\n"
        "p4host: Perforce host specification for the actual Perforce server\n"
        "user: New username to put in the stream\n"
        "\n"
        "Note that standard input and output should be connected to a Perforce\n"
        "client, and that any actual messages will be printed to standard\n"
        "error.  Nothing is printed if neither --verbose nor --help are specified.\n");
}

namespace {

// Waits, without sleeping, until a debugger attached to the process clears the flag.
void debug_wait() {
    // volatile forces a fresh read on each turn of the loop; nothing in the program changes q, so
    // without it the compiler could ignore the debugger's write.
    volatile int q = 1;
    errmsg("pid is %d\n", static_cast<int>(getpid()));
    while (q != 0) {
    }
}

bool starts_with_dashes(const char* arg) {
    // The second character is read only after a first dash, so an empty argument is not read past
    // its end. A single dash, as in "-x", makes a plain argument, not an option.
    return arg[0] == '-' && arg[1] == '-';
}

}  // namespace

std::optional<command_line> scan_command_line(int argc, char** argv, int& exit_status) {
    command_line line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--verbose") == 0) {
            verbose = true;
        } else if (std::strcmp(arg, "--syslog") == 0) {
            line.syslog = true;
        } else if (std::strcmp(arg, "--help") == 0) {
            verbose = true;
            usage();
            exit_status = 0;
            return std::nullopt;
        } else if (std::strcmp(arg, "--version") == 0) {
            static constexpr char version[] = "tarnwick " TARNWICK_VERSION "\n";
            exit_status = write_all(1, version, sizeof version - 1) ? 0 : 1;
            return std::nullopt;
        } else if (std::strcmp(arg, "--debug") == 0) {
            debug_wait();
        } else if (starts_with_dashes(arg)) {
            errmsg("Unrecognized option on command line\n");
            usage();
            exit_status = 1;
            return std::nullopt;
        } else if (line.server_address == nullptr) {
            line.server_address = arg;
        } else if (line.user == nullptr) {
            line.user = arg;
        } else {
            errmsg("Too many command line options\n");
            usage();
            exit_status = 1;
            return std::nullopt;
        }
    }
    if (line.user == nullptr) {
        errmsg("Too few command line options\n");
        usage();
        exit_status = 1;
        return std::nullopt;
    }
    return line;
}
