#include "config.h"

#include "usercheck.h"

#include <algorithm>
#include <cstring>

#include "codec.h"
#include "util.h"

user_check_result check_user(const packet& p, std::string_view user) {
    // The whole payload is walked even after the user is found, so that a malformed message
    // never reaches the server; only the first "user" entry counts, as it does for the server.
    payload_walk walk(p);
    payload_entry entry;
    bool found = false;
    bool matches = false;
    while (walk.next(entry)) {
        if (!found && entry.key == "user") {
            found = true;
            matches = entry.value == user;
        }
    }
    if (walk.fault() != payload_fault::none) {
        fatal("%s", payload_fault_message(walk.fault()));
    }
    if (!found) {
        return user_check_result::no_user;
    }
    return matches ? user_check_result::accepted : user_check_result::refused;
}

bool counts_as_release(std::string_view func) {
    // The value is compared with "release" and its terminating zero byte, over its own
    // length but no further than those eight bytes.
    static constexpr char release_with_null[8] = {'r', 'e', 'l', 'e', 'a', 's', 'e', '\0'};
    size_t n = std::min(func.size(), sizeof release_with_null);
    return std::memcmp(func.data(), release_with_null, n) == 0;
}

std::optional<pair_list> read_pairs_from(const protocol_data& setup, origin from) {
    std::optional<packet> pk = read_packet_from(setup, from);
    if (!pk) {
        return std::nullopt;
    }
    return packet_to_pair(*pk);
}

int write_pairs_from(const protocol_data& setup, origin from, const pair* p) {
    packet pk = pair_to_packet(p);
    return write_packet_from(setup, from, pk);
}

namespace {

// Traces a message and writes it as coming from a side; the write's result is ignored.
void send_pairs(const protocol_data& setup, origin from, const pair* p) {
    print_pair_info(from, p);
    (void)write_pairs_from(setup, from, p);
}

// Tells the client it may not act as this user: the error text, then release.
void send_refusal_to_client(const protocol_data& setup) {
    pair_list error = new_pair("data", error_message);
    error->next = new_pair("func", client_error_key);
    send_pairs(setup, SERVER, error.get());
    pair_list release = new_pair("func", release_key);
    send_pairs(setup, SERVER, release.get());
}

// Answers a server message that asks for it with release2.
void answer_release(const protocol_data& setup, const pair* message) {
    const pair* func = pair_with_key(message, "func");
    if (func != nullptr && counts_as_release(func->value())) {
        pair_list release2 = new_pair("func", release2_key);
        send_pairs(setup, CLIENT, release2.get());
    }
}

// Discards what either side sends until the client's stream ends (or it sends an empty
// message), answering the server's releases and every further request of the client.
void drain(const protocol_data& setup) {
    bool server_open = true;
    for (;;) {
        origin from = wait_for_incoming(setup, server_open);
        std::optional<pair_list> message = read_pairs_from(setup, from);
        if (!message) {
            if (from == CLIENT) {
                return;
            }
            // The server's stream has ended: stop waiting on a side that would otherwise be
            // reported ready for ever, and wait for the client alone.
            server_open = false;
            continue;
        }
        print_pair_info(from, message->get());
        if (from == SERVER) {
            answer_release(setup, message->get());
        } else if (!*message) {
            return;  // an empty client message ends the drain as its end of stream does
        } else if (pair_with_key(message->get(), "user") != nullptr) {
            // A message naming a user is a new request (the client goes on after a refused
            // preliminary one): answer it too, so that the client is not left waiting.
            send_refusal_to_client(setup);
        }
    }
}

}  // namespace

void auth_failed(const protocol_data& setup, pair& pr) {
    errmsg("User authorization failed.  Ignoring original request.\n");
    pair* func = pair_with_key(&pr, "func");
    if (func != nullptr) {
        set_pair_data(*func, user_help_key);
    }
    send_pairs(setup, CLIENT, &pr);
    send_refusal_to_client(setup);
    drain(setup);
}
