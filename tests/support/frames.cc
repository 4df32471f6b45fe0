/*
 * Builds frames for the end-to-end tests and takes received bytes apart again. Encoding and
 * decoding go through wire_model, with entries copied to and from its own type. split_frames cuts
 * a byte stream into whole frames and a rest, and describe prints that result as text for failure
 * messages. The fixed replies are spelled out byte by byte instead, so they do not depend on the
 * encoder.
 */
#include "support/frames.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "wire_model.h"

namespace e2e {

namespace {

// A value as a test would write it: printable bytes as they are, others escaped.
std::string readable(std::string_view value) {
    std::string text;
    for (char ch : value) {
        // isprint is undefined for negative values, which a plain char may hold; the shift below
        // needs the unsigned value too. Byte 0x1F comes out as \x1F.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            text += "\\n";
        } else if (std::isprint(c) != 0) {
            text += ch;
        } else {
            static const char digits[] = "0123456789ABCDEF";
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
    }
    return text;
}

}  // namespace

std::string frame_of(const entries& message) {
    wire_model::message m;
    for (const entry& e : message) {
        m.push_back({e.key, e.value});
    }
    return wire_model::frame_of(wire_model::encode(m));
}

std::string frame_with_payload(std::string_view payload) {
    return wire_model::frame_of(payload);
}

std::optional<entries> decode_payload(std::string_view payload) {
    std::optional<wire_model::message> m = wire_model::decode(payload);
    if (!m) {
        return std::nullopt;
    }
    entries message;
    for (const wire_model::entry& e : *m) {
        message.push_back({e.key, e.value});
    }
    return message;
}

// Stops at the first frame that is not all there and leaves it, header included, in rest; with
// nothing cut, rest is empty.
frame_split split_frames(std::string_view bytes) {
    frame_split split;
    while (bytes.size() >= wire_model::header_len) {
        auto len = static_cast<size_t>(wire_model::length_word(bytes, 1));
        // The loop condition keeps this subtraction from wrapping.
        if (bytes.size() - wire_model::header_len < len) {
            break;
        }
        split.frames.emplace_back(bytes.substr(0, wire_model::header_len + len));
        bytes.remove_prefix(wire_model::header_len + len);
    }
    split.rest = std::string(bytes);
    return split;
}

// The view points into the frame, which must outlive it and hold at least a header; otherwise
// substr throws.
std::string_view payload_of(std::string_view frame) {
    return frame.substr(wire_model::header_len);
}

std::string describe(std::string_view bytes) {
    frame_split split = split_frames(bytes);
    std::ostringstream text;
    for (const std::string& f : split.frames) {
        std::optional<entries> message = decode_payload(payload_of(f));
        if (!message) {
            text << "(malformed payload of " << f.size() - wire_model::header_len << " bytes)\n";
            continue;
        }
        const char* blank = "";
        for (const entry& e : *message) {
            text << blank << e.key << '=' << readable(e.value);
            blank = " ";
        }
        text << '\n';
    }
    if (!split.rest.empty()) {
        text << "(" << split.rest.size() << " bytes of a cut frame)\n";
    }
    return text.str();
}

// Pairs up hex digits and skips everything else, so spacing is free: "5E" gives 5 * 16 + 14 = 94.
// An odd last digit is dropped.
std::string hex(std::string_view text) {
    std::string bytes;
    int high = -1;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            continue;
        }
        int digit = std::isdigit(static_cast<unsigned char>(c)) != 0
                        ? c - '0'
                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes += static_cast<char>(high * 16 + digit);
            high = -1;
        }
    }
    return bytes;
}

// Lowest byte first: 56 becomes 38 00 00 00.
std::string length_word(uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((value >> shift) & 0xFF);
    }
    return bytes;
}

std::string refusal_bytes() {
    using namespace std::string_literals;
    // The header's 5E announces 94 payload bytes: 5 + 4 + 56 + 1 for the first entry and 5 + 4 +
    // 18 + 1 for the second. Changing the text means changing both its length word and the header.
    // The s suffix keeps the NUL bytes, at which a plain literal would be cut.
    const std::string error = hex("5E 5E 00 00 00") + "data\0"s + length_word(56) +
                              "You are not authorized to access Perforce as this user.\n\0"s +
                              "func\0"s + length_word(18) + "client-OutputError\0"s;
    const std::string release =
        hex("11 11 00 00 00 66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00");
    return error + release;
}

std::string release2_bytes() {
    // Here 0x12 announces 18 payload bytes: 5 + 4 + 9.
    return hex("12 12 00 00 00 66 75 6E 63 00 08 00 00 00 72 65 6C 65 61 73 65 32 00");
}

std::string read_fixture(std::string_view name) {
    std::string path = std::string(TARNWICK_FIXTURES) + "/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read fixture " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace e2e
