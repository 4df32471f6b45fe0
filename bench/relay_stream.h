// Sending a run of frames and checking, byte for byte, a run of frames received.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay_frames.h"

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

// Writes frames first .. first+count-1 of t to fd whole: small frames gathered into large
// writes, large ones written from the template without a copy. False when a write fails.
bool send_frames(int fd, const frame_template& t, uint64_t first, uint64_t count);

// Reads from fd into v until it has taken want more frames (no read past them is needed, as
// nothing more is sent before they are answered). False at end of stream, a read error or a
// wrong byte (v.error(), or "read failed"/"end of stream" put into v).
bool receive_frames(int fd, stream_verifier& v, uint64_t want);

// Reads fd to its end; false if any byte arrives (the stream must end here).
bool expect_end(int fd, stream_verifier& v);
