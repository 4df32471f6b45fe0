/*
 * Checks received bytes against the frame they should form, where only the sequence number differs
 * from one frame to the next. feed() passes pieces that never cross a frame's end, and done_ and
 * offset_ say where each piece belongs.
 */
#include "relay_stream.h"

#include <cstring>

// Keeps the first error only, and returns false so that callers can return its result directly.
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
    // Compares the parts before and after the sequence number; a part the piece does not reach is
    // empty and passes.
    bool ok = same(offset_, std::min(end, seq_begin)) && same(std::max(offset_, seq_end), end);
    if (ok && offset_ < seq_end && end > seq_begin) {
        unsigned char seq[frame_seq_len];
        encode_seq(done_, seq);
        for (size_t i = std::max(offset_, seq_begin); i < std::min(end, seq_end); ++i) {
            ok = ok && data[i - offset_] == seq[i - seq_begin];
        }
    }
    if (!ok) {
        // Only a mismatch pays for this byte-by-byte pass, which moves offset_ to the first wrong
        // byte so that fail() reports its place.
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
