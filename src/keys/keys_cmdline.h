// The command line of tarnwick-keys and its usage text.
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>

#include "keys/authorized_line.h"
#include "base/result.h"

enum class keys_action { lookup, write, list, help, version, trust };

struct keys_invocation {
    keys_action action = keys_action::help;
    std::string keys_dir = "/etc/tarnwick/keys";  // --keys DIR
    forced_command command;                       // --tarnwick PATH, the options, SERVER
    std::string type;                             // lookup: the offered key's type
    std::string key;                              // lookup: the offered key, base64
    std::string file;                             // write: the file to write
    bool yes = false;                             // trust --yes: the entries written
    bool replace = false;                         // trust --replace: changed keys too
    // trust --fingerprint FP: the only key written, in upper case; empty without it.
    std::string fingerprint;
};

// Reads
//   [--keys DIR] [--tarnwick PATH] lookup [--syslog] [--verbose] SERVER TYPE KEY
//   [--keys DIR] [--tarnwick PATH] write  [--syslog] [--verbose] SERVER FILE
//   [--keys DIR] [--tarnwick PATH] list
//   trust [--yes] [--replace] SERVER
//   trust --fingerprint FP [--replace] SERVER
//   --help | --version
// The options after lookup and write may stand anywhere among their arguments, as on the
// filter's own command line; so may those of trust, whose SERVER goes in command.server and
// --replace only with --yes or --fingerprint. FP is a key fingerprint as trust prints it (20
// hex pairs joined by colons), in either case. default_binary is the filter's path without
// --tarnwick. The failure is the diagnostic, without the usage text.
result<keys_invocation> read_keys_command_line(int argc, const char* const* argv,
                                               std::string_view default_binary);

// The usage text.
std::string_view keys_usage();
