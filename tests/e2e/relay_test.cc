// The relay of the real program over a loopback TCP server: whole frames both ways, byte for
// byte with the check byte mended, the server served first, the ends of either stream, high
// descriptor numbers and a length word that announces more memory than there is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/proc_status.h"
#include "e2e/support/tcp_session.h"
#include "support/build_kind.h"
#include "support/filter_process.h"
#include "support/fixtures.h"

namespace e2e {
namespace {

using wire_model::hex;

using fixtures::read_fixture;
using wire_model::describe;
using wire_model::frame_of;
using wire_model::frame_with_payload;
using wire_model::refusal_bytes;
using wire_model::whole_frames;

// A few server messages, as a server answers a client's first request.
std::string server_reply() {
    return frame_of({{"xfiles", "7"},
                     {"server", "3"},
                     {"server2", "58"},
                     {"revver", "9"},
                     {"tzoffset", "0"},
                     {"func", "protocol"}}) +
           frame_of({{"func", "release"}}) +
           frame_of({{"data", "User name: alice"}, {"level", "0"}, {"func", "client-OutputInfo"}}) +
           frame_of({{"func", "release"}});
}

// Ends the client's stream and expects the filter to pass the end on to the server with
// nothing more sent on it, and then, once the server has closed, to end with status 0, silent.
void expect_clean_end(tcp_session& s) {
    exit_report r = s.end();
    EXPECT_EQ("", s.at_server);
    EXPECT_TRUE(s.server.at_eof());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out);
}

class E2eCaptureTest : public ::testing::TestWithParam<const char*> {};

// A real client's traffic reaches the server exactly as it was sent, and the server's reply
// reaches the client exactly.
TEST_P(E2eCaptureTest, RelayedByteForByteBothWays) {
    const std::string capture = read_fixture(GetParam());
    ASSERT_FALSE(capture.empty());
    ASSERT_NO_THROW(whole_frames(capture));
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(capture));
    const std::string received = s.server.receive(capture.size());
    EXPECT_EQ(capture, received) << describe(received);
    const std::string reply = server_reply();
    ASSERT_TRUE(s.server.send(reply));
    const std::string got = s.filter.read_stdout(reply.size());
    EXPECT_EQ(reply, got) << describe(got);
    expect_clean_end(s);
}

INSTANTIATE_TEST_SUITE_P(Captures, E2eCaptureTest, ::testing::Values("info.bin", "x-run.bin"));

// The frame with its check byte changed.
std::string with_check_byte(std::string frame, unsigned char check) {
    frame[0] = static_cast<char>(check);
    return frame;
}

TEST(E2eRelayTest, WrongCheckByteIsMendedBothWays) {
    // Payloads of 26 bytes (check byte 1A) and 300 bytes (length 2C 01, check byte 2D).
    const std::string short_frame = frame_of({{"func", "x"}, {"user", "alice"}});
    const std::string long_frame = frame_of({{"data", std::string(275, 'd')}, {"user", "alice"}});
    ASSERT_EQ(hex("1A 1A 00 00 00"), short_frame.substr(0, 5));
    ASSERT_EQ(hex("2D 2C 01 00 00"), long_frame.substr(0, 5));
    for (const std::string& good : {short_frame, long_frame}) {
        for (int check : {0x00, 0xFF, 0x1B, 0x2C}) {
            SCOPED_TRACE(describe(good) + " check byte " + std::to_string(check));
            const std::string bad = with_check_byte(good, static_cast<unsigned char>(check));
            tcp_session s("alice");
            ASSERT_TRUE(s.server);
            ASSERT_TRUE(s.filter.write_stdin(bad));
            EXPECT_EQ(good, s.server.receive(good.size()));
            ASSERT_TRUE(s.server.send(bad));
            EXPECT_EQ(good, s.filter.read_stdout(good.size()));
            expect_clean_end(s);
        }
    }
}

// Server messages are relayed without being looked into: a user of any value, and even a
// payload that is not a valid message, reach the client unchanged.
TEST(E2eRelayTest, ServerMessagesAreNeverDecoded) {
    const std::string messages = frame_of({{"user", "mallory"}, {"func", "release"}}) +
                                 frame_with_payload(std::string("user\0\xFF\xFF", 7)) +
                                 frame_with_payload("no terminator");
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server.send(messages));
    EXPECT_EQ(messages, s.filter.read_stdout(messages.size()));
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    ASSERT_TRUE(s.filter.write_stdin(request));
    EXPECT_EQ(request, s.server.receive(request.size()));
    expect_clean_end(s);
}

