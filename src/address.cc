#include "config.h"

#include "address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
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
    errno = 0;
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

// The host and port of a form with a prefix (or of "[IPV6]:PORT"): rest is the text after
// the prefix, split at its last colon outside brackets.
std::variant<server_address, address_error> parse_tcp(std::string_view text, std::string_view rest,
                                                      const prefix_rule& rule) {
    server_address address;
    address.families = rule.families;
    address.then_tls = rule.then_tls;
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return malformed(text, "no closing bracket");
        }
        host = rest.substr(1, close - 1);
        bracketed = true;
        std::string_view after = rest.substr(close + 1);
        if (after.empty()) {
            return malformed(text, "no port");
        }
        if (after.rfind(':') != 0) {
            return malformed(text, "text after the closing bracket");
        }
        port = after.substr(1);
    } else {
        size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            port = rest;
        } else {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (host.empty()) {
                return malformed(text, "no host before the port");
            }
            if (host.find(':') != std::string_view::npos) {
                return malformed(text, "an IPv6 address must be written in brackets");
            }
        }
    }
    if (port.empty()) {
        return malformed(text, "no port");
    }

    address.host = std::string(host);
    if (bracketed) {
        if (!is_ipv6_literal(host)) {
            return malformed(text, "the address in brackets is not an IPv6 address");
        }
        if (rule.families == family_order::ipv4) {
            return malformed(text, std::string(rule.name) + " takes no IPv6 address");
        }
        address.families = family_order::ipv6;
        address.host_is = host_kind::numeric;
    } else if (host.empty()) {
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
    return with_port(std::move(address), port);
}

}  // namespace

std::variant<server_address, address_error> parse_server_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        return parse_tcp(text, text, bracket_rule);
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
        return parse_tcp(text, rest, *rule);
    }
    server_address address;
    address.host = std::string(head);
    return with_port(std::move(address), rest);
}
