// The rsh: command's process group, ended however the filter ends: at the end of the
// connection, at a fatal exit, and on SIGTERM, SIGHUP or SIGINT, each time as at the end of
// the connection (see docs/design.md, "The rsh: command's group").
#pragma once
#include "base/config.h"

#include <sys/types.h>

#include <chrono>
#include <csignal>

// How long the command is given to end once its input has ended, and again once it has been
// asked to end (SIGTERM), before it is killed.
inline constexpr std::chrono::milliseconds command_exit_grace{1000};

// Installs the handlers of SIGTERM, SIGHUP and SIGINT (each one not inherited ignored) and the
// hook of exit() that end the watched command's group, if any. A signal then ends the filter
// by that signal with its default action, as it did before, once the group has ended; an exit
// keeps its status. Called once, at start, before a command is started.
void end_command_group_however_the_filter_ends();

// What the filter holds of a running command, by descriptor number.
struct watched_command {
    pid_t group = 0;        // the shell's process ID, which is the group's ID
    int process_fd = -1;    // readable once the shell has ended; -1 where the system gives none
    int to_command = -1;    // the filter's end of the command's standard input
    int from_command = -1;  // the filter's end of its standard output
};

// From now on the command's group is ended however the filter ends (one command at a time).
// The watch closes the command's two pipes when it ends the group: whoever closes one of them
// before says so first (forget_command_pipe).
void watch_command(const watched_command& command);

// The caller closes this pipe of the command's itself, now: the end no longer closes it.
void forget_command_pipe(int fd);

// Ends the watched command's group, as the end of the connection does: closes the command's
// pipes, then SIGTERM and, when something of the group is still there, SIGKILL, each after
// command_exit_grace at most; the shell reaped (the steps in docs/design.md, "The rsh:
// command's group"). Nothing when no command is watched.
void end_watched_command();

// Blocks SIGTERM, SIGHUP and SIGINT while a command is started, so that a signal that comes
// before its watch starts is handled once it has: the parent's mask comes back when this goes.
class termination_signals_held {
  public:
    termination_signals_held();
    ~termination_signals_held();
    termination_signals_held(const termination_signals_held&) = delete;
    termination_signals_held& operator=(const termination_signals_held&) = delete;

    // In the forked child, before it runs the command: the three signals' handlers set back to
    // the default action, then the mask the filter had. Async-signal-safe.
    void release_in_child() const;

  private:
    sigset_t saved_{};
};
