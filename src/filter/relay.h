// The relay: whole frames both ways between the client and the server, every client message
// checked, and the refusal and drain of a client that names another user.
#pragma once
#include "base/config.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/io.h"

// How many bytes of each side's input the relay reads at a time, at most: a full pipe's worth
// once a busy connection's pipes have grown to 1 MiB (sized_pipe_stream.h), so that one read
// empties it, and as much as 64 TLS records. Its pages are touched only as far as reads fill
// it: a connection that moves little costs no more memory than with a smaller buffer. A frame
// larger than this is read straight into a buffer of its own.
inline constexpr size_t relay_buffer_size = size_t{1} << 20;

// What the relay counted over a connection. Keeping them costs no system call.
struct relay_counts {
    uint64_t requests = 0;   // client messages that carry a user entry
    uint64_t refusals = 0;   // those of them that were refused
    uint64_t to_server = 0;  // frame bytes (headers included) written to the server
    uint64_t to_client = 0;  // frame bytes (headers included) written to the client
};

// Told of the first refusal of a connection when it happens, before anything of it is written.
// The views point into the refused request and last only for the call.
class relay_observer {
  public:
    virtual void first_refusal(std::string_view claimed, std::optional<std::string_view> func) = 0;

  protected:
    relay_observer() = default;
    relay_observer(const relay_observer&) = default;
    relay_observer& operator=(const relay_observer&) = default;
    ~relay_observer() = default;
};

// Relays whole frames both ways until the connection is over, and returns what it counted.
// The two directions never wait for each other: each holds what it has read and checked until
// the other side's stream takes it (so memory stays about one buffer and one largest frame
// per direction), and a side is read only while nothing read from it waits. The end of the
// client's input is passed on to the server (stream::end_output) once everything before it
// has gone, and the server's answers are relayed until its output ends; the end of the
// server's output ends the relay once everything queued for either side has gone. A client that
// has gone (nobody reads its output) ends it at once, and so does one whose input ends
// before it sent a frame. Once a request has been refused, the connection drains until the
// client's input ends. A malformed client message (or, after a refusal, a malformed message
// from either side) ends the process through fatal once what came before it has been
// written, with nothing of it sent. The streams' descriptors must be non-blocking. Each side
// is read through a buffer of buffer_size bytes (a smaller one only to reach the path of
// frames larger than it with small inputs).
relay_counts relay(stream& client, stream& server, std::string_view user,
                   relay_observer* observer = nullptr, size_t buffer_size = relay_buffer_size);
