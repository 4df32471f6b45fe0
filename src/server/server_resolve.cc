#include "base/config.h"

#include "server/server_resolve.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/diag.h"

namespace {

endpoint ipv4_endpoint(in_addr_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    endpoint e;
    std::memcpy(&e.address, &sa, sizeof sa);
    e.length = sizeof sa;
    return e;
}

endpoint ipv6_loopback_endpoint(uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    endpoint e;
    std::memcpy(&e.address, &sa, sizeof sa);
    e.length = sizeof sa;
    return e;
}

// A resolver's address with the port put in.
endpoint resolved_endpoint(const addrinfo& ai, uint16_t port) {
    endpoint e;
    std::memcpy(&e.address, ai.ai_addr, ai.ai_addrlen);
    e.length = ai.ai_addrlen;
    if (ai.ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&e.address)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&e.address)->sin_port = htons(port);
    }
    return e;
}

// Whether two endpoints are one address: the family, the address, the port and, for IPv6,
// the zone. A resolver gives one address twice when the hosts file names it twice (Debian's
// stock file names localhost on 127.0.0.1 and ::1, and an IPv4 lookup reads both as
// 127.0.0.1).
bool same_address(const endpoint& a, const endpoint& b) {
    if (a.address.ss_family != b.address.ss_family) {
        return false;
    }
    if (a.address.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a.address);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b.address);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    if (a.address.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a.address);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b.address);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

// Adds the endpoint unless the list already holds its address: each address is tried once,
// where it was first seen.
void add_distinct(std::vector<endpoint>& addresses, const endpoint& e) {
    if (std::none_of(addresses.begin(), addresses.end(),
                     [&](const endpoint& known) { return same_address(known, e); })) {
        addresses.push_back(e);
    }
}

// The legacy lookup: a numeric host's address as the parser read it, else the IPv4
// addresses gethostbyname gives for the name, each once.
candidates legacy_candidates(const server_address& address) {
    const uint16_t port = address.port;
    if (address.host_type == host_kind::numeric) {
        return {{ipv4_endpoint(address.legacy_ipv4, port)}, false};
    }
    const hostent* he = gethostbyname(address.host.c_str());
    if (he == nullptr) {
        fatal("gethostbyname() failed: %s\n", hstrerror(h_errno));
    }
    if (he->h_addrtype != AF_INET) {
        fatal("Specified host doesn't have an IPv4 address\n");
    }
    if (he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
        fatal("Specified host has no addresses\n");
    }
    candidates found{{}, true};
    for (char** ia = he->h_addr_list; *ia != nullptr; ++ia) {
        in_addr_t addr;
        std::memcpy(&addr, *ia, sizeof addr);
        add_distinct(found.addresses, ipv4_endpoint(addr, port));
    }
    return found;
}

// The address families of an order, first to last.
std::vector<int> families_of(family_order order) {
    switch (order) {
        case family_order::ipv4:
            return {AF_INET};
        case family_order::ipv6:
            return {AF_INET6};
        case family_order::ipv4_then_ipv6:
            return {AF_INET, AF_INET6};
        case family_order::ipv6_then_ipv4:
            return {AF_INET6, AF_INET};
        case family_order::ipv4_legacy_lookup:
            break;
    }
    return {};
}

// The loopback address of each family of the order.
candidates loopback_candidates(family_order order, uint16_t port) {
    candidates found;
    for (int family : families_of(order)) {
        found.addresses.push_back(family == AF_INET ? ipv4_endpoint(htonl(INADDR_LOOPBACK), port)
                                                    : ipv6_loopback_endpoint(port));
    }
    return found;
}

struct addrinfo_deleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The host's addresses from getaddrinfo, all of the order's first family, then all of its
// second, each family in the resolver's order, each address once. No AI_ADDRCONFIG: a
// machine with only loopback addresses still gets ::1.
candidates resolved_candidates(const server_address& address) {
    const std::vector<int> families = families_of(address.families);
    addrinfo hints{};
    hints.ai_family = families.size() == 1 ? families.front() : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = address.host_type == host_kind::numeric ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(address.host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        fatal("getaddrinfo() failed: %s\n", gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, addrinfo_deleter> owned(list);
    candidates found{{}, address.host_type == host_kind::name};
    for (int family : families) {
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == family) {
                add_distinct(found.addresses, resolved_endpoint(*ai, address.port));
            }
        }
    }
    return found;
}

}  // namespace

candidates resolve_server(const server_address& address) {
    if (address.families == family_order::ipv4_legacy_lookup) {
        return legacy_candidates(address);
    }
    if (address.host_type == host_kind::loopback) {
        return loopback_candidates(address.families, address.port);
    }
    return resolved_candidates(address);
}
