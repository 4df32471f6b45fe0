// Fuzzes the reader of a key file (read_key_file) and the line written for each key it accepts.
// The input is the file's text; when it holds two zero bytes or more, what follows the last
// two is the user and the server argument of the forced command (TEXT \0 USER \0 SERVER),
// else they are "alice" and an rsh: command with blanks, quotes and a $(...) in it.
//
// What must hold: the reader never reads outside the text (AddressSanitizer sees the input's
// exact bytes); every line that is neither empty nor a comment gives one key or one problem, in
// order; every accepted key's type is a known one and its bytes begin with that type as an SSH
// string; its base64 is the one OpenSSL writes for those bytes; nothing accepted holds a byte
// that could break an authorized_keys line (a control byte, and blanks anywhere but inside the
// comment); and the line written for a key is one line whose key part reads back as the same
// key, and whose forced command the shell reads back as exec and the filter's words, each as
// it was (when the user and server can be written at all: check_forced_command and
// is_plain_user_name say so, and the first accepts exactly the servers that are not empty,
// do not begin with '-' and hold no double quote, backslash or control byte). The canonical
// base64 decoder, on the whole text, agrees with OpenSSL: it accepts exactly the texts that
// OpenSSL decodes and encodes back to themselves, with the same bytes.
#include "base/config.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/authorized_line.h"
#include "keys/key_file.h"
#include "keys/key_name.h"
#include "trace_capture.h"

namespace {

void check(bool ok, std::string_view what) {
    if (!ok) {
        trace_capture::die(std::string("key_file_fuzz: ") + std::string(what));
    }
}

std::string encode(std::string_view bytes) {
    std::vector<unsigned char> out((bytes.size() + 2) / 3 * 4 + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return {reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n)};
}

// The bytes OpenSSL decodes text to when text is the encoding OpenSSL writes for them.
bool reference_decode(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return false;
    }
    size_t length = static_cast<size_t>(n);
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > length) {
        return false;
    }
    length -= padding;
    out.assign(reinterpret_cast<const char*>(bytes.data()), length);
    return encode(out) == text;
}

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The line numbers that hold something: neither blank nor a comment, as the format says.
std::vector<unsigned> lines_with_content(std::string_view text) {
    std::vector<unsigned> out;
    unsigned number = 0;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        size_t first = 0;
        while (first < line.size() && is_blank(line[first])) {
            ++first;
        }
        if (first < line.size() && line[first] != '#') {
            out.push_back(number);
        } else if (line.find_first_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\x0a"
                                                       "\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
                                                       "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e"
                                                       "\x1f\x7f",
                                                       32)) != std::string_view::npos) {
            out.push_back(number);  // a comment or blank line with a control byte is a problem
        }
    }
    return out;
}

// What the forced command is made from; the binary and the options are fixed.
struct command_words {
    std::string_view user = "alice";
    std::string_view server = "rsh:p4d -r 'x y' $(z)";
};

// The input's user and server (after its last two zero bytes), and the key file's text before.
command_words split_input(std::string_view& text) {
    command_words words;
    const size_t second = text.rfind('\0');
    if (second == std::string_view::npos || second == 0) {
        return words;
    }
    const size_t first = text.rfind('\0', second - 1);
    if (first == std::string_view::npos) {
        return words;
    }
    words.user = text.substr(first + 1, second - first - 1);
    words.server = text.substr(second + 1);
    text = text.substr(0, first);
    return words;
}

