// What each command of tarnwick-keys does: lookup, write, list, trust, the usage text and the
// version. Problems go to standard error; standard output gets only the command's result.
#pragma once
#include "base/config.h"

#include "keys/keys_cmdline.h"

// Carries out the command and returns the exit status: lookup 0 whether or not a user owns the
// key (1 when the command cannot be written, the offered key is no key, or the directory cannot
// be read); write and list 1 when anything was left out or went wrong; trust as
// trust_server (keys/trust_command.h).
int run_keys_command(const keys_invocation& invocation);
