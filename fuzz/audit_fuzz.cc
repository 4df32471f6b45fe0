// Fuzzes the audit records' encoding of values (audit_record::pair) and the records the program
// writes. Input layout: a byte that chooses the record, a byte that is the limit of a lone
// pair, then up to four fields, each a two-byte little-endian length and that many bytes
// (fewer at the end of the input): the value (or the configured user), the claimed user, the
// func and the client's address. The low two bits of the first byte choose a lone pair (0),
// the refusal (1), the end (2) or the error record (3, the first field its reason); bit 2
// gives the refusal a func; with bit 3 the address is read by connection_origin from an
// SSH_CONNECTION of that text. What is checked:
//   - the record is one line of printable ASCII: no byte below 0x20, nor 0x7F, nor above;
//   - it reads back, word then " key=value" pairs (a value quoted when it holds a space, '"'
//     or '=', '"' and '\' escaped inside, other bytes as \xHH), as exactly the pairs given,
//     each value its first bytes up to the limit and "..." when there were more: no value can
//     end the line, pass for another pair or leave a quote open.
#include "base/config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exact_buffer.h"
#include "filter/audit.h"
#include "trace_capture.h"

namespace {

struct pair_read {
    std::string key;
    std::string value;
};

struct record_read {
    std::string kind;
    std::vector<pair_read> pairs;
};

[[noreturn]] void fail(const std::string& what, std::string_view text) {
    trace_capture::die("audit_fuzz: " + what + "\n  record: " + std::string(text));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads one value from the start of text, quoted or not, and takes it off; nothing when it is
// not a value as records write them.
std::optional<std::string> read_value(std::string_view& text) {
    const bool quoted = text.starts_with('"');
    if (quoted) {
        text.remove_prefix(1);
    }
    std::string value;
    for (;;) {
        if (text.empty()) {
            return quoted ? std::nullopt : std::optional(value);  // an open quote
        }
        const char c = text.front();
        if (quoted ? c == '"' : c == ' ') {
            if (quoted) {
                text.remove_prefix(1);
            }
            return value;
        }
        if (!quoted && (c == '"' || c == '=')) {
            return std::nullopt;
        }
        if (c != '\\') {
            value += c;
            text.remove_prefix(1);
            continue;
        }
        if (text.size() >= 2 && (text[1] == '"' || text[1] == '\\')) {
            value += text[1];
            text.remove_prefix(2);
        } else if (text.size() >= 4 && text[1] == 'x' && hex_value(text[2]) >= 0 &&
                   hex_value(text[3]) >= 0) {
            value += static_cast<char>(hex_value(text[2]) * 16 + hex_value(text[3]));
            text.remove_prefix(4);
        } else {
            return std::nullopt;
        }
    }
}

// Reads a record back; nothing when it is not one line of a word and pairs.
std::optional<record_read> read_record(std::string_view text) {
    record_read r;
    const size_t blank = text.find(' ');
    r.kind = std::string(text.substr(0, blank));
    text.remove_prefix(r.kind.size());
    while (!text.empty()) {
        if (!text.starts_with(' ')) {
            return std::nullopt;
        }
        text.remove_prefix(1);
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return std::nullopt;
        }
        pair_read p{std::string(text.substr(0, equals)), {}};
        text.remove_prefix(equals + 1);
        std::optional<std::string> value = read_value(text);
        if (!value) {
            return std::nullopt;
        }
        p.value = std::move(*value);
        r.pairs.push_back(std::move(p));
    }
    return r;
}

// What a value reads back as: its first limit bytes, and "..." when there were more.
std::string kept(std::string_view value, size_t limit = record_value_limit) {
    std::string out(value.substr(0, limit));
    if (value.size() > limit) {
        out += "...";
    }
    return out;
}

void check(const audit_record& record, std::string_view kind, const std::vector<pair_read>& pairs) {
    const std::string_view text = record.text();
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            fail("a byte that is not printable ASCII: " + std::to_string(byte), text);
        }
    }
    if (std::string_view(record.c_str()) != text) {
        fail("the terminated text is not the record", text);
    }
    const std::optional<record_read> read = read_record(text);
    if (!read) {
        fail("the record does not read back as a word and pairs", text);
    }
    if (read->kind != kind) {
        fail("the record starts with another word", text);
    }
    if (read->pairs.size() != pairs.size()) {
        fail("the record reads back as " + std::to_string(read->pairs.size()) + " pairs, not " +
                 std::to_string(pairs.size()),
             text);
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (read->pairs[i].key != pairs[i].key || read->pairs[i].value != pairs[i].value) {
            fail("pair " + std::to_string(i) + " reads back as " + read->pairs[i].key + "=" +
                     read->pairs[i].value,
                 text);
        }
    }
}

// The next field of the input: a two-byte little-endian length and that many bytes.
std::string_view next_field(std::string_view& input) {
    if (input.size() < 2) {
        input = {};
        return {};
    }
    const size_t n = static_cast<unsigned char>(input[0]) |
                     static_cast<size_t>(static_cast<unsigned char>(input[1])) << 8;
    input.remove_prefix(2);
    std::string_view field = input.substr(0, n);
    input.remove_prefix(field.size());
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    trace_capture::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return -1;
    }
    const uint8_t choice = data[0];
    const size_t limit = data[1];
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    const exact_buffer value(next_field(input));
    const exact_buffer claimed(next_field(input));
    const exact_buffer func(next_field(input));
    const exact_buffer from_field(next_field(input));

    std::string from(from_field.view());
    if ((choice & 8) != 0) {
        // An environment variable holds no zero byte.
        const std::string ssh_connection = from.substr(0, from.find('\0'));
        from = connection_origin(ssh_connection.c_str());
    }
    const audit_subject who{value.view(), from};
    switch (choice & 3) {
        case 0: {
            audit_record r("pair");
            r.pair("value", value.view(), limit);
            check(r, "pair", {{"value", kept(value.view(), limit)}});
            break;
        }
        case 1: {
            const std::optional<std::string_view> f =
                (choice & 4) != 0 ? std::optional(func.view()) : std::nullopt;
            std::vector<pair_read> pairs = {{"user", kept(who.user)},
                                            {"claimed", kept(claimed.view())}};
            if (f) {
                pairs.push_back({"func", kept(*f)});
            }
            pairs.push_back({"from", kept(from)});
            check(refused_record(who, claimed.view(), f), "refused", pairs);
            break;
        }
        case 2: {
            relay_counts counts;
            counts.requests = claimed.view().size();
            counts.refusals = func.view().size() % 2;
            counts.to_server = uint64_t{1} << (limit % 64);
            const audit_record r = end_record(who, counts, limit * 1001);
            const std::optional<record_read> read = read_record(r.text());
            // The numbers are the program's own: only the user and the address are values.
            std::vector<pair_read> pairs = {{"user", kept(who.user)}, {"from", kept(from)}};
            if (read) {
                for (size_t i = pairs.size(); i < read->pairs.size(); ++i) {
                    pairs.push_back(read->pairs[i]);
                }
            }
            check(r, "end", pairs);
            break;
        }
        default: {
            const std::string_view reason = value.view();
            const audit_subject subject{claimed.view(), from};
            check(error_record(subject, reason), "error",
                  {{"user", kept(subject.user)},
                   {"from", kept(from)},
                   {"reason", kept(reason, record_reason_limit)}});
            break;
        }
    }
    return 0;
}
