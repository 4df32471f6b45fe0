// The server argument read as a description of where the server is: a TCP address (which
// address families, in which order, which host and port) or a command to run. Pure: text in,
// a description or the complete diagnostic out; nothing is looked up or opened here.
#pragma once
#include "base/config.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

enum class transport : uint8_t {
    tcp,      // a TCP connection
    command,  // a command run through /bin/sh, its standard input and output the stream
};

// Which addresses of the host are tried, in order.
enum class family_order : uint8_t {
    // HOST:PORT, tcp: and ssl:, IPv4 only: a numeric host as inet_addr reads it, a name
    // through gethostbyname. HOST:PORT and tcp: keep inet_addr's lax reading ("10.1" is
    // 10.0.0.1), which sites rely on.
    ipv4_legacy_lookup,
    ipv4,            // IPv4 addresses only
    ipv6,            // IPv6 addresses only
    ipv4_then_ipv6,  // every IPv4 address, then every IPv6 address
    ipv6_then_ipv4,  // every IPv6 address, then every IPv4 address
};

enum class host_kind : uint8_t {
    name,      // a name for the resolver
    numeric,   // a numeric address: inet_addr's under ipv4_legacy_lookup, else a strict one
               // of the one family of the order, tried as it is
    loopback,  // no host was written: the loopback address of each family of the order
};

struct server_address {
    transport kind = transport::tcp;
    family_order families = family_order::ipv4_legacy_lookup;
    host_kind host_type = host_kind::name;
    // A name, a dotted IPv4 address or an IPv6 address without its brackets (perhaps with a
    // %zone); empty for loopback and for a command.
    std::string host;
    // A numeric host under ipv4_legacy_lookup as inet_addr reads it, in network byte order.
    in_addr_t legacy_ipv4 = 0;
    uint16_t port = 0;               // in host byte order
    bool tls_after_connect = false;  // the ssl prefixes: a TLS handshake on the connection
    std::string command;             // the shell command of the command transport

    bool operator==(const server_address&) const = default;
};

// Reads the server argument in one of its forms (PORT, HOST:PORT, rsh:COMMAND,
// PREFIX:[HOST:]PORT, [IPV6]:PORT; how each is split and read: docs/design.md, "The server
// argument"). The failure is the complete diagnostic.
result<server_address> parse_server_address(std::string_view text);

// The host a TLS handshake names in the server name indication: a host given as a name, not
// as a numeric address; empty for none.
std::string tls_server_name(const server_address& address);