// The words sh -c reads from a command made only of blanks, single-quoted pieces, backslash
// escapes and bytes the shell takes literally (letters, digits and "_./:@%+=,-" in a word
// that is not the first); nothing when anything else stands outside quotes (the shell would
// expand it, split on it or stop at it) or a quote is left open.
std::optional<std::vector<std::string>> shell_words(std::string_view command) {
    constexpr std::string_view literal = "_./:@%+=,-";
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == ' ') {
            if (in_word) {
                words.push_back(std::exchange(word, {}));
            }
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const size_t close = command.find('\'', i + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            word.append(command.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   (literal.find(c) != std::string_view::npos && !(c == '=' && words.empty()))) {
            word += c;
        } else {
            return std::nullopt;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

// Whether check_forced_command must accept a server argument (the binary being fine).
bool writable_server(std::string_view server) {
    return !server.empty() && server.front() != '-' && std::ranges::none_of(server, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || c == '\\' || byte < 0x20 || byte == 0x7F;
    });
}

void check_key(const public_key& key, const command_words& words) {
    check(is_known_key_type(key.type), "an accepted key of an unknown type");
    const std::string type_string =
        std::string{0, 0, 0, static_cast<char>(key.type.size())} + key.type;
    check(key.blob.compare(0, type_string.size(), type_string) == 0,
          "an accepted key's bytes do not begin with its type");
    check(encode(key.blob) == key.base64, "an accepted key's base64 is not OpenSSL's for it");
    for (char c : key.type + key.base64) {
        check(!is_control(c) && !is_blank(c), "a control byte or a blank in a type or a key");
    }
    for (char c : key.comment) {
        check(!is_control(c) || c == '\t', "a control byte in a comment");
    }
    check(key.comment.empty() || (!is_blank(key.comment.front()) && !is_blank(key.comment.back())),
          "blanks around a comment");

    // The line written for it: one line, whose key part reads back as this key.
    const forced_command command{"/usr/bin/tarnwick", true, true, std::string(words.server)};
    check(check_forced_command(command).ok() == writable_server(words.server),
          "check_forced_command does not accept exactly the servers that can be written");
    if (!check_forced_command(command).ok() || !is_plain_user_name(words.user)) {
        return;
    }
    const std::string line = authorized_keys_line(command, words.user, key);
    for (char c : line) {
        check(!is_control(c) || c == '\t', "a control byte in a written line");
    }
    const size_t quote = line.find('"', std::string_view("restrict,command=\"").size());
    check(quote != std::string::npos && line.compare(quote, 2, "\" ") == 0,
          "the forced command does not end with its quote");
    const size_t start = std::string_view("restrict,command=\"").size();
    // exec first, unquoted, so that the shell gives its process to the filter.
    check(line.compare(start, 5, "exec ") == 0, "the forced command does not begin with exec");
    const std::vector<std::string> want{"exec",     command.binary, "--verbose",
                                        "--syslog", command.server, std::string(words.user)};
    check(shell_words(std::string_view(line).substr(start, quote - start)) == want,
          "the shell does not read the forced command back as exec and the filter's words");
    const key_file_contents again = read_key_file(line.substr(quote + 2));
    check(again.problems.empty() && again.keys.size() == 1, "the line's key part is not one key");
    check(again.keys[0].type == key.type && again.keys[0].base64 == key.base64 &&
              again.keys[0].blob == key.blob && again.keys[0].comment == key.comment,
          "the line's key part reads back as another key");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    trace_capture::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const command_words words = split_input(text);

    const key_file_contents got = read_key_file(text);
    std::vector<unsigned> lines;
    size_t k = 0;
    size_t p = 0;
    while (k < got.keys.size() || p < got.problems.size()) {
        const bool take_key = p == got.problems.size() ||
                              (k < got.keys.size() && got.keys[k].line < got.problems[p].line);
        lines.push_back(take_key ? got.keys[k++].line : got.problems[p++].line);
    }
    check(lines == lines_with_content(text),
          "the keys and problems are not one for each line with content, in order");
    for (const public_key& key : got.keys) {
        check_key(key, words);
    }
    for (const key_line_problem& problem : got.problems) {
        check(!problem.reason.empty(), "a problem without a reason");
    }

    std::string ours;
    std::string reference;
    const bool accepted = decode_canonical_base64(text, ours);
    check(accepted == reference_decode(text, reference),
          "the base64 decoder and OpenSSL disagree on whether the text is canonical");
    check(!accepted || ours == reference, "the base64 decoder and OpenSSL decode differently");
    return 0;
}
