// A second, deliberately plain reading of the wire format (frames, entries, the release rule),
// written apart from the filter's own code so that the relay fuzzer can predict what each side
// may receive without trusting the code it checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire_model {

inline constexpr size_t header_len = 5;

// The four-byte little-endian length word that starts at offset at of s.
inline uint64_t length_word(std::string_view s, size_t at) {
    uint64_t v = 0;
    for (size_t i = 4; i-- > 0;) {
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

// The four bytes of a length word.
inline std::string length_bytes(uint64_t v) {
    std::string out(4, '\0');
    for (size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

// One frame as it appeared in a stream; the stream's last frame may be cut short.
struct frame {
    std::string wire;        // the bytes as they came (all of them when whole)
    uint64_t announced = 0;  // the length word, when the header came whole
    bool whole = false;

    [[nodiscard]] std::string_view payload() const {
        return std::string_view(wire).substr(header_len);
    }
};

// Cuts a byte stream into its frames, back to back.
inline std::vector<frame> split(std::string_view s) {
    std::vector<frame> frames;
    size_t pos = 0;
    while (pos < s.size()) {
        frame f;
        size_t left = s.size() - pos;
        if (left >= header_len) {
            f.announced = length_word(s, pos + 1);
            f.whole = left - header_len >= f.announced;
        }
        size_t take = f.whole ? header_len + static_cast<size_t>(f.announced) : left;
        f.wire = std::string(s.substr(pos, take));
        frames.push_back(std::move(f));
        pos += take;
    }
    return frames;
}

// A frame as the filter must send it on: the same length word and payload, and a check byte
// that is the XOR of the four length bytes, whatever check byte came in.
inline std::string with_check_byte(std::string wire) {
    wire[0] = static_cast<char>(wire[1] ^ wire[2] ^ wire[3] ^ wire[4]);
    return wire;
}

// A whole frame around a payload.
inline std::string frame_of(std::string_view payload) {
    return with_check_byte(std::string(1, '\0') + length_bytes(payload.size()) +
                           std::string(payload));
}

struct entry {
    std::string key;
    std::string value;
};
using message = std::vector<entry>;

// Decodes a payload into its entries; nothing when any entry is malformed.
inline std::optional<message> decode(std::string_view payload) {
    message out;
    uint64_t n = payload.size();
    uint64_t at = 0;
    while (at < n) {
        uint64_t key_end = at;
        while (key_end < n && payload[key_end] != '\0') {
            ++key_end;
        }
        if (key_end == n || n - (key_end + 1) < 4) {
            return std::nullopt;
        }
        uint64_t len = length_word(payload, key_end + 1);
        uint64_t value_at = key_end + 5;
        if (value_at + len + 1 > n || payload[value_at + len] != '\0') {
            return std::nullopt;
        }
        out.push_back({std::string(payload.substr(at, key_end - at)),
                       std::string(payload.substr(value_at, len))});
        at = value_at + len + 1;
    }
    return out;
}

// Encodes entries into a payload.
inline std::string encode(const message& m) {
    std::string out;
    for (const entry& e : m) {
        out += e.key;
        out += '\0';
        out += length_bytes(e.value.size());
        out += e.value;
        out += '\0';
    }
    return out;
}

// The first entry with this key, or nullptr.
inline const entry* first(const message& m, std::string_view key) {
    for (const entry& e : m) {
        if (e.key == key) {
            return &e;
        }
    }
    return nullptr;
}
inline entry* first(message& m, std::string_view key) {
    for (entry& e : m) {
        if (e.key == key) {
            return &e;
        }
    }
    return nullptr;
}

// Whether a server's func value asks for a release2 answer: a leading piece of "release"
// (the empty value included), or "release" followed by a zero byte and anything.
inline bool counts_as_release(std::string_view v) {
    constexpr std::string_view word = "release";
    if (v.size() <= word.size()) {
        return word.substr(0, v.size()) == v;
    }
    return v.substr(0, word.size()) == word && v[word.size()] == '\0';
}

// The messages the filter itself writes.
inline const std::string& refusal_error_frame() {
    static const std::string f =
        frame_of(encode({{"data", "You are not authorized to access Perforce as this user.\n"},
                         {"func", "client-OutputError"}}));
    return f;
}
inline const std::string& refusal_release_frame() {
    static const std::string f = frame_of(encode({{"func", "release"}}));
    return f;
}
inline const std::string& release2_frame() {
    static const std::string f = frame_of(encode({{"func", "release2"}}));
    return f;
}

}  // namespace wire_model
