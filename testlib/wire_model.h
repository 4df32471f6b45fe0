// A second, deliberately plain reading of the wire format, written apart from the filter's
// own code so that the tests, the fuzzers, the load test, the benchmarks and the scripted peer
// can build and judge traffic without trusting the code they check: frames and their check
// byte, entries, the release rule, the messages the filter itself writes, hex text and the
// readable form of a message.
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
uint64_t length_word(std::string_view s, size_t at);

// The four bytes of a length word.
std::string length_bytes(uint64_t v);

// One frame as it appeared in a stream; the stream's last frame may be cut short.
struct frame {
    std::string wire;        // the bytes as they came (all of them when whole)
    uint64_t announced = 0;  // the length word, when the header came whole
    bool whole = false;

    [[nodiscard]] std::string_view payload() const {
        return std::string_view(wire).substr(header_len);
    }
};

// Cuts a byte stream into its frames, back to back; the last one may be cut short.
std::vector<frame> split(std::string_view s);

// The frames (headers included) or the payloads of the frames of a stream that must be
// whole; throw std::runtime_error when it ends inside a header or a payload.
std::vector<std::string> whole_frames(std::string_view stream);
std::vector<std::string> whole_payloads(std::string_view stream);

// A frame as the filter must send it on: the same length word and payload, and a check byte
// that is the XOR of the four length bytes, whatever check byte came in.
std::string with_check_byte(std::string wire);

// A whole frame around a payload given as bytes (well-formed or not).
std::string frame_with_payload(std::string_view payload);

struct entry {
    std::string key;
    std::string value;
    bool operator==(const entry&) const = default;
};
using message = std::vector<entry>;

// Decodes a payload into its entries; nothing when any entry is malformed.
std::optional<message> decode(std::string_view payload);

// Why a payload is malformed: its first fault, entry by entry, each entry's key, length word,
// value and terminator checked in that order.
enum class fault {
    none,
    key_not_terminated,   // no zero byte ends the key
    no_room_for_length,   // fewer than 4 bytes after the key's zero byte
    data_does_not_fit,    // the value and its terminator run past the payload's end
    data_not_terminated,  // the byte after the value is not zero
};
fault first_fault(std::string_view payload);

// The diagnostic the filter ends with for a fault, without its newline; empty for none.
std::string_view fault_message(fault f);

// Encodes entries into a payload: key, zero byte, length word, value, zero byte, for each.
std::string encode(const message& m);

// The frame of these entries, in order.
std::string frame_of(const message& m);

// The first entry with this key, or nullptr.
const entry* first(const message& m, std::string_view key);
entry* first(message& m, std::string_view key);

// A refused request as the server gets it: its first func value is "user-help", everything
// else as sent (unchanged when it has no func, although then nothing is sent).
message rewritten(message m);

// Whether a server's func value asks for a release2 answer: a leading piece of "release"
// (the empty value included), or "release" followed by a zero byte and anything.
bool counts_as_release(std::string_view v);

// The messages the filter itself writes: to a refused client, the client-OutputError frame
// (99 bytes) and the release frame (22 bytes); to a server's release, release2 (23 bytes).
const std::string& refusal_error_frame();
const std::string& refusal_release_frame();
const std::string& release2_frame();
// Both refusal messages, as a refused client gets them for each refused request.
std::string refusal_bytes();
// A server's release (the same bytes as the refusal's release frame).
const std::string& release_frame();

// ---- Hex text ----

// The value of one hex digit (either case), or -1.
int hex_digit(char c);
// Decodes hex digits; blanks, tabs and newlines may stand between bytes (not inside one).
// False, with error set, for an odd count or a non-digit.
bool parse_hex(std::string_view text, std::string& out, std::string& error);
// The same for text a test writes; throws std::invalid_argument on a fault.
std::string hex(std::string_view text);
// Hex digits of bytes, two lower-case digits per byte, blank-separated ("11 11 00").
std::string to_hex(std::string_view bytes);

// ---- The readable form ----

// One key or value in readable form: printable bytes as they are, \n \t \r \0 \\ and \xHH
// for the rest; a key's blank is \s and its '=', ';', '"' (and a leading '#') are \xHH; a
// value holding blanks, ';' or '"' is quoted.
std::string readable_key(std::string_view key);
std::string readable_value(std::string_view value);
// Entries in readable form, blank-separated: `func=release data="You are..."`. An empty
// list reads "(empty message)".
std::string readable_entries(const message& m);
// A payload in readable form; a malformed one shows its size and first bytes in hex.
std::string readable_payload(std::string_view payload);
// A readable account of a byte stream, for failure messages: one line per whole frame, then
// a line for a cut one.
std::string describe(std::string_view bytes);

}  // namespace wire_model
