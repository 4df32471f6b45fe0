// The real program against servers that stall while they are being reached: a TLS server
// that accepts and never speaks TLS or stops in the middle of its hello, and a connect that
// is never answered. The client's going ends the filter at once (status 0, nothing of the
// client's sent); a client that stays meets the handshake's deadline, and the next address
// is tried. And servers that stall in the middle of the relay (TCP, rsh: and TLS alike): the
// client's end ends the filter as it would at any other time.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "scratch_dir.h"
#include "support/filter_process.h"
#include "support/fixtures.h"
#include "support/full_listener.h"
#include "support/tls_server.h"

namespace e2e {
namespace {

using fixtures::client_gone;
using fixtures::read_fixture;
using testlib::scratch_dir;
using wire_model::describe;
using wire_model::frame_of;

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

// The client has written its first request and then goes: the filter ends within a second or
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
    filter.hang_up();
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
    EXPECT_EQ("", server.receive_all());  // the client's end passed on
    server.close();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("TLS handshake with 127.0.0.1:" + port + " failed: timed out\n", r.err);
}

INSTANTIATE_TEST_SUITE_P(Stalls, E2eStallTest, ::testing::ValuesIn(stall_cases),
                         [](const ::testing::TestParamInfo<stall_case>& param) {
                             return param.index == 0 ? std::string("NoTls")
                                                     : std::string("PartOfTheHello");
                         });

// A connect that the server's host never answers: the client's going ends the filter at
// once, for the plain and the TLS forms alike.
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
        filter.hang_up();
        exit_report r = filter.wait(prompt_end());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(client_gone, r.err);
        EXPECT_EQ("", r.out);
    }
}

// A client on a TCP socket (inetd) that closes it before it sent anything, while the connect
// goes unanswered or the handshake stalls: its close shows only as the end of its input, but
// with nothing sent it has nothing to deliver or to wait for, and the filter ends at once.
TEST(E2eStallTest, ATcpClientThatClosesWithNothingSentEndsTheFilter) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "handshake stalled" : "connect unanswered");
        full_listener full;
        tls_server_setup t;
        ASSERT_TRUE(full.ok() && t.ok());
        spawn_options spawn;
        spawn.client = stdio_link::tcp;
        spawn.args = {"--verbose", "", "alice"};
        peer_stream held;
        if (tls) {
            const std::string address = "127.0.0.1:" + std::to_string(t.listener.port());
            spawn.args[1] = "ssl:" + address;
            spawn.env = {"P4TRUST=" +
                         t.dir.write("trust", testlib::trust_line(address, t.cert.fingerprint()))};
        } else {
            spawn.args[1] = "127.0.0.1:" + std::to_string(full.port());
        }
        filter_process filter(std::move(spawn));
        if (tls) {
            held = t.listener.accept_and_stall_handshake(60);
            ASSERT_TRUE(held);
        }
        EXPECT_TRUE(filter.still_running_after(milliseconds(300)));
        filter.hang_up();
        exit_report r = filter.wait(prompt_end());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(client_gone, r.err);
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
    EXPECT_EQ("", server.receive_all());  // the client's end passed on
    server.close();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

// A server that stops in the middle of the relay: it takes nothing while the client sends a
// frame larger than the socket (or pipe) between them and the server's buffers hold, or it
// sends the start of a frame larger than the relay's buffer and no more. Of each kind: a TCP
// server, an rsh: command, a TLS server.
enum class server_kind : uint8_t { tcp, command, tls };
enum class stall_kind : uint8_t { takes_nothing, stops_inside_a_frame };

struct stalled_relay_case {
    server_kind server;
    stall_kind stall;
};

std::string name_of(const stalled_relay_case& c) {
    const char* server = c.server == server_kind::tcp       ? "Tcp"
                         : c.server == server_kind::command ? "Command"
                                                            : "Tls";
    return std::string(server) +
           (c.stall == stall_kind::takes_nothing ? "TakesNothing" : "StopsInsideAFrame");
}

[[maybe_unused]] void PrintTo(const stalled_relay_case& c, std::ostream* os) {
    *os << name_of(c);
}

// The first bytes of a frame of 1 MiB, 16 times the relay's buffer: the relay waits for the rest.
std::string start_of_a_large_frame() {
    return frame_of({{"data", std::string(size_t{1} << 20, 'x')}}).substr(0, 1000);
}

