// The server argument as parse_server_address reads it: every form, what it asks to be tried,
// and the diagnostic of each argument that names no server.
#include "server/server_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::string_literals;

const char* name_of(family_order order) {
    switch (order) {
        case family_order::ipv4_legacy_lookup:
            return "ipv4_legacy_lookup";
        case family_order::ipv4:
            return "ipv4";
        case family_order::ipv6:
            return "ipv6";
        case family_order::ipv4_then_ipv6:
            return "ipv4_then_ipv6";
        case family_order::ipv6_then_ipv4:
            return "ipv6_then_ipv4";
    }
    return "?";
}

const char* name_of(host_kind kind) {
    switch (kind) {
        case host_kind::name:
            return "name";
        case host_kind::numeric:
            return "numeric";
        case host_kind::loopback:
            return "loopback";
    }
    return "?";
}

}  // namespace

// Readable descriptions in failure messages.
void PrintTo(const server_address& a, std::ostream* os) {
    if (a.kind == transport::command) {
        *os << "command \"" << a.command << "\"";
        return;
    }
    *os << "tcp " << name_of(a.families) << " " << name_of(a.host_type) << " host \"" << a.host
        << "\"";
    if (a.host_type == host_kind::numeric && a.families == family_order::ipv4_legacy_lookup) {
        in_addr ia{a.legacy_ipv4};
        *os << " (" << inet_ntoa(ia) << ")";
    }
    *os << " port " << a.port << (a.tls_after_connect ? " then TLS" : "");
}

void PrintTo(const failure& e, std::ostream* os) {
    *os << "error \"" << e.message << "\"";
}

