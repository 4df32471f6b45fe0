/*
 * Builds and takes apart wire bytes for the tests. Entries are encoded into a payload, the payload
 * gets a five-byte header (check byte, then length), and split_frames walks such frames back into
 * payloads. The captured traffic takes that last path from the fixture files. Malformed hex, a cut
 * stream or a missing fixture throws, so bad test data cannot pass for a result.
 */
#include "support/unit_wire.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace unit_support {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

// Appends the 4-byte little-endian form of n.
void append_length(std::string& out, size_t n) {
    // Lowest byte first: 258 gives 02 01 00 00. Bits above the 32nd are dropped.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
}

// The caller makes sure that four bytes exist from at on.
size_t length_at(std::string_view bytes, size_t at) {
    size_t n = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Without the unsigned char step a byte such as 0x80 could be sign-extended and set all
        // the higher bits of n.
        n |= static_cast<size_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return n;
}

}  // namespace

std::string hex(std::string_view text) {
    std::string out;
    // The first digit of a pair waits here, -1 meaning none, so blanks may even split a pair: "1
    // 1" is the byte 0x11.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n')
            continue;
        int digit = hex_digit(c);
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        // A negative char would index before the digits.
        auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
        out.push_back(' ');
    }
    return out;
}

std::string encode_entries(const std::vector<entry>& entries) {
    std::string out;
    for (const entry& e : entries) {
        out += e.key;
        out.push_back('\0');
        append_length(out, e.value.size());
        out += e.value;
        out.push_back('\0');
    }
    return out;
}

std::string frame(std::string_view payload) {
    std::string out(1, '\0');
    append_length(out, payload.size());
    // The check byte is the XOR of the four length bytes and does not cover the payload: length
    // 258 gives 02 ^ 01 = 03. Its place was reserved above so that the length lands at offsets 1
    // to 4.
    out[0] = static_cast<char>(out[1] ^ out[2] ^ out[3] ^ out[4]);
    out += payload;
    return out;
}

std::string frame_of(const std::vector<entry>& entries) {
    return frame(encode_entries(entries));
}

std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(TARNWICK_FIXTURES) + "/" + name, std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split_frames(std::string_view stream) {
    std::vector<std::string> payloads;
    size_t at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 5)
            throw std::runtime_error("stream ends inside a header");
        size_t n = length_at(stream, at + 1);
        // Subtracting from the size, which the check above keeps from going below zero, avoids the
        // overflow that at + 5 + n could have with a huge length.
        if (stream.size() - at - 5 < n)
            throw std::runtime_error("stream ends inside a payload");
        payloads.emplace_back(stream.substr(at + 5, n));
        at += 5 + n;
    }
    return payloads;
}

std::vector<std::string> capture_payloads() {
    std::vector<std::string> all;
    for (const char* name : {"info.bin", "x-run.bin"}) {
        // The payloads are copies, so they outlive the fixture's bytes, a temporary that may be
        // gone once the loop runs.
        for (std::string& p : split_frames(read_fixture(name)))
            all.push_back(std::move(p));
    }
    return all;
}

}  // namespace unit_support
