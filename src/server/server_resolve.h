// The addresses a TCP server argument stands for, in the order they are tried: a numeric
// address as it is, the loopback addresses of the families, or what the resolver gives
// for a name, each distinct address once, where it was first given.
#pragma once
#include "base/config.h"

#include <sys/socket.h>

#include <vector>

#include "server/server_address.h"

// A socket address as the system gives it, of either family.
struct endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The addresses to try, in order, and whether they came from a name (whose every failure is
// reported before the summary) rather than a numeric address.
struct candidates {
    std::vector<endpoint> addresses;
    bool named = false;
};

// The addresses of a TCP server address. A resolver failure ends the process with its
// diagnostic.
candidates resolve_server(const server_address& address);
