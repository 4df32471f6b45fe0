// The connect loop in-process against loopback listeners: every TCP socket is kept alive,
// and the connection remembers the address it reached (after a fall-through, the one that
// accepted), as the socket itself reports its peer; the client's going cuts an attempt short,
// its end of writing after a request does not.
#include "server/server_connect.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/diag.h"
#include "loopback.h"
#include "server/server_address.h"
#include "server/server_resolve.h"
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
                                     client_ends client = {}) {
    result<server_address> parsed = parse_server_address(argument);
    if (!parsed) {
        return failure{parsed.error()};
    }
    connect_options options;
    options.tls = tls;
    options.client = client;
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

// How the client is joined to the filter: by pipes or by one socket for both ways. The client
// sends, stops writing, or goes.
struct client_link {
    const char* what;
    bool socket;
};

constexpr client_link client_links[] = {{"pipes", false}, {"one socket", true}};

class linked_client {
  public:
    explicit linked_client(bool socket) : socket_(socket) {
        if (socket) {
            testlib::fd_pair s = testlib::make_socketpair();
            filter_in_ = std::move(s.first);
            own_in_ = std::move(s.second);
        } else {
            testlib::fd_pair in = testlib::make_pipe();
            testlib::fd_pair out = testlib::make_pipe();
            filter_in_ = std::move(in.first);
            own_in_ = std::move(in.second);
            filter_out_ = std::move(out.second);
            own_out_ = std::move(out.first);
        }
    }

    // The filter's ends.
    [[nodiscard]] client_ends ends() const {
        return {filter_in_.get(), socket_ ? filter_in_.get() : filter_out_.get()};
    }

    void send(const std::string& bytes) const {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  write(own_in_.get(), bytes.data(), bytes.size()));
    }
    // Stops writing and reads on: a socket's end of writing, the pipe to the filter closed.
    void stop_writing() {
        if (socket_) {
            ASSERT_EQ(0, shutdown(own_in_.get(), SHUT_WR));
        } else {
            own_in_.reset();
        }
    }
    // Goes: nobody reads the output any more.
    void go() {
        own_in_.reset();
        own_out_.reset();
    }

  private:
    bool socket_;
    testlib::unique_fd filter_in_;  // for a socket, the filter's output too
    testlib::unique_fd filter_out_;
    testlib::unique_fd own_in_;  // what the client writes (for a socket, reads too)
    testlib::unique_fd own_out_;
};

// The client's going cuts short a connect that is never answered and a handshake that never
// comes, with nothing but that reported: nobody reading its output any more, or the end of
// its input with nothing sent. Bytes a client sent first are left unread.
TEST_F(ConnectTest, ClientGoneCutsTheAttemptShort) {
    struct attempt_case {
        const char* what;
        bool tls;
    };
    struct going_case {
        const char* what;
        bool sends;  // the client sends first
        bool goes;   // else it only ends its input
    };
    for (const client_link& link : client_links) {
        for (const attempt_case& c : {attempt_case{"connect never answered", false},
                                      attempt_case{"handshake never answered", true}}) {
            for (const going_case& g :
                 {going_case{"goes after sending", true, true},
                  going_case{"ends its input with nothing sent", false, false}}) {
                SCOPED_TRACE(std::string(link.what) + ", " + c.what + ", " + g.what);
                e2e::full_listener full;
                loopback_listener silent;
                ASSERT_TRUE(full.ok() && silent.ok());
                const uint16_t port = c.tls ? silent.port() : full.port();
                linked_client client(link.socket);
                if (g.sends) {
                    client.send("early");
                }
                std::thread ending([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    if (g.goes) {
                        client.go();
                    } else {
                        client.stop_writing();
                    }
                });
                result<tcp_link> server = connect_to_argument(
                    "tcp4:127.0.0.1:" + std::to_string(port), c.tls, client.ends());
                ending.join();
                ASSERT_FALSE(server.ok());
                EXPECT_EQ(client_gone_message, server.error());
                if (g.sends) {
                    char buf[8];
                    EXPECT_EQ(5, read(client.ends().input, buf, sizeof buf));
                }
            }
        }
    }
}

// A client that has stopped writing after sending its request has not gone: the handshake
// goes on to its own deadline (shortened here), which ends it as it ends it for any client.
TEST_F(ConnectTest, ClientThatStopsWritingIsNotGone) {
    for (const client_link& link : client_links) {
        SCOPED_TRACE(link.what);
        loopback_listener silent;
        ASSERT_TRUE(silent.ok());
        linked_client client(link.socket);
        client.send("early");
        client.stop_writing();
        result<server_address> parsed =
            parse_server_address("tcp4:127.0.0.1:" + std::to_string(silent.port()));
        ASSERT_TRUE(parsed.ok());
        connect_options options;
        options.tls = true;
        options.client = client.ends();
        options.handshake_timeout = std::chrono::milliseconds(300);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW((void)connect_first(resolve_server(*parsed), options), std::runtime_error);
        EXPECT_GE(std::chrono::steady_clock::now() - started, options.handshake_timeout);
    }
}

}  // namespace
