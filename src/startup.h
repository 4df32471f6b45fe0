// The process's footing before any peer is reached: standard descriptors that are open, broken
// pipes reported as failed writes instead of killing the filter, and ended children kept for
// the filter to reap.
#pragma once
#include "config.h"

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing the
// filter opens later (the server's socket) can take a standard descriptor's number and
// receive its diagnostics. Ends the process when /dev/null cannot be opened.
void open_missing_standard_descriptors();

// Ignores SIGPIPE, so that a peer that has gone away is a failed write, remembering the
// inherited disposition for the programs the filter starts.
void ignore_broken_pipes();

// In a child about to run another program: gives SIGPIPE back its inherited disposition.
void restore_inherited_broken_pipes();

// Sets SIGCHLD back to its default action, whatever the filter inherited: ignored (or with
// SA_NOCLDWAIT), the system would reap the rsh: command's shell the moment it ended, and its
// process ID, the group's, could be another process's by the time the filter signals the
// group. The command gets the default action too.
void restore_default_child_exits();
