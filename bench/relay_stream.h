// Sending a run of frames and checking, byte for byte, a run of frames received.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>
#include <sys/uio.h>

#include "relay_frames.h"

// One end of a connection as the benchmark reads and writes it: descriptors, or TLS on a
// socket.
class channel {
  public:
    channel() = default;
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;
    virtual ~channel() = default;

    // One read of at most count bytes: the number read, 0 at the end, -1 on failure.
    virtual ssize_t read_some(void* buf, size_t count) = 0;
    // Writes every byte of the iovcnt buffers (the array is scratch space); false on failure.
    virtual bool write_all(iovec* iov, int iovcnt) = 0;
};

// Descriptors owned elsewhere: one read, one written (the same one for a socket).
class fd_channel final : public channel {
  public:
    fd_channel(int in, int out) : in_(in), out_(out) {}
    ssize_t read_some(void* buf, size_t count) override;
    bool write_all(iovec* iov, int iovcnt) override;

  private:
    int in_;
    int out_;
};

// Checks a received byte stream against frames 0 .. count-1 of a template, in pieces of any
// size. Stops at the first wrong byte and keeps a description of it.
class stream_verifier {
  public:
    stream_verifier(const frame_template& t, uint64_t count) : t_(&t), count_(count) {}

    // Checks the next n bytes; calls on_frame(index) after each frame that completes.
    // False at a wrong byte or a byte past the last frame (see error()).
    template <typename OnFrame>
    bool feed(const unsigned char* data, size_t n, OnFrame&& on_frame) {
        while (n > 0) {
            if (done_ == count_) {
                return fail("bytes after the last frame");
            }
            size_t k = std::min(n, t_->size() - offset_);
            if (!matches(data, k)) {
                return false;
            }
            data += k;
            n -= k;
            offset_ += k;
            if (offset_ == t_->size()) {
                offset_ = 0;
                on_frame(done_++);
            }
        }
        return true;
    }

    uint64_t frames_done() const { return done_; }
    bool complete() const { return done_ == count_ && offset_ == 0; }
    const std::string& error() const { return error_; }
    bool fail(const std::string& what);

  private:
    // Compares k bytes at the current offset of the current frame.
    bool matches(const unsigned char* data, size_t k);

    const frame_template* t_;
    uint64_t count_;
    uint64_t done_ = 0;
    size_t offset_ = 0;
    std::string error_;
};

// Writes frames first .. first+count-1 of t whole: small frames gathered into large writes,
// large ones written from the template without a copy. False when a write fails.
bool send_frames(channel& to, const frame_template& t, uint64_t first, uint64_t count);

// Reads into v until it has taken want more frames (no read past them is needed, as nothing
// more is sent before they are answered). False at end of stream, a read error or a wrong
// byte (v.error(), or "read failed"/"end of stream" put into v).
bool receive_frames(channel& from, stream_verifier& v, uint64_t want);

// Reads to the end of the stream; false if any byte arrives (the stream must end here).
bool expect_end(channel& from, stream_verifier& v);
