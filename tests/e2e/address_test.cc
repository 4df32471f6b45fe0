// The server argument's forms against loopback servers on 127.0.0.1 and on ::1, each taking
// one family only, so that a connection of the wrong family fails: which server each form
// reaches, the order in which families are tried and what is printed for every address that
// fails, a name that resolves to both families and names that resolve to one address twice
// (from a hosts file of the test's own, in a private mount namespace), a system without IPv6
// sockets, and forms that name no server.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/private_hosts.h"
#include "support/filter_process.h"
#include "support/fixtures.h"

namespace e2e {
namespace {

using fixtures::read_fixture;
using wire_model::describe;
using wire_model::frame_of;

const std::string refused = "connect() failed: Connection refused\n";
const std::string all_failed = "All addresses for specified host failed\n";
const std::string ipv6_socket_failed =
    std::string("socket() failed: ") + strerror(EAFNOSUPPORT) + "\n";

// The argument with every "{P}" replaced by the port.
std::string with_port(std::string text, uint16_t port) {
    const std::string p = std::to_string(port);
    for (size_t at = text.find("{P}"); at != std::string::npos; at = text.find("{P}", at)) {
        text.replace(at, 3, p);
    }
    return text;
}

// Which loopback listeners take connections on the row's port.
enum class side : uint8_t { none, ipv4, ipv6, both };

// A listener on 127.0.0.1, on ::1, on both with the same port, or a port where neither
// listens.
struct listeners {
    std::optional<loopback_listener> ipv4;
    std::optional<loopback_listener> ipv6;
    uint16_t port = 0;

    explicit listeners(side on) {
        for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
            ipv4.reset();
            ipv6.reset();
            if (on == side::none) {
                port = closed_port();
            } else if (on == side::ipv6) {
                ipv6.emplace(0, loopback::ipv6);
                port = ipv6->ok() ? ipv6->port() : 0;
            } else {
                ipv4.emplace(0, loopback::ipv4);
                port = ipv4->ok() ? ipv4->port() : 0;
                if (port != 0 && on == side::both) {
                    ipv6.emplace(port, loopback::ipv6);  // the same port on ::1 may be taken
                    port = ipv6->ok() ? port : 0;
                }
            }
        }
    }

    // Whether a connection has arrived at any of them.
    bool any_connection() {
        return (ipv4 && ipv4->connection_within(milliseconds(0))) ||
               (ipv6 && ipv6->connection_within(milliseconds(0)));
    }
};

// For in_child: socket() refuses IPv6 (EAFNOSUPPORT), as on a system built without it.
// Exit status 125 when the filter cannot be installed.
#if defined(__x86_64__)
constexpr uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t this_arch = 0;
#endif

void without_ipv6_sockets() {
    static sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(125);
    }
}

// What a row needs of the machine.
enum needs : uint8_t {
    any_machine = 0,
    ipv6_loopback = 1,    // tries ::1, or listens there
    hosts_file = 2,       // resolves names from the test's hosts file
    no_ipv6_sockets = 4,  // runs where socket() refuses IPv6
};

struct form_case {
    const char* name;
    const char* argument;  // "{P}" stands for the listeners' port
    side listening;        // which listeners take connections on that port
    side reached;          // the one the filter must reach; none: it must fail with status 1
    uint8_t needs;         // of the flags above
    std::string err;       // all of its standard error under --verbose
};

void PrintTo(const form_case& c, std::ostream* os) {
    *os << c.argument;
}

class E2eAddressFormTest : public ::testing::TestWithParam<form_case> {};

