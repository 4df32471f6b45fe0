// The user check of client messages and the refusal sequence.
#pragma once
#include "config.h"

#include <optional>
#include <string_view>

#include "packet.h"
#include "pair.h"
#include "protocol.h"

inline constexpr std::string_view error_message =
    "You are not authorized to access Perforce as this user.\n";
inline constexpr std::string_view user_help_key = "user-help";
inline constexpr std::string_view client_error_key = "client-OutputError";
inline constexpr std::string_view release_key = "release";
inline constexpr std::string_view release2_key = "release2";

enum class user_check_result { accepted, no_user, refused };

// Looks at the first "user" entry of a client message without copying or allocating:
// accepted when its value is exactly user, no_user when there is none, refused otherwise.
// A malformed payload ends the process with the decoder's diagnostic.
user_check_result check_user(const packet& p, std::string_view user);

// Whether a server's func value asks to be answered with release2.
bool counts_as_release(std::string_view func);

// Reads one message from a side and decodes it: no list when no whole message could be read,
// an empty list for an empty message.
std::optional<pair_list> read_pairs_from(const protocol_data& setup, origin from);

// Encodes a list and writes it as a message from a side. 1 on success, 0 on failure.
int write_pairs_from(const protocol_data& setup, origin from, const pair* p);

// Refuses the request pr (rewritten in place to user-help and sent to the server), tells the
// client, then drains the connection until the client's stream ends.
void auth_failed(const protocol_data& setup, pair& pr);
