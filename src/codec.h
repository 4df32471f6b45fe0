// The message payload: a walk over its entries, the pair-list codec and the trace.
#pragma once
#include "config.h"

#include <cstddef>
#include <string_view>

#include "packet.h"
#include "pair.h"
#include "protocol.h"

// Why a payload is malformed, in the order the checks run for each entry.
enum class payload_fault {
    none,
    key_not_terminated,   // no zero byte ends the key before the payload's end
    no_room_for_length,   // fewer than 4 bytes after the key's zero byte
    data_does_not_fit,    // the value and its terminator overrun the payload
    data_not_terminated,  // the byte after the value is not zero
};

// The diagnostic for a fault ("packet_to_pair(): ...\n"); nullptr for none.
const char* payload_fault_message(payload_fault fault);

// One entry, as views into the payload it was read from.
struct payload_entry {
    std::string_view key;
    std::string_view value;
};

// Walks a payload entry by entry without copying or allocating, stopping at the first fault.
class payload_walk {
  public:
    payload_walk(const unsigned char* data, size_t len) : pos_(data), end_(data + len) {}
    explicit payload_walk(const packet& p) : payload_walk(p.data.get(), p.len) {}

    // Yields the next entry; false at the payload's end or at a fault (see fault()).
    bool next(payload_entry& entry);
    [[nodiscard]] payload_fault fault() const { return fault_; }

  private:
    const unsigned char* pos_;
    const unsigned char* end_;
    payload_fault fault_ = payload_fault::none;
};

// Decodes a payload into a new list (empty for an empty payload). A malformed payload ends
// the process with its diagnostic; no partial list is returned.
pair_list packet_to_pair(const packet& p);

// The encoded size of one entry: key, its terminator, the length word, value, terminator.
size_t pair_len(const pair& p);

// Encodes a list (possibly empty) into a new packet, sized first and filled in one pass.
packet pair_to_packet(const pair* p);

// Traces a list to standard error under --verbose, one line per entry: "Client key: value".
void print_pair_info(int from, const pair* p);
