#include "relay_stream.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fd.h"
#include "stream.h"

namespace {

bool write_all(channel& to, const void* buf, size_t count) {
    iovec iov{const_cast<void*>(buf), count};
    return to.write_all(&iov, 1);
}

// Frames at most this long are gathered into one buffer before writing.
constexpr size_t gather_frame_max = 4096;
constexpr size_t gather_bytes = size_t{256} * 1024;
constexpr size_t read_chunk = size_t{1024} * 1024;

}  // namespace

ssize_t fd_channel::read_some(void* buf, size_t count) {
    return testlib::read_some(in_, buf, count);
}

bool fd_channel::write_all(iovec* iov, int iovcnt) {
    return testlib::write_all(out_, iov, iovcnt, testlib::deadline_after(testlib::forever));
}

bool stream_verifier::fail(const std::string& what) {
    if (error_.empty()) {
        error_ = what + " (frame " + std::to_string(done_) + ", byte " + std::to_string(offset_) +
                 " of " + std::to_string(t_->size()) + ")";
    }
    return false;
}

bool stream_verifier::matches(const unsigned char* data, size_t k) {
    const unsigned char* expected = t_->bytes.data() + offset_;
    size_t seq_begin = t_->seq_offset;
    size_t seq_end = seq_begin + frame_seq_len;
    size_t end = offset_ + k;
    // Outside the sequence number the frame is the template itself.
    auto same = [&](size_t from, size_t to) {
        return from >= to ||
               std::memcmp(data + (from - offset_), expected + (from - offset_), to - from) == 0;
    };
    bool ok = same(offset_, std::min(end, seq_begin)) && same(std::max(offset_, seq_end), end);
    if (ok && offset_ < seq_end && end > seq_begin) {
        unsigned char seq[frame_seq_len];
        encode_seq(done_, seq);
        for (size_t i = std::max(offset_, seq_begin); i < std::min(end, seq_end); ++i) {
            ok = ok && data[i - offset_] == seq[i - seq_begin];
        }
    }
    if (!ok) {
        for (size_t i = 0; i < k; ++i) {
            unsigned char want = expected[i];
            size_t at = offset_ + i;
            if (at >= seq_begin && at < seq_end) {
                unsigned char seq[frame_seq_len];
                encode_seq(done_, seq);
                want = seq[at - seq_begin];
            }
            if (data[i] != want) {
                offset_ = at;
                return fail("wrong byte");
            }
        }
    }
    return ok;
}

bool send_frames(channel& to, const frame_template& t, uint64_t first, uint64_t count) {
    if (t.size() <= gather_frame_max) {
        std::vector<unsigned char> batch;
        batch.reserve(gather_bytes + t.size());
        for (uint64_t i = first; i < first + count; ++i) {
            append_frame(t, i, batch);
            if (batch.size() >= gather_bytes) {
                if (!write_all(to, batch.data(), batch.size())) {
                    return false;
                }
                batch.clear();
            }
        }
        return write_all(to, batch.data(), batch.size());
    }
    const unsigned char* bytes = t.bytes.data();
    size_t after_seq = t.seq_offset + frame_seq_len;
    for (uint64_t i = first; i < first + count; ++i) {
        unsigned char seq[frame_seq_len];
        encode_seq(i, seq);
        iovec iov[3] = {{const_cast<unsigned char*>(bytes), t.seq_offset},
                        {seq, frame_seq_len},
                        {const_cast<unsigned char*>(bytes + after_seq), t.size() - after_seq}};
        if (!to.write_all(iov, 3)) {
            return false;
        }
    }
    return true;
}

bool receive_frames(channel& from, stream_verifier& v, uint64_t want) {
    thread_local std::vector<unsigned char> buf(read_chunk);
    uint64_t target = v.frames_done() + want;
    while (v.frames_done() < target) {
        ssize_t n = from.read_some(buf.data(), buf.size());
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

bool expect_end(channel& from, stream_verifier& v) {
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = from.read_some(buf, sizeof buf);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return v.fail(std::string("read failed: ") + std::strerror(errno));
        }
        return v.fail("bytes after the last frame");
    }
}
