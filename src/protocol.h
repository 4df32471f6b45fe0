// The connection record, packet reads and writes by side, and the relay loop.
#pragma once
#include "config.h"

#include <optional>

#include "packet.h"

// The connection record. The field names take the peer's point of view: client_in is what
// the filter writes to reach the client, client_out what it reads from the client.
struct protocol_data {
    int client_in = 1;
    int client_out = 0;
    int server_in = -1;
    int server_out = -1;
    const char* user = nullptr;  // the configured user name (the command-line argument itself)
};

// The side a message came from; a message is always delivered to the other side.
enum origin : int { CLIENT = 0, SERVER = 1 };

// Reads one whole frame: exactly 5 header bytes, then exactly the announced payload, never
// more. No packet at end of stream, inside a frame, or on a read error.
std::optional<packet> read_packet(int fd);

// Writes p as one frame (a fresh check byte, the length word, the payload) in one write
// request. Returns 1 when the whole frame was written, 0 when writing failed; a payload longer
// than a length word can announce is not written at all (0).
int write_packet(int fd, const packet& p);

// Relays whole frames both ways, checking the user of every client message, until a side's
// stream gives no frame or a refused client's stream has ended.
void do_protocol(const protocol_data& setup);

// read_packet on the side's read descriptor: client_out for CLIENT, server_out for SERVER.
std::optional<packet> read_packet_from(const protocol_data& setup, origin from);

// write_packet of a message from the side to the other side: CLIENT writes server_in,
// SERVER writes client_in. 0 for a failed write or an unknown side.
int write_packet_from(const protocol_data& setup, origin from, const packet& p);

// Blocks until a side has input and returns it, the server first when both are ready.
// With watch_server false only the client is watched (the server's stream has ended).
// A failed wait ends the process.
origin wait_for_incoming(const protocol_data& setup, bool watch_server = true);
