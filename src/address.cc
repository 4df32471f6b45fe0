#include "config.h"

#include "address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

namespace {

// A transport prefix: the text before the first colon, and what it asks for.
struct prefix_rule {
    std::string_view name;
    family_order families;
    bool then_tls;
};

constexpr prefix_rule prefix_rules[] = {
    {"tcp", family_order::classic_ipv4, false},
    {"tcp4", family_order::ipv4, false},
    {"tcp6", family_order::ipv6, false},
    {"tcp46", family_order::ipv4_then_ipv6, false},
    {"tcp64", family_order::ipv6_then_ipv4, false},
    {"ssl", family_order::classic_ipv4, true},
    {"ssl4", family_order::ipv4, true},
    {"ssl6", family_order::ipv6, true},
    {"ssl46", family_order::ipv4_then_ipv6, true},
    {"ssl64", family_order::ipv6_then_ipv4, true},
};

// The rule of a form written without a prefix, "[IPV6]:PORT".
constexpr prefix_rule bracket_rule{"", family_order::ipv6, false};

const prefix_rule* find_prefix(std::string_view name) {
    for (const prefix_rule& rule : prefix_rules) {
        if (rule.name == name) {
            return &rule;
        }
    }
    return nullptr;
}

address_error malformed(std::string_view text, std::string_view reason) {
    std::string message = "Invalid server address ";
    message.append(text).append(": ").append(reason).append("\n");
    return {message};
}

// Converts a port text as strtol with base 0 does, clamped to a signed 32-bit value, and
// keeps its low 16 bits. A non-empty text that is not wholly a number is no port; an empty
// one is 0.
std::optional<uint16_t> convert_port(const std::string& port) {
    char* end = nullptr;
    long value = strtol(port.c_str(), &end, 0);
    if (!port.empty() && *end != '\0') {
        return std::nullopt;
    }
    value = std::clamp<long>(value, INT32_MIN, INT32_MAX);
    return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFU);
}

std::variant<server_address, address_error> with_port(server_address address,
                                                      std::string_view port_text) {
    std::string port(port_text);
    std::optional<uint16_t> number = convert_port(port);
    if (!number) {
        return address_error{"Invalid port " + port + "\n"};
    }
    address.port = *number;
    return address;
}

bool is_ipv4_literal(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// An IPv6 address, perhaps followed by a non-empty %zone (an interface name or number).
bool is_ipv6_literal(std::string_view host) {
    size_t percent = host.find('%');
    if (percent != std::string_view::npos && percent + 1 == host.size()) {
        return false;
    }
    std::string address(host.substr(0, percent));
    in6_addr a{};
    return inet_pton(AF_INET6, address.c_str(), &a) == 1;
}

// The parts of HOST:PORT, [IPV6]:PORT or PORT.
struct host_port {
    std::string_view host;  // without its brackets; empty when only a port was written
    std::string_view port;
    bool bracketed = false;
};

// Splits the text after a prefix (or a whole "[IPV6]:PORT") at its last colon outside
// brackets; text is the whole argument, for the message.
std::variant<host_port, address_error> split_host_port(std::string_view text,
                                                       std::string_view rest) {
    host_port parts;
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return malformed(text, "no closing bracket");
        }
        parts.host = rest.substr(1, close - 1);
        parts.bracketed = true;
        std::string_view after = rest.substr(close + 1);
        if (after.empty()) {
            return malformed(text, "no port");
        }
        if (after.rfind(':') != 0) {
            return malformed(text, "text after the closing bracket");
        }
        parts.port = after.substr(1);
    } else if (size_t colon = rest.rfind(':'); colon == std::string_view::npos) {
        parts.port = rest;
    } else {
        parts.host = rest.substr(0, colon);
        parts.port = rest.substr(colon + 1);
        if (parts.host.empty()) {
            return malformed(text, "no host before the port");
        }
        if (parts.host.find(':') != std::string_view::npos) {
            return malformed(text, "an IPv6 address must be written in brackets");
        }
    }
    if (parts.port.empty()) {
        return malformed(text, "no port");
    }
    return parts;
}

// The address of a prefixed form without its port: what kind of host it has, and the order
// narrowed to the family of a numeric host, which must be one the prefix allows.
std::variant<server_address, address_error> with_host(std::string_view text, const host_port& parts,
                                                      const prefix_rule& rule) {
    server_address address;
    address.families = rule.families;
    address.then_tls = rule.then_tls;
    address.host = std::string(parts.host);
    if (parts.bracketed) {
        if (!is_ipv6_literal(parts.host)) {
            return malformed(text, "the address in brackets is not an IPv6 address");
        }
        if (rule.families == family_order::ipv4) {
            return malformed(text, std::string(rule.name) + " takes no IPv6 address");
        }
        address.families = family_order::ipv6;
        address.host_is = host_kind::numeric;
    } else if (parts.host.empty()) {
        if (rule.families == family_order::classic_ipv4) {
            address.host = "127.0.0.1";  // as a PORT alone
        } else {
            address.host_is = host_kind::loopback;
        }
    } else if (rule.families != family_order::classic_ipv4 && is_ipv4_literal(address.host)) {
        if (rule.families == family_order::ipv6) {
            return malformed(text, std::string(rule.name) + " takes no IPv4 address");
        }
        address.families = family_order::ipv4;
        address.host_is = host_kind::numeric;
    }
    return address;
}

// A form with a prefix (or "[IPV6]:PORT"): rest is the text after the prefix.
std::variant<server_address, address_error> parse_prefixed(std::string_view text,
                                                           std::string_view rest,
                                                           const prefix_rule& rule) {
    std::variant<host_port, address_error> split = split_host_port(text, rest);
    if (const address_error* error = std::get_if<address_error>(&split)) {
        return *error;
    }
    const host_port& parts = std::get<host_port>(split);
    std::variant<server_address, address_error> placed = with_host(text, parts, rule);
    if (server_address* address = std::get_if<server_address>(&placed)) {
        return with_port(std::move(*address), parts.port);
    }
    return placed;
}

}  // namespace

std::variant<server_address, address_error> parse_server_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        return parse_prefixed(text, text, bracket_rule);
    }
    // The text before the first colon names the host, "rsh" or a prefix; without a colon the
    // whole argument is a port on the local host.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        server_address address;
        address.host = "127.0.0.1";
        return with_port(std::move(address), text);
    }
    std::string_view head = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (head == "rsh") {
        server_address address;
        address.kind = transport::command;
        address.command = std::string(rest);
        return address;
    }
    if (const prefix_rule* rule = find_prefix(head)) {
        return parse_prefixed(text, rest, *rule);
    }
    server_address address;
    address.host = std::string(head);
    return with_port(std::move(address), rest);
}
