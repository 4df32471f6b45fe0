// The system calls behind the sizing of pipes (the decision is pipe_sizing.h's): the limits
// read at start, a descriptor's pipe size, the check that the account has room, the growth.
// Every failure is silent and leaves the pipe as it was.
#pragma once
#include "config.h"

#include <cstddef>

#include "pipe_sizing.h"

// Reads the system's limits on pipes (/proc/sys/fs); before the confinement, which allows no
// file to be opened. A limit that cannot be read counts as none to grow to.
pipe_limits read_pipe_limits();

// The size of the pipe fd is; 0 when it is not a pipe (a socket, a file, a terminal) or its
// size cannot be had.
size_t pipe_size_of(int fd);

// Whether the account could have this many more pages of pipes without passing its soft
// limit: asked of the system by making scratch pipes and growing them until they hold that
// many (which it refuses past the limit), then closing them.
bool account_has_free_pages(size_t pages, const pipe_limits& limits);

// Carries out the request on fd: its new size, or 0 when the pipe was left as it was (the
// request was empty, the account lacked room, or the system refused).
size_t grow_pipe(int fd, const pipe_request& request, const pipe_limits& limits);
