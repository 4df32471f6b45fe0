// Fuzzes the payload decoder. The input is one payload. A reference reading of the entry
// grammar, written here apart from the decoder, judges it; the decoder's walk must agree
// entry for entry and fault for fault. A well-formed payload must build a list that encodes
// back to the same bytes; a malformed one must stop at exactly one of the four faults and
// make both the list builder and the user check leave through fatal, with nothing leaked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "codec.h"
#include "packet.h"
#include "pair.h"
#include "usercheck.h"
#include "util.h"

namespace {

struct left_by_fatal {};

[[noreturn]] void leave_by_exception() {
    throw left_by_fatal{};
}

struct reference_entry {
    size_t key_at, key_len, value_at, value_len;
};

// The grammar read with plain 64-bit offsets: key, 00, 4-byte little-endian length L,
// L value bytes, 00; the checks in their order for each entry.
payload_fault reference_read(const uint8_t* data, size_t size, std::vector<reference_entry>& out) {
    size_t at = 0;
    while (at < size) {
        size_t key_end = at;
        while (key_end < size && data[key_end] != 0)
            ++key_end;
        if (key_end == size)
            return payload_fault::key_not_terminated;
        const size_t length_at = key_end + 1;
        if (size - length_at < 4)
            return payload_fault::no_room_for_length;
        const uint64_t len = uint64_t{data[length_at]} | uint64_t{data[length_at + 1]} << 8 |
                             uint64_t{data[length_at + 2]} << 16 |
                             uint64_t{data[length_at + 3]} << 24;
        const size_t value_at = length_at + 4;
        if (value_at + len + 1 > size)
            return payload_fault::data_does_not_fit;
        if (data[value_at + len] != 0)
            return payload_fault::data_not_terminated;
        out.push_back({at, key_end - at, value_at, static_cast<size_t>(len)});
        at = value_at + static_cast<size_t>(len) + 1;
    }
    return payload_fault::none;
}

void check(bool ok) {
    if (!ok)
        std::abort();
}

std::string_view view(const uint8_t* data, size_t at, size_t len) {
    return {reinterpret_cast<const char*>(data) + at, len};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    verbose = 0;
    set_fatal_handler(leave_by_exception);

    std::vector<reference_entry> expected;
    const payload_fault expected_fault = reference_read(data, size, expected);

    // The walk yields the same entries, as views into the input, and stops at the same fault.
    payload_walk walk(data, size);
    payload_entry entry;
    size_t n = 0;
    while (walk.next(entry)) {
        check(n < expected.size());
        const reference_entry& e = expected[n];
        check(entry.key.data() == reinterpret_cast<const char*>(data) + e.key_at);
        check(entry.key == view(data, e.key_at, e.key_len));
        check(entry.value.data() == reinterpret_cast<const char*>(data) + e.value_at);
        check(entry.value.size() == e.value_len);
        ++n;
    }
    check(n == expected.size());
    check(walk.fault() == expected_fault);
    check(!walk.next(entry) && walk.fault() == expected_fault);

    packet p = new_packet(size);
    if (size > 0)
        std::memcpy(p.data.get(), data, size);

    if (expected_fault == payload_fault::none) {
        // The list holds copies of the entries, and encodes back to the same bytes.
        pair_list list = packet_to_pair(p);
        size_t nodes = 0;
        for (const pair* node = list.get(); node != nullptr; node = node->next.get()) {
            check(node->key == view(data, expected[nodes].key_at, expected[nodes].key_len));
            check(node->value() == view(data, expected[nodes].value_at, expected[nodes].value_len));
            ++nodes;
        }
        check(nodes == expected.size());
        packet back = pair_to_packet(list.get());
        check(back.len == size);
        check(size == 0 || std::memcmp(back.data.get(), data, size) == 0);
        (void)check_user(p, "alice");
    } else {
        // Exactly one of the four faults, with its message; both decoders leave by fatal.
        check(payload_fault_message(expected_fault) != nullptr);
        bool left = false;
        try {
            (void)packet_to_pair(p);
        } catch (const left_by_fatal&) {
            left = true;
        }
        check(left);
        left = false;
        try {
            (void)check_user(p, "alice");
        } catch (const left_by_fatal&) {
            left = true;
        }
        check(left);
    }
    return 0;
}
