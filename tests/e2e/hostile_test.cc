// The real program against hostile peers: a client and a server that trickle one byte at a
// time, peers that stop or close in the middle of a frame, a 1 GiB frame, a flood of empty
// frames before the user, and a server that stops reading while it keeps writing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/support/tcp_session.h"
#include "support/build_kind.h"
#include "support/filter_process.h"
#include "support/fixtures.h"

namespace e2e {
namespace {

using fixtures::read_fixture;
using wire_model::describe;
using wire_model::frame_of;
using wire_model::length_bytes;
using wire_model::refusal_bytes;
using wire_model::release2_frame;

using namespace std::string_literals;

// A generous bound for the tests that move a lot of data; only a hang waits this long.
constexpr milliseconds bulk_timeout{120000};

// What a server answers to a client's first requests.
std::string server_messages() {
    return frame_of({{"xfiles", "7"}, {"server", "3"}, {"func", "protocol"}}) +
           frame_of({{"func", "release"}}) +
           frame_of({{"data", "User name: alice"}, {"level", "0"}, {"func", "client-OutputInfo"}}) +
           frame_of({{"func", "release"}});
}

// Writes bytes one write at a time, with a pause after each so that every read the program
// makes finds a single byte.
bool trickle(const std::function<bool(std::string_view)>& write, std::string_view bytes) {
    return std::ranges::all_of(bytes, [&](const char& c) {
        bool written = write(std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return written;
    });
}

// A real client's traffic and the server's answers, both trickled at once: everything arrives
// whole and in order on either side.
TEST(E2eHostileTest, ClientAndServerOneByteAtATime) {
    const std::string capture = read_fixture("info.bin");
    const std::string answers = server_messages();
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    bool client_sent = false;
    bool server_sent = false;
    std::thread client([&] {
        client_sent = trickle([&](std::string_view b) { return s.filter.write_stdin(b); }, capture);
    });
    std::thread server([&] {
        server_sent = trickle([&](std::string_view b) { return s.server.send(b); }, answers);
    });
    const std::string at_server = s.server.receive(capture.size(), bulk_timeout);
    const std::string at_client = s.filter.read_stdout(answers.size(), bulk_timeout);
    client.join();
    server.join();
    EXPECT_TRUE(client_sent);
    EXPECT_TRUE(server_sent);
    EXPECT_EQ(capture, at_server) << describe(at_server);
    EXPECT_EQ(answers, at_client) << describe(at_client);
    exit_report r = s.end();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

// A refused client and its server trickling: the refusal, the release2 answer and the
// repeated refusal come out the same as for whole writes.
TEST(E2eHostileTest, RefusalOneByteAtATime) {
    const std::string request = frame_of({{"func", "user-info"}, {"user", "bob"}});
    const std::string rewritten = frame_of({{"func", "user-help"}, {"user", "bob"}});
    tcp_session s("alice", {});
    ASSERT_TRUE(s.server);
    auto to_filter = [&](std::string_view b) { return s.filter.write_stdin(b); };
    auto to_client = [&](std::string_view b) { return s.server.send(b); };
    ASSERT_TRUE(trickle(to_filter, request));
    EXPECT_EQ(rewritten, s.server.receive(rewritten.size()));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    ASSERT_TRUE(trickle(to_client, frame_of({{"func", "release"}})));
    EXPECT_EQ(release2_frame(), s.server.receive(release2_frame().size()));
    ASSERT_TRUE(trickle(to_filter, frame_of({{"func", "user-files"}, {"user", "alice"}})));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    exit_report r = s.end();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out) << describe(r.out);
    EXPECT_EQ("", s.at_server);
}

struct stall_case {
    const char* name;
    bool server_side;  // which peer stalls and then closes
    bool refused;      // whether the client was refused first (the stall is in the drain)
    size_t keep;       // bytes of the frame sent before the stall
};

// A peer that sends part of a frame, stalls, and then closes: the program waits without
// forwarding anything of that frame, then ends with status 0, in the relay and in the drain.
TEST(E2eHostileTest, PeerStallsAndClosesInsideAFrame) {
    const std::string accepted = frame_of({{"func", "user-info"}, {"user", "alice"}});
    const std::string refused = frame_of({{"func", "user-info"}, {"user", "bob"}});
    const std::string cut = frame_of({{"func", "release"}, {"data", "cut short"}});
    const stall_case cases[] = {
        {"client, inside the header", false, false, 3},
        {"client, inside the payload", false, false, 12},
        {"server, inside the header", true, false, 2},
        {"server, inside the payload", true, false, 9},
        {"client in the drain, inside the header", false, true, 4},
        {"client in the drain, inside the payload", false, true, cut.size() - 1},
        {"server in the drain, inside the header", true, true, 1},
        {"server in the drain, inside the payload", true, true, 6},
    };
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_session s("alice", {});
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.filter.write_stdin(c.refused ? refused : accepted));
        const std::string first =
            c.refused ? frame_of({{"func", "user-help"}, {"user", "bob"}}) : accepted;
        EXPECT_EQ(first, s.server.receive(first.size()));
        if (c.refused) {
            EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
        }
        if (c.server_side) {
            ASSERT_TRUE(s.server.send(cut.substr(0, c.keep)));
        } else {
            ASSERT_TRUE(s.filter.write_stdin(cut.substr(0, c.keep)));
        }
        EXPECT_TRUE(s.filter.still_running_after(milliseconds(200)));
        EXPECT_EQ("", s.filter.read_stdout(1, milliseconds(0)));
        EXPECT_EQ("", s.server.receive_for(milliseconds(0)));
        if (c.server_side) {
            s.server.shutdown_write();
        } else {
            s.filter.close_stdin();
        }
        if (c.server_side && c.refused) {
            // In the drain only the client's end ends the connection.
            EXPECT_TRUE(s.filter.still_running_after(milliseconds(200)));
            s.filter.close_stdin();
        }
        // The filter's end, or, for the client's end while relaying, the end it passes on;
        // the server then closes.
        EXPECT_EQ("", s.server.receive_all());
        EXPECT_TRUE(s.server.at_eof());
        s.server.close();
        exit_report r = s.filter.wait();
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out) << describe(r.out);
    }
}

