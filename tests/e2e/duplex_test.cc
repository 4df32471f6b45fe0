// The real program relaying both ways at once: a server that echoes a frame as it reads it
// (rsh:cat, a TCP echo server) while the client reads all the while, a client that writes
// megabytes before it reads, a server that floods while the client goes on sending
// requests, and a client that ends its input and still gets every answer the server sends
// after it sees that end, over pipes, one socket pair and a TCP connection, from TCP, TLS
// and rsh: servers. Neither direction waits for the other.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "support/filter_process.h"
#include "support/fixtures.h"
#include "support/tls_server.h"

namespace e2e {
namespace {

using fixtures::read_fixture;
using testlib::scratch_dir;
using wire_model::describe;
using wire_model::frame_of;
using wire_model::frame_with_payload;

// Long enough for 64 MiB each way under a sanitizer on a busy machine.
constexpr milliseconds bulk_timeout{120000};

// A payload in which a lost, doubled or moved byte shows.
std::string pattern(size_t n, unsigned seed = 0) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>((i * 31 + i / 4093 + seed) % 251);
    }
    return bytes;
}

// A TCP server on 127.0.0.1 that sends back every byte it reads, reading on while what it has
// read waits for room to go back (it holds all of it), until the filter ends its input; then
// it sends the rest and ends its own. So the server never stops taking what the filter sends:
// only the filter can, when it waits for one side before the other.
class echo_server {
  public:
    echo_server() {
        thread_ = std::thread([this] {
            unique_fd fd = listener_.accept_fd(default_timeout, SOCK_NONBLOCK);
            if (!fd) {
                return;
            }
            std::string held;
            bool reading = true;
            const deadline until = deadline_after(bulk_timeout);
            while (reading || !held.empty()) {
                pollfd p{fd.get(),
                         static_cast<short>((reading ? POLLIN : 0) | (held.empty() ? 0 : POLLOUT)),
                         0};
                if (poll(&p, 1, testlib::poll_timeout(until)) <= 0) {
                    return;
                }
                char buf[65536];
                const ssize_t n = reading ? read(fd.get(), buf, sizeof buf) : -1;
                if (n > 0) {
                    held.append(buf, static_cast<size_t>(n));
                } else if (n == 0 || (n < 0 && reading && errno != EAGAIN)) {
                    reading = false;
                }
                if (!held.empty()) {
                    const ssize_t w = send(fd.get(), held.data(), held.size(), MSG_NOSIGNAL);
                    if (w > 0) {
                        held.erase(0, static_cast<size_t>(w));
                    } else if (w < 0 && errno != EAGAIN) {
                        return;
                    }
                }
            }
        });
    }
    ~echo_server() { thread_.join(); }
    echo_server(const echo_server&) = delete;
    echo_server& operator=(const echo_server&) = delete;

    [[nodiscard]] std::string address() const {
        return "127.0.0.1:" + std::to_string(listener_.port());
    }

  private:
    loopback_listener listener_;
    std::thread thread_;
};

enum class echo_kind : uint8_t { command, tcp };

struct echo_case {
    const char* name;
    echo_kind server;
    size_t payload;      // of each frame's data entry
    size_t frames;       // sent back to back
    bool all_then_read;  // the client writes everything before it reads anything
};

[[maybe_unused]] void PrintTo(const echo_case& c, std::ostream* os) {
    *os << c.name;
}

class E2eEchoTest : public ::testing::TestWithParam<echo_case> {};

