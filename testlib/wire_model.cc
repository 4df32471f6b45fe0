/*
 * Builds and takes apart length-prefixed frames and the key/value entries inside them, and renders
 * both as text. Going in, encode lays out the entries and frame_with_payload puts the header
 * before them; coming out, split cuts a stream by its length words and decode reads a payload's
 * entries. One parser, read_entries, serves both decode and first_fault, so the two agree on what
 * is malformed. Splitting doesn't verify the check byte. Apart from a few constant frames built on
 * first use, the functions share no changing state.
 */
#include "wire_model.h"

#include <sstream>
#include <stdexcept>

namespace wire_model {

namespace {

constexpr std::string_view hex_chars = "0123456789abcdef";

// Appends \xHH for one byte.
void append_hex_escape(std::string& out, unsigned char c) {
    out += "\\x";
    out += hex_chars[c >> 4];
    out += hex_chars[c & 0xF];
}

// Appends one byte in readable form; inside quotes a '"' is escaped, outside it need not be.
void append_readable(std::string& out, char c, bool quoted) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\0':
            out += "\\0";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '"':
            out += quoted ? "\\\"" : "\"";
            return;
        default:
            break;
    }
    // Where char is signed, bytes from 0x80 up are negative; the cast gives them their value from
    // 128 to 255 before the comparison and the hex digits.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
        append_hex_escape(out, u);
    } else {
        out += c;
    }
}

}  // namespace