namespace {

// What the parser gave, in a form that compares and prints.
using parsed = std::variant<server_address, failure>;

parsed outcome(const result<server_address>& r) {
    if (r) {
        return *r;
    }
    return failure{r.error()};
}

parsed tcp(family_order families, host_kind kind, std::string host, uint16_t port) {
    server_address a;
    a.families = families;
    a.host_type = kind;
    a.host = std::move(host);
    a.port = port;
    return a;
}

// HOST:PORT with a name, looked up by gethostbyname.
parsed classic(std::string host, uint16_t port) {
    return tcp(family_order::ipv4_legacy_lookup, host_kind::name, std::move(host), port);
}

// HOST:PORT with a numeric host, which is the address quad.
parsed classic_at(std::string host, const char* quad, uint16_t port) {
    parsed p = tcp(family_order::ipv4_legacy_lookup, host_kind::numeric, std::move(host), port);
    in_addr a{};
    EXPECT_EQ(1, inet_pton(AF_INET, quad, &a)) << quad;
    std::get<server_address>(p).legacy_ipv4 = a.s_addr;
    return p;
}

// A port alone, on the local host.
parsed local(uint16_t port) {
    return classic_at("127.0.0.1", "127.0.0.1", port);
}

parsed command(std::string text) {
    server_address a;
    a.kind = transport::command;
    a.command = std::move(text);
    return a;
}

parsed invalid_port(const std::string& text) {
    return failure{"Invalid port " + text};
}

parsed malformed(const std::string& argument, const std::string& reason) {
    return failure{"Invalid server address " + argument + ": " + reason};
}

struct address_case {
    std::string text;
    parsed expected;
};

constexpr auto v4 = family_order::ipv4;
constexpr auto v6 = family_order::ipv6;
constexpr auto v46 = family_order::ipv4_then_ipv6;
constexpr auto v64 = family_order::ipv6_then_ipv4;
constexpr auto name = host_kind::name;
constexpr auto numeric = host_kind::numeric;
constexpr auto loopback = host_kind::loopback;

void expect_table(const std::vector<address_case>& cases) {
    for (const address_case& c : cases) {
        EXPECT_EQ(c.expected, outcome(parse_server_address(c.text))) << "argument: " << c.text;
    }
}

// The forms without a prefix, read as sites rely on: split at the first
// colon, the port converted before anything else, and only "rsh" (in lower case) a command.
TEST(AddressTest, ClassicForms) {
    expect_table({
        {"1666", local(1666)},
        {"", local(0)},  // an empty port is 0
        {"0x682", local(1666)},
        {"03202", local(1666)},
        {" +1666", local(1666)},
        {"-1", local(65535)},
        {"67202", local(1666)},         // only the low 16 bits count
        {"99999999999", local(65535)},  // clamped to 2^31-1 first
        {"-2147483649", local(0)},      // clamped to -2^31
        {"perforce.example.com:1666", classic("perforce.example.com", 1666)},
        {"127.0.0.1:1666", local(1666)},
        {"host:", classic("host", 0)},
        {":1666", classic("", 1666)},  // an empty name, not the local host
        {"a[b:1666", classic("a[b", 1666)},
        {"TCP:1666", classic("TCP", 1666)},  // prefixes are lower case
        {"tcp7:1666", classic("tcp7", 1666)},
        {"SSL:1666", classic("SSL", 1666)},
        {"ssl7:1666", classic("ssl7", 1666)},
        {"rsh:p4d -i -r /srv/p4", command("p4d -i -r /srv/p4")},
        {"rsh:", command("")},
        {"rsh:a:b [c]", command("a:b [c]")},
        {"rsh", invalid_port("rsh")},
        {"tcp", invalid_port("tcp")},
        {"RSH:x", invalid_port("x")},
        {"host:99:x", invalid_port("99:x")},
        {"tcp7:host:1666", invalid_port("host:1666")},
        {"08", invalid_port("08")},
        {"1666 ", invalid_port("1666 ")},
        {"1e3", invalid_port("1e3")},
        {"nonexistent.invalid:x", invalid_port("x")},
    });
}

// tcp: is HOST:PORT (or PORT) with an explicit transport; only a host in brackets differs.
TEST(AddressTest, TcpPrefix) {
    expect_table({
        {"tcp:1666", local(1666)},
        {"tcp:perforce.example.com:1666", classic("perforce.example.com", 1666)},
        {"tcp:127.0.0.1:0x682", local(1666)},
        {"tcp:tcp6:1666", classic("tcp6", 1666)},  // one prefix only
        {"tcp:[::1]:1666", tcp(v6, numeric, "::1", 1666)},
        {"tcp:rsh:echo", invalid_port("echo")},  // never a command
        {"tcp:host:1666x", invalid_port("1666x")},
        {"tcp:", malformed("tcp:", "no port")},
        {"tcp:host:", malformed("tcp:host:", "no port")},
        {"tcp::1666", malformed("tcp::1666", "no host before the port")},
        {"tcp:a:b:1666", malformed("tcp:a:b:1666", "an IPv6 address must be written in brackets")},
    });
}

// The family prefixes: which families, in which order, and a host given as a name, as a
// numeric address of one family (which narrows the order to it) or not at all.
TEST(AddressTest, FamilyPrefixes) {
    expect_table({
        {"tcp4:perforce.example.com:1666", tcp(v4, name, "perforce.example.com", 1666)},
        {"tcp6:perforce.example.com:1666", tcp(v6, name, "perforce.example.com", 1666)},
        {"tcp46:perforce.example.com:1666", tcp(v46, name, "perforce.example.com", 1666)},
        {"tcp64:perforce.example.com:1666", tcp(v64, name, "perforce.example.com", 1666)},
        {"tcp4:localhost:1666", tcp(v4, name, "localhost", 1666)},
        {"tcp4:1666", tcp(v4, loopback, "", 1666)},
        {"tcp6:1666", tcp(v6, loopback, "", 1666)},
        {"tcp46:1666", tcp(v46, loopback, "", 1666)},
        {"tcp64:0x682", tcp(v64, loopback, "", 1666)},
        {"tcp4:127.0.0.1:1666", tcp(v4, numeric, "127.0.0.1", 1666)},
        {"tcp46:127.0.0.1:1666", tcp(v4, numeric, "127.0.0.1", 1666)},
        {"tcp64:127.0.0.1:1666", tcp(v4, numeric, "127.0.0.1", 1666)},
        {"tcp6:[::1]:1666", tcp(v6, numeric, "::1", 1666)},
        {"tcp46:[::1]:1666", tcp(v6, numeric, "::1", 1666)},
        {"tcp64:[2001:db8::5]:1666", tcp(v6, numeric, "2001:db8::5", 1666)},
        {"tcp6:[::ffff:127.0.0.1]:1666", tcp(v6, numeric, "::ffff:127.0.0.1", 1666)},
        {"tcp6:[fe80::1%eth0]:1666", tcp(v6, numeric, "fe80::1%eth0", 1666)},
        {"tcp6:[::1]:-1", tcp(v6, numeric, "::1", 65535)},
        {"tcp4:host:08", invalid_port("08")},
        {"tcp6:[::1]:x", invalid_port("x")},
        {"tcp4:[::1]:1666", malformed("tcp4:[::1]:1666", "tcp4 takes no IPv6 address")},
        {"tcp6:127.0.0.1:1666", malformed("tcp6:127.0.0.1:1666", "tcp6 takes no IPv4 address")},
        {"tcp6:::1:1666",
         malformed("tcp6:::1:1666", "an IPv6 address must be written in brackets")},
        {"tcp46:a:b:1666",
         malformed("tcp46:a:b:1666", "an IPv6 address must be written in brackets")},
        {"tcp4:", malformed("tcp4:", "no port")},
        {"tcp64:host:", malformed("tcp64:host:", "no port")},
        {"tcp6::1666", malformed("tcp6::1666", "no host before the port")},
        {"tcp6:[::1]", malformed("tcp6:[::1]", "no port")},
        {"tcp6:[::1:1666", malformed("tcp6:[::1:1666", "no closing bracket")},
    });
}

// A form with TLS after the connection.
parsed tls(parsed plain) {
    std::get<server_address>(plain).tls_after_connect = true;
    return plain;
}

// Each ssl prefix is its tcp prefix with TLS after the connection, host, port and messages
// alike (the messages naming the prefix written).
TEST(AddressTest, SslPrefixes) {
    expect_table({
        {"ssl:1666", tls(local(1666))},
        {"ssl:perforce.example.com:1666", tls(classic("perforce.example.com", 1666))},
        {"ssl:127.0.0.1:0x682", tls(local(1666))},
        {"ssl:[::1]:1666", tls(tcp(v6, numeric, "::1", 1666))},
        {"ssl4:perforce.example.com:1666", tls(tcp(v4, name, "perforce.example.com", 1666))},
        {"ssl6:perforce.example.com:1666", tls(tcp(v6, name, "perforce.example.com", 1666))},
        {"ssl46:localhost:1666", tls(tcp(v46, name, "localhost", 1666))},
        {"ssl64:localhost:1666", tls(tcp(v64, name, "localhost", 1666))},
        {"ssl46:1666", tls(tcp(v46, loopback, "", 1666))},
        {"ssl64:127.0.0.1:1666", tls(tcp(v4, numeric, "127.0.0.1", 1666))},
        {"ssl6:[2001:db8::5]:1666", tls(tcp(v6, numeric, "2001:db8::5", 1666))},
        {"ssl:ssl:1666", tls(classic("ssl", 1666))},  // one prefix only
        {"ssl:rsh:echo", invalid_port("echo")},
        {"ssl4:[::1]:1666", malformed("ssl4:[::1]:1666", "ssl4 takes no IPv6 address")},
        {"ssl6:127.0.0.1:1666", malformed("ssl6:127.0.0.1:1666", "ssl6 takes no IPv4 address")},
        {"ssl:", malformed("ssl:", "no port")},
        {"ssl::1666", malformed("ssl::1666", "no host before the port")},
        {"ssl64:[::1", malformed("ssl64:[::1", "no closing bracket")},
    });
}

// A bracketed IPv6 address needs no prefix; everything else that starts with a bracket names
// no server.
TEST(AddressTest, BracketedAddress) {
    expect_table({
        {"[::1]:1666", tcp(v6, numeric, "::1", 1666)},
        {"[2001:db8::5]:0x682", tcp(v6, numeric, "2001:db8::5", 1666)},
        {"[::1]: 1666", tcp(v6, numeric, "::1", 1666)},
        {"[::1]:65536", tcp(v6, numeric, "::1", 0)},
        {"[::1]:1666x", invalid_port("1666x")},
        {"[::1]", malformed("[::1]", "no port")},
        {"[::1]:", malformed("[::1]:", "no port")},
        {"[::1", malformed("[::1", "no closing bracket")},
        {"[:1666", malformed("[:1666", "no closing bracket")},
        {"[", malformed("[", "no closing bracket")},
        {"[::1]1666", malformed("[::1]1666", "text after the closing bracket")},
        {"[::1]x:1666", malformed("[::1]x:1666", "text after the closing bracket")},
        {"[::1]:a:1666", malformed("[::1]:a:1666", "text after the closing bracket")},
        {"[]:1666", malformed("[]:1666", "the address in brackets is not an IPv6 address")},
        {"[127.0.0.1]:1666",
         malformed("[127.0.0.1]:1666", "the address in brackets is not an IPv6 address")},
        {"[localhost]:1666",
         malformed("[localhost]:1666", "the address in brackets is not an IPv6 address")},
        {"[[::1]]:1666", malformed("[[::1]]:1666", "text after the closing bracket")},
        {"[::1%]:1666", malformed("[::1%]:1666", "the address in brackets is not an IPv6 address")},
        {"[1::2::3]:1666",
         malformed("[1::2::3]:1666", "the address in brackets is not an IPv6 address")},
        {"[::1\0x]:1666"s,  // the system would read only up to the zero byte
         malformed("[::1\0x]:1666"s, "the address in brackets is not an IPv6 address")},
    });
}

const std::string not_a_quad =
    "a numeric IPv4 host must be four decimal numbers 0 to 255 without leading zeros";

// HOST:PORT and tcp:HOST:PORT read a numeric host as inet_addr does, loosely, and sites rely
// on it; what inet_addr does not take (its all-ones address among them) is a name.
TEST(AddressTest, LegacyFormsReadNumericHostsAsInetAddr) {
    struct lax_case {
        const char* host;
        const char* quad;  // the address inet_addr reads, or nullptr for a name
    };
    const lax_case cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"10.1", "10.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"010.000.000.001", "8.0.0.1"},
        {"0x0a.0.0.1", "10.0.0.1"},
        {"0X7F.0.0.1", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"10.0.0.1 trailing", "10.0.0.1"},  // inet_addr stops at white space
        {"0", "0.0.0.0"},
        {"255.255.255.255", nullptr},  // inet_addr's failure value
        {"08.0.0.1", nullptr},
        {"1.2.3.4.", nullptr},
        {"256.0.0.1", nullptr},
        {"cafe", nullptr},
        {"0xdead.example.com", nullptr},
    };
    for (const char* prefix : {"", "tcp:"}) {
        for (const lax_case& c : cases) {
            const std::string argument = std::string(prefix) + c.host + ":1666";
            parsed expected =
                c.quad == nullptr ? classic(c.host, 1666) : classic_at(c.host, c.quad, 1666);
            EXPECT_EQ(expected, outcome(parse_server_address(argument))) << argument;
        }
    }
}

