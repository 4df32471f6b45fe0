#include "base/config.h"

#include "pipes/sized_pipe_stream.h"

#include <cerrno>

#include "pipes/pipe_system.h"

sized_pipe::sized_pipe(int fd, pipe_account& account)
    : fd_(fd), account_(&account), size_(fd >= 0 ? pipe_size_of(fd) : 0), start_size_(size_) {}

void sized_pipe::filled() {
    apply({size_, start_size_, true, {}});
}

void sized_pipe::idle(std::chrono::milliseconds idle_for) {
    if (size_ != 0) {
        apply({size_, start_size_, false, idle_for});
    }
}

void sized_pipe::apply(const pipe_state& state) {
    const pipe_request request = pipe_size_to_ask(state, account_->room(), account_->limits());
    if (const size_t got = account_->resize(fd_, request); got > 0) {
        size_ = got;
    }
}

ssize_t sized_pipe_stream::read_some(void* buf, size_t count) {
    const ssize_t n = io_.read_some(buf, count);
    if (n > 0) {
        input_.read(static_cast<size_t>(n));
    }
    return n;
}

ssize_t sized_pipe_stream::write_some(const iovec* iov, int iovcnt) {
    const ssize_t n = io_.write_some(iov, iovcnt);
    if (n < 0) {
        if (errno == EAGAIN) {
            output_.write_cut_short();
            errno = EAGAIN;
        }
        return n;
    }
    size_t offered = 0;
    for (int i = 0; i < iovcnt && offered <= static_cast<size_t>(n); ++i) {
        offered += iov[i].iov_len;
    }
    if (static_cast<size_t>(n) < offered) {
        output_.write_cut_short();
    }
    return n;
}

void sized_pipe_stream::release_idle_memory(std::chrono::milliseconds idle_for) {
    input_.idle(idle_for);
    output_.idle(idle_for);
    quiet_.idle(idle_for);
}