// Frames of a megabyte go through whole in both directions, however the system splits them.
TEST(E2eRelayTest, LargeFramesBothWays) {
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>('a' + i % 23);
    }
    const std::string request = frame_of({{"data", data}, {"user", "alice"}});
    std::string reply_payload(3 << 19, '\0');
    for (size_t i = 0; i < reply_payload.size(); ++i) {
        reply_payload[i] = static_cast<char>(i * 7 % 251);
    }
    const std::string reply = frame_with_payload(reply_payload);
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    bool written = false;
    std::thread client([&] { written = s.filter.write_stdin(request); });
    const std::string at_server = s.server.receive(request.size());
    client.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(at_server == request) << "server got " << at_server.size() << " bytes";
    bool sent = false;
    std::thread server([&] { sent = s.server.send(reply); });
    const std::string at_client = s.filter.read_stdout(reply.size());
    server.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(at_client == reply) << "client got " << at_client.size() << " bytes";
    expect_clean_end(s);
}

// The resident set of a running filter, in kB; 0 when it cannot be read.
long resident_kb(pid_t pid) {
    return std::stol(status_field(pid, "VmRSS").value_or("0"));
}

// What a session moves each way before it idles: frames of one size, back to back.
struct idle_case {
    const char* name;
    size_t payload;  // of each frame's data entry
    size_t frames;
};

// Moves the frames through the filter each way, the client's and the server's at once (the
// server reading all the while), and returns the filter's resident set once it has idled
// long enough to give back what it held: the lowest seen within a few seconds, or the first
// at most `enough`.
long resident_after(const idle_case& c, long enough = 0) {
    tcp_session s("alice", {});
    if (!s.server) {
        ADD_FAILURE() << "no connection";
        return 0;
    }
    std::string request;
    std::string reply;
    for (size_t i = 0; i < c.frames; ++i) {
        request += frame_of({{"user", "alice"}, {"data", std::string(c.payload, 'q')}});
        reply += frame_with_payload(std::string(c.payload, 'r'));
    }
    bool written = false;
    bool sent = false;
    std::thread client([&] { written = s.filter.write_stdin(request, milliseconds(60000)); });
    std::thread server([&] { sent = s.server.send(reply, milliseconds(60000)); });
    const bool request_whole = s.server.receive(request.size(), milliseconds(60000)) == request;
    const bool reply_whole = s.filter.read_stdout(reply.size(), milliseconds(60000)) == reply;
    client.join();
    server.join();
    EXPECT_TRUE(written && sent && request_whole && reply_whole) << c.name;
    EXPECT_TRUE(wait_until_blocked_in_poll(s.filter.pid()));
    long lowest = resident_kb(s.filter.pid());
    (void)testlib::eventually(
        [&] {
            lowest = std::min(lowest, resident_kb(s.filter.pid()));
            return lowest <= enough;
        },
        milliseconds(3000));
    expect_clean_end(s);
    return lowest;
}

// Frames larger than the read-ahead buffer are read into payloads of their own, freed once
// written, and the buffers are given back once the connection idles: after any traffic an
// idle filter holds no more than about a MiB over one that moved a single small frame each
// way (which would be hundreds of MiB after the large frames).
TEST(E2eRelayTest, LargeFramesAreNotHeldWhileTheConnectionIdles) {
    // Under a wrapper (valgrind) the relay is slow: frames of at most 4 MiB, still larger than
    // any read-ahead buffer, take the same path.
    const size_t large = filter_is_wrapped() ? size_t{4} << 20 : size_t{64} << 20;
    const long baseline = resident_after({"one small frame", 100, 1});
    std::cout << "    resident set while idle after one small frame each way " << baseline
              << " kB\n";
    const idle_case cases[] = {
        {"a frame of 64 MiB", large, 1},
        {"8 MiB frames", filter_is_wrapped() ? size_t{1} << 20 : size_t{8} << 20, 2},
        {"30 MiB frames", filter_is_wrapped() ? size_t{3} << 20 : size_t{30} << 20, 2},
        {"16 MiB of bulk in 64 KiB frames", size_t{64} << 10,
         filter_is_wrapped() ? size_t{16} : 256},
    };
    for (const idle_case& c : cases) {
        SCOPED_TRACE(c.name);
        const long rss = resident_after(c, baseline + 1024);
        std::cout << "    resident set while idle after " << c.name << " each way " << rss
                  << " kB\n";
        // A sanitizer's or a wrapper's own memory (a quarantine of freed blocks) says nothing
        // here.
        if (!built_with_asan && !filter_is_wrapped()) {
            EXPECT_GT(rss, 0);
            EXPECT_LE(rss, baseline + 1024) << "kB held";
        }
    }
}

