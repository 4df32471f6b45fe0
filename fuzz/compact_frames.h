// Frames larger than the relay's read-ahead buffer, described in a few bytes of a fuzz input
// and expanded by the harness before the session runs, so that a small input (and a small
// -max_len) reaches the filter's large-frame path with whole frames, well-formed or not.
//
// In a stream, a frame whose length word has its top bit set is such a description: the low
// 24 bits of the word are the payload's size P, and after the word come a fill byte F, a byte
// H, a byte T, then H bytes of head and T bytes of tail. It stands for the frame of the same
// check byte whose payload is the head, then F repeated to make up P bytes, then the tail (the
// head and tail cut to P bytes when they hold more). A description cut short stands for its
// header and the literal bytes it has: a frame cut short inside its payload. Every other frame
// is taken as it is. A length word with its top bit set announces more than 2 GiB, which the
// relay fuzzer never sends as it is (it skips frames announced beyond a megabyte), so that the
// descriptions take no session away that an input could otherwise describe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire_model.h"

namespace compact_frames {

inline constexpr uint64_t compact_bit = uint64_t{1} << 31;
inline constexpr uint64_t size_mask = 0x00FFFFFF;
// The fill byte, H and T.
inline constexpr size_t description_size = 3;

// The stream with every description expanded; nothing when the result would pass limit bytes.
inline std::optional<std::string> expand(std::string_view s, size_t limit) {
    using wire_model::header_len;
    std::string out;
    while (!s.empty()) {
        if (s.size() < header_len) {
            out.append(s);
            break;
        }
        const uint64_t word = wire_model::length_word(s, 1);
        if ((word & compact_bit) == 0) {
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(header_len + word, s.size()));
            out.append(s.substr(0, take));
            s.remove_prefix(take);
            continue;
        }
        const uint64_t size = word & size_mask;
        if (out.size() + header_len + size > limit) {
            return std::nullopt;
        }
        out.append(s.substr(0, 1)).append(wire_model::length_bytes(size));
        s.remove_prefix(header_len);
        if (s.size() < description_size) {
            break;  // cut short: the header alone
        }
        const char fill = s[0];
        const auto head_size = static_cast<unsigned char>(s[1]);
        const auto tail_size = static_cast<unsigned char>(s[2]);
        s.remove_prefix(description_size);
        const std::string_view head = s.substr(0, head_size);
        const std::string_view tail = s.substr(head.size(), tail_size);
        s.remove_prefix(head.size() + tail.size());
        const std::string literal = std::string(head) + std::string(tail);
        if (head.size() < head_size || tail.size() < tail_size) {
            out.append(std::string_view(literal).substr(0, size));
            break;  // cut short: what it has of the payload
        }
        if (literal.size() >= size) {
            out.append(std::string_view(literal).substr(0, size));
        } else {
            out.append(head).append(size - literal.size(), fill).append(tail);
        }
    }
    return out;
}

}  // namespace compact_frames
