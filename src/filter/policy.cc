/*
 * Picks the first user and func values out of a payload, and builds from that summary the frame
 * that stands in for a refused request. The views and spans point into the payload, which must
 * outlive them. The release test and the fixed frames serve the exchange that follows a refusal.
 */
#include "base/config.h"

#include "filter/policy.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::string_view user_help = "user-help";

}  // namespace

message_summary summarize_message(byte_span payload) {
    message_summary summary;
    payload_walk walk(payload);
    payload_entry entry;
    while (walk.next(entry)) {
        if (!summary.user && entry.key == "user") {
            summary.user = entry.value;
        } else if (!summary.func && entry.key == "func") {
            summary.func = entry.value;
        }
    }
    summary.fault = walk.fault();
    return summary;
}

std::optional<rewritten_request> rewrite_refused_request(byte_span payload,
                                                         const message_summary& summary) {
    if (!summary.func) {
        return std::nullopt;
    }
    // A longer func value may take the payload past what a length word announces: no frame
    // is ever sent with a wrapped length.
    const size_t size = payload.size() - summary.func->size() + user_help.size();
    // A 100-byte payload whose func is "user-submit" (11 bytes) gives 100 - 11 + 9 = 98.
    if (size > max_payload_size) {
        return std::nullopt;
    }
    const auto* value = reinterpret_cast<const unsigned char*>(summary.func->data());
    // The offset is a difference of pointers, so the summary must come from this same payload.
    auto value_at = static_cast<size_t>(value - payload.data());
    rewritten_request out{};
    const frame_header header(size);
    std::memcpy(out.header, header.bytes, sizeof out.header);
    // The old length word sits just before the value; stopping short of it lets the new one take
    // its place.
    out.before = payload.first(value_at - sizeof out.length_word);
    encode_length(out.length_word, static_cast<uint32_t>(user_help.size()));
    out.value = bytes_of(user_help);
    out.after = payload.subspan(value_at + summary.func->size());
    return out;
}

// "rel" matches on its 3 bytes and an empty value on none, so both count; "release2" fails at its
// eighth byte, '2' against the zero.
bool counts_as_release(std::string_view func) {
    static constexpr char release_with_null[8] = {'r', 'e', 'l', 'e', 'a', 's', 'e', '\0'};
    size_t n = std::min(func.size(), sizeof release_with_null);
    return std::memcmp(func.data(), release_with_null, n) == 0;
}

bool asks_for_release(const message_summary& summary) {
    return summary.func && counts_as_release(*summary.func);
}

const std::string& refusal_error_frame() {
    // Built on the first call and kept until the program exits, so queued spans may point into it.
    static const std::string frame =
        encode_frame({{"data", not_authorized_text}, {"func", "client-OutputError"}});
    return frame;
}

const std::string& refusal_release_frame() {
    static const std::string frame = encode_frame({{"func", "release"}});
    return frame;
}

const std::string& release2_frame() {
    static const std::string frame = encode_frame({{"func", "release2"}});
    return frame;
}