// The form reaches the listener of its row, and only that one, and relays both ways; or, when
// it must fail, it ends with status 1 and the diagnostics of its row, having reached no one.
TEST_P(E2eAddressFormTest, ReachesTheRightServer) {
    const form_case& c = GetParam();
    if ((c.needs & ipv6_loopback) != 0) {
        const std::string missing = ipv6_loopback_missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    std::optional<private_hosts> hosts;
    spawn_options options;
    if ((c.needs & hosts_file) != 0) {
        hosts.emplace();
        const std::string unusable = hosts->unusable();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        options.in_child = hosts->in_child();
    }
    if ((c.needs & no_ipv6_sockets) != 0) {
        if (this_arch == 0) {
            GTEST_SKIP() << "no system call filter for this architecture";
        }
        options.in_child = without_ipv6_sockets;
    }
    listeners at(c.listening);
    ASSERT_NE(0, at.port) << "no listeners";
    const std::string argument = with_port(c.argument, at.port);
    SCOPED_TRACE(argument);
    options.args = {"--verbose", argument, "alice"};
    filter_process filter(std::move(options));

    if (c.reached == side::none) {
        exit_report r = filter.wait();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
        EXPECT_FALSE(at.any_connection());
        return;
    }
    loopback_listener& target = c.reached == side::ipv6 ? *at.ipv6 : *at.ipv4;
    peer_stream server = target.accept();
    ASSERT_TRUE(server) << "no connection; stderr: " << filter.stderr_so_far();
    EXPECT_FALSE(at.any_connection()) << "a second connection";
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    ASSERT_TRUE(filter.write_stdin(request));
    EXPECT_EQ(request, server.receive(request.size()));
    const std::string reply = frame_of({{"func", "release"}});
    ASSERT_TRUE(server.send(reply));
    EXPECT_EQ(reply, filter.read_stdout(reply.size()));
    filter.close_stdin();
    EXPECT_EQ("", server.receive_all());
    EXPECT_TRUE(server.at_eof()) << "the client's end passed on";
    server.close();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.err, r.err);
}

constexpr side none = side::none;
constexpr side v4 = side::ipv4;
constexpr side v6 = side::ipv6;
constexpr side both = side::both;

constexpr uint8_t v6_hosts = ipv6_loopback | hosts_file;