// A server of one kind that, once the filter has reached it, sends `sends` and then neither
// reads nor sends again, for as long as the test holds it; and the filter started against
// it, its client joined as given. A TCP or TLS server's receive buffer is small, so that it
// fills soon. The command (`sleep`, which never reads) writes its process ID to a file; if it
// is still there when the test ends, the test kills it by that ID.
class stalled_server {
  public:
    stalled_server(server_kind kind, const std::string& sends,
                   stdio_link client = stdio_link::pipes)
        : listener_(cert_) {
        spawn_options spawn;
        spawn.client = client;
        spawn.args = {"--verbose", "", "alice"};
        if (kind == server_kind::command) {
            spawn.args[1] = "rsh:exec 2>/dev/null; echo $$ > " + dir_.file("pid") + "; cat " +
                            dir_.write("sends", sends) + "; exec sleep 3600";
            filter_ = std::make_unique<filter_process>(std::move(spawn));
            ok_ = dir_.wait_for("pid");
            command_ = std::atoi(dir_.read("pid").c_str());
            return;
        }
        constexpr int small_buffer = 4096;
        ok_ = listener_.ok() && cert_.ok() &&
              setsockopt(listener_.tcp().fd(), SOL_SOCKET, SO_RCVBUF, &small_buffer,
                         sizeof small_buffer) == 0;
        const std::string address = "127.0.0.1:" + std::to_string(listener_.port());
        if (kind == server_kind::tcp) {
            spawn.args[1] = address;
            filter_ = std::make_unique<filter_process>(std::move(spawn));
            tcp_ = listener_.tcp().accept();
            ok_ = ok_ && tcp_ && tcp_.send(sends);
            return;
        }
        spawn.args[1] = "ssl:" + address;
        spawn.env = {"P4TRUST=" +
                     dir_.write("trust", testlib::trust_line(address, cert_.fingerprint()))};
        filter_ = std::make_unique<filter_process>(std::move(spawn));
        tls_ = listener_.accept();
        ok_ = ok_ && tls_ && tls_.send(sends);
    }
    ~stalled_server() {
        filter_.reset();
        if (command_ > 0 && kill(command_, 0) == 0) {
            (void)kill(command_, SIGKILL);
        }
    }
    stalled_server(const stalled_server&) = delete;
    stalled_server& operator=(const stalled_server&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    filter_process& filter() { return *filter_; }
    // The command's process ID; 0 for a TCP or TLS server.
    [[nodiscard]] pid_t command() const { return command_; }
    // The TCP server's end of the connection.
    peer_stream& tcp() { return tcp_; }

  private:
    tls_identity cert_;
    tls_listener listener_;
    scratch_dir dir_;
    std::unique_ptr<filter_process> filter_;
    bool ok_ = false;
    peer_stream tcp_;
    tls_peer tls_;
    pid_t command_ = 0;
};

class E2eStalledRelayTest : public ::testing::TestWithParam<stalled_relay_case> {};

// The client ends while the relay waits on the stalled server: the filter ends within a second
// or two (a command that never ends is given a second more, then ended), status 0, quietly,
// and nothing of the frame cut short reaches the client.
TEST_P(E2eStalledRelayTest, ClientEndEndsTheFilter) {
    const stalled_relay_case& c = GetParam();
    const bool stops_inside = c.stall == stall_kind::stops_inside_a_frame;
    stalled_server server(c.server, stops_inside ? start_of_a_large_frame() : "");
    ASSERT_TRUE(server.ok());
    filter_process& filter = server.filter();
    if (!stops_inside) {
        // 32 MiB: far more than the sockets or the pipe to the server hold.
        const std::string large = frame_of({{"func", "user-submit"},
                                            {"user", "alice"},
                                            {"data", std::string(size_t{32} << 20, 'x')}});
        ASSERT_TRUE(filter.write_stdin(large, milliseconds(30000)));
    }
    EXPECT_TRUE(filter.still_running_after(milliseconds(300)));
    filter.hang_up();
    // A command that has not ended a second after its input did is ended.
    const milliseconds allowed =
        prompt_end() + milliseconds(c.server == server_kind::command ? 1000 : 0);
    exit_report r = filter.wait(allowed);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out);
    if (server.command() > 0) {
        EXPECT_NE(0, kill(server.command(), 0)) << "the command is still running";
    }
}

class E2eStalledServerTest : public ::testing::TestWithParam<client_kind> {};

// A client that has sent its last frame and stopped writing (closed its pipe, shut its socket
// down for writing) may still read the answers: it has not gone, so a server slow to take
// that frame still gets all of it.
TEST_P(E2eStalledServerTest, AClientThatOnlyStopsWritingLosesNothing) {
    stalled_server server(server_kind::tcp, "", GetParam().link);
    ASSERT_TRUE(server.ok());
    filter_process& filter = server.filter();
    const std::string large = frame_of(
        {{"func", "user-submit"}, {"user", "alice"}, {"data", std::string(size_t{8} << 20, 'x')}});
    ASSERT_TRUE(filter.write_stdin(large, milliseconds(30000)));
    filter.close_stdin();
    EXPECT_TRUE(filter.still_running_after(milliseconds(300)));
    EXPECT_EQ(large.size(), server.tcp().receive(large.size(), milliseconds(30000)).size());
    filter.hang_up();
    exit_report r = filter.wait(prompt_end());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
}

INSTANTIATE_TEST_SUITE_P(Clients, E2eStalledServerTest, ::testing::ValuesIn(client_kinds),
                         [](const ::testing::TestParamInfo<client_kind>& param) {
                             return std::string(param.param.name);
                         });

const stalled_relay_case stalled_relay_cases[] = {
    {server_kind::tcp, stall_kind::takes_nothing},
    {server_kind::command, stall_kind::takes_nothing},
    {server_kind::tls, stall_kind::takes_nothing},
    {server_kind::tcp, stall_kind::stops_inside_a_frame},
    {server_kind::command, stall_kind::stops_inside_a_frame},
    {server_kind::tls, stall_kind::stops_inside_a_frame},
};

INSTANTIATE_TEST_SUITE_P(Servers, E2eStalledRelayTest, ::testing::ValuesIn(stalled_relay_cases),
                         [](const ::testing::TestParamInfo<stalled_relay_case>& param) {
                             return name_of(param.param);
                         });

}  // namespace
}  // namespace e2e
