/*
 * Makes the load test's traffic and checks it on arrival. A frame_source draws sizes, payloads and
 * check bytes from a generator seeded by session and direction, so two sources built with the same
 * arguments give the same frames in the same order. A frame_checker owns such a source and
 * compares arriving bytes with the relayed form of each frame, loading the next one when the
 * current one is used up. The hello functions write and read the frame that ties a server
 * connection to its session.
 */
#include "load_frames.h"

#include <algorithm>

namespace load {

std::string frame(std::string_view payload, bool wrong_check_byte) {
    std::string wire = wire_model::frame_with_payload(payload);
    if (wrong_check_byte) {
        // XOR with a nonzero value changes the byte whatever it was, so the check byte is sure to
        // be wrong.
        wire[0] = static_cast<char>(wire[0] ^ 0x5A);
    }
    return wire;
}

std::string hello_frame(uint32_t session) {
    return wire_model::frame_of({{"func", "protocol"}, {"client", std::to_string(session)}});
}

std::optional<uint32_t> hello_session(std::string_view wire) {
    if (wire.size() < wire_model::header_len) {
        return std::nullopt;
    }
    std::optional<wire_model::message> m = wire_model::decode(wire.substr(wire_model::header_len));
    if (!m || m->size() != 2 || (*m)[0] != wire_model::entry{"func", "protocol"} ||
        (*m)[1].key != "client") {
        return std::nullopt;
    }
    const std::string& digits = (*m)[1].value;
    // Nine digits at most, so the largest value, 999999999, fits in 32 bits and stoul cannot
    // throw.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::stoul(digits));
}

frame_source::frame_source(uint32_t session, direction dir, size_t budget)
    : rng_(uint64_t{session} * 2 + (dir == direction::to_client ? 1 : 0)),
      dir_(dir),
      budget_(budget) {}

size_t frame_source::draw_size() {
    uint64_t bucket = rng_.below(10);
    if (bucket < 4) {
        return rng_.below(64);
    }
    if (bucket < 7) {
        return 64 + rng_.below(4096 - 64);
    }
    if (bucket < 9) {
        return 4096 + rng_.below(65536 - 4096);
    }
    return 65536 + rng_.below(262144 - 65536);
}

std::string frame_source::client_payload(size_t size) {
    std::string data = testlib::random_bytes(rng_, size);
    switch (rng_.below(20)) {
        case 0:
            return {};  // an empty message: passed on, the check stays as it was
        case 1:
        case 2:
            return wire_model::encode({{"func", "client-Ping"}, {"data", data}});  // no user
        case 3:
        case 4:
            return wire_model::encode({{"user", "alice"}, {"user", "mallory"}, {"data", data}});
        case 5:
            return wire_model::encode({{"", data}, {"user", "alice"}, {"func", "user-files"}});
        default:
            return wire_model::encode({{"func", "user-data"}, {"user", "alice"}, {"data", data}});
    }
}

bool frame_source::next(std::string& as_sent, std::string& as_relayed) {
    if (produced_ >= budget_) {
        return false;
    }
    // The size is capped by what is left, but encoding adds to the client payloads, so the total
    // can pass the budget.
    size_t size = std::min(draw_size(), budget_ - produced_);
    std::string payload =
        dir_ == direction::to_server ? client_payload(size) : testlib::random_bytes(rng_, size);
    as_sent = frame(payload, rng_.below(16) == 0);
    as_relayed = wire_model::with_check_byte(as_sent);
    // An empty payload counts as one byte, so each call moves towards the budget and the stream
    // ends.
    produced_ += std::max<size_t>(payload.size(), 1);
    ++frames_;
    return true;
}

size_t frame_checker::feed(std::string_view bytes) {
    size_t taken = 0;
    while (taken < bytes.size() && fault_.empty()) {
        // When complete() returns false here it has filled expected_, so the loop goes round to
        // compare. When it returns true, expected_ is still empty and the next check leaves the
        // loop.
        if (expected_.empty() && !complete()) {
            continue;  // complete() has loaded the next frame
        }
        if (expected_.empty()) {
            break;  // the last frame is in: the rest is not the source's
        }
        std::string_view rest = bytes.substr(taken);
        size_t n = std::min(rest.size(), expected_.size());
        if (rest.substr(0, n) != std::string_view(expected_).substr(0, n)) {
            fault_ = "frame " + std::to_string(source_.frames()) + " differs after " +
                     std::to_string(checked_) + " correct bytes";
            break;
        }
        expected_.erase(0, n);
        taken += n;
        checked_ += n;
    }
    return taken;
}

// Not a plain query: between frames it draws the next one into expected_, and returns true only
// when the source has none left.
bool frame_checker::complete() {
    if (!expected_.empty()) {
        return false;
    }
    std::string as_sent;
    if (!exhausted_ && source_.next(as_sent, expected_)) {
        return false;
    }
    exhausted_ = true;
    return true;
}

}  // namespace load