const form_case form_cases[] = {
    // The forms without a prefix, and the prefixed forms over IPv4 only: they run everywhere.
    {"Port", "{P}", v4, v4, any_machine, ""},
    {"DottedHost", "127.0.0.1:{P}", v4, v4, any_machine, ""},
    {"NamedHost", "localhost:{P}", v4, v4, any_machine, ""},
    {"TcpPort", "tcp:{P}", v4, v4, any_machine, ""},
    {"TcpDottedHost", "tcp:127.0.0.1:{P}", v4, v4, any_machine, ""},
    {"TcpNamedHost", "tcp:localhost:{P}", v4, v4, any_machine, ""},
    {"Tcp4Port", "tcp4:{P}", v4, v4, any_machine, ""},
    {"Tcp4DottedHost", "tcp4:127.0.0.1:{P}", v4, v4, any_machine, ""},
    {"Tcp4Localhost", "tcp4:localhost:{P}", v4, v4, any_machine, ""},
    {"Tcp46Localhost", "tcp46:localhost:{P}", v4, v4, any_machine, ""},
    {"Tcp64DottedHost", "tcp64:127.0.0.1:{P}", v4, v4, any_machine, ""},
    // HOST:PORT and tcp:HOST:PORT read a numeric host as inet_addr does.
    {"ShortDottedHost", "127.1:{P}", v4, v4, any_machine, ""},
    {"OctalDottedHost", "0177.0.0.1:{P}", v4, v4, any_machine, ""},
    {"TcpHexHost", "tcp:0x7f.0.0.1:{P}", v4, v4, any_machine, ""},
    {"TcpWholeNumberHost", "tcp:2130706433:{P}", v4, v4, any_machine, ""},

    // With both families listening on the port, the form picks its family.
    {"PortBoth", "{P}", both, v4, ipv6_loopback, ""},
    {"NamedHostBoth", "localhost:{P}", both, v4, ipv6_loopback, ""},
    {"Tcp4PortBoth", "tcp4:{P}", both, v4, ipv6_loopback, ""},
    {"Tcp4LocalhostBoth", "tcp4:localhost:{P}", both, v4, ipv6_loopback, ""},
    {"Tcp6Port", "tcp6:{P}", both, v6, ipv6_loopback, ""},
    {"Tcp6Bracketed", "tcp6:[::1]:{P}", both, v6, ipv6_loopback, ""},
    {"Bracketed", "[::1]:{P}", both, v6, ipv6_loopback, ""},
    {"TcpBracketed", "tcp:[::1]:{P}", both, v6, ipv6_loopback, ""},
    {"Tcp46Port", "tcp46:{P}", both, v4, ipv6_loopback, ""},
    {"Tcp64Port", "tcp64:{P}", both, v6, ipv6_loopback, ""},
    {"Tcp46LocalhostBoth", "tcp46:localhost:{P}", both, v4, ipv6_loopback, ""},
    {"Tcp46Bracketed", "tcp46:[::1]:{P}", both, v6, ipv6_loopback, ""},
    {"Tcp64DottedHostBoth", "tcp64:127.0.0.1:{P}", both, v4, ipv6_loopback, ""},
    {"Tcp46NameOfBoth", "tcp46:both.test:{P}", both, v4, v6_hosts, ""},
    {"Tcp64NameOfBoth", "tcp64:both.test:{P}", both, v6, v6_hosts, ""},
    {"Tcp6NameOfBoth", "tcp6:both.test:{P}", both, v6, v6_hosts, ""},

    // The first family refused: its failure is printed and the second family reached.
    {"Tcp46PortFirstRefused", "tcp46:{P}", v6, v6, ipv6_loopback, refused},
    {"Tcp64PortFirstRefused", "tcp64:{P}", v4, v4, ipv6_loopback, refused},
    {"Tcp46NameFirstRefused", "tcp46:both.test:{P}", v6, v6, v6_hosts, refused},
    {"Tcp64NameFirstRefused", "tcp64:both.test:{P}", v4, v4, v6_hosts, refused},

    // The wrong family fails: a lone numeric address at once, as a dotted host does, several
    // addresses or a name each with its failure, then the summary.
    {"PortOnlyIpv6", "{P}", v6, none, ipv6_loopback, refused},
    {"Tcp4PortOnlyIpv6", "tcp4:{P}", v6, none, ipv6_loopback, refused},
    {"Tcp4DottedHostOnlyIpv6", "tcp4:127.0.0.1:{P}", v6, none, ipv6_loopback, refused},
    {"Tcp6PortOnlyIpv4", "tcp6:{P}", v4, none, ipv6_loopback, refused},
    {"BracketedOnlyIpv4", "[::1]:{P}", v4, none, ipv6_loopback, refused},
    {"Tcp6NameOnlyIpv4", "tcp6:both.test:{P}", v4, none, v6_hosts, refused + all_failed},
    {"Tcp46PortNoneListening", "tcp46:{P}", none, none, ipv6_loopback,
     refused + refused + all_failed},
    {"Tcp64NameNoneListening", "tcp64:both.test:{P}", none, none, v6_hosts,
     refused + refused + all_failed},

    // A name the hosts file gives one address twice (as Debian's stock file gives localhost
    // under an IPv4 lookup): the address is tried once, and its failure printed once.
    {"LocalhostNoneListening", "localhost:{P}", none, none, hosts_file, refused + all_failed},
    {"NamedTwiceNoneListening", "twice.test:{P}", none, none, hosts_file, refused + all_failed},
    {"Tcp4LocalhostNoneListening", "tcp4:localhost:{P}", none, none, hosts_file,
     refused + all_failed},
    {"Tcp4NamedTwiceNoneListening", "tcp4:twice.test:{P}", none, none, hosts_file,
     refused + all_failed},
    {"Ssl4LocalhostNoneListening", "ssl4:localhost:{P}", none, none, hosts_file,
     refused + all_failed},
    {"Tcp46NamedTwiceNoneListening", "tcp46:twice.test:{P}", none, none, v6_hosts,
     refused + refused + all_failed},
    {"Tcp64LocalhostNoneListening", "tcp64:localhost:{P}", none, none, v6_hosts,
     refused + refused + all_failed},
    {"Tcp46NamedTwiceFirstRefused", "tcp46:twice.test:{P}", v6, v6, v6_hosts, refused},

    // No IPv6 sockets on this system: an IPv6 address fails as a refused one does.
    {"Tcp64PortWithoutIpv6", "tcp64:{P}", v4, v4, no_ipv6_sockets, ipv6_socket_failed},
    {"Tcp46PortWithoutIpv6", "tcp46:{P}", none, none, no_ipv6_sockets,
     refused + ipv6_socket_failed + all_failed},
    {"BracketedWithoutIpv6", "[::1]:{P}", v4, none, no_ipv6_sockets, ipv6_socket_failed},
};

INSTANTIATE_TEST_SUITE_P(Forms, E2eAddressFormTest, ::testing::ValuesIn(form_cases),
                         [](const ::testing::TestParamInfo<form_case>& row) {
                             return std::string(row.param.name);
                         });

