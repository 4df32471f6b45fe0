// The real program against servers that stall while they are being reached: a TLS server
// that accepts and never speaks TLS or stops in the middle of its hello, and a connect that
// is never answered. The client's end ends the filter at once (status 0, nothing of the
// client's sent); a client that stays meets the handshake's deadline, and the next address
// is tried.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "scratch_dir.h"
#include "support/filter_process.h"
#include "support/full_listener.h"
#include "support/tls_server.h"
#include "support/fixtures.h"

namespace e2e {
namespace {

using testlib::scratch_dir;
using fixtures::read_fixture;
using wire_model::describe;

const std::string client_gone = "Client closed the connection before the server was reached\n";

// How soon the filter must end once the client has: a second or two, more under a wrapper
// (valgrind) that slows its exit.
milliseconds prompt_end() {
    return milliseconds(filter_is_wrapped() ? 15000 : 2000);
}

// A server that takes the connection and stalls the handshake; the connection, held open.
struct stall_case {
    const char* what;
    std::function<peer_stream(tls_listener&)> stall;
};

[[maybe_unused]] void PrintTo(const stall_case& c, std::ostream* os) {
    *os << c.what;
}

const stall_case stall_cases[] = {
    {"TCP server that never speaks TLS", [](tls_listener& l) { return l.tcp().accept(); }},
    {"TLS server that stalls after part of its hello",
     [](tls_listener& l) { return l.accept_and_stall_handshake(60); }},
};

// A TLS server on 127.0.0.1, and the filter started against it ("ssl:127.0.0.1:PORT") with a
// trust file that trusts its key.
struct tls_server_setup {
    tls_server_setup() : listener(cert) {}

    [[nodiscard]] bool ok() const { return cert.ok() && listener.ok(); }

    [[nodiscard]] std::unique_ptr<filter_process> start() const {
        const std::string address = "127.0.0.1:" + std::to_string(listener.port());
        spawn_options spawn;
        spawn.args = {"--verbose", "ssl:" + address, "alice"};
        spawn.env = {"P4TRUST=" +
                     dir.write("trust", testlib::trust_line(address, cert.fingerprint()))};
        return std::make_unique<filter_process>(std::move(spawn));
    }

    tls_identity cert;
    tls_listener listener;
    scratch_dir dir;
};

class E2eStallTest : public ::testing::TestWithParam<stall_case> {};

// The client has written its first request and then ends: the filter ends within a second or
// two, and the server sees the handshake's first flight and no byte of the request.
TEST_P(E2eStallTest, ClientEndEndsTheFilter) {
    const stall_case& c = GetParam();
    tls_server_setup t;
    ASSERT_TRUE(t.ok());
    std::unique_ptr<filter_process> started = t.start();
    filter_process& filter = *started;
    tls_listener& listener = t.listener;
    const std::string capture = read_fixture("info.bin");
    ASSERT_TRUE(filter.write_stdin(capture));
    peer_stream server = c.stall(listener);
    ASSERT_TRUE(server);
    EXPECT_TRUE(filter.still_running_after(milliseconds(300)));
    filter.close_stdin();
    exit_report r = filter.wait(prompt_end());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(client_gone, r.err);
    EXPECT_EQ("", r.out);
    const std::string received = server.receive_all();
    EXPECT_EQ(std::string::npos, received.find(capture.substr(0, 40))) << describe(received);
}

// The client stays: after 30 seconds the handshake with the stalled address has failed, and
// the next address (the same port on ::1) is tried and relays the request.
TEST_P(E2eStallTest, DeadlineThenTheNextAddress) {
    if (std::string missing = ipv6_loopback_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const stall_case& c = GetParam();
    tls_identity cert;
    tls_listener stalled(cert);
    ASSERT_TRUE(cert.ok() && stalled.ok());
    tls_listener next(cert, {}, stalled.port(), loopback::ipv6);
    ASSERT_TRUE(next.ok());
    const std::string port = std::to_string(stalled.port());
    scratch_dir dir;
    spawn_options spawn;
    spawn.args = {"--verbose", "ssl46:" + port, "alice"};
    spawn.env = {"P4TRUST=" +
                 dir.write("trust", testlib::trust_line("[::1]:" + port, cert.fingerprint()))};
    filter_process filter(std::move(spawn));
    peer_stream held = c.stall(stalled);
    ASSERT_TRUE(held);
    // The handshake's deadline is 30 seconds: the next address is reached after it.
    EXPECT_FALSE(next.tcp().connection_within(milliseconds(29000)));
    tls_peer server = next.accept(milliseconds(5000));
    ASSERT_TRUE(server) << server.failure();
    const std::string capture = read_fixture("info.bin");
    ASSERT_TRUE(filter.write_stdin(capture));
    EXPECT_EQ(capture, server.receive(capture.size()));
    filter.close_stdin();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("TLS handshake with 127.0.0.1:" + port + " failed: timed out\n", r.err);
}

INSTANTIATE_TEST_SUITE_P(Stalls, E2eStallTest, ::testing::ValuesIn(stall_cases),
                         [](const ::testing::TestParamInfo<stall_case>& param) {
                             return param.index == 0 ? std::string("NoTls")
                                                     : std::string("PartOfTheHello");
                         });

// A connect that the server's host never answers: the client's end ends the filter at once,
// for the plain and the TLS forms alike.
TEST(E2eStallTest, UnansweredConnectEndsWithTheClient) {
    for (const char* prefix : {"", "tcp4:", "ssl:"}) {
        SCOPED_TRACE(prefix);
        full_listener listener;
        ASSERT_TRUE(listener.ok()) << "the accept queue could not be filled";
        spawn_options spawn;
        spawn.args = {"--verbose",
                      std::string(prefix) + "127.0.0.1:" + std::to_string(listener.port()),
                      "alice"};
        filter_process filter(std::move(spawn));
        ASSERT_TRUE(filter.write_stdin(read_fixture("info.bin")));
        EXPECT_TRUE(filter.still_running_after(milliseconds(500)));
        filter.close_stdin();
        exit_report r = filter.wait(prompt_end());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(client_gone, r.err);
        EXPECT_EQ("", r.out);
    }
}

// Bytes the client sends while the handshake is still going on are kept for the relay.
TEST(E2eStallTest, EarlyClientBytesReachTheServer) {
    tls_server_setup t;
    ASSERT_TRUE(t.ok());
    std::unique_ptr<filter_process> started = t.start();
    filter_process& filter = *started;
    tls_listener& listener = t.listener;
    const std::string capture = read_fixture("x-run.bin");
    ASSERT_TRUE(filter.write_stdin(capture));
    ASSERT_TRUE(listener.tcp().connection_within(milliseconds(5000)));
    EXPECT_TRUE(filter.still_running_after(milliseconds(300)));
    tls_peer server = listener.accept();
    ASSERT_TRUE(server) << server.failure();
    EXPECT_EQ(capture, server.receive(capture.size()));
    filter.close_stdin();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

}  // namespace
}  // namespace e2e
