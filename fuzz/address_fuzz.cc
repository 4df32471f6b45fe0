// Fuzzes the reading of the server argument (parse_server_address). The input is the argument,
// in a buffer of exactly its size, so that a read past its end is a sanitizer report. A command
// line holds no zero byte, but the parser takes any text: a zero byte in a host must never
// make it numeric where the system would read only its start. What is checked:
//   - a diagnostic is one of the two the program writes, naming the argument (or the port) as
//     written, its reason one line (the newline that ends it is the printer's);
//   - a command is everything after "rsh:";
//   - a host goes where it was written: a numeric host is an address of its family (an IPv6
//     one perhaps with a zone, never an empty one; under the legacy lookup the one inet_addr
//     reads, and after ssl: a strict dotted quad); a name
//     after the family and ssl prefixes is one that no lax reader of numbers (inet_aton)
//     takes for an address, and a legacy name one that inet_addr does not read; loopback has
//     no host; a host is text of the argument (only a PORT alone is on 127.0.0.1);
//   - the address written back in a form of its own (decimal port, a prefix that names its
//     families and TLS) reads back as the same address.
#include "base/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/result.h"
#include "exact_buffer.h"
#include "server/server_address.h"
#include "trace_capture.h"

namespace {

[[noreturn]] void fail(std::string_view argument, const std::string& what) {
    trace_capture::die("address_fuzz: " + what + "\n  argument: " + std::string(argument));
}

bool is_ipv4(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Whether a lax reader of IPv4 numbers, as the resolver's, takes the host for an address.
bool read_as_ipv4(const std::string& host) {
    in_addr a{};
    return inet_aton(host.c_str(), &a) != 0;
}

// Whether the host is an IPv6 address, perhaps with a zone after '%': the name or number of an
// interface, which is never empty ("fe80::1%" names no zone).
bool is_ipv6(const std::string& host) {
    const size_t percent = host.find('%');
    if (percent != std::string::npos && percent + 1 == host.size()) {
        return false;
    }
    const std::string address = host.substr(0, percent);
    in6_addr a{};
    return inet_pton(AF_INET6, address.c_str(), &a) == 1;
}

// The prefix that asks for these families (TLS or not).
std::string prefix_of(family_order families, bool then_tls) {
    std::string name = then_tls ? "ssl" : "tcp";
    switch (families) {
        case family_order::ipv4_legacy_lookup:
            return name;
        case family_order::ipv4:
            return name + "4";
        case family_order::ipv6:
            return name + "6";
        case family_order::ipv4_then_ipv6:
            return name + "46";
        case family_order::ipv6_then_ipv4:
            return name + "64";
    }
    return name;
}

// The address written as an argument again, in a form that names everything it holds.
std::string written_back(const server_address& a) {
    if (a.kind == transport::command) {
        return "rsh:" + a.command;
    }
    const std::string port = std::to_string(a.port);
    if (a.families == family_order::ipv4_legacy_lookup && !a.tls_after_connect && a.host.empty()) {
        return ":" + port;  // an empty name: only the form without a prefix holds it
    }
    std::string text = prefix_of(a.families, a.tls_after_connect) + ":";
    if (a.host_type == host_kind::numeric && a.families == family_order::ipv6) {
        text += "[" + a.host + "]:";
    } else if (a.host_type != host_kind::loopback) {
        text += a.host + ":";
    }
    return text + port;
}

void check_error(std::string_view argument, const std::string& m) {
    if (m.empty()) {
        fail(argument, "the diagnostic is empty");
    }
    const std::string malformed = "Invalid server address " + std::string(argument) + ": ";
    const std::string port = "Invalid port ";
    if (m.starts_with(malformed)) {
        const std::string_view reason = std::string_view(m).substr(malformed.size());
        if (reason.empty() || reason.find('\n') != std::string_view::npos) {
            fail(argument, "the reason of the diagnostic is not one line: " + m);
        }
        return;
    }
    if (!m.starts_with(port)) {
        fail(argument, "a diagnostic the program does not write: " + m);
    }
    const std::string_view written = std::string_view(m).substr(port.size());
    if (!argument.ends_with(written) || (written.size() != argument.size() &&
                                         argument[argument.size() - written.size() - 1] != ':')) {
        fail(argument, "the port of the diagnostic is not the argument's last part: " + m);
    }
}

void check_address(std::string_view argument, const server_address& a) {
    if (a.kind == transport::command) {
        if (!argument.starts_with("rsh:") || a.command != argument.substr(4) || !a.host.empty() ||
            a.tls_after_connect) {
            fail(argument, "a command that is not all of the argument after rsh:");
        }
        return;
    }
    if (!a.command.empty()) {
        fail(argument, "a TCP address with a command");
    }
    const std::string_view head = argument.substr(0, argument.find(':'));
    const bool ssl_prefix =
        head == "ssl" || head == "ssl4" || head == "ssl6" || head == "ssl46" || head == "ssl64";
    if (a.tls_after_connect != ssl_prefix) {
        fail(argument, "TLS without an ssl prefix, or an ssl prefix without TLS");
    }
    const bool legacy = a.families == family_order::ipv4_legacy_lookup;
    const bool strict = !legacy || a.tls_after_connect;  // all but HOST:PORT and tcp:
    const in_addr_t inet_addr_reading = inet_addr(a.host.c_str());
    if (a.legacy_ipv4 != (legacy && a.host_type == host_kind::numeric ? inet_addr_reading : 0)) {
        fail(argument, "the legacy address is not inet_addr's reading of a numeric host");
    }
    switch (a.host_type) {
        case host_kind::numeric:
            if (legacy ? inet_addr_reading == INADDR_NONE || (strict && !is_ipv4(a.host))
                : a.families == family_order::ipv4
                    ? !is_ipv4(a.host)
                    : a.families != family_order::ipv6 || !is_ipv6(a.host)) {
                fail(argument, "a numeric host that is no address of the order's one family");
            }
            if (strict && a.host.find('\0') != std::string::npos) {
                fail(argument, "a numeric host with a zero byte after a strict prefix");
            }
            break;
        case host_kind::loopback:
            if (!a.host.empty() || legacy) {
                fail(argument, "loopback with a host, or under the legacy lookup");
            }
            break;
        case host_kind::name:
            if (a.host.find(':') != std::string::npos) {
                fail(argument, "a name with a colon");
            }
            if (strict && (a.host.empty() || read_as_ipv4(a.host))) {
                fail(argument,
                     "a host that a reader of numbers takes for an IPv4 address is "
                     "taken as a name after a strict prefix");
            }
            if (!strict && inet_addr_reading != INADDR_NONE) {
                fail(argument, "a host that inet_addr reads is taken as a name");
            }
            break;
    }
    if (argument.find(a.host) == std::string_view::npos && a.host != "127.0.0.1") {
        fail(argument, "a host that is not text of the argument: " + a.host);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    trace_capture::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const exact_buffer buffer({reinterpret_cast<const char*>(data), size});
    const std::string_view argument = buffer.view();

    const result<server_address> parsed = parse_server_address(argument);
    if (!parsed) {
        check_error(argument, parsed.error());
        return 0;
    }
    check_address(argument, *parsed);

    const std::string again = written_back(*parsed);
    const result<server_address> reparsed = parse_server_address(again);
    if (!reparsed) {
        fail(argument, "written back as " + again + ", it names no server: " + reparsed.error());
    }
    if (*reparsed != *parsed) {
        fail(argument, "written back as " + again + ", it reads as another address");
    }
    return 0;
}
