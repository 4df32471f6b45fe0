// A stream over descriptors whose pipes hold pages only while the traffic needs them: the
// client's standard input and output, the rsh: command's pipes (see docs/design.md, "The pipe
// budget"). A descriptor that is not a pipe is left alone.
#pragma once
#include "base/config.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/io.h"
#include "pipes/pipe_account.h"

// One pipe end of the filter's, sized as its traffic says.
class sized_pipe {
  public:
    // Reads the pipe's size now, so that the descriptor's kind is known before the
    // confinement. fd < 0: nothing.
    sized_pipe(int fd, pipe_account& account);

    // A read of that many bytes from the pipe.
    void read(size_t bytes) {
        if (size_ != 0 && read_filled_pipe(bytes, size_)) {
            filled();
        }
    }
    // A write the pipe did not take whole (a part of it, or EAGAIN).
    void write_cut_short() {
        if (size_ != 0) {
            filled();
        }
    }
    // The connection has moved nothing for that long.
    void idle(std::chrono::milliseconds idle_for);

    [[nodiscard]] size_t size() const { return size_; }

  private:
    void filled();
    // Asks for the state's request and takes the new size.
    void apply(const pipe_state& state);

    int fd_;
    pipe_account* account_;
    size_t size_;
    size_t start_size_;
};

class sized_pipe_stream final : public stream {
  public:
    // Descriptors owned elsewhere: the client's standard input and output, or an rsh:
    // command's pipes, whose owner ends the command's input when end_output says so (none:
    // as fd_stream does). quiet_fd, when not < 0, is a descriptor the filter holds and does not
    // write (standard error without --verbose): its pipe is only given back when the
    // connection idles.
    sized_pipe_stream(int read_fd, int write_fd, pipe_account& account,
                      std::function<bool()> end_output = {}, int quiet_fd = -1)
        : input_(read_fd, account),
          output_(write_fd, account),
          quiet_(quiet_fd, account),
          io_(read_fd, write_fd),
          end_output_(std::move(end_output)) {}

    ssize_t read_some(void* buf, size_t count) override;
    ssize_t write_some(const iovec* iov, int iovcnt) override;
    [[nodiscard]] int input_fd() const override { return io_.input_fd(); }
    [[nodiscard]] int output_fd() const override { return io_.output_fd(); }
    bool end_output() override { return end_output_ ? end_output_() : io_.end_output(); }
    // Gives the pipes back.
    void release_idle_memory(std::chrono::milliseconds idle_for) override;

  private:
    sized_pipe input_;
    sized_pipe output_;
    sized_pipe quiet_;
    fd_stream io_;
    std::function<bool()> end_output_;
};
