/*
 * Converts between a packet's payload and a linked list of pairs. An entry is the key, a zero
 * byte, a four-byte length, the value and another zero byte. payload_walk checks and yields one
 * entry at a time without copying; packet_to_pair builds the list from it, and pair_to_packet
 * writes the same layout back, with pair_len giving the size of each entry.
 */
#include "config.h"

#include "codec.h"

#include <cstring>

#include "netjunk.h"
#include "util.h"

const char* payload_fault_message(payload_fault fault) {
    switch (fault) {
        case payload_fault::none:
            return nullptr;
        case payload_fault::key_not_terminated:
            return "packet_to_pair(): Packet ended before key was read\n";
        case payload_fault::no_room_for_length:
            return "packet_to_pair(): No room for data after key\n";
        case payload_fault::data_does_not_fit:
            return "packet_to_pair(): Data doesn't fit in packet\n";
        case payload_fault::data_not_terminated:
            return "packet_to_pair(): Data isn't followed by null\n";
    }
    return nullptr;
}

// False means either the end of the payload or a fault, so the caller must ask fault() which it
// was. A fault is kept, and later calls return false at once. entry is written only when all
// checks have passed.
bool payload_walk::next(payload_entry& entry) {
    if (fault_ != payload_fault::none || pos_ == end_) {
        return false;
    }
    auto left = static_cast<size_t>(end_ - pos_);
    const auto* key_end = static_cast<const unsigned char*>(std::memchr(pos_, 0, left));
    if (key_end == nullptr) {
        fault_ = payload_fault::key_not_terminated;
        return false;
    }
    const unsigned char* length_word = key_end + 1;
    if (static_cast<size_t>(end_ - length_word) < 4) {
        fault_ = payload_fault::no_room_for_length;
        return false;
    }
    const unsigned char* value = length_word + 4;
    // The value and its terminator need len + 1 bytes; compare without adding, so that a
    // length word near 2^32 cannot overflow past the test.
    size_t len = read_p4_long(length_word);
    // With 5 bytes left, a length of 4 passes, as 4 + 1 bytes fit, and a length of 5 fails.
    // Passing also guarantees that value[len] below lies inside the payload.
    if (len >= static_cast<size_t>(end_ - value)) {
        fault_ = payload_fault::data_does_not_fit;
        return false;
    }
    if (value[len] != 0) {
        fault_ = payload_fault::data_not_terminated;
        return false;
    }
    // Key and value are views into the packet's own bytes and last only as long as those do.
    entry.key = {reinterpret_cast<const char*>(pos_), static_cast<size_t>(key_end - pos_)};
    entry.value = {reinterpret_cast<const char*>(value), len};
    pos_ = value + len + 1;
    return true;
}

pair_list packet_to_pair(const packet& p) {
    pair_list head;
    // tail points at the empty link to fill next, first head and then the last pair's next, so the
    // list keeps the payload's order without being searched for its end.
    pair_list* tail = &head;
    payload_walk walk(p);
    payload_entry entry;
    while (walk.next(entry)) {
        *tail = new_pair(entry.key, entry.value);
        tail = &(*tail)->next;
    }
    // Without this check a damaged payload would pass for a shorter list.
    if (walk.fault() != payload_fault::none) {
        fatal("%s", payload_fault_message(walk.fault()));
    }
    return head;
}

size_t pair_len(const pair& p) {
    // The 6 are the four length bytes and the two zero bytes: key "func" with a 9-byte value takes
    // 4 + 9 + 6 = 19.
    return p.key.size() + p.len() + 6;
}

packet pair_to_packet(const pair* p) {
    // The buffer is sized in a first pass and filled in a second with no bounds checks, so
    // pair_len must match exactly what the loop below writes. A null list gives a total of 0.
    size_t total = 0;
    for (const pair* n = p; n != nullptr; n = n->next.get()) {
        total += pair_len(*n);
    }
    packet pk = new_packet(total);
    unsigned char* out = pk.data.get();
    for (const pair* n = p; n != nullptr; n = n->next.get()) {
        std::memcpy(out, n->key.data(), n->key.size());
        out += n->key.size();
        *out++ = 0;
        write_p4_long(out, static_cast<uint32_t>(n->len()));
        out += 4;
        if (n->len() > 0) {
            std::memcpy(out, n->data.data(), n->len());
            out += n->len();
        }
        *out++ = 0;
    }
    return pk;
}

void print_pair_info(int from, const pair* p) {
    if (verbose == 0) {
        return;
    }
    const char* label = from == CLIENT ? "Client" : from == SERVER ? "Server" : "??????";
    for (; p != nullptr; p = p->next.get()) {
        // The value is printed as text, up to its first zero byte; errmsg cuts the line at
        // 1,023 characters anyway, so a longer value need not be measured further.
        size_t shown = strnlen(p->data.data(), std::min<size_t>(p->len(), 1024));
        // The precision argument must be an int; shown is at most 1024, so the cast loses nothing.
        errmsg("%s %s: %.*s\n", label, p->key.c_str(), static_cast<int>(shown), p->data.data());
    }
}
