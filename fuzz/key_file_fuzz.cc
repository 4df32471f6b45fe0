// Fuzzes the reader of a key file (read_key_file) and the line written for each key it accepts.
// The input is the file's text.
//
// What must hold: the reader never reads outside the text (AddressSanitizer sees the input's
// exact bytes); every line that is neither empty nor a comment gives one key or one problem, in
// order; every accepted key's type is a known one and its bytes begin with that type as an SSH
// string; its base64 is the one OpenSSL writes for those bytes; nothing accepted holds a byte
// that could break an authorized_keys line (a control byte, and blanks anywhere but inside the
// comment); and the line written for a key is one line whose key part reads back as the same
// key. The canonical base64 decoder, on the whole input, agrees with OpenSSL: it accepts
// exactly the texts that OpenSSL decodes and encodes back to themselves, with the same bytes.
#include "config.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "keys/authorized_line.h"
#include "keys/key_file.h"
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

void check_key(const public_key& key) {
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
    const forced_command command{"/usr/bin/tarnwick", true, true, "rsh:p4d -r 'x y' $(z)"};
    const std::string line = authorized_keys_line(command, "alice", key);
    for (char c : line) {
        check(!is_control(c) || c == '\t', "a control byte in a written line");
    }
    const size_t quote = line.find('"', std::string_view("restrict,command=\"").size());
    check(quote != std::string::npos && line.compare(quote, 2, "\" ") == 0,
          "the forced command does not end with its quote");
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
    const std::string_view text(reinterpret_cast<const char*>(data), size);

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
        check_key(key);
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
