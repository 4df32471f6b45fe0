// The process's footing before any peer is reached: standard descriptors that are open,
// memory that cannot be had reported as a fatal error, broken pipes reported as failed writes
// instead of killing the filter, ended children kept for the filter to reap, memory given back as
// soon as it is freed, and the client's descriptors made non-blocking.
#pragma once
#include "base/config.h"

#include "base/io.h"

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing the
// filter opens later (the server's socket) can take a standard descriptor's number and
// receive its diagnostics. Ends the process when /dev/null cannot be opened.
void open_missing_standard_descriptors();

// Makes a failed operator new end the process through fatal, with the system's convention
// ("operator new() failed: ..."), instead of an uncaught exception and abort.
void install_out_of_memory_handler();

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

// Has every large block (a frame larger than the relay's buffer, the buffers themselves) in a
// mapping of its own, returned to the system when freed, instead of kept in the heap below a
// threshold that grows with each such block: an idle connection holds no memory of its
// busiest moment.
void give_large_blocks_back_when_freed();

// Makes the client's descriptors non-blocking, as the relay needs them, and has their flags
// put back when the process exits, fatal exits included, for whoever shares them (the shell
// of a terminal). Ends the process when that fails.
void make_client_nonblocking(const client_ends& client);

// Gives the client's descriptors back the flags they had; async-signal-safe, for an end by a
// signal, which runs no exit hook.
void restore_client_flags();
