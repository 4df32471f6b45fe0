// Wire bytes for the unit tests: hex text, an encoder and framer of their own (written apart
// from the codec under test), the captured client traffic, and decoded lists as plain values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace unit_support {

// Bytes from hex text such as "11 11 00 00 00" (blanks are ignored).
std::string hex(std::string_view text);

// Hex text of bytes, two digits and a blank per byte, for failure messages.
std::string to_hex(std::string_view bytes);

// One payload entry as plain strings.
struct entry {
    std::string key;
    std::string value;
    bool operator==(const entry&) const = default;
};

// The payload of these entries: key, 00, little-endian value length, value, 00.
std::string encode_entries(const std::vector<entry>& entries);

// The wire form of a payload: check byte, length word, payload.
std::string frame(std::string_view payload);

// The frame of these entries.
std::string frame_of(const std::vector<entry>& entries);

// The raw bytes of a file in the fixtures directory.
std::string read_fixture(const std::string& name);

// The payloads of the frames of a stream laid back to back (the stream must be whole).
std::vector<std::string> split_frames(std::string_view stream);

// Every payload of the captured client traffic (all frames of every capture).
std::vector<std::string> capture_payloads();

}  // namespace unit_support