// Every frame comes back whole and in order, however large, while the filter is still
// writing it to the server: reading the server's answer never waits for the client's frame to
// have gone, nor writing it for the answer to have been read.
TEST_P(E2eEchoTest, EveryByteComesBackInOrder) {
    const echo_case& c = GetParam();
    // Under a wrapper (valgrind) the relay is slow: frames of at most 4 MiB.
    const size_t payload = filter_is_wrapped() ? std::min(c.payload, size_t{4} << 20) : c.payload;
    std::optional<echo_server> tcp;
    spawn_options spawn;
    spawn.args = {"alice"};
    if (c.server == echo_kind::tcp) {
        tcp.emplace();
        spawn.args.insert(spawn.args.begin(), tcp->address());
    } else {
        spawn.args.insert(spawn.args.begin(), "rsh:exec cat");
    }
    filter_process filter(std::move(spawn));
    // Requests of the configured user, each checked on its way.
    std::string sent;
    for (size_t i = 0; i < c.frames; ++i) {
        sent += frame_of({{"user", "alice"}, {"data", pattern(payload, static_cast<unsigned>(i))}});
    }
    bool written = false;
    std::string got;
    if (c.all_then_read) {
        written = filter.write_stdin(sent, bulk_timeout);
        got = filter.read_stdout(sent.size(), bulk_timeout);
    } else {
        std::thread client([&] { written = filter.write_stdin(sent, bulk_timeout); });
        got = filter.read_stdout(sent.size(), bulk_timeout);
        client.join();
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(sent.size(), got.size());
    EXPECT_TRUE(got == sent) << "the bytes differ";
    filter.close_stdin();  // the server ends once its input has: so does the filter
    exit_report r = filter.wait(bulk_timeout);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

const echo_case echo_cases[] = {
    {"Cat256KiB", echo_kind::command, size_t{256} << 10, 1, false},
    {"Cat4MiB", echo_kind::command, size_t{4} << 20, 1, false},
    {"Tcp256KiB", echo_kind::tcp, size_t{256} << 10, 1, false},
    {"Tcp4MiB", echo_kind::tcp, size_t{4} << 20, 1, false},
    {"Tcp64MiB", echo_kind::tcp, size_t{64} << 20, 1, false},
    {"Tcp8MiBWrittenBeforeReading", echo_kind::tcp, size_t{64} << 10, 128, true},
};

INSTANTIATE_TEST_SUITE_P(Echoes, E2eEchoTest, ::testing::ValuesIn(echo_cases),
                         [](const ::testing::TestParamInfo<echo_case>& param) {
                             return std::string(param.param.name);
                         });

// A server that streams frames for as long as the test lets it, while the client sends a
// request every few milliseconds and reads the stream, more slowly than it comes: every
// request reaches the server during the flood, in order. The server reads its requests in a
// thread of their own, so that its flood never waits for them.
TEST(E2eDuplexTest, AFloodingServerDoesNotStarveTheClientsRequests) {
    constexpr int requests = 100;
    loopback_listener listener;
    spawn_options spawn;
    spawn.args = {"127.0.0.1:" + std::to_string(listener.port()), "alice"};
    filter_process filter(std::move(spawn));
    peer_stream server = listener.accept();
    ASSERT_TRUE(server);
    const int fd = server.fd();
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::string frames = [] {
            std::string f;
            for (int i = 0; i < 64; ++i) {
                f += frame_of({{"func", "client-FstatInfo"}, {"depotFile", pattern(900)}});
            }
            return f;
        }();
        while (flooding && testlib::write_all(fd, frames, testlib::deadline_after(bulk_timeout))) {
        }
    });
    // The client reads the flood more slowly than the server sends it, so that the filter
    // always finds the server's input waiting, and its writes to the client wait for room.
    std::atomic<bool> reading{true};
    std::thread drain([&] {
        while (reading) {
            (void)filter.read_stdout(size_t{64} << 10, milliseconds(100));
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::vector<std::string> sent;
    for (int i = 0; i < requests; ++i) {
        sent.push_back(
            frame_of({{"func", "user-fstat"}, {"user", "alice"}, {"seq", std::to_string(i)}}));
    }
    std::string expected;
    for (const std::string& request : sent) {
        expected += request;
    }
    std::thread client([&] {
        for (const std::string& request : sent) {
            EXPECT_TRUE(filter.write_stdin(request));
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    // Requests are read off the server's socket in their own thread; the flood goes on all
    // the while.
    peer_stream requests_in = peer_stream::borrowed(dup(fd), -1);
    const std::string got = requests_in.receive(expected.size(), milliseconds(20000));
    const bool flood_went_on = flooding.load();
    client.join();
    flooding = false;
    reading = false;
    drain.join();
    (void)shutdown(fd, SHUT_RDWR);
    flood.join();
    (void)close(requests_in.fd());
    EXPECT_TRUE(flood_went_on);
    EXPECT_EQ(expected.size(), got.size()) << "requests that reached the server during the flood";
    EXPECT_TRUE(got == expected);
    filter.hang_up();
    EXPECT_FALSE(filter.wait(prompt_end()).timed_out);
}

// ---- The end of the client's input ----

enum class server_kind : uint8_t { tcp, tls, command };

struct half_close_case {
    const char* name;
    stdio_link client;
    server_kind server;
};

[[maybe_unused]] void PrintTo(const half_close_case& c, std::ostream* os) {
    *os << c.name;
}

// What the server sends once it has seen the end of its input: more than a pipe or a socket
// buffer holds, so that the filter relays it over many wakeups after the client's end.
std::string answers_after_the_end() {
    std::string answers;
    for (int i = 0; i < 40; ++i) {
        answers += frame_with_payload(pattern(size_t{16} << 10, static_cast<unsigned>(i)));
    }
    return answers + frame_of({{"func", "release"}});
}

class E2eHalfCloseTest : public ::testing::TestWithParam<half_close_case> {};

// A client sends its request and ends its input (a closed pipe, a socket shut down for
// writing) and reads on: the request reaches the server, the server sees the end of its
// input (a TCP FIN, TLS's close_notify, the command's standard input closed), answers after
// it, and the client gets every answer; the filter ends with the server's end, status 0.
TEST_P(E2eHalfCloseTest, TheClientGetsEveryAnswerSentAfterItsEnd) {
    const half_close_case& c = GetParam();
    const std::string request = read_fixture("info.bin");
    const std::string answers = answers_after_the_end();
    scratch_dir dir;
    spawn_options spawn;
    spawn.client = c.client;
    spawn.args = {"--verbose", "", "alice"};
    std::optional<loopback_listener> tcp;
    std::optional<tls_identity> cert;
    std::optional<tls_listener> tls;
    std::string received;
    std::thread server;
    if (c.server == server_kind::command) {
        // The command records its input up to its end, then answers.
        spawn.args[1] = "rsh:exec " + std::string(TARNWICK_PEER) + " server --stdio -e 'record " +
                        dir.file("received") + "; send-file " + dir.write("answers", answers) + "'";
    } else if (c.server == server_kind::tcp) {
        tcp.emplace();
        spawn.args[1] = "127.0.0.1:" + std::to_string(tcp->port());
        server = std::thread([&] {
            peer_stream peer = tcp->accept();
            received = peer.receive_all(bulk_timeout);
            EXPECT_TRUE(peer.at_eof() && peer.read_error() == 0) << "no clean end of input";
            EXPECT_TRUE(peer.send(answers, bulk_timeout));
            peer.close();
        });
    } else {
        cert.emplace();
        tls.emplace(*cert);
        ASSERT_TRUE(cert->ok() && tls->ok());
        const std::string address = "127.0.0.1:" + std::to_string(tls->port());
        spawn.args[1] = "ssl:" + address;
        spawn.env = {"P4TRUST=" +
                     dir.write("trust", testlib::trust_line(address, cert->fingerprint()))};
        server = std::thread([&] {
            tls_peer peer = tls->accept();
            ASSERT_TRUE(peer) << peer.failure();
            received = peer.receive_all(bulk_timeout);
            EXPECT_TRUE(peer.got_close_notify()) << "no close_notify";
            EXPECT_TRUE(peer.send(answers, bulk_timeout));
            peer.close_notify();
            peer.close();
        });
    }
    filter_process filter(std::move(spawn));
    ASSERT_TRUE(filter.write_stdin(request));
    filter.close_stdin();
    const std::string got = filter.read_stdout(answers.size() + 1, bulk_timeout);
    exit_report r = filter.wait(bulk_timeout);
    if (server.joinable()) {
        server.join();
    } else {
        received = dir.read("received");
    }
    EXPECT_EQ(request, received) << describe(received);
    EXPECT_EQ(answers.size(), got.size());
    EXPECT_TRUE(got == answers) << "the answers differ";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

const half_close_case half_close_cases[] = {
    {"PipesTcp", stdio_link::pipes, server_kind::tcp},
    {"PipesTls", stdio_link::pipes, server_kind::tls},
    {"PipesCommand", stdio_link::pipes, server_kind::command},
    {"SocketTcp", stdio_link::socket, server_kind::tcp},
    {"SocketTls", stdio_link::socket, server_kind::tls},
    {"SocketCommand", stdio_link::socket, server_kind::command},
    {"TcpClientTcp", stdio_link::tcp, server_kind::tcp},
    {"TcpClientTls", stdio_link::tcp, server_kind::tls},
    {"TcpClientCommand", stdio_link::tcp, server_kind::command},
};

INSTANTIATE_TEST_SUITE_P(Clients, E2eHalfCloseTest, ::testing::ValuesIn(half_close_cases),
                         [](const ::testing::TestParamInfo<half_close_case>& param) {
                             return std::string(param.param.name);
                         });

// A client whose input ends before it sent anything has nothing to be answered: the filter
// ends at once, although the server is still there, over every kind of client link.
TEST(E2eDuplexTest, AClientThatEndsWithNothingSentEndsTheFilter) {
    for (stdio_link link : {stdio_link::pipes, stdio_link::socket, stdio_link::tcp}) {
        SCOPED_TRACE(static_cast<int>(link));
        loopback_listener listener;
        spawn_options spawn;
        spawn.client = link;
        spawn.args = {"127.0.0.1:" + std::to_string(listener.port()), "alice"};
        filter_process filter(std::move(spawn));
        peer_stream server = listener.accept();
        ASSERT_TRUE(server);
        filter.close_stdin();
        exit_report r = filter.wait(prompt_end());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", server.receive_all());
    }
}

}  // namespace
}  // namespace e2e