// Every other prefix takes a numeric-looking host only as a strict dotted quad: a looser one
// would be read by the resolver (or gethostbyname) as another host than the one written.
// Hosts of letters that merely could be hexadecimal stay names.
TEST(AddressTest, StrictFormsTakeOnlyDottedQuads) {
    struct strict_prefix {
        const char* name;
        family_order families;
        bool tls;
    };
    const strict_prefix prefixes[] = {
        {"tcp4", v4, false},
        {"tcp6", v6, false},
        {"tcp46", v46, false},
        {"tcp64", v64, false},
        {"ssl", family_order::ipv4_legacy_lookup, true},
        {"ssl4", v4, true},
        {"ssl6", v6, true},
        {"ssl46", v46, true},
        {"ssl64", v64, true},
    };
    const std::string loose[] = {
        "010.000.000.001", "10.1",         "0x0a.0.0.1", "0X0A.0.0.1", "10",
        "0x7f000001",      "127.0.0.01",   "256.0.0.1",  "1.2.3.4.5",  "1.2.3.4.",
        "1..2.3",          "...",          "0x",         "08.0.0.1",   "10.0.0.1 trailing",
        "10.0.0.1\tx",     "10.0.0.1\0x"s,
    };
    const char* const names[] = {"cafe", "dead.beef", "0xdead.example.com",
                                 "1e3",  "10.1x",     "x10.0.0.1"};
    for (const strict_prefix& p : prefixes) {
        const std::string prefix = std::string(p.name) + ":";
        auto expect = [&](const std::string& host, const parsed& expected) {
            const std::string argument = prefix + host + ":1666";
            EXPECT_EQ(expected, outcome(parse_server_address(argument))) << argument;
        };
        auto with_tls = [&](parsed plain) { return p.tls ? tls(std::move(plain)) : plain; };
        for (const std::string& host : loose) {
            expect(host, malformed(prefix + host + ":1666", not_a_quad));
        }
        for (const char* host : names) {
            expect(host, with_tls(p.families == family_order::ipv4_legacy_lookup
                                      ? classic(host, 1666)
                                      : tcp(p.families, name, host, 1666)));
        }
        parsed quad =
            malformed(prefix + "10.0.0.1:1666", std::string(p.name) + " takes no IPv4 address");
        if (p.families == family_order::ipv4_legacy_lookup) {
            quad = with_tls(classic_at("10.0.0.1", "10.0.0.1", 1666));
        } else if (p.families != v6) {
            quad = with_tls(tcp(v4, numeric, "10.0.0.1", 1666));
        }
        expect("10.0.0.1", quad);
    }
}

}  // namespace