// Puts the filter where both sides have input at one wait: stopped once connected (before or
// inside its first wait, as nothing could be read yet), the client's side is prepared, the
// server sends, and the filter goes on.
struct priority_case {
    const char* name;
    std::string client_input;  // then, if close_client, the end of the client's stream
    bool close_client;
    std::string expected_at_client;  // given that the server's frame went first
};

TEST(E2eRelayTest, ServerIsServedFirstWhenBothSidesAreReady) {
    const std::string server_frame = frame_of({{"func", "client-Message"}, {"data", "first"}});
    const std::string refused = frame_of({{"func", "user-info"}, {"user", "mallory"}});
    const priority_case cases[] = {
        // Served first, the client's end of stream would end the relay before the server's
        // frame is read; the server's frame must reach the client.
        {"client at end of stream", "", true, server_frame},
        // Served first, a refused request would start the drain, which never relays a server
        // message; the server's frame must come before the refusal.
        {"client with a refused request", refused, false, server_frame + refusal_bytes()},
    };
    for (const priority_case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_session s("alice");
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.filter.stop());
        ASSERT_TRUE(s.filter.write_stdin(c.client_input));
        if (c.close_client) {
            s.filter.close_stdin();
        }
        ASSERT_TRUE(s.server.send(server_frame));
        ASSERT_TRUE(s.server.wait_acknowledged());  // it waits at the filter's end now
        s.filter.resume();
        const std::string got = s.filter.read_stdout(c.expected_at_client.size());
        EXPECT_EQ(c.expected_at_client, got) << describe(got);
        exit_report r = s.end();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out);
    }
}

TEST(E2eRelayTest, ClientEndAtFrameBoundaryEndsRelayWithStatus0) {
    const std::string frames =
        frame_of({{"func", "protocol"}}) + frame_with_payload("") + frame_of({{"user", "alice"}});
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(frames));
    EXPECT_EQ(frames, s.server.receive(frames.size()));
    expect_clean_end(s);
}

struct cut_case {
    const char* name;
    size_t keep;  // bytes of the cut frame that are sent before the end of the stream
};

// A frame cut short by the end of the client's stream is dropped whole; the frame before it
// has gone through.
TEST(E2eRelayTest, ClientEndInsideFrameDropsIt) {
    const std::string whole = frame_of({{"func", "user-info"}, {"user", "alice"}});
    const std::string cut = frame_of({{"func", "user-files"}, {"user", "alice"}});
    const cut_case cases[] = {
        {"after one header byte", 1},  {"inside the length word", 3},      {"after the header", 5},
        {"after one payload byte", 6}, {"one byte short", cut.size() - 1},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_session s("alice");
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.filter.write_stdin(whole + cut.substr(0, c.keep)));
        EXPECT_EQ(whole, s.server.receive(whole.size()));
        expect_clean_end(s);
    }
}

// The relay also ends when the server's stream ends inside a frame; nothing of it reaches the
// client.
TEST(E2eRelayTest, ServerEndInsideFrameDropsIt) {
    const std::string whole = frame_of({{"func", "release"}});
    const std::string cut = frame_of({{"data", "cut"}, {"func", "client-Message"}});
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server.send(whole + cut.substr(0, cut.size() - 2)));
    s.server.shutdown_write();
    exit_report r = s.filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(whole, r.out);
    EXPECT_EQ("", r.err);
}

// Bytes waiting in a pipe or socket, as FIONREAD reports them (for a pipe, on either end).
int bytes_waiting(int fd) {
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) != 0) {
        return -1;
    }
    return n;
}

