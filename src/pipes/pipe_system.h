// The system calls behind the sizing of pipes (the decision is pipe_sizing.h's): the limits
// read at start, a descriptor's pipe size, the account's room asked of the system, a pipe's
// new size. None of them reports anything. See docs/design.md, "The pipe budget".
#pragma once
#include "base/config.h"

#include <cstddef>
#include <cstdint>

#include "pipes/pipe_sizing.h"

// Reads the system's limits on pipes (/proc/sys/fs); called before the confinement. A limit
// that cannot be read is 0.
pipe_limits read_pipe_limits();

// The size of the pipe fd is; 0 when it is not a pipe (a socket, a file, a terminal) or its
// size cannot be had.
size_t pipe_size_of(int fd);

enum class room_answer : uint8_t {
    granted,    // the account has the room
    refused,    // the system refused it for the account's limit
    not_asked,  // it could not be asked (no scratch pipe could be made, a limit that needs
                // too many of them)
};

// Whether the account could have this many more pages of pipes without passing its soft
// limit, asked by taking them in scratch pipes for a moment, then closed.
room_answer ask_account_room(size_t pages, const pipe_limits& limits);

enum class resize_outcome : uint8_t {
    resized,
    busy,     // the pipe holds more than the new size (EBUSY): it may shrink later
    refused,  // a growth past the account's soft limit (or fs.pipe-max-size) refused (EPERM)
    failed,   // any other failure: not a pipe any more, a size the system does not take
};

struct resize_result {
    resize_outcome outcome = resize_outcome::failed;
    size_t size = 0;  // the pipe's new size once resized
};

// Sets the size of fd's pipe (F_SETPIPE_SZ).
resize_result resize_pipe(int fd, size_t size);
