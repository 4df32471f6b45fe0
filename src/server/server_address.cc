#include "base/config.h"

#include "server/server_address.h"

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
    bool tls_after_connect;
    // Whether a numeric-looking host must be a strict dotted quad (all but tcp, which keeps
    // the lax reading of HOST:PORT).
    bool strict_numeric;
};

constexpr prefix_rule prefix_rules[] = {
    {"tcp", family_order::ipv4_legacy_lookup, false, false},
    {"tcp4", family_order::ipv4, false, true},
    {"tcp6", family_order::ipv6, false, true},
    {"tcp46", family_order::ipv4_then_ipv6, false, true},
    {"tcp64", family_order::ipv6_then_ipv4, false, true},
    {"ssl", family_order::ipv4_legacy_lookup, true, true},
    {"ssl4", family_order::ipv4, true, true},
    {"ssl6", family_order::ipv6, true, true},
    {"ssl46", family_order::ipv4_then_ipv6, true, true},
    {"ssl64", family_order::ipv6_then_ipv4, true, true},
};

// The rule of a form written without a prefix, "[IPV6]:PORT".
constexpr prefix_rule bracket_rule{"", family_order::ipv6, false, true};

const prefix_rule* find_prefix(std::string_view name) {
    for (const prefix_rule& rule : prefix_rules) {
        if (rule.name == name) {
            return &rule;
        }
    }
    return nullptr;
}

failure malformed(std::string_view text, std::string_view reason) {
    std::string message = "Invalid server address ";
    message.append(text).append(": ").append(reason);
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

result<server_address> with_port(server_address address, std::string_view port_text) {
    std::string port(port_text);
    std::optional<uint16_t> number = convert_port(port);
    if (!number) {
        return failure{"Invalid port " + port};
    }
    address.port = *number;
    return address;
}

// The system's readers stop at a zero byte, which a host must therefore not hold.
bool holds_zero_byte(std::string_view host) {
    return host.find('\0') != std::string_view::npos;
}

// The address of a strict dotted quad, four decimal numbers 0 to 255 without leading zeros.
std::optional<in_addr_t> dotted_quad(const std::string& host) {
    in_addr a{};
    if (holds_zero_byte(host) || inet_pton(AF_INET, host.c_str(), &a) != 1) {
        return std::nullopt;
    }
    return a.s_addr;
}

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One dot-separated part of a numeric-looking host: empty, decimal (or octal) digits, or 0x
// and hexadecimal digits. A name of hexadecimal letters alone ("cafe") is no number.
bool is_number_part(std::string_view part) {
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        return std::all_of(part.begin() + 2, part.end(), is_hex_digit);
    }
    return std::all_of(part.begin(), part.end(), is_decimal_digit);
}

// Whether some reader of numbers could take the host for an IPv4 address: it is made only of
// numbers in C notation and dots, or inet_aton reads it (which also takes a number followed
// by white space and anything at all).
bool looks_numeric(const std::string& host) {
    in_addr ignored{};
    if (inet_aton(host.c_str(), &ignored) != 0) {
        return true;
    }
    std::string_view rest = host;
    for (;;) {
        size_t dot = rest.find('.');
        if (!is_number_part(rest.substr(0, dot))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(dot + 1);
    }
}

// An IPv6 address, perhaps followed by a non-empty %zone (an interface name or number).
bool is_ipv6_literal(std::string_view host) {
    size_t percent = host.find('%');
    if (holds_zero_byte(host) ||
        (percent != std::string_view::npos && percent + 1 == host.size())) {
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
result<host_port> split_host_port(std::string_view text, std::string_view rest) {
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

// A host in the legacy reading: numeric when inet_addr reads it, else a name.
server_address legacy_host(std::string host) {
    server_address address;
    address.host = std::move(host);
    const in_addr_t numeric = inet_addr(address.host.c_str());
    if (numeric != INADDR_NONE) {
        address.host_type = host_kind::numeric;
        address.legacy_ipv4 = numeric;
    }
    return address;
}

// An unbracketed host under a strict prefix: a name, or a dotted quad, which narrows the
// order to IPv4 (or keeps the legacy lookup, which is IPv4 only).
result<server_address> strict_host(std::string_view text, const prefix_rule& rule,
                                   std::string host) {
    server_address address;
    address.families = rule.families;
    address.host = std::move(host);
    if (!looks_numeric(address.host)) {
        return address;
    }
    const std::optional<in_addr_t> quad = dotted_quad(address.host);
    if (!quad) {
        return malformed(text,
                         "a numeric IPv4 host must be four decimal numbers 0 to 255 without "
                         "leading zeros");
    }
    if (rule.families == family_order::ipv6) {
        return malformed(text, std::string(rule.name) + " takes no IPv4 address");
    }
    address.host_type = host_kind::numeric;
    if (rule.families == family_order::ipv4_legacy_lookup) {
        address.legacy_ipv4 = *quad;
    } else {
        address.families = family_order::ipv4;
    }
    return address;
}

// The address of a prefixed form without its port: what kind of host it has, and the order
// narrowed to the family of a numeric host, which must be one the prefix allows.
result<server_address> with_host(std::string_view text, const host_port& parts,
                                 const prefix_rule& rule) {
    const bool legacy = rule.families == family_order::ipv4_legacy_lookup;
    result<server_address> address = server_address{};
    if (parts.bracketed) {
        if (!is_ipv6_literal(parts.host)) {
            return malformed(text, "the address in brackets is not an IPv6 address");
        }
        if (rule.families == family_order::ipv4) {
            return malformed(text, std::string(rule.name) + " takes no IPv6 address");
        }
        address->families = family_order::ipv6;
        address->host_type = host_kind::numeric;
        address->host = std::string(parts.host);
    } else if (parts.host.empty()) {
        if (legacy) {
            address = legacy_host("127.0.0.1");  // as a PORT alone
        } else {
            address->families = rule.families;
            address->host_type = host_kind::loopback;
        }
    } else if (rule.strict_numeric) {
        address = strict_host(text, rule, std::string(parts.host));
    } else {
        address = legacy_host(std::string(parts.host));
    }
    if (address) {
        address->tls_after_connect = rule.tls_after_connect;
    }
    return address;
}

// A form with a prefix (or "[IPV6]:PORT"): rest is the text after the prefix.
result<server_address> parse_prefixed(std::string_view text, std::string_view rest,
                                      const prefix_rule& rule) {
    result<host_port> parts = split_host_port(text, rest);
    if (!parts) {
        return failure{parts.error()};
    }
    result<server_address> placed = with_host(text, *parts, rule);
    if (!placed) {
        return placed;
    }
    return with_port(std::move(*placed), parts->port);
}

}  // namespace

result<server_address> parse_server_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        return parse_prefixed(text, text, bracket_rule);
    }
    // The text before the first colon names the host, "rsh" or a prefix; without a colon the
    // whole argument is a port on the local host.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return with_port(legacy_host("127.0.0.1"), text);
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
    return with_port(legacy_host(std::string(head)), rest);
}

std::string tls_server_name(const server_address& address) {
    return address.host_type == host_kind::name ? address.host : std::string();
}
