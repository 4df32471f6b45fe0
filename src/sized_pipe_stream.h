// A stream over descriptors whose pipes grow when the traffic through them shows that it pays
// (pipe_sizing.h): the client's standard input and output, the rsh: command's pipes. A
// descriptor that is not a pipe is left alone.
#pragma once
#include "config.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "io.h"
#include "pipe_sizing.h"

// One pipe end of the filter's and the bytes that have passed through it.
class growing_pipe {
  public:
    // Reads the pipe's size now, so that the descriptor's kind is known before the
    // confinement.
    growing_pipe(int fd, const pipe_limits& limits);

    // Counts bytes that have passed; grows the pipe when the decision says so.
    void passed(size_t bytes) {
        moved_ += bytes;
        if (moved_ >= next_look_) {
            look();
        }
    }
    [[nodiscard]] size_t size() const { return size_; }

  private:
    void look();

    int fd_;
    pipe_limits limits_;
    size_t size_;
    uint64_t moved_ = 0;
    uint64_t next_look_;
};

class sized_pipe_stream final : public stream {
  public:
    // Descriptors owned elsewhere: the client's standard input and output, or an rsh:
    // command's pipes, whose owner ends the command's input when end_output says so (none:
    // as fd_stream does).
    sized_pipe_stream(int read_fd, int write_fd, const pipe_limits& limits,
                      std::function<bool()> end_output = {})
        : input_(read_fd, limits),
          output_(write_fd, limits),
          io_(read_fd, write_fd),
          end_output_(std::move(end_output)) {}

    ssize_t read_some(void* buf, size_t count) override;
    ssize_t write_some(const iovec* iov, int iovcnt) override;
    [[nodiscard]] int input_fd() const override { return io_.input_fd(); }
    [[nodiscard]] int output_fd() const override { return io_.output_fd(); }
    bool end_output() override { return end_output_ ? end_output_() : io_.end_output(); }

  private:
    growing_pipe input_;
    growing_pipe output_;
    fd_stream io_;
    std::function<bool()> end_output_;
};
