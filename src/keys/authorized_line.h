// The authorized_keys line of one key: restrict, and the forced command that runs the filter
// for the key's user, every word quoted for the shell (see docs/design.md, "The keys tree's
// rules", "The authorized_keys line").
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>

#include "base/result.h"
#include "keys/key_file.h"

// What the forced command runs: the filter's path, its options and the server argument.
struct forced_command {
    std::string binary;    // the filter, an absolute path
    bool verbose = false;  // --verbose
    bool syslog = false;   // --syslog
    std::string server;    // the filter's server argument, as it is to reach it
};

// Whether the command can be written: the binary an absolute path, the server not empty and
// not beginning with '-' (the filter would read it as an option), and neither holding a double
// quote, a backslash or a control byte. The failure is the whole diagnostic.
result<void> check_forced_command(const forced_command& command);

// The word as the shell is to read it back: as it is when it holds only letters, digits and
// "_./:@%+=,-" (and is not empty), else in single quotes, each single quote in it written
// '\'' (a backslash sshd leaves alone: no double quote follows it).
std::string shell_quoted(std::string_view word);

// restrict,command="exec BINARY [--verbose] [--syslog] SERVER USER" TYPE KEY [COMMENT], without a
// newline, for a command that check_forced_command accepts and a user that
// is_plain_user_name accepts.
std::string authorized_keys_line(const forced_command& command, std::string_view user,
                                 const public_key& key);
