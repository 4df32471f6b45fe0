// The command line of tarnwick-keys and its usage text.
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>

#include "base/result.h"
#include "keys/authorized_line.h"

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

// Reads the command line in the forms of keys_usage(), --keys and --tarnwick before any
// command (the rules in docs/design.md, "The tarnwick-keys command line"). default_binary is
// the filter's path without --tarnwick. The failure is the diagnostic, without the usage text.
result<keys_invocation> read_keys_command_line(int argc, const char* const* argv,
                                               std::string_view default_binary);

// The usage text.
std::string_view keys_usage();