// When the server has closed and client frames are waiting too, the server's end is seen
// first: the relay ends without reading the client's frames (nothing is written to the closed
// connection, so no broken pipe), and the exit status is 0.
TEST(E2eRelayTest, ServerClosingLeavesQueuedClientFramesUnread) {
    const std::string queued = frame_of({{"func", "user-info"}, {"user", "alice"}}) +
                               frame_of({{"func", "user-files"}, {"user", "alice"}});
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.stop());
    ASSERT_TRUE(s.filter.write_stdin(queued));
    ASSERT_TRUE(s.server.shutdown_write_and_wait());  // the end waits at the filter's end now
    s.server.close();
    s.filter.resume();
    exit_report r = s.filter.wait();
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(static_cast<int>(queued.size()), bytes_waiting(s.filter.stdin_fd()));
}

struct closed_descriptor_case {
    const char* name;
    int fd;                    // closed when the program starts
    std::string server_first;  // sent by the server first
    std::string client_sends;  // then by the client, before the end of its stream
    std::string at_server;     // all the server's stream holds
};

// Started with a standard descriptor closed and --verbose, the program's connection to the
// server must not take that number: the server's stream then holds exactly what the client
// sent, with no trace text in it (standard error closed), none of the server's own frames
// sent back (standard output closed), and none of them read as the client's (standard input
// closed: the client's stream is empty).
TEST(E2eRelayTest, ClosedStandardDescriptorIsNotTheServersConnection) {
    if (filter_is_wrapped()) {
        // A wrapper such as valgrind needs standard error to start, or gives the closed
        // number to a log file of its own.
        GTEST_SKIP() << "the wrapper's own descriptors take the closed numbers";
    }
    const std::string accepted = frame_of({{"func", "user-info"}, {"user", "alice"}});
    const std::string refused = frame_of({{"func", "user-files"}, {"user", "bob"}});
    const std::string rewritten = frame_of({{"func", "user-help"}, {"user", "bob"}});
    const closed_descriptor_case cases[] = {
        {"standard error", 2, "", accepted + refused, accepted + rewritten},
        {"standard output", 1, server_reply(), accepted, accepted},
        {"standard input", 0, accepted, "", ""},
    };
    for (const closed_descriptor_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.fd;
        tcp_session s("alice", {"--verbose"}, [fd] { (void)close(fd); });
        ASSERT_TRUE(s.server);
        if (!c.server_first.empty()) {
            ASSERT_TRUE(s.server.send(c.server_first));
        }
        if (!c.client_sends.empty()) {
            // The server's frames are there to be read before the client's.
            ASSERT_TRUE(s.server.wait_acknowledged());
            ASSERT_TRUE(s.filter.write_stdin(c.client_sends));
        }
        exit_report r = s.end();
        EXPECT_EQ(c.at_server, s.at_server) << describe(s.at_server);
        EXPECT_TRUE(s.server.at_eof());
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(0, r.status);
    }
}

// A pattern of bytes, for frames whose every byte is to be compared.
std::string pattern_bytes(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>(i * 31 % 251);
    }
    return bytes;
}

// In the child: the descriptor non-blocking, as a parent that shares it may leave it.
void make_non_blocking(int fd) {
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// An inherited non-blocking standard output and a client that reads slowly: the program
// meets a full pipe in the middle of a frame, waits for room, and the frame arrives whole,
// followed by the next.
TEST(E2eRelayTest, NonBlockingStandardOutputGetsWholeFrames) {
    const std::string big = frame_with_payload(pattern_bytes(100000));
    ASSERT_EQ(100005U, big.size());
    const std::string next = frame_of({{"func", "release"}});
    tcp_session s("alice", {"--verbose"}, [] { make_non_blocking(1); });
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server.send(big + next));
    // Nothing is read meanwhile: the pipe fills up (the wait is for the program's writes to
    // meet the full pipe; nothing is asserted about time).
    std::this_thread::sleep_for(milliseconds(300));
    const std::string got = s.filter.read_stdout(big.size() + next.size());
    EXPECT_EQ(big.size() + next.size(), got.size());
    EXPECT_TRUE(got == big + next) << describe(got);
    exit_report r = s.end();
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out);
}

