// tarnwick-keys trust: the keys an ssl: server presents at each of its addresses, judged by
// the trust file the filter reads, and with --yes (or --fingerprint) the entries the filter
// needs written into it. The handshake and the judgement are the filter's own.
#pragma once
#include "base/config.h"

#include <string>

// What trust is asked to do besides judging.
struct trust_request {
    bool yes = false;      // add the keys the file does not know
    bool replace = false;  // and put a key in place of another trusted for its address
    // Add (or replace) only when every address presents the key with this fingerprint, in
    // upper case; empty for any key.
    std::string fingerprint;
};

// Carries out trust for the server argument: 0 when every address ends trusted, 1 otherwise
// (an address that cannot be reached, another key trusted and not replaced, a key not added
// without yes, a key that is not the one asked for, a trust file that cannot be read, locked
// or written, a server argument without an ssl prefix).
int trust_server(const std::string& server, const trust_request& request);