// The caller must make sure that at + 4 bytes exist, as the indexing is unchecked. The highest
// byte is taken first: 02 01 00 00 gives 0, 0, 1 and then 0x102, which is 258.
uint64_t length_word(std::string_view s, size_t at) {
    uint64_t v = 0;
    // Testing before the decrement lets the unsigned index run from 3 down to 0 and stop without
    // wrapping round.
    for (size_t i = 4; i-- > 0;) {
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}

// Keeps the low 32 bits only, lowest byte first: 258 becomes 02 01 00 00.
std::string length_bytes(uint64_t v) {
    std::string out(4, '\0');
    for (size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

std::vector<frame> split(std::string_view s) {
    std::vector<frame> frames;
    size_t pos = 0;
    while (pos < s.size()) {
        frame f;
        size_t left = s.size() - pos;
        // Checked first so that the length word can be read, and so that the subtraction below
        // can't wrap. A shorter rest keeps announced at 0 and whole false.
        if (left >= header_len) {
            f.announced = length_word(s, pos + 1);
            f.whole = left - header_len >= f.announced;
        }
        // A cut frame takes all that is left, which ends the loop. With 12 bytes and a first
        // length of 3, the first frame takes 8 and the last 4 form a cut one.
        size_t take = f.whole ? header_len + static_cast<size_t>(f.announced) : left;
        f.wire = std::string(s.substr(pos, take));
        frames.push_back(std::move(f));
        pos += take;
    }
    return frames;
}

std::vector<std::string> whole_frames(std::string_view stream) {
    std::vector<std::string> frames;
    for (frame& f : split(stream)) {
        if (!f.whole) {
            // A cut frame of 5 bytes or more has its whole header, so it's the payload that is
            // short.
            throw std::runtime_error(f.wire.size() < header_len ? "stream ends inside a header"
                                                                : "stream ends inside a payload");
        }
        frames.push_back(std::move(f.wire));
    }
    return frames;
}

std::vector<std::string> whole_payloads(std::string_view stream) {
    std::vector<std::string> payloads;
    for (const std::string& f : whole_frames(stream)) {
        payloads.push_back(f.substr(header_len));
    }
    return payloads;
}

// The frame must hold at least its 5 header bytes. A payload of 17 bytes has length bytes 11 00 00
// 00, so the check byte is 0x11.
std::string with_check_byte(std::string wire) {
    wire[0] = static_cast<char>(wire[1] ^ wire[2] ^ wire[3] ^ wire[4]);
    return wire;
}

std::string frame_with_payload(std::string_view payload) {
    // Holds the check byte's place until the length bytes it is computed from are there.
    std::string wire(1, '\0');
    wire += length_bytes(payload.size());
    wire += payload;
    return with_check_byte(std::move(wire));
}

namespace {

// Reads the entries of a payload into out, up to its first fault.
fault read_entries(std::string_view payload, message& out) {
    // Offsets are 64-bit so that adding a length word of up to 2^32 - 1 can't overflow. An empty
    // payload has no entries and no fault; entries read before a fault stay in out.
    uint64_t n = payload.size();
    uint64_t at = 0;
    while (at < n) {
        uint64_t key_end = at;
        while (key_end < n && payload[key_end] != '\0') {
            ++key_end;
        }
        if (key_end == n) {
            return fault::key_not_terminated;
        }
        if (n - (key_end + 1) < 4) {
            return fault::no_room_for_length;
        }
        uint64_t len = length_word(payload, key_end + 1);
        // Skips the key's zero byte and the four length bytes.
        uint64_t value_at = key_end + 5;
        // The extra 1 is the terminator, and equality is allowed because it may be the payload's
        // last byte. For func=release, value_at is 9 and the length 7, so the sum of 17 just fits
        // a 17-byte payload. This must precede the terminator check, which indexes that byte.
        if (value_at + len + 1 > n) {
            return fault::data_does_not_fit;
        }
        if (payload[value_at + len] != '\0') {
            return fault::data_not_terminated;
        }
        out.push_back({std::string(payload.substr(at, key_end - at)),
                       std::string(payload.substr(value_at, len))});
        at = value_at + len + 1;
    }
    return fault::none;
}

}  // namespace

std::optional<message> decode(std::string_view payload) {
    message out;
    // Entries read before the fault are dropped, so a caller never sees part of a message.
    if (read_entries(payload, out) != fault::none) {
        return std::nullopt;
    }
    return out;
}

fault first_fault(std::string_view payload) {
    message read;
    return read_entries(payload, read);
}

std::string_view fault_message(fault f) {
    // Byte for byte as sites know them.
    static constexpr std::string_view messages[] = {
        "",
        "packet_to_pair(): Packet ended before key was read",
        "packet_to_pair(): No room for data after key",
        "packet_to_pair(): Data doesn't fit in packet",
        "packet_to_pair(): Data isn't followed by null",
    };
    // The fault's number is the index, so the table must keep the order of the enum, with none
    // first.
    return messages[static_cast<size_t>(f)];
}

// Values may hold zero bytes, since their length is written. A key may not: decode would end it at
// the first zero byte and read the rest as a length word.
std::string encode(const message& m) {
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

std::string frame_of(const message& m) {
    return frame_with_payload(encode(m));
}

const entry* first(const message& m, std::string_view key) {
    for (const entry& e : m) {
        if (e.key == key) {
            return &e;
        }
    }
    return nullptr;
}

// The pointer leads into the message's vector, so adding or removing entries can invalidate it.
entry* first(message& m, std::string_view key) {
    for (entry& e : m) {
        if (e.key == key) {
            return &e;
        }
    }
    return nullptr;
}

message rewritten(message m) {
    // Later func entries, if the key is repeated, keep their values.
    if (entry* func = first(m, "func")) {
        func->value = "user-help";
    }
    return m;
}

bool counts_as_release(std::string_view v) {
    constexpr std::string_view word = "release";
    // Up to 7 bytes the value must match the start of the word, so "" and "rel" count. A longer
    // one needs a zero byte right after it: "released" doesn't count.
    if (v.size() <= word.size()) {
        return word.substr(0, v.size()) == v;
    }
    return v.substr(0, word.size()) == word && v[word.size()] == '\0';
}

const std::string& refusal_error_frame() {
    // Built once, on the first call, and kept, so the returned reference stays valid. The data
    // entry precedes func, and encode keeps that order.
    static const std::string f =
        frame_of({{"data", "You are not authorized to access Perforce as this user.\n"},
                  {"func", "client-OutputError"}});
    return f;
}

const std::string& refusal_release_frame() {
    static const std::string f = frame_of({{"func", "release"}});
    return f;
}

const std::string& release2_frame() {
    static const std::string f = frame_of({{"func", "release2"}});
    return f;
}

std::string refusal_bytes() {
    return refusal_error_frame() + refusal_release_frame();
}

const std::string& release_frame() {
    return refusal_release_frame();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool parse_hex(std::string_view text, std::string& out, std::string& error) {
    out.clear();
    // The high digit waiting for its partner, or -1 between bytes. "4a" leaves 4 here and then
    // adds 4 * 16 + 10 = 74.
    int pending = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            // A blank inside a byte is reported as an odd count, so "1 1" fails although it has
            // two digits.
            if (pending >= 0) {
                error = "odd number of hex digits";
                return false;
            }
            continue;
        }
        int d = hex_digit(c);
        if (d < 0) {
            error.assign(1, '\'');
            error += c;
            error += "' is not a hex digit";
            return false;
        }
        if (pending < 0) {
            pending = d;
        } else {
            out += static_cast<char>(pending * 16 + d);
            pending = -1;
        }
    }
    if (pending >= 0) {
        error = "odd number of hex digits";
        return false;
    }
    return true;
}

// The message quotes the whole text, so a bad literal can be found from the exception alone.
std::string hex(std::string_view text) {
    std::string out;
    std::string error;
    if (!parse_hex(text, out, error)) {
        throw std::invalid_argument(error + " in \"" + std::string(text) + "\"");
    }
    return out;
}

// parse_hex reads this form back to the same bytes.
std::string to_hex(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        if (!out.empty()) {
            out += ' ';
        }
        out += hex_chars[u >> 4];
        out += hex_chars[u & 0xF];
    }
    return out;
}

std::string readable_key(std::string_view key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        // A blank and the characters that have a meaning in the readable form are handled here,
        // before the general escapes. The key "a b=" reads a\sb\x3d, while a '#' further in stays
        // as it is.
        if (c == ' ') {
            out += "\\s";
        } else if (c == '=' || c == ';' || c == '"' || (c == '#' && i == 0)) {
            append_hex_escape(out, static_cast<unsigned char>(c));
        } else {
            append_readable(out, c, false);
        }
    }
    return out;
}

std::string readable_value(std::string_view value) {
    // Decided before any output because it also governs how '"' is escaped. Tabs and newlines
    // don't call for quotes, as they come out as escapes.
    bool quoted = value.find_first_of(" ;\"") != std::string_view::npos;
    std::string out;
    if (quoted) {
        out += '"';
    }
    for (char c : value) {
        append_readable(out, c, quoted);
    }
    if (quoted) {
        out += '"';
    }
    return out;
}

std::string readable_entries(const message& m) {
    if (m.empty()) {
        return "(empty message)";
    }
    std::string out;
    for (const entry& e : m) {
        // Even an entry with an empty key and value adds '=', so out is empty only before the
        // first one.
        if (!out.empty()) {
            out += ' ';
        }
        out += readable_key(e.key);
        out += '=';
        out += readable_value(e.value);
    }
    return out;
}

std::string readable_payload(std::string_view payload) {
    if (std::optional<message> m = decode(payload)) {
        return readable_entries(*m);
    }
    constexpr size_t shown = 64;
    // Only the first 64 bytes are shown, with " ..." when there are more; substr stops at the end
    // of a shorter payload.
    return "(malformed payload of " + std::to_string(payload.size()) +
           " bytes: " + to_hex(payload.substr(0, shown)) + (payload.size() > shown ? " ...)" : ")");
}

std::string describe(std::string_view bytes) {
    std::ostringstream text;
    for (const frame& f : split(bytes)) {
        if (f.whole) {
            text << readable_payload(f.payload()) << '\n';
        } else {
            text << "(" << f.wire.size() << " bytes of a cut frame)\n";
        }
    }
    return text.str();
}

}  // namespace wire_model
