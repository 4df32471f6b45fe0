// What the filter decides about messages, as pure functions of their bytes: the user check,
// the rewrite of a refused request, the release rule, and the fixed messages of a refusal.
#pragma once
#include "base/config.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "filter/wire.h"

inline constexpr std::string_view not_authorized_text =
    "You are not authorized to access Perforce as this user.\n";

// What one walk over a whole payload found: the first "user" and "func" values (views into
// the payload) and the fault that stopped the walk, if any.
struct message_summary {
    payload_fault fault = payload_fault::none;
    std::optional<std::string_view> user;
    std::optional<std::string_view> func;
};

// Walks the whole payload, so that a fault anywhere in it is found.
message_summary summarize_message(byte_span payload);

enum class user_verdict { accepted, no_user, refused };

// The user check: accepted when the first "user" value is exactly user, no_user when the
// message has none, refused otherwise (a later "user" entry never counts).
inline user_verdict check_user(const message_summary& summary, std::string_view user) {
    if (!summary.user) {
        return user_verdict::no_user;
    }
    return *summary.user == user ? user_verdict::accepted : user_verdict::refused;
}

// A refused request as the server receives it: the same payload with its first "func" value
// replaced by "user-help", as a new header and length word between spans of the payload, with
// no copy of it. The spans point into the payload and into this record.
struct rewritten_request {
    unsigned char header[frame_header_size];
    byte_span before;  // the payload up to the value's length word
    unsigned char length_word[4];
    byte_span value;  // "user-help"
    byte_span after;  // the payload from the value's terminator on

    // The frame's pieces in order: header, before, length word, value, after.
    [[nodiscard]] std::array<byte_span, 5> pieces() const {
        return {byte_span(header), before, byte_span(length_word), value, after};
    }
};

// The refused request's frame; nothing when the request has no "func" entry, or when the new
// value would take the payload past what a length word announces: then nothing of it is
// sent.
std::optional<rewritten_request> rewrite_refused_request(byte_span payload,
                                                         const message_summary& summary);

// The release rule: whether the server's func value asks to be answered with release2. The
// value is compared with "release" and its terminating zero byte over its own length, but no
// further than those eight bytes.
bool counts_as_release(std::string_view func);

// Whether a server message asks for release2 (its first "func" value counts as a release).
bool asks_for_release(const message_summary& summary);

// The whole frames the filter writes itself: to a refused client, the not-authorized error
// (client-OutputError) and release; to the server, the release2 that answers its release.
const std::string& refusal_error_frame();
const std::string& refusal_release_frame();
const std::string& release2_frame();
