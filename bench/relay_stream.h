// Sending a run of frames and checking, byte for byte, a run of frames received, on either
// kind of end the benchmark has: descriptors or TLS.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "relay_frames.h"
#include "stream.h"

// Frames at most this long are gathered into one buffer before writing.
inline constexpr size_t gather_frame_max = 4096;
inline constexpr size_t gather_bytes = size_t{256} * 1024;
// The most one read takes.
inline constexpr size_t read_chunk = size_t{1024} * 1024;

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

// The ends below are testlib::peer_stream or testlib::tls_server_end: whatever has
// read_some(buf, count, timeout) and send(iov, iovcnt, timeout). The benchmark waits on them
// without a bound of their own: its alarm bounds the whole run.

// Writes frames first .. first+count-1 of t whole: small frames gathered into large writes,
// large ones written from the template without a copy. False when a write fails.
template <typename End>
bool send_frames(End& to, const frame_template& t, uint64_t first, uint64_t count) {
    const auto write = [&to](const unsigned char* bytes, size_t n) {
        iovec iov{const_cast<unsigned char*>(bytes), n};
        return to.send(&iov, 1, testlib::forever);
    };
    if (t.size() <= gather_frame_max) {
        std::vector<unsigned char> batch;
        batch.reserve(gather_bytes + t.size());
        for (uint64_t i = first; i < first + count; ++i) {
            append_frame(t, i, batch);
            if (batch.size() >= gather_bytes) {
                if (!write(batch.data(), batch.size())) {
                    return false;
                }
                batch.clear();
            }
        }
        return write(batch.data(), batch.size());
    }
    const unsigned char* bytes = t.bytes.data();
    size_t after_seq = t.seq_offset + frame_seq_len;
    for (uint64_t i = first; i < first + count; ++i) {
        unsigned char seq[frame_seq_len];
        encode_seq(i, seq);
        iovec iov[3] = {{const_cast<unsigned char*>(bytes), t.seq_offset},
                        {seq, frame_seq_len},
                        {const_cast<unsigned char*>(bytes + after_seq), t.size() - after_seq}};
        if (!to.send(iov, 3, testlib::forever)) {
            return false;
        }
    }
    return true;
}

// Reads into v until it has taken want more frames (no read past them is needed, as nothing
// more is sent before they are answered). False at end of stream, a read error or a wrong
// byte (v.error(), or "read failed"/"end of stream" put into v).
template <typename End>
bool receive_frames(End& from, stream_verifier& v, uint64_t want) {
    thread_local std::vector<unsigned char> buf(read_chunk);
    uint64_t target = v.frames_done() + want;
    while (v.frames_done() < target) {
        ssize_t n = from.read_some(buf.data(), buf.size(), testlib::forever);
        if (n < 0) {
            return v.fail(std::string("read failed: ") + std::strerror(errno));
        }
        if (n == 0) {
            return v.fail("end of stream");
        }
        if (!v.feed(buf.data(), static_cast<size_t>(n), [](uint64_t) {})) {
            return false;
        }
    }
    return true;
}

// Reads to the end of the stream; false if any byte arrives (the stream must end here).
template <typename End>
bool expect_end(End& from, stream_verifier& v) {
    unsigned char buf[4096];
    ssize_t n = from.read_some(buf, sizeof buf, testlib::forever);
    if (n == 0) {
        return true;
    }
    if (n < 0) {
        return v.fail(std::string("read failed: ") + std::strerror(errno));
    }
    return v.fail("bytes after the last frame");
}
