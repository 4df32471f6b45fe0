/*
 * Makes the bench's messages and streams so that either end can work out the bytes it should
 * receive from a session number and an index, without keeping what was sent. Hellos, requests and
 * replies are built whole and compared as strings, and hello_session finds which session a new
 * connection belongs to. bulk_stream sends one prepared run of frames over and over, changing only
 * their sequence numbers, and checks arriving bytes against the template at any offset.
 */
#include "gateway_traffic.h"

#include <algorithm>
#include <cstring>

#include "pseudo_random.h"
#include "wire_model.h"

namespace gateway {

namespace {

constexpr size_t request_data = 200;    // about a p4 fstat of one file
constexpr size_t reply_data = 2000;     // and its answer
constexpr size_t bulk_payload = 65536;  // a frame of a transfer
constexpr size_t bulk_frames_at_once = 16;

// The bytes of a message's data: the same on both ends for the same session and index.
std::string data_of(uint32_t session, uint64_t n, uint64_t kind, size_t size) {
    // The parts of the seed stay apart while n is below 2^38 and the session below 2^24: kind has
    // the low two bits, n the next 38. Session 0, index 5 gives 21 for a request (kind 1) and 22
    // for its reply (kind 2).
    testlib::rng random((uint64_t{session} << 40) ^ (n << 2) ^ kind);
    return testlib::random_bytes(random, size);
}

}  // namespace

std::string hello_request(uint32_t session) {
    return wire_model::frame_of({{"func", "user-hello"},
                                 {"user", std::string(bench_user)},
                                 {"session", std::to_string(session)}});
}

std::string hello_reply(uint32_t session) {
    return wire_model::frame_of({{"func", "client-hello"}, {"session", std::to_string(session)}});
}

// An empty result with bad false means that more bytes are needed; with bad true the stream does
// not begin with a hello. The length is tested before waiting for the rest, so an overlong frame
// is refused from its header.
std::optional<uint32_t> hello_session(std::string_view stream, size_t& frame_size, bool& bad) {
    bad = false;
    if (stream.size() < wire_model::header_len) {
        return std::nullopt;
    }
    const uint64_t length = wire_model::length_word(stream, 1);
    if (length > 256) {
        bad = true;
        return std::nullopt;
    }
    frame_size = wire_model::header_len + length;
    if (stream.size() < frame_size) {
        return std::nullopt;
    }
    const std::optional<wire_model::message> m =
        wire_model::decode(stream.substr(wire_model::header_len, length));
    if (m) {
        for (const wire_model::entry& e : *m) {
            // At most nine digits, so the value fits 32 bits and stoul cannot throw.
            if (e.key == "session" && !e.value.empty() && e.value.size() < 10 &&
                std::all_of(e.value.begin(), e.value.end(),
                            [](char c) { return c >= '0' && c <= '9'; })) {
                const auto session = static_cast<uint32_t>(std::stoul(e.value));
                // Building the hello again and comparing it whole also refuses another user, extra
                // entries or a number like 007, which would come back as 7.
                if (hello_request(session) == stream.substr(0, frame_size)) {
                    return session;
                }
            }
        }
    }
    bad = true;
    return std::nullopt;
}

std::string interactive_request(uint32_t session, uint64_t n) {
    return wire_model::frame_of({{"func", "user-fstat"},
                                 {"user", std::string(bench_user)},
                                 {"session", std::to_string(session)},
                                 {"seq", std::to_string(n)},
                                 {"data", data_of(session, n, 1, request_data)}});
}

std::string interactive_reply(uint32_t session, uint64_t n) {
    return wire_model::frame_of({{"func", "client-FstatInfo"},
                                 {"session", std::to_string(session)},
                                 {"seq", std::to_string(n)},
                                 {"data", data_of(session, n, 2, reply_data)}});
}

bulk_stream::bulk_stream(bool from_client)
    : template_(make_frame_template(bulk_payload, from_client ? bench_user : std::string_view(),
                                    from_client ? 1 : 2)) {
    for (size_t i = 0; i < bulk_frames_at_once; ++i) {
        append_frame(template_, i, run_);
    }
}

// Rewrites only the sequence numbers, as the frames are otherwise alike. It must run between runs:
// with part of the run sent, a frame under way would change.
void bulk_stream::stamp_run(uint64_t first_index) {
    for (size_t i = 0; i < bulk_frames_at_once; ++i) {
        encode_seq(first_index + i, run_.data() + i * template_.size() + template_.seq_offset);
    }
}

std::string_view bulk_stream::unsent() const {
    return {reinterpret_cast<const char*>(run_.data()) + at_, run_.size() - at_};
}

// n may not exceed what unsent() gave, or at_ would step over the end and never wrap. After the
// first 16 frames sent_ / size is 16, so the run is stamped 16 to 31.
void bulk_stream::sent(size_t n) {
    sent_ += n;
    at_ += n;
    if (at_ == run_.size()) {
        at_ = 0;
        stamp_run(sent_ / template_.size());
    }
}

// Takes pieces cut anywhere and changes no state. Were a frame 1000 bytes long, offset 2300 would
// be byte 300 of frame 2. Each pass compares up to the next edge of the sequence number or the
// frame's end, so it always moves on by at least one byte.
bool bulk_stream::matches(uint64_t offset, std::string_view bytes) const {
    const uint64_t size = template_.size();
    const auto* expected = reinterpret_cast<const char*>(template_.bytes.data());
    while (!bytes.empty()) {
        const uint64_t frame = offset / size;
        const auto at = static_cast<size_t>(offset % size);
        size_t run = 0;
        if (at >= template_.seq_offset && at < template_.seq_offset + frame_seq_len) {
            unsigned char seq[frame_seq_len];
            encode_seq(frame, seq);
            run = std::min(bytes.size(), template_.seq_offset + frame_seq_len - at);
            if (std::memcmp(bytes.data(), seq + (at - template_.seq_offset), run) != 0) {
                return false;
            }
        } else {
            const size_t end =
                at < template_.seq_offset ? template_.seq_offset : static_cast<size_t>(size);
            run = std::min(bytes.size(), end - at);
            if (std::memcmp(bytes.data(), expected + at, run) != 0) {
                return false;
            }
        }
        bytes.remove_prefix(run);
        offset += run;
    }
    return true;
}

}  // namespace gateway
