// The frames the relay benchmark sends: one template per direction and workload, told apart
// frame by frame by a sequence number stamped into the template. The template is laid out
// by the shared wire model (testlib), apart from the filter's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Bytes of the "seq" value: the frame's index, little-endian.
inline constexpr size_t frame_seq_len = 8;

// One frame in its wire form (header and payload) with the sequence number 0 in place.
// Every frame sent from it is the same bytes with its own index at seq_offset.
struct frame_template {
    std::vector<unsigned char> bytes;
    size_t seq_offset = 0;

    size_t size() const { return bytes.size(); }
};

// A frame of exactly payload_len payload bytes, a valid entry list: user=USER (when user is
// not empty), seq=INDEX, then data=pseudo-random bytes (zero bytes included) drawn from seed.
// The payload must have room for the entries: at least min_payload_len(user).
frame_template make_frame_template(size_t payload_len, std::string_view user, uint64_t seed);

// The smallest payload make_frame_template can fill for a user (empty data).
size_t min_payload_len(std::string_view user);

// The 8 sequence bytes of frame index.
void encode_seq(uint64_t index, unsigned char out[frame_seq_len]);

// Appends frame index of t to out (the template's bytes with the index stamped in).
void append_frame(const frame_template& t, uint64_t index, std::vector<unsigned char>& out);