// An inherited non-blocking standard input and a client that sends a frame in two parts: the
// program waits for the rest instead of taking the frame for cut short.
TEST(E2eRelayTest, NonBlockingStandardInputWaitsForTheRestOfAFrame) {
    const std::string request =
        frame_of({{"func", "user-info"}, {"user", "alice"}, {"data", pattern_bytes(1000)}});
    tcp_session s("alice", {"--verbose"}, [] { make_non_blocking(0); });
    ASSERT_TRUE(s.server);
    for (size_t part : {size_t{3}, size_t{500}}) {
        SCOPED_TRACE(part);
        ASSERT_TRUE(s.filter.write_stdin(request.substr(0, part)));
        std::this_thread::sleep_for(milliseconds(100));  // the program has read the part
        ASSERT_TRUE(s.filter.write_stdin(request.substr(part)));
        const std::string at_server = s.server.receive(request.size());
        EXPECT_TRUE(at_server == request) << describe(at_server);
    }
    expect_clean_end(s);
}

// A client that stops reading while the server sends: the failed write ends the relay with
// status 0 and says so under --verbose, and the program is not ended by SIGPIPE (it runs with
// the default action here). The client stops while the filter is stopped, so that the
// filter's next wait finds both the server's reply and the client gone: it goes on as far as
// it can without waiting, and writes. The connection to the server is closed with nothing sent
// on it.
TEST(E2eRelayTest, FailedWriteToTheClientEndsTheRelayWithStatus0) {
    testlib::fd_pair p = testlib::make_pipe();
    unique_fd write_end = std::move(p.second);
    const int out = write_end.get();
    tcp_session s("alice", {"--verbose"}, [out] { inherit_as(out, 1); });
    write_end = unique_fd();
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(wait_until_blocked_in_poll(s.filter.pid()));
    ASSERT_TRUE(s.filter.stop());
    p.first.reset();  // no reader: every write fails
    ASSERT_TRUE(s.server.send(server_reply()));
    ASSERT_TRUE(s.server.wait_acknowledged());
    s.filter.resume();
    exit_report r = s.filter.wait();
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("write() failed: Broken pipe\n", r.err);
    EXPECT_EQ("", s.server.receive_all());
    EXPECT_TRUE(s.server.at_eof());
}

// The filter makes the client's descriptors non-blocking for the relay, and whoever shares
// their open file descriptions (a terminal's shell) gets them back as they were at its end:
// after a normal end, a fatal one (a malformed client message) and an end by SIGTERM.
TEST(E2eRelayTest, TheClientsDescriptorsGetTheirFlagsBackAtTheExit) {
    enum class ending : uint8_t { client_end, malformed, signal };
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    for (const ending how : {ending::client_end, ending::malformed, ending::signal}) {
        SCOPED_TRACE(how == ending::client_end  ? "the client's end"
                     : how == ending::malformed ? "a malformed message"
                                                : "SIGTERM");
        testlib::fd_pair in = testlib::make_pipe();
        testlib::fd_pair out = testlib::make_pipe();
        const int in_fd = in.first.get();
        const int out_fd = out.second.get();
        tcp_session s("alice", {}, [in_fd, out_fd] {
            inherit_as(in_fd, 0);
            inherit_as(out_fd, 1);
        });
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(wait_until_blocked_in_poll(s.filter.pid()));
        EXPECT_NE(0, fcntl(in_fd, F_GETFL) & O_NONBLOCK) << "the relay runs non-blocking";
        EXPECT_NE(0, fcntl(out_fd, F_GETFL) & O_NONBLOCK);
        if (how == ending::signal) {
            s.filter.process().kill(SIGTERM);
        } else {
            const std::string sent =
                how == ending::malformed ? frame_with_payload("user") : request;
            ASSERT_TRUE(testlib::write_all(in.second.get(), sent, deadline_after(default_timeout)));
            in.second.reset();
        }
        if (how == ending::client_end) {
            EXPECT_EQ(request, s.server.receive(request.size()));
            EXPECT_EQ("", s.server.receive_all());
            s.server.close();
        }
        exit_report r = s.filter.wait();
        if (how == ending::signal) {
            EXPECT_EQ(SIGTERM, r.signal);
        } else {
            EXPECT_EQ(how == ending::malformed ? 1 : 0, r.status);
        }
        EXPECT_EQ(0, fcntl(in_fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(0, fcntl(out_fd, F_GETFL) & O_NONBLOCK);
    }
}

// The descriptor numbers the process holds for sockets or pipes.
std::vector<int> stream_descriptors(pid_t pid) {
    std::vector<int> found;
    for (const auto& [fd, target] : descriptor_targets(pid)) {
        if (target.starts_with("socket:") || target.starts_with("pipe:")) {
            found.push_back(fd);
        }
    }
    return found;
}

constexpr int low_descriptors_taken = 1100;

// In the child: raises the descriptor limit and fills descriptors 3 to 1099 with /dev/null,
// so that the program's own descriptors get numbers above 1024.
void occupy_low_descriptors() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(lim.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &lim);
    int null_fd = open("/dev/null", O_RDONLY);
    for (int fd = 3; fd < low_descriptors_taken; ++fd) {
        if (fd != null_fd) {
            dup2(null_fd, fd);
        }
    }
}

TEST(E2eRelayTest, ServerDescriptorAbove1024Relays) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2UL * low_descriptors_taken) {
        GTEST_SKIP() << "descriptor limit too low here";
    }
    tcp_session s("alice", {"--verbose"}, occupy_low_descriptors);
    ASSERT_TRUE(s.server);
    std::vector<int> fds = stream_descriptors(s.filter.pid());
    int highest = fds.empty() ? -1 : *std::max_element(fds.begin(), fds.end());
    EXPECT_GE(highest, 1024);
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    ASSERT_TRUE(s.filter.write_stdin(request));
    EXPECT_EQ(request, s.server.receive(request.size()));
    const std::string reply = server_reply();
    ASSERT_TRUE(s.server.send(reply));
    EXPECT_EQ(reply, s.filter.read_stdout(reply.size()));
    expect_clean_end(s);
}

