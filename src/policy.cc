#include "config.h"

#include "policy.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::string_view user_help = "user-help";

}  // namespace

message_facts read_facts(byte_span payload) {
    message_facts facts;
    payload_walk walk(payload);
    payload_entry entry;
    while (walk.next(entry)) {
        if (!facts.user && entry.key == "user") {
            facts.user = entry.value;
        } else if (!facts.func && entry.key == "func") {
            facts.func = entry.value;
        }
    }
    facts.fault = walk.fault();
    return facts;
}

user_verdict check_user(const message_facts& facts, std::string_view user) {
    if (!facts.user) {
        return user_verdict::no_user;
    }
    return *facts.user == user ? user_verdict::accepted : user_verdict::refused;
}

std::optional<rewritten_request> rewrite_refused_request(byte_span payload,
                                                         const message_facts& facts) {
    if (!facts.func) {
        return std::nullopt;
    }
    const auto* value = reinterpret_cast<const unsigned char*>(facts.func->data());
    auto value_at = static_cast<size_t>(value - payload.data());
    rewritten_request out{};
    out.before = payload.first(value_at - sizeof out.length_word);
    encode_length(out.length_word, static_cast<uint32_t>(user_help.size()));
    out.value = bytes_of(user_help);
    out.after = payload.subspan(value_at + facts.func->size());
    return out;
}

bool counts_as_release(std::string_view func) {
    static constexpr char release_with_null[8] = {'r', 'e', 'l', 'e', 'a', 's', 'e', '\0'};
    // At most eight bytes are compared, the zero byte included: "release" matches on seven,
    // "release2" fails on the eighth, and a shorter prefix such as "rel" matches too.
    size_t n = std::min(func.size(), sizeof release_with_null);
    return std::memcmp(func.data(), release_with_null, n) == 0;
}

bool asks_for_release(const message_facts& facts) {
    return facts.func && counts_as_release(*facts.func);
}

const std::string& refusal_error_frame() {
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
