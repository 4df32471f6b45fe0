#include "config.h"

#include "sized_pipe_stream.h"

#include <limits>

#include "pipe_system.h"

namespace {
constexpr uint64_t never = std::numeric_limits<uint64_t>::max();
}  // namespace

growing_pipe::growing_pipe(int fd, const pipe_limits& limits)
    : fd_(fd),
      limits_(limits),
      size_(fd >= 0 ? pipe_size_of(fd) : 0),
      next_look_(size_ == 0 ? never : busy_pipe_bytes) {}

void growing_pipe::look() {
    const pipe_request request = pipe_size_to_ask(moved_, size_, limits_);
    if (request.size == 0) {
        next_look_ = never;
        return;
    }
    if (const size_t grown = grow_pipe(fd_, request, limits_); grown > 0) {
        size_ = grown;
        next_look_ = never;
        return;
    }
    // Refused (the account lacked room): asked again when the traffic has doubled, so that
    // a long transfer may still be helped once other sessions have ended.
    next_look_ = moved_ > never / 2 ? never : 2 * moved_;
}

ssize_t sized_pipe_stream::read_some(void* buf, size_t count) {
    const ssize_t n = io_.read_some(buf, count);
    if (n > 0) {
        input_.passed(static_cast<size_t>(n));
    }
    return n;
}

ssize_t sized_pipe_stream::write_some(const iovec* iov, int iovcnt) {
    const ssize_t n = io_.write_some(iov, iovcnt);
    if (n > 0) {
        output_.passed(static_cast<size_t>(n));
    }
    return n;
}