// Test data that need not be stored: a pseudo-random table of a prime length, repeated, so
// that bytes lost, doubled or moved by any amount short of a whole period fail to compare.
class pattern {
  public:
    pattern() : table_(period, '\0') {
        uint32_t x = 2463534242U;
        for (char& c : table_) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
    }

    // The pattern's bytes from offset on, at most n, as far as the table's end.
    [[nodiscard]] std::string_view at(uint64_t offset, uint64_t n) const {
        auto i = static_cast<size_t>(offset % period);
        return std::string_view(table_).substr(
            i, static_cast<size_t>(std::min<uint64_t>(n, period - i)));
    }

  private:
    static constexpr size_t period = 1048573;
    std::string table_;
};

using writer = std::function<bool(std::string_view)>;
using reader = std::function<std::string(size_t)>;

// Sends n pattern bytes through write.
bool send_pattern(const pattern& p, uint64_t n, const writer& write) {
    for (uint64_t done = 0; done < n;) {
        std::string_view run = p.at(done, n - done);
        if (!write(run)) {
            return false;
        }
        done += run.size();
    }
    return true;
}

// Receives n bytes through read and compares them with the pattern as they come; returns how
// many matched before the first difference or the end (n when all did).
uint64_t receive_pattern(const pattern& p, uint64_t n, const reader& read) {
    uint64_t done = 0;
    while (done < n) {
        const std::string got = read(static_cast<size_t>(std::min<uint64_t>(n - done, 1 << 20)));
        for (std::string_view rest = got; !rest.empty();) {
            std::string_view want = p.at(done, rest.size());
            if (rest.substr(0, want.size()) != want) {
                return done;
            }
            rest.remove_prefix(want.size());
            done += want.size();
        }
        if (got.empty()) {
            return done;
        }
    }
    return done;
}

// The first bytes of a frame of this payload length; its check byte is left 0 so that the
// program has to mend it.
std::string header_with_zero_check(uint64_t len) {
    return std::string(1, '\0') + length_bytes(static_cast<uint32_t>(len));
}

// The header as the program sends it on, the check byte mended.
std::string mended(std::string head) {
    head[0] = static_cast<char>(head[1] ^ head[2] ^ head[3] ^ head[4]);
    return head;
}

class E2eHugeFrameTest : public ::testing::TestWithParam<bool> {};

