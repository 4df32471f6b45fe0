// A line of text built in a fixed buffer, for the lines that must be written even when memory
// has run out (the trace of --verbose, the audit records): appending never allocates and never
// overflows; what does not fit is left out. One byte escaper serves every such line, each
// line with its own rule for which bytes it escapes.
#pragma once
#include "base/config.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// How one byte is written by line_buffer::append_escaped.
enum class byte_escape : uint8_t {
    none,       // as it is
    backslash,  // "\" and the byte
    hex,        // "\xHH", lower-case
};

// Which bytes a line escapes, and how.
using escape_rule = byte_escape (*)(unsigned char byte);

inline constexpr char hex_digits[] = "0123456789abcdef";

template <size_t Capacity>
class line_buffer {
  public:
    line_buffer() { buf_[0] = '\0'; }

    // Appends the bytes as they are, as many as fit; false when some did not.
    bool append(std::string_view bytes) {
        const size_t n = std::min(bytes.size(), Capacity - len_);
        std::memcpy(buf_ + len_, bytes.data(), n);
        len_ += n;
        buf_[len_] = '\0';
        return n == bytes.size();
    }

    // Appends the bytes, each written as the rule says. An escape is never split: the line
    // stops before the first byte whose writing does not fit, and the result is false.
    bool append_escaped(std::string_view bytes, escape_rule rule) {
        for (char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            bool fits = false;
            switch (rule(byte)) {
                case byte_escape::none:
                    fits = append_whole({&c, 1});
                    break;
                case byte_escape::backslash: {
                    const char escape[2] = {'\\', c};
                    fits = append_whole({escape, sizeof escape});
                    break;
                }
                case byte_escape::hex: {
                    const char escape[4] = {'\\', 'x', hex_digits[byte >> 4],
                                            hex_digits[byte & 0xF]};
                    fits = append_whole({escape, sizeof escape});
                    break;
                }
            }
            if (!fits) {
                return false;
            }
        }
        return true;
    }

    // Appends the number in decimal, or nothing when it does not fit whole.
    bool append_decimal(uint64_t value) {
        char digits[20];
        size_t n = 0;
        do {
            digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return append_whole({digits + sizeof digits - n, n});
    }

    [[nodiscard]] std::string_view text() const { return {buf_, len_}; }
    // The text with a terminating zero byte.
    [[nodiscard]] const char* c_str() const { return buf_; }

    // The text with one more byte after it (a newline), which always has room, in place of
    // the zero byte.
    [[nodiscard]] std::string_view text_and(char last) {
        buf_[len_] = last;
        return {buf_, len_ + 1};
    }

  private:
    bool append_whole(std::string_view bytes) {
        if (bytes.size() > Capacity - len_) {
            return false;
        }
        return append(bytes);
    }

    char buf_[Capacity + 1];
    size_t len_ = 0;
};
