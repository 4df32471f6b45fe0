// The relay: whole frames both ways between the client and the server, every client message
// checked, and the refusal and drain of a client that names another user.
#pragma once
#include "base/config.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/io.h"

// How many bytes of each side's input the relay reads at a time, at most (why this many: see
// docs/design.md, "The relay"). A frame larger than this is read into a buffer of its own.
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

// Relays whole frames both ways, each client request checked against user, until the
// connection is over, and returns what it counted; observer, when given, is told of the first
// refusal. The streams' descriptors must be non-blocking; each side is read through a buffer
// of buffer_size bytes. A malformed message ends the process through fatal. How the two
// directions and the ends go: docs/design.md, "The relay".
relay_counts relay(stream& client, stream& server, std::string_view user,
                   relay_observer* observer = nullptr, size_t buffer_size = relay_buffer_size);
