// tarnwick-keys trust: the keys an ssl: server presents at each of its addresses, judged by
// the trust file the filter reads, and with --yes the entries the filter needs written into
// it. The handshake and the judgement are the filter's own.
#pragma once
#include "config.h"

#include <string>

// Carries out trust for the server argument: 0 when every address ends trusted, 1 otherwise
// (an address that cannot be reached, another key trusted and not replaced, a key not added
// without yes, a trust file that cannot be read or written, a server argument without an
// ssl prefix).
int trust_server(const std::string& server, bool yes, bool replace);