// One frame of a whole GiB goes through intact (64 MiB under a wrapper such as valgrind), from
// the server, or from the client with its user ahead of the data.
TEST_P(E2eHugeFrameTest, RelayedIntact) {
    const bool from_server = GetParam();
    const uint64_t size = filter_is_wrapped() ? uint64_t{64} << 20 : uint64_t{1} << 30;
    const std::string user_entry = "user\0"s + length_bytes(5) + "alice\0"s;
    // The client's payload: the user entry, then a data entry that fills the rest.
    const uint64_t data_len = from_server ? size : size - user_entry.size() - 10;
    const std::string head = from_server ? header_with_zero_check(size)
                                         : header_with_zero_check(size) + user_entry + "data\0"s +
                                               length_bytes(static_cast<uint32_t>(data_len));
    const std::string tail = from_server ? "" : "\0"s;
    const pattern p;
    tcp_session s("alice", {});
    ASSERT_TRUE(s.server);
    writer write =
        from_server
            ? writer([&](std::string_view b) { return s.server.send(b, bulk_timeout); })
            : writer([&](std::string_view b) { return s.filter.write_stdin(b, bulk_timeout); });
    reader read = from_server
                      ? reader([&](size_t n) { return s.filter.read_stdout(n, bulk_timeout); })
                      : reader([&](size_t n) { return s.server.receive(n, bulk_timeout); });
    bool sent = false;
    std::thread sender(
        [&] { sent = write(head) && send_pattern(p, data_len, write) && write(tail); });
    EXPECT_EQ(mended(head), read(head.size()));
    EXPECT_EQ(data_len, receive_pattern(p, data_len, read));
    EXPECT_EQ(tail, read(tail.size()));
    sender.join();
    EXPECT_TRUE(sent);
    exit_report r = s.end(bulk_timeout);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
}

INSTANTIATE_TEST_SUITE_P(BothWays, E2eHugeFrameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "FromServer" : "FromClient";
                         });

class E2eEmptyFloodTest : public ::testing::TestWithParam<const char*> {};

// A million empty frames before the first user: each is passed on as it came, and the user
// that follows is still checked, accepted or refused (100,000 frames under a wrapper).
TEST_P(E2eEmptyFloodTest, UserStillChecked) {
    const std::string user = GetParam();
    const bool refused = user != "alice";
    const size_t count = filter_is_wrapped() ? 100000 : 1000000;
    const std::string empties(5 * count, '\0');
    const std::string request = frame_of({{"func", "user-info"}, {"user", user}});
    const std::string expected =
        empties + (refused ? frame_of({{"func", "user-help"}, {"user", user}}) : request);
    tcp_session s("alice", {});
    ASSERT_TRUE(s.server);
    bool sent = false;
    std::thread client([&] { sent = s.filter.write_stdin(empties + request, bulk_timeout); });
    const std::string at_server = s.server.receive(expected.size(), bulk_timeout);
    client.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(expected.size(), at_server.size());
    EXPECT_TRUE(at_server == expected) << describe(at_server.substr(empties.size()));
    const std::string reply = refused ? refusal_bytes() : server_messages();
    if (!refused) {
        ASSERT_TRUE(s.server.send(reply));
    }
    EXPECT_EQ(reply, s.filter.read_stdout(reply.size()));
    exit_report r = s.end(bulk_timeout);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out) << describe(r.out);
}

INSTANTIATE_TEST_SUITE_P(AcceptedAndRefused, E2eEmptyFloodTest, ::testing::Values("alice", "bob"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param) == "alice" ? "Accepted" : "Refused";
                         });

// Stopped and continued a few hundred times while frames stream both ways (job control, a
// debugger, a loaded machine): nothing is lost, doubled or reordered.
TEST(E2eHostileTest, StoppedAndContinuedWhileRelaying) {
    const uint64_t size = uint64_t{32} << 20;
    const std::string user_entry = "user\0"s + length_bytes(5) + "alice\0"s;
    const uint64_t data_len = size - user_entry.size() - 10;
    const std::string client_head = header_with_zero_check(size) + user_entry + "data\0"s +
                                    length_bytes(static_cast<uint32_t>(data_len));
    const std::string server_head = header_with_zero_check(size);
    const pattern p;
    tcp_session s("alice", {});
    ASSERT_TRUE(s.server);
    writer to_filter = [&](std::string_view b) { return s.filter.write_stdin(b, bulk_timeout); };
    writer to_client = [&](std::string_view b) { return s.server.send(b, bulk_timeout); };
    reader at_server = [&](size_t n) { return s.server.receive(n, bulk_timeout); };
    reader at_client = [&](size_t n) { return s.filter.read_stdout(n, bulk_timeout); };
    bool client_sent = false;
    bool server_sent = false;
    std::thread client([&] {
        client_sent =
            to_filter(client_head) && send_pattern(p, data_len, to_filter) && to_filter("\0"s);
    });
    std::thread server(
        [&] { server_sent = to_client(server_head) && send_pattern(p, size, to_client); });
    std::atomic<bool> relayed{false};
    int stops = 0;
    std::thread job_control([&] {
        while (!relayed && stops < 300) {
            if (!s.filter.stop(milliseconds(2000))) {
                break;
            }
            ++stops;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            s.filter.resume();
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
    });
    std::string client_side_head;
    uint64_t client_side_data = 0;
    std::thread client_reader([&] {
        client_side_head = at_client(server_head.size());
        client_side_data = receive_pattern(p, size, at_client);
    });
    EXPECT_EQ(mended(client_head), at_server(client_head.size()));
    EXPECT_EQ(data_len, receive_pattern(p, data_len, at_server));
    EXPECT_EQ("\0"s, at_server(1));
    client_reader.join();
    relayed = true;
    job_control.join();
    client.join();
    server.join();
    s.filter.resume();
    EXPECT_TRUE(client_sent);
    EXPECT_TRUE(server_sent);
    EXPECT_EQ(mended(server_head), client_side_head);
    EXPECT_EQ(size, client_side_data);
    EXPECT_GE(stops, 1) << "the filter was never stopped";
    exit_report r = s.end(bulk_timeout);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out) << describe(r.out);
}

