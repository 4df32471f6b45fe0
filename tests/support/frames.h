// Wire bytes for the end-to-end tests: frames built with the codec, frame streams taken
// apart and described readably, the refusal's fixed bytes, and the captured client traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// One payload entry as plain strings.
struct entry {
    std::string key;
    std::string value;
    bool operator==(const entry&) const = default;
};
using entries = std::vector<entry>;

// The frame of these entries, in order (check byte, length word, payload).
std::string frame_of(const entries& message);

// The frame of a payload given as bytes (well-formed or not).
std::string frame_with_payload(std::string_view payload);

// The entries of a payload; none when it is malformed.
std::optional<entries> decode_payload(std::string_view payload);

// A byte stream taken apart into whole frames (headers included) and what is left over.
struct frame_split {
    std::vector<std::string> frames;
    std::string rest;
};
frame_split split_frames(std::string_view bytes);

// The payload of one whole frame.
std::string_view payload_of(std::string_view frame);

// A readable account of a byte stream for failure messages: one line per frame
// ("func=release data=..."), then any bytes left over.
std::string describe(std::string_view bytes);

// Bytes from hex text such as "11 11 00 00 00" (blanks are ignored).
std::string hex(std::string_view text);

// The four bytes of a little-endian length word.
std::string length_word(uint32_t value);

// What a refused client receives: the 99-byte client-OutputError frame, then the 22-byte
// release frame. Written out byte by byte, apart from the codec under test.
std::string refusal_bytes();
// The 23-byte release2 frame that answers a server's release.
std::string release2_bytes();

// A file of tests/fixtures, whole.
std::string read_fixture(std::string_view name);

}  // namespace e2e