TEST(E2eRelayTest, CommandPipesAbove1024Relay) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2UL * low_descriptors_taken) {
        GTEST_SKIP() << "descriptor limit too low here";
    }
    spawn_options options;
    options.args = {"--verbose", "rsh:exec cat", "alice"};
    options.in_child = occupy_low_descriptors;
    filter_process filter(std::move(options));
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    ASSERT_TRUE(filter.write_stdin(request));
    EXPECT_EQ(request, filter.read_stdout(request.size()));  // cat sends it back
    std::vector<int> fds = stream_descriptors(filter.pid());
    int highest = fds.empty() ? -1 : *std::max_element(fds.begin(), fds.end());
    EXPECT_GE(highest, 1024);
    filter.close_stdin();  // cat ends with its input, and the filter with cat's output
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

// In the child: at most 512 MiB of address space.
void limit_address_space() {
    rlimit lim{512UL << 20, 512UL << 20};
    setrlimit(RLIMIT_AS, &lim);
}

struct huge_case {
    const char* name;
    bool from_server;
    std::string header;
};

// A length word may announce up to 4 GiB: when that memory cannot be had the program says so
// and ends with status 1, and nothing of that frame goes anywhere.
TEST(E2eRelayTest, LengthWordBeyondMemoryEndsWithStatus1) {
    if (built_with_asan) {
        GTEST_SKIP() << "an address-space limit cannot hold under AddressSanitizer";
    }
    const huge_case cases[] = {
        {"4 GiB from the client", false, hex("00 FF FF FF FF")},
        {"1 GiB from the client", false, hex("40 00 00 00 40")},
        {"4 GiB from the server", true, hex("00 FF FF FF FF")},
    };
    const std::string before = frame_of({{"func", "user-info"}, {"user", "alice"}});
    for (const huge_case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_session s("alice", {"--verbose"}, limit_address_space);
        ASSERT_TRUE(s.server);
        if (c.from_server) {
            ASSERT_TRUE(s.server.send(before + c.header + "payload"));
        } else {
            ASSERT_TRUE(s.filter.write_stdin(before + c.header + "payload"));
        }
        exit_report r = s.filter.wait();
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("malloc() failed: Cannot allocate memory\n", r.err);
        EXPECT_EQ(c.from_server ? before : "", r.out);
        EXPECT_EQ(c.from_server ? "" : before, s.server.receive_all());
    }
}

TEST(E2eRelayTest, LengthWordBeyondMemoryIsSilentWithoutVerbose) {
    if (built_with_asan) {
        GTEST_SKIP() << "an address-space limit cannot hold under AddressSanitizer";
    }
    tcp_session s("alice", {}, limit_address_space);
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(hex("00 FF FF FF FF")));
    exit_report r = s.filter.wait();
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", s.server.receive_all());
}

}  // namespace
}  // namespace e2e
