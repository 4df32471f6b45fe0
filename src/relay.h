// The relay: whole frames both ways between the client and the server, every client message
// checked, and the refusal and drain of a client that names another user.
#pragma once
#include "config.h"

#include <string_view>

#include "io.h"

// Relays until a side's stream gives no frame or a write fails, or, once a request has been
// refused, until the client's stream ends. A malformed client message (or, after a refusal, a
// malformed message from either side) ends the process through fatal, with nothing of it sent.
void relay(stream& client, stream& server, std::string_view user);
