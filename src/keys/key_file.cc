#include "base/config.h"

#include "keys/key_file.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

constexpr std::array<std::string_view, 7> known_types = {
    "ssh-ed25519",
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A byte that cannot stand in an authorized_keys line: every control byte but the tab.
bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The first blank-delimited word of text, taken off it.
std::string_view take_word(std::string_view& text) {
    text = trim(text);
    size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) {
        ++end;
    }
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

// Whether a known key type stands among the words of text: a line with options in front.
bool holds_known_type(std::string_view text) {
    for (std::string_view word = take_word(text); !word.empty(); word = take_word(text)) {
        if (is_known_key_type(word)) {
            return true;
        }
    }
    return false;
}

// Whether blob begins with type as an SSH string.
bool begins_with_type(std::string_view blob, std::string_view type) {
    if (blob.size() < 4 + type.size()) {
        return false;
    }
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) {
        length = length << 8 | static_cast<unsigned char>(blob[i]);
    }
    return length == type.size() && blob.substr(4, type.size()) == type;
}

// Reads one line, CR already removed: a key, nothing (empty or a comment), or a problem.
void read_line(std::string_view line, unsigned number, key_file_contents& out) {
    for (char c : line) {
        if (is_control(c)) {
            out.problems.push_back({number, "a control byte in the line"});
            return;
        }
    }
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') {
        return;
    }
    const std::string_view type = take_word(rest);
    if (!is_known_key_type(type)) {
        if (holds_known_type(rest) || type.find('=') != std::string_view::npos) {
            out.problems.push_back(
                {number,
                 "options in front of the key are not allowed (a line is TYPE KEY "
                 "[COMMENT])"});
        } else {
            // Not its word: what a line that is no key holds is nobody's business (a link to a
            // file of password hashes would show them).
            out.problems.push_back({number, "unknown key type"});
        }
        return;
    }
    const std::string_view base64 = take_word(rest);
    if (base64.empty()) {
        out.problems.push_back({number, "no key after the type " + std::string(type)});
        return;
    }
    public_key key;
    if (!decode_canonical_base64(base64, key.blob)) {
        out.problems.push_back({number, "the key is not valid base64"});
        return;
    }
    if (!begins_with_type(key.blob, type)) {
        out.problems.push_back(
            {number, "the key's bytes are not a key of its type " + std::string(type)});
        return;
    }
    key.type = type;
    key.base64 = base64;
    key.comment = trim(rest);
    key.line = number;
    out.keys.push_back(std::move(key));
}

// The value of a base64 digit, or -1.
int digit_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

bool is_known_key_type(std::string_view type) {
    return std::ranges::find(known_types, type) != known_types.end();
}

bool decode_canonical_base64(std::string_view text, std::string& out) {
    out.clear();
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    if (text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    out.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        const size_t digits = last ? 4 - padding : 4;
        uint32_t group = 0;
        for (size_t i = 0; i < 4; ++i) {
            int value = 0;
            if (i < digits) {
                value = digit_value(text[at + i]);
                if (value < 0) {
                    return false;
                }
            }
            group = group << 6 | static_cast<uint32_t>(value);
        }
        // Bits below the last whole byte must be zero: one encoding for each byte string.
        if ((digits == 2 && (group & 0xFFFF) != 0) || (digits == 3 && (group & 0xFF) != 0)) {
            return false;
        }
        out.push_back(static_cast<char>(group >> 16));
        if (digits > 2) {
            out.push_back(static_cast<char>(group >> 8 & 0xFF));
        }
        if (digits > 3) {
            out.push_back(static_cast<char>(group & 0xFF));
        }
    }
    return true;
}

key_file_contents read_key_file(std::string_view text) {
    key_file_contents out;
    unsigned number = 0;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        read_line(line, number, out);
    }
    return out;
}
