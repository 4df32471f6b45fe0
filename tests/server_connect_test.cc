// The connect loop in-process against loopback listeners: every TCP socket is kept alive,
// and the connection remembers the address it reached (after a fall-through, the one that
// accepted), as the socket itself reports its peer; the client's going cuts an attempt short,
// its end of writing does not.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "diag.h"
#include "loopback.h"
#include "server_address.h"
#include "server_connect.h"
#include "server_resolve.h"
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
result<tcp_link> connect_to_argument(const std::string& argument, bool tls = false,
                                     int client_output_fd = -1) {
    result<server_address> parsed = parse_server_address(argument);
    if (!parsed) {
        return failure{parsed.error()};
    }
    connect_options options;
    options.tls = tls;
    options.client_output_fd = client_output_fd;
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
        result<tcp_link> server = connect_to_argument(argument);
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

// How the client is joined to the filter: by pipes (the filter watches the writing end of
// its output) or by one socket for both ways. The client stops writing, or goes.
struct client_link {
    const char* what;
    bool socket;
};

constexpr client_link client_links[] = {{"pipes", false}, {"one socket", true}};

class linked_client {
  public:
    explicit linked_client(bool socket)
        : ends_(socket ? testlib::make_socketpair() : testlib::make_pipe()), socket_(socket) {}

    // The descriptor the filter writes the client's output to.
    [[nodiscard]] int output_fd() const { return socket_ ? ends_.first.get() : ends_.second.get(); }
    // The client's own end: the socket's other end, the pipe's reading end.
    [[nodiscard]] int own_end() const { return socket_ ? ends_.second.get() : ends_.first.get(); }

    // Stops writing and reads on: a socket's end of writing; a pipe to the client carries
    // nothing from it, so nothing changes there.
    void stop_writing() const {
        if (socket_) {
            ASSERT_EQ(0, shutdown(own_end(), SHUT_WR));
        }
    }
    // Goes: nobody reads the output any more.
    void go() { (socket_ ? ends_.second : ends_.first) = testlib::unique_fd(); }

  private:
    testlib::fd_pair ends_;
    bool socket_;
};

// The client's going cuts short a connect that is never answered and a handshake that never
// comes, with nothing but that reported; bytes a socket client sent first are left unread.
TEST_F(ConnectTest, ClientGoneCutsTheAttemptShort) {
    struct attempt_case {
        const char* what;
        bool tls;
    };
    for (const client_link& link : client_links) {
        for (const attempt_case& c : {attempt_case{"connect never answered", false},
                                      attempt_case{"handshake never answered", true}}) {
            SCOPED_TRACE(std::string(link.what) + ", " + c.what);
            e2e::full_listener full;
            loopback_listener silent;
            ASSERT_TRUE(full.ok() && silent.ok());
            const uint16_t port = c.tls ? silent.port() : full.port();
            linked_client client(link.socket);
            if (link.socket) {
                ASSERT_EQ(5, write(client.own_end(), "early", 5));
            }
            std::thread ending([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                client.go();
            });
            result<tcp_link> server = connect_to_argument("tcp4:127.0.0.1:" + std::to_string(port),
                                                          c.tls, client.output_fd());
            ending.join();
            ASSERT_FALSE(server.ok());
            EXPECT_EQ(client_gone_message, server.error());
            if (link.socket) {
                char buf[8];
                EXPECT_EQ(5, read(client.output_fd(), buf, sizeof buf));
            }
        }
    }
}

// A client that has only stopped writing has not gone: the handshake goes on to its own
// deadline (shortened here), which ends it as it ends it for any client.
TEST_F(ConnectTest, ClientThatStopsWritingIsNotGone) {
    for (const client_link& link : client_links) {
        SCOPED_TRACE(link.what);
        loopback_listener silent;
        ASSERT_TRUE(silent.ok());
        linked_client client(link.socket);
        client.stop_writing();
        result<server_address> parsed =
            parse_server_address("tcp4:127.0.0.1:" + std::to_string(silent.port()));
        ASSERT_TRUE(parsed.ok());
        connect_options options;
        options.tls = true;
        options.client_output_fd = client.output_fd();
        options.handshake_timeout = std::chrono::milliseconds(300);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW((void)connect_first(resolve_server(*parsed), options), std::runtime_error);
        EXPECT_GE(std::chrono::steady_clock::now() - started, options.handshake_timeout);
    }
}

}  // namespace