// A command-backed server that has closed its standard input but goes on writing: the
// program ignores SIGPIPE itself, so whatever disposition it inherits, the client frame that
// meets the broken pipe ends the relay with the failed write reported and status 0, rather
// than the signal ending the program; nothing the server writes later is relayed.
TEST(E2eHostileTest, ServerThatStopsReadingButKeepsWriting) {
    const std::string script =
        "send func=client-Message data=one; sleep 300; send func=client-Message data=two";
    const std::string command =
        "rsh:exec "s + TARNWICK_PEER + " server --stdio -e '" + script + "' </dev/null 2>/dev/null";
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    const std::string one = frame_of({{"func", "client-Message"}, {"data", "one"}});
    for (bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGPIPE inherited ignored" : "SIGPIPE inherited at default");
        spawn_options options;
        options.args = {"--verbose", command, "alice"};
        options.in_child = [ignored] { (void)signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL); };
        filter_process filter(std::move(options));
        // Once the first message is out, the server's standard input is closed for sure.
        EXPECT_EQ(one, filter.read_stdout(one.size()));
        ASSERT_TRUE(filter.write_stdin(request));
        exit_report r = filter.wait();
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("write() failed: Broken pipe\n", r.err);
        EXPECT_EQ("", r.out) << describe(r.out);
    }
}

// The text for the shell's printf that writes these bytes: every byte as an octal escape.
std::string printf_text(std::string_view bytes) {
    std::string text;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += '\\';
        text += static_cast<char>('0' + (b >> 6));
        text += static_cast<char>('0' + ((b >> 3) & 7));
        text += static_cast<char>('0' + (b & 7));
    }
    return text;
}

// A refused client whose server has stopped reading by the time of the refusal: the rewritten
// request meets the broken pipe, which only stops the program watching the server. The client
// still gets the refusal and its release, the drain still answers its next request, and the
// program, running with SIGPIPE at the default action, ends with status 0 at the client's end.
// The command closes its standard input, then says so with a message, and ends when the test
// closes the pipe it waits on (its descriptor 5).
TEST(E2eHostileTest, RefusalReachesTheClientWhenTheServerHasStoppedReading) {
    testlib::fd_pair release = testlib::make_pipe();
    unique_fd release_read = std::move(release.first);
    unique_fd release_write = std::move(release.second);
    const std::string ready = frame_of({{"func", "client-Message"}, {"data", "ready"}});
    spawn_options options;
    options.args = {"--verbose", "rsh:exec 0<&-; printf '" + printf_text(ready) + "'; read x <&5",
                    "alice"};
    const int wait_on = release_read.get();
    options.in_child = [wait_on] {
        inherit_as(wait_on, 5);
        (void)signal(SIGPIPE, SIG_DFL);
    };
    filter_process filter(std::move(options));
    release_read = unique_fd();
    EXPECT_EQ(ready, filter.read_stdout(ready.size()));
    ASSERT_TRUE(filter.write_stdin(frame_of({{"func", "user-info"}, {"user", "bob"}})));
    EXPECT_EQ(refusal_bytes(), filter.read_stdout(refusal_bytes().size()));
    ASSERT_TRUE(filter.write_stdin(frame_of({{"func", "user-files"}, {"user", "bob"}})));
    EXPECT_EQ(refusal_bytes(), filter.read_stdout(refusal_bytes().size()));
    filter.close_stdin();
    release_write = unique_fd();
    exit_report r = filter.wait();
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out) << describe(r.out);
    const std::string failed_write =
        "Client user: bob\n"
        "write() failed: Broken pipe\n"
        "Server data: ";
    EXPECT_NE(std::string::npos, r.err.find(failed_write)) << r.err;
}

}  // namespace
}  // namespace e2e
