#include "load_frames.h"

#include <algorithm>

namespace load {

namespace {

std::string length_bytes(uint64_t v) {
    std::string out(4, '\0');
    for (size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

uint64_t length_at(std::string_view s, size_t at) {
    uint64_t v = 0;
    for (size_t i = 4; i-- > 0;) {
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

// Random bytes, any values.
std::string random_bytes(rng& r, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = r.next();
        for (size_t j = i; j < std::min(n, i + 8); ++j) {
            out[j] = static_cast<char>(v & 0xFF);
            v >>= 8;
        }
    }
    return out;
}

}  // namespace

std::string encode(const std::vector<entry>& entries) {
    std::string out;
    for (const auto& [key, value] : entries) {
        out += key;
        out += '\0';
        out += length_bytes(value.size());
        out += value;
        out += '\0';
    }
    return out;
}

std::optional<std::vector<entry>> decode(std::string_view payload) {
    std::vector<entry> out;
    size_t at = 0;
    while (at < payload.size()) {
        size_t key_end = payload.find('\0', at);
        if (key_end == std::string_view::npos || payload.size() - key_end - 1 < 4) {
            return std::nullopt;
        }
        uint64_t len = length_at(payload, key_end + 1);
        size_t value_at = key_end + 5;
        if (len >= payload.size() - value_at || payload[value_at + len] != '\0') {
            return std::nullopt;
        }
        out.emplace_back(std::string(payload.substr(at, key_end - at)),
                         std::string(payload.substr(value_at, len)));
        at = value_at + len + 1;
    }
    return out;
}

std::string frame(std::string_view payload, bool wrong_check_byte) {
    std::string wire = mended(std::string(1, '\0') + length_bytes(payload.size()));
    if (wrong_check_byte) {
        wire[0] = static_cast<char>(wire[0] ^ 0x5A);
    }
    return wire + std::string(payload);
}

std::string mended(std::string wire) {
    wire[0] = static_cast<char>(wire[1] ^ wire[2] ^ wire[3] ^ wire[4]);
    return wire;
}

std::optional<size_t> frame_length(std::string_view bytes) {
    if (bytes.size() < 5) {
        return std::nullopt;
    }
    return static_cast<size_t>(length_at(bytes, 1));
}

std::string hello_frame(uint32_t session) {
    return frame(encode({{"func", "protocol"}, {"client", std::to_string(session)}}));
}

std::optional<uint32_t> hello_session(std::string_view wire) {
    std::optional<std::vector<entry>> m = decode(wire.substr(5));
    if (!m || m->size() != 2 || (*m)[0] != entry{"func", "protocol"} || (*m)[1].first != "client") {
        return std::nullopt;
    }
    const std::string& digits = (*m)[1].second;
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(std::stoul(digits));
}

const std::string& refusal_bytes() {
    static const std::string bytes = [] {
        using namespace std::string_literals;
        std::string error = "\x5E\x5E\x00\x00\x00"s + "data\0"s + "\x38\x00\x00\x00"s +
                            "You are not authorized to access Perforce as this user.\n\0"s +
                            "func\0"s + "\x12\x00\x00\x00"s + "client-OutputError\0"s;
        std::string release =
            "\x11\x11\x00\x00\x00"s + "func\0"s + "\x07\x00\x00\x00"s + "release\0"s;
        return error + release;
    }();
    return bytes;
}

const std::string& release_frame() {
    static const std::string bytes = frame(encode({{"func", "release"}}));
    return bytes;
}

const std::string& release2_bytes() {
    using namespace std::string_literals;
    static const std::string bytes =
        "\x12\x12\x00\x00\x00"s + "func\0"s + "\x08\x00\x00\x00"s + "release2\0"s;
    return bytes;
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
    std::string data = random_bytes(rng_, size);
    switch (rng_.below(20)) {
        case 0:
            return {};  // an empty message: passed on, the check stays as it was
        case 1:
        case 2:
            return encode({{"func", "client-Ping"}, {"data", data}});  // no user
        case 3:
        case 4:
            return encode({{"user", "alice"}, {"user", "mallory"}, {"data", data}});
        case 5:
            return encode({{"", data}, {"user", "alice"}, {"func", "user-files"}});
        default:
            return encode({{"func", "user-data"}, {"user", "alice"}, {"data", data}});
    }
}

bool frame_source::next(std::string& as_sent, std::string& as_relayed) {
    if (produced_ >= budget_) {
        return false;
    }
    size_t size = std::min(draw_size(), budget_ - produced_);
    std::string payload =
        dir_ == direction::to_server ? client_payload(size) : random_bytes(rng_, size);
    as_sent = frame(payload, rng_.below(16) == 0);
    as_relayed = mended(as_sent);
    produced_ += std::max<size_t>(payload.size(), 1);
    ++frames_;
    return true;
}

size_t frame_checker::feed(std::string_view bytes) {
    size_t taken = 0;
    while (taken < bytes.size() && fault_.empty()) {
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
