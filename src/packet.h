// The packet record: one message payload in memory.
#pragma once
#include "config.h"

#include <cstddef>
#include <cstdlib>
#include <memory>

// Size of a frame header on the wire: the check byte and the length word.
inline constexpr size_t packet_header_len = 5;

// Largest payload a length word can announce.
inline constexpr size_t packet_max_len = 0xFFFFFFFFU;

struct free_deleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

// One payload: len bytes at data, owned by the record (data is null when len is 0).
// A packet is moved, never copied; destroying it is free_packet.
struct packet {
    size_t len = 0;
    std::unique_ptr<unsigned char[], free_deleter> data;
};

// A packet with an unfilled payload buffer of len bytes (len up to packet_max_len).
// Memory that cannot be had ends the process through fatal.
packet new_packet(size_t len);

// The frame header of p: check byte, then the length word.
void packet_header(const packet& p, unsigned char header[packet_header_len]);
