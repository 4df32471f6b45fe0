#include "support/frames.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "codec.h"
#include "netjunk.h"
#include "packet.h"
#include "pair.h"

namespace e2e {

namespace {

std::string frame_of_packet(const packet& p) {
    unsigned char header[packet_header_len];
    packet_header(p, header);
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(p.data.get()), p.len);
    return bytes;
}

// A value as a test would write it: printable bytes as they are, others escaped.
std::string readable(std::string_view value) {
    std::string text;
    for (char ch : value) {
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
    pair_list head;
    pair_list* tail = &head;
    for (const entry& e : message) {
        *tail = new_pair(e.key, e.value);
        tail = &(*tail)->next;
    }
    return frame_of_packet(pair_to_packet(head.get()));
}

std::string frame_with_payload(std::string_view payload) {
    packet p = new_packet(payload.size());
    std::copy(payload.begin(), payload.end(), p.data.get());
    return frame_of_packet(p);
}

std::optional<entries> decode_payload(std::string_view payload) {
    payload_walk walk(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    entries message;
    payload_entry e;
    while (walk.next(e)) {
        message.push_back({std::string(e.key), std::string(e.value)});
    }
    if (walk.fault() != payload_fault::none) {
        return std::nullopt;
    }
    return message;
}

frame_split split_frames(std::string_view bytes) {
    frame_split split;
    while (bytes.size() >= packet_header_len) {
        size_t len = read_p4_long(reinterpret_cast<const unsigned char*>(bytes.data()) + 1);
        if (bytes.size() - packet_header_len < len) {
            break;
        }
        split.frames.emplace_back(bytes.substr(0, packet_header_len + len));
        bytes.remove_prefix(packet_header_len + len);
    }
    split.rest = std::string(bytes);
    return split;
}

std::string_view payload_of(std::string_view frame) {
    return frame.substr(packet_header_len);
}

std::string describe(std::string_view bytes) {
    frame_split split = split_frames(bytes);
    std::ostringstream text;
    for (const std::string& f : split.frames) {
        std::optional<entries> message = decode_payload(payload_of(f));
        if (!message) {
            text << "(malformed payload of " << f.size() - packet_header_len << " bytes)\n";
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

std::string length_word(uint32_t value) {
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((value >> shift) & 0xFF);
    }
    return bytes;
}

std::string refusal_bytes() {
    using namespace std::string_literals;
    const std::string error = hex("5E 5E 00 00 00") + "data\0"s + length_word(56) +
                              "You are not authorized to access Perforce as this user.\n\0"s +
                              "func\0"s + length_word(18) + "client-OutputError\0"s;
    const std::string release =
        hex("11 11 00 00 00 66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00");
    return error + release;
}

std::string release2_bytes() {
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