// The captured client traffic of "p4 info" reaches a server that listens on ::1 only, byte
// for byte, through 'tcp6:[::1]:PORT', and the server's reply reaches the client.
TEST(E2eAddressTest, CaptureRelayedToIpv6Server) {
    const std::string missing = ipv6_loopback_missing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string capture = read_fixture("info.bin");
    ASSERT_FALSE(capture.empty());
    loopback_listener listener(0, loopback::ipv6);
    ASSERT_TRUE(listener.ok());
    spawn_options options;
    options.args = {"tcp6:[::1]:" + std::to_string(listener.port()), "alice"};
    filter_process filter(std::move(options));
    peer_stream server = listener.accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE(filter.write_stdin(capture));
    const std::string received = server.receive(capture.size());
    EXPECT_EQ(capture, received) << describe(received);
    const std::string reply =
        frame_of({{"data", "Server address: [::1]"}, {"func", "client-OutputInfo"}}) +
        frame_of({{"func", "release"}});
    ASSERT_TRUE(server.send(reply));
    const std::string got = filter.read_stdout(reply.size());
    EXPECT_EQ(reply, got) << describe(got);
    filter.close_stdin();
    EXPECT_EQ("", server.receive_all());
    EXPECT_TRUE(server.at_eof()) << "the client's end passed on";
    server.close();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

// How many distinct addresses of the family getaddrinfo gives for the name, asked as the
// filter asks.
size_t addresses_of(const char* name, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) {
        return 0;
    }
    std::set<std::string> distinct;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == family) {
            distinct.emplace(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen);
        }
    }
    freeaddrinfo(list);
    return distinct.size();
}

// localhost under tcp4 with only ::1 listening: every IPv4 address of the name fails, each
// once (this machine's hosts file decides how many there are), then the summary.
TEST(E2eAddressTest, Tcp4LocalhostTriesOnlyItsIpv4Addresses) {
    const std::string missing = ipv6_loopback_missing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const size_t n = addresses_of("localhost", AF_INET);
    ASSERT_LT(0U, n);
    std::string expected;
    for (size_t i = 0; i < n; ++i) {
        expected += refused;
    }
    expected += all_failed;
    listeners at(side::ipv6);
    ASSERT_NE(0, at.port);
    exit_report r = run_filter({"--verbose", with_port("tcp4:localhost:{P}", at.port), "u"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(expected, r.err);
    EXPECT_FALSE(at.any_connection());
}

// A name the resolver does not know: its own text for the failure, asked the same way.
TEST(E2eAddressTest, UnknownName) {
    const char* name = "nonexistent.invalid";
    for (int family : {AF_INET6, AF_UNSPEC}) {
        const char* prefix = family == AF_INET6 ? "tcp6:" : "tcp46:";
        SCOPED_TRACE(prefix);
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int rc = getaddrinfo(name, nullptr, &hints, &list);
        ASSERT_NE(0, rc);
        exit_report r = run_filter({"--verbose", std::string(prefix) + name + ":99", "alice"}, {},
                                   milliseconds(60000));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(std::string("getaddrinfo() failed: ") + gai_strerror(rc) + "\n", r.err);
    }
}

// A form that names no server: its message under --verbose (silence without), status 1, and
// no connection anywhere.
TEST(E2eAddressTest, MalformedFormsReachNoOne) {
    listeners at(ipv6_loopback_missing().empty() ? side::both : side::ipv4);
    ASSERT_NE(0, at.port);
    const std::string p = std::to_string(at.port);
    const std::string not_a_quad =
        "a numeric IPv4 host must be four decimal numbers 0 to 255 without leading zeros";
    struct malformed_case {
        std::string argument;
        std::string reason;
    };
    const malformed_case cases[] = {
        {"tcp6:[::1:" + p, "no closing bracket"},
        {"[127.0.0.1]:" + p, "the address in brackets is not an IPv6 address"},
        {"[::1]:", "no port"},
        {"tcp4:", "no port"},
        {"tcp4:[::1]:" + p, "tcp4 takes no IPv6 address"},
        {"tcp6:127.0.0.1:" + p, "tcp6 takes no IPv4 address"},
        {"tcp64:::1:" + p, "an IPv6 address must be written in brackets"},
        // Numeric hosts the resolver would read loosely as 127.0.0.1, where a listener is.
        {"tcp4:127.1:" + p, not_a_quad},
        {"tcp46:0177.0.0.1:" + p, not_a_quad},
        {"tcp64:0x7f.0.0.1:" + p, not_a_quad},
        {"ssl:127.1:" + p, not_a_quad},
        {"ssl4:2130706433:" + p, not_a_quad},
    };
    for (const malformed_case& c : cases) {
        SCOPED_TRACE(c.argument);
        exit_report r = run_filter({"--verbose", c.argument, "alice"}, "request");
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Invalid server address " + c.argument + ": " + c.reason + "\n", r.err);
        EXPECT_EQ("", r.out);
        exit_report silent = run_filter({c.argument, "alice"});
        EXPECT_EQ(1, silent.status);
        EXPECT_EQ("", silent.err);
    }
    EXPECT_FALSE(at.any_connection());
}

}  // namespace
}  // namespace e2e
