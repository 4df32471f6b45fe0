// The command line of the real program: options, positionals, the usage text, port texts and
// the ways opening a TCP server can fail, as standard error shows them under --verbose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/filter_process.h"
#include "support/fixtures.h"

namespace e2e {
namespace {

using fixtures::read_fixture;
using wire_model::frame_of;

// The usage text, byte for byte: held once, in tests/fixtures/usage.txt, which the package
// check (scripts/check.d/60-package.sh) compares the installed program's text with too.
const std::string usage_text = read_fixture("usage.txt");

const std::string unrecognized = "Unrecognized option on command line\n";
const std::string too_many = "Too many command line options\n";
const std::string too_few = "Too few command line options\n";

struct cmdline_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

// None of these reaches the server: every one ends during the scan of the command line (a
// port that nothing listens on stands for the server where two positionals come first).
TEST(E2eCmdlineTest, OptionTable) {
    const std::string closed = std::to_string(closed_port());
    const cmdline_case cases[] = {
        {"no arguments", {}, 1, ""},
        {"--verbose alone", {"--verbose"}, 1, too_few + usage_text},
        {"one positional", {"--verbose", closed}, 1, too_few + usage_text},
        {"one positional, silent", {closed}, 1, ""},
        {"--help alone", {"--help"}, 0, usage_text},
        {"--help then anything", {"--help", "--bogus", "a", "b", "c"}, 0, usage_text},
        {"--help after --verbose", {"--verbose", "--help"}, 0, usage_text},
        {"unknown option before --help", {"--bogus", "--help"}, 1, ""},
        {"unknown option after --verbose",
         {"--verbose", "--bogus", "--help"},
         1,
         unrecognized + usage_text},
        {"two dashes alone", {"--verbose", "--", closed, "u"}, 1, unrecognized + usage_text},
        {"option in upper case", {"--verbose", "--VERBOSE"}, 1, unrecognized + usage_text},
        {"option with a suffix", {"--verbose", "--verbose2"}, 1, unrecognized + usage_text},
        {"help with a suffix", {"--verbose", "--helpme"}, 1, unrecognized + usage_text},
        {"three positionals, silent", {closed, "u", "x"}, 1, ""},
        {"three positionals", {"--verbose", closed, "u", "x"}, 1, too_many + usage_text},
        {"three positionals stop before --help",
         {"--verbose", closed, "u", "x", "--help"},
         1,
         too_many + usage_text},
        {"two positionals, --help, a third", {closed, "u", "--help", "x"}, 0, usage_text},
        {"lone dash is positional", {"--verbose", "-", "u", "x"}, 1, too_many + usage_text},
        {"dash letter is positional", {"--verbose", "-x", "u", "x"}, 1, too_many + usage_text},
        {"empty argument is positional", {"--verbose", "", "u", "x"}, 1, too_many + usage_text},
        {"lone dash counts towards two", {"--verbose", "-"}, 1, too_few + usage_text},
        {"--syslog is no positional", {"--verbose", "--syslog", closed}, 1, too_few + usage_text},
        {"--syslog between positionals",
         {"--verbose", closed, "--syslog", "u", "x"},
         1,
         too_many + usage_text},
        {"syslog with a suffix", {"--verbose", "--syslog=yes"}, 1, unrecognized + usage_text},
        {"--help after --syslog", {"--syslog", "--help"}, 0, usage_text},
    };
    for (const cmdline_case& c : cases) {
        SCOPED_TRACE(c.name);
        exit_report r = run_filter(c.args);
        ASSERT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
    }
}

// The usage text is written in one piece, so that a reader sees it whole in one read: with a
// datagram-preserving socket as standard error each write arrives as one record, and the
// text is the only record.
TEST(E2eCmdlineTest, HelpIsExactlyTheUsageText) {
    testlib::fd_pair records = testlib::make_socketpair(SOCK_SEQPACKET | SOCK_CLOEXEC);
    unique_fd ours = std::move(records.first);
    unique_fd theirs = std::move(records.second);
    spawn_options options;
    options.args = {"--help"};
    const int err_fd = theirs.get();
    options.in_child = [err_fd] { inherit_as(err_fd, 2); };
    filter_process filter(std::move(options));
    theirs = unique_fd();
    filter.close_stdin();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    std::string record(4096, '\0');
    ssize_t n = recv(ours.get(), record.data(), record.size(), MSG_DONTWAIT);
    ASSERT_GE(n, 0) << strerror(errno);
    record.resize(static_cast<size_t>(n));
    EXPECT_EQ(usage_text, record);
    char more = 0;
    EXPECT_EQ(0, recv(ours.get(), &more, 1, MSG_DONTWAIT)) << "a second record";
}

// The one line of --version; the build passes the version of the CMake project.
const std::string version_line = std::string("tarnwick ") + TARNWICK_VERSION + "\n";

struct version_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// --version acts where the scan reaches it, as --help does: the version line on standard
// output, status 0 whatever follows; an error found earlier on the line wins.
TEST(E2eCmdlineTest, VersionTable) {
    const std::string closed = std::to_string(closed_port());
    const version_case cases[] = {
        {"--version alone", {"--version"}, 0, version_line, ""},
        {"--version then anything", {"--version", "--bogus", "a", "b", "c"}, 0, version_line, ""},
        {"--version after --verbose", {"--verbose", "--version"}, 0, version_line, ""},
        {"--version after one positional", {closed, "--version"}, 0, version_line, ""},
        {"--version after both positionals", {closed, "u", "--version"}, 0, version_line, ""},
        {"--version before a third positional",
         {"--verbose", closed, "u", "--version", "x"},
         0,
         version_line,
         ""},
        {"--version before --help", {"--verbose", "--version", "--help"}, 0, version_line, ""},
        {"--help before --version", {"--help", "--version"}, 0, "", usage_text},
        {"unknown option before --version", {"--bogus", "--version"}, 1, "", ""},
        {"unknown option after --verbose",
         {"--verbose", "--bogus", "--version"},
         1,
         "",
         unrecognized + usage_text},
        {"three positionals stop before --version",
         {"--verbose", closed, "u", "x", "--version"},
         1,
         "",
         too_many + usage_text},
        {"version with a suffix", {"--verbose", "--version2"}, 1, "", unrecognized + usage_text},
        {"version with a value", {"--verbose", "--version=1"}, 1, "", unrecognized + usage_text},
        {"version cut short", {"--verbose", "--versio"}, 1, "", unrecognized + usage_text},
        {"version in upper case", {"--verbose", "--VERSION"}, 1, "", unrecognized + usage_text},
        {"one dash is positional", {"--verbose", "-version"}, 1, "", too_few + usage_text},
    };
    for (const version_case& c : cases) {
        SCOPED_TRACE(c.name);
        exit_report r = run_filter(c.args);
        ASSERT_FALSE(r.timed_out);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
    }
}

// With a listening server named on the line, before or after --version, nothing connects.
TEST(E2eCmdlineTest, VersionMakesNoConnection) {
    loopback_listener server;
    ASSERT_TRUE(server.ok());
    const std::string p4host = "127.0.0.1:" + std::to_string(server.port());
    for (const auto& args : {std::vector<std::string>{p4host, "alice", "--version"},
                             std::vector<std::string>{"--version", p4host, "alice"}}) {
        exit_report r = run_filter(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(version_line, r.out);
    }
    EXPECT_FALSE(server.connection_within(milliseconds(0)));
}

// A version line that cannot be written is not a success.
TEST(E2eCmdlineTest, VersionOnAFullDeviceFails) {
    spawn_options options;
    options.args = {"--version"};
    options.in_child = [] {
        int fd = open("/dev/full", O_WRONLY);
        if (fd >= 0) {
            inherit_as(fd, 1);
        }
    };
    filter_process filter(std::move(options));
    exit_report r = filter.wait();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
}

struct refused_port_case {
    std::string p4host;
    std::string port_text;
};

// Port texts that are not wholly a number end the program before it connects anywhere.
TEST(E2eCmdlineTest, RefusedPortTexts) {
    loopback_listener server;
    ASSERT_TRUE(server.ok());
    const std::string p = std::to_string(server.port());
    const refused_port_case cases[] = {
        {"rsh", "rsh"},         // no colon: all of it is the port
        {"RSH:x", "x"},         // the command form's name is case-sensitive
        {"host:99:x", "99:x"},  // only the first colon splits
        {"08", "08"},           // a leading zero means octal
        {"127.0.0.1:08", "08"},
        {p + " ", p + " "},  // a trailing blank
        {"127.0.0.1:" + p + "x", p + "x"},
        {"0x", "0x"},
        {"1e3", "1e3"},
        {"nonexistent.invalid:x", "x"},  // the port is converted before the host is looked up
    };
    for (const refused_port_case& c : cases) {
        SCOPED_TRACE(c.p4host);
        exit_report r = run_filter({"--verbose", c.p4host, "alice"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Invalid port " + c.port_text + "\n", r.err);
        exit_report silent = run_filter({c.p4host, "alice"});
        EXPECT_EQ(1, silent.status);
        EXPECT_EQ("", silent.err);
    }
    EXPECT_FALSE(server.connection_within(milliseconds(0)));
}

// Runs the filter at p4host and reports whether it connected to the listener and relayed a
// frame through that connection; the filter must then end with status 0.
void expect_reaches(loopback_listener& server, const std::string& p4host) {
    SCOPED_TRACE(p4host);
    spawn_options options;
    options.args = {"--verbose", p4host, "alice"};
    filter_process filter(std::move(options));
    peer_stream conn = server.accept();
    ASSERT_TRUE(conn) << "no connection; stderr: " << filter.stderr_so_far();
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    ASSERT_TRUE(filter.write_stdin(request));
    EXPECT_EQ(request, conn.receive(request.size()));
    filter.close_stdin();
    EXPECT_EQ("", conn.receive_all());
    EXPECT_TRUE(conn.at_eof()) << "the client's end passed on";
    conn.close();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

// Every way of writing the listener's port P reaches it: other bases, a sign, blanks in
// front, and values that differ from P by a multiple of 65536 (only the low 16 bits count).
TEST(E2eCmdlineTest, PortConversionsReachTheListeningPort) {
    loopback_listener server;
    ASSERT_TRUE(server.ok());
    const unsigned p = server.port();
    char buf[64];
    std::vector<std::string> texts;
    auto add = [&](const char* format, long value) {
        (void)std::snprintf(buf, sizeof buf, format, value);
        texts.emplace_back(buf);
    };
    add("%ld", p);
    add("0x%lx", p);
    add("0X%lX", p);
    add("0%lo", p);
    add(" %ld", p);
    add("\t %ld", p);
    add("+%ld", p);
    add("%ld", p + 65536L);
    add("%ld", p + 5 * 65536L);
    add("-%ld", 65536L - p);
    add("0x%lx", p + 0x7FFF0000L);  // the largest value below the clamp with these low bits
    for (const std::string& t : texts) {
        expect_reaches(server, t);
        expect_reaches(server, "127.0.0.1:" + t);
    }
    // The numeric host path takes any dotted form the classic conversion does.
    expect_reaches(server, "127.1:" + std::to_string(p));
    expect_reaches(server, "0x7f.0.0.1:" + std::to_string(p));
}

// Values beyond the 32-bit range are clamped before the low 16 bits are taken: a value that
// is P plus a multiple of 2^32 does not reach P, it becomes 2^31-1 (port 65535) or -2^31
// (port 0).
TEST(E2eCmdlineTest, PortValuesBeyond32BitsAreClamped) {
    loopback_listener server;
    ASSERT_TRUE(server.ok());
    const long p = server.port();
    for (long value : {p - (1L << 33), p - (1L << 32) * 3}) {
        SCOPED_TRACE(value);
        exit_report r = run_filter({"--verbose", std::to_string(value), "alice"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("connect() failed: Connection refused\n", r.err);
    }
    EXPECT_FALSE(server.connection_within(milliseconds(0)));

    loopback_listener top(65535);
    if (!top.ok()) {
        GTEST_SKIP() << "port 65535 is in use here";
    }
    expect_reaches(top, std::to_string(p + (1L << 32)));
    expect_reaches(top, "99999999999");
    expect_reaches(top, "2147483647");
    expect_reaches(top, "-1");
    EXPECT_FALSE(server.connection_within(milliseconds(0)));
}

TEST(E2eCmdlineTest, ConnectFailures) {
    const std::string closed = std::to_string(closed_port());
    const std::string refused = "connect() failed: Connection refused\n";
    const std::vector<std::string> p4hosts = {
        closed,  // a bare port on 127.0.0.1
        "127.0.0.1:" + closed,
        "127.0.0.1:",             // an empty port text is port 0
        "127.0.0.1:65536",        // port 0 as well
        "127.0.0.1:-2147483648",  // port 0 from the lowest value
    };
    for (const std::string& p4host : p4hosts) {
        SCOPED_TRACE(p4host);
        exit_report r = run_filter({"--verbose", p4host, "alice"});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(refused, r.err);
        EXPECT_EQ("", r.out);
        exit_report silent = run_filter({p4host, "alice"});
        EXPECT_EQ(1, silent.status);
        EXPECT_EQ("", silent.err);
    }
}

TEST(E2eCmdlineTest, HostNamePath) {
    loopback_listener server;
    ASSERT_TRUE(server.ok());
    expect_reaches(server, "localhost:" + std::to_string(server.port()));
}

TEST(E2eCmdlineTest, HostNameWithClosedPortTriesEveryAddressThenFails) {
    // One failure for each distinct IPv4 address of localhost (127.0.0.1 alone, however
    // often the hosts file names it), then the summary.
    hostent* he = gethostbyname("localhost");
    ASSERT_NE(nullptr, he);
    std::set<std::string> distinct;
    for (char** a = he->h_addr_list; *a != nullptr; ++a) {
        distinct.emplace(*a, static_cast<size_t>(he->h_length));
    }
    std::string expected;
    for (size_t i = 0; i < distinct.size(); ++i) {
        expected += "connect() failed: Connection refused\n";
    }
    expected += "All addresses for specified host failed\n";
    exit_report r = run_filter({"--verbose", "localhost:" + std::to_string(closed_port()), "u"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(expected, r.err);
}

TEST(E2eCmdlineTest, UnknownHostName) {
    // The resolver's own text for this name, asked the same way the filter asks.
    const char* name = "nonexistent.invalid";
    ASSERT_EQ(nullptr, gethostbyname(name));
    const std::string expected =
        std::string("gethostbyname() failed: ") + hstrerror(h_errno) + "\n";
    // Without a name server to answer, the resolver may take its full timeouts.
    exit_report r =
        run_filter({"--verbose", std::string(name) + ":99", "alice"}, {}, milliseconds(60000));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(expected, r.err);
}

}  // namespace
}  // namespace e2e
