// The connect loop in-process against loopback listeners: every TCP socket is kept alive,
// and the connection remembers the address it reached (after a fall-through, the one that
// accepted), as the socket itself reports its peer; the client's end cuts an attempt short.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "address.h"
#include "connect.h"
#include "diag.h"
#include "loopback.h"
#include "resolve.h"
#include "support/full_listener.h"

namespace {

using testlib::loopback;
using testlib::loopback_listener;

// The numeric host and the port of a socket address, as "HOST PORT".
std::string numeric(const sockaddr_storage& ss, socklen_t length) {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return std::string(host) + " " + port;
}

class ConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_fatal_handler([] { throw std::runtime_error("fatal"); });
    }
    void TearDown() override { set_fatal_handler(nullptr); }
};

struct peer_case {
    std::string argument;  // the port is appended
    loopback listening;    // the one listener on the port
    std::string peer;      // the numeric host it must report
};

// The connection to the server an argument names.
result<tcp_connection> connect_to_argument(const std::string& argument, bool tls = false,
                                           int client_fd = -1) {
    result<server_address> parsed = parse_server_address(argument);
    if (!parsed) {
        return failure{parsed.error()};
    }
    connect_options options;
    options.tls = tls;
    options.client_fd = client_fd;
    return connect_first(resolve_server(*parsed), options);
}

TEST_F(ConnectTest, KeptAliveAndKnowsItsPeer) {
    const bool ipv6 = testlib::ipv6_loopback_missing().empty();
    const peer_case cases[] = {
        {"", loopback::ipv4, "127.0.0.1"},
        {"localhost:", loopback::ipv4, "127.0.0.1"},
        {"tcp4:", loopback::ipv4, "127.0.0.1"},
        {"tcp64:", loopback::ipv4, "127.0.0.1"},  // after ::1 refused, when there is one
        {"tcp46:localhost:", loopback::ipv4, "127.0.0.1"},
        {"[::1]:", loopback::ipv6, "::1"},
        {"tcp46:", loopback::ipv6, "::1"},  // after 127.0.0.1 refused
    };
    for (const peer_case& c : cases) {
        if (c.listening == loopback::ipv6 && !ipv6) {
            continue;
        }
        loopback_listener listener(0, c.listening);
        ASSERT_TRUE(listener.ok());
        const std::string argument = c.argument + std::to_string(listener.port());
        SCOPED_TRACE(argument);
        result<tcp_connection> server = connect_to_argument(argument);
        ASSERT_TRUE(server.ok()) << server.error();
        EXPECT_TRUE(listener.accept());
        const int fd = server->io->input_fd();
        EXPECT_EQ(fd, server->fd.get());
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len));
        EXPECT_EQ(1, on);
        const endpoint& peer = server->peer;
        const std::string expected = c.peer + " " + std::to_string(listener.port());
        EXPECT_EQ(expected, numeric(peer.address, peer.length));
        sockaddr_storage actual{};
        len = sizeof actual;
        ASSERT_EQ(0, getpeername(fd, reinterpret_cast<sockaddr*>(&actual), &len));
        EXPECT_EQ(expected, numeric(actual, len));
    }
    if (!ipv6) {
        GTEST_SKIP() << "the IPv6 rows did not run: " << testlib::ipv6_loopback_missing();
    }
}

// The client's end cuts short a connect that is never answered and a handshake that never
// comes, with nothing but that reported; bytes the client sent first are left unread.
TEST_F(ConnectTest, ClientEndCutsTheAttemptShort) {
    struct gone_case {
        const char* what;
        bool tls;
    };
    for (const gone_case& c : {gone_case{"connect never answered", false},
                               gone_case{"handshake never answered", true}}) {
        SCOPED_TRACE(c.what);
        e2e::full_listener full;
        loopback_listener silent;
        ASSERT_TRUE(full.ok() && silent.ok());
        const uint16_t port = c.tls ? silent.port() : full.port();
        testlib::fd_pair client = testlib::make_pipe();
        ASSERT_EQ(5, write(client.second.get(), "early", 5));
        std::thread ending([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            client.second = testlib::unique_fd();
        });
        result<tcp_connection> server = connect_to_argument(
            "tcp4:127.0.0.1:" + std::to_string(port), c.tls, client.first.get());
        ending.join();
        ASSERT_FALSE(server.ok());
        EXPECT_EQ(client_gone_message, server.error());
        char buf[8];
        EXPECT_EQ(5, read(client.first.get(), buf, sizeof buf));
    }
}

}  // namespace
