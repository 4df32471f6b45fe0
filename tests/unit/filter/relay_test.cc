// The relay loop, relay(), run in a forked child between pipes that stand for the client and
// the server: which side it serves first, what it leaves unread, the failed writes that end
// it, and the drain after a refusal. What the program as a whole does with the same messages
// is in the end-to-end tests (tests/e2e/relay_test.cc, tests/e2e/usercheck_test.cc).
#include "filter/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "support/fixtures.h"
#include "support/unit_io.h"

namespace {

using unit_support::child_outcome;
using unit_support::child_process;
using unit_support::fd_pair;
using unit_support::four_pipes;
using unit_support::make_pipe;
using unit_support::make_socketpair;
using wire_model::describe;
using wire_model::entry;
using wire_model::frame_of;
using wire_model::frame_with_payload;
using wire_model::refusal_bytes;
using wire_model::release2_frame;

// Writes every byte to a pipe the test writes (non-blocking) within a deadline; false when
// nobody reads it any more.
bool send_to(int fd, std::string_view bytes) {
    return testlib::write_all(fd, bytes, testlib::deadline_after(testlib::default_timeout));
}

void make_non_blocking(int fd) {
    ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
}

// relay() as the program runs it: SIGPIPE ignored, every descriptor non-blocking, the trace on
// or off.
int run_relay(stream& client, stream& server, const std::string& user, bool traced,
              size_t buffer_size = relay_buffer_size) {
    (void)signal(SIGPIPE, SIG_IGN);
    for (const stream* s : {&client, &server}) {
        (void)make_nonblocking(s->input_fd());
        (void)make_nonblocking(s->output_fd());
    }
    verbose = traced;
    relay(client, server, user, nullptr, buffer_size);
    return 0;
}

// The relay between the four pipes of a connection, in a child: the test writes what the
// client and the server send and reads what the relay writes to each of them. It also keeps
// the relay's reading ends, to see what the relay has left unread. The relay owns its ends of
// the server's pipes, as it owns an rsh: command's, so that it can end the server's input.
class piped_relay {
  public:
    explicit piped_relay(bool traced = false, size_t buffer_size = relay_buffer_size)
        : traced_(traced), buffer_size_(buffer_size) {
        make_non_blocking(fds_.client_out.second.get());
        make_non_blocking(fds_.server_out.second.get());
    }

    void start() {
        const int client_read = fds_.client_out.first.get();
        const int client_write = fds_.client_in.second.get();
        const int server_read = fds_.server_out.first.get();
        const int server_write = fds_.server_in.second.get();
        const bool traced = traced_;
        const size_t buffer_size = buffer_size_;
        std::vector<int> test_ends;
        for (const testlib::unique_fd* fd : {&fds_.client_out.second, &fds_.server_out.second,
                                             &fds_.client_in.first, &fds_.server_in.first}) {
            if (*fd) {
                test_ends.push_back(fd->get());
            }
        }
        child_ = std::make_unique<child_process>(
            [=] {
                fd_stream client(client_read, client_write);
                fd_stream server{::unique_fd(server_read), ::unique_fd(server_write)};
                return run_relay(client, server, "alice", traced, buffer_size);
            },
            test_ends);
        // Only the child writes to the two sides now, so its end ends their streams.
        fds_.client_in.second.reset();
        fds_.server_in.second.reset();
    }

    bool client_sends(std::string_view bytes) { return send_to(client_write_end(), bytes); }
    bool server_sends(std::string_view bytes) { return send_to(server_write_end(), bytes); }
    void client_ends() { fds_.client_out.second.reset(); }
    void server_ends() { fds_.server_out.second.reset(); }
    void client_stops_reading() { fds_.client_in.first.reset(); }
    void server_stops_reading() { fds_.server_in.first.reset(); }

    std::string at_client(size_t n) { return unit_support::read_for(client_read_end(), n); }
    std::string at_server(size_t n) { return unit_support::read_for(server_read_end(), n); }
    std::string rest_at_client() { return unit_support::read_to_end(client_read_end()); }
    std::string rest_at_server() { return unit_support::read_to_end(server_read_end()); }
    bool server_has_input(int timeout_ms) {
        return unit_support::readable_within(server_read_end(), timeout_ms);
    }

    // Bytes the client or the server sent that the relay has not read.
    [[nodiscard]] int unread_from_client() const {
        return unit_support::bytes_waiting(fds_.client_out.first.get());
    }
    [[nodiscard]] int unread_from_server() const {
        return unit_support::bytes_waiting(fds_.server_out.first.get());
    }

    // Whether the server's input has ended: the relay has passed the client's end on, or has
    // ended (its pipe's writers are gone), within 10 s.
    bool server_input_ended() {
        pollfd p{server_read_end(), 0, 0};
        return poll(&p, 1, 10000) == 1 && (p.revents & POLLHUP) != 0;
    }

    // Waits for the relay to end. The server ends its stream once its input has ended, as a
    // server does, unless the test has ended it or stopped reading it already.
    child_outcome finish() {
        if (fds_.server_out.second && server_read_end() >= 0 && server_input_ended()) {
            fds_.server_out.second.reset();
        }
        return child_->wait();
    }

  private:
    [[nodiscard]] int client_write_end() const { return fds_.client_out.second.get(); }
    [[nodiscard]] int server_write_end() const { return fds_.server_out.second.get(); }
    [[nodiscard]] int client_read_end() const { return fds_.client_in.first.get(); }
    [[nodiscard]] int server_read_end() const { return fds_.server_in.first.get(); }

    four_pipes fds_;
    bool traced_;
    size_t buffer_size_;
    std::unique_ptr<child_process> child_;
};

const std::vector<entry> refused_request = {{"user", "bob"}, {"func", "user-info"}};
const std::vector<entry> refused_rewritten = {{"user", "bob"}, {"func", "user-help"}};

// Expects a relay that ended by returning, not through fatal or a signal or by hanging.
void expect_returned(const child_outcome& out) {
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.exited) << "signal " << out.signal;
    EXPECT_EQ(0, out.status);
}

// Expects a relay run without --verbose that returned: it wrote nothing to standard error.
void expect_quiet_return(const child_outcome& out) {
    expect_returned(out);
    EXPECT_EQ("", out.err);
}

// Whether the trace has these lines, one after the other.
bool traced(const child_outcome& out, const std::string& lines) {
    return out.err.starts_with(lines) || out.err.find("\n" + lines) != std::string::npos;
}

// ---- Relaying ----

// With frames waiting on both sides, every server frame goes before any client frame: one
// pipe takes what the relay writes to either side, so it shows the order.
TEST(RelayTest, ServerFramesGoFirstWhenBothSidesHaveFrames) {
    fd_pair client = make_pipe();
    fd_pair server = make_pipe();
    fd_pair out = make_pipe();
    const std::string c1 = frame_of({{"user", "alice"}, {"func", "c1"}});
    const std::string c2 = frame_of({{"func", "c2"}});
    const std::string s1 = frame_of({{"func", "s1"}});
    const std::string s2 = frame_of({{"func", "s2"}});
    ASSERT_TRUE(send_to(client.second.get(), c1 + c2));
    ASSERT_TRUE(send_to(server.second.get(), s1 + s2));
    client.second.reset();  // the client's stream ends after its two frames
    server.second.reset();  // and the server's after its own
    const int client_fd = client.first.get();
    const int server_fd = server.first.get();
    const int out_fd = out.second.get();
    child_process child(
        [=] {
            fd_stream client_side(client_fd, out_fd);
            fd_stream server_side(server_fd, out_fd);
            return run_relay(client_side, server_side, "alice", false);
        },
        {out.first.get()});
    out.second.reset();
    const std::string order = unit_support::read_to_end(out.first.get());
    EXPECT_EQ(s1 + s2 + c1 + c2, order) << describe(order);
    expect_quiet_return(child.wait());
}

// A stream that has already taken input off its descriptor (as a buffering stream does) and
// holds it: its descriptor shows nothing, and the relay must read it without waiting there.
class holding_stream final : public stream {
  public:
    holding_stream(std::string held, int read_fd, int write_fd)
        : held_(std::move(held)), fds_(read_fd, write_fd) {}

    ssize_t read_some(void* buf, size_t count) override {
        if (held_.empty()) {
            return fds_.read_some(buf, count);
        }
        const size_t n = std::min(count, held_.size());
        std::memcpy(buf, held_.data(), n);
        held_.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    ssize_t write_some(const iovec* iov, int iovcnt) override {
        return fds_.write_some(iov, iovcnt);
    }
    [[nodiscard]] int input_fd() const override { return fds_.input_fd(); }
    [[nodiscard]] int output_fd() const override { return fds_.output_fd(); }
    [[nodiscard]] bool has_input_without_waiting(bool descriptor_ready) override {
        return !held_.empty() || descriptor_ready;
    }
    bool end_output() override { return fds_.end_output(); }

  private:
    std::string held_;
    fd_stream fds_;
};

struct held_case {
    const char* name;
    std::string client_held;
    std::string server_held;
    bool client_ended;  // the client's descriptor is at its end from the start
};

// Held input counts as ready ahead of any descriptor, the server's first: a server frame held
// while the client's descriptor shows its end still reaches the client, and a client frame
// held while neither descriptor shows anything reaches the server.
TEST(RelayTest, HeldInputIsReadWithoutWaitingOnTheDescriptor) {
    const std::string request = frame_of({{"user", "alice"}, {"func", "user-info"}});
    const std::string reply = frame_of({{"func", "client-Message"}, {"data", "held"}});
    const held_case cases[] = {
        {"server frame held, client at its end", "", reply, true},
        {"client frame held, both descriptors quiet", request, "", false},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        four_pipes fds;
        if (c.client_ended) {
            fds.client_out.second.reset();
        }
        const int client_read = fds.client_out.first.get();
        const int client_write = fds.client_in.second.get();
        const int server_read = fds.server_out.first.get();
        const int server_write = fds.server_in.second.get();
        child_process child(
            [&c, client_read, client_write, server_read, server_write] {
                holding_stream client(c.client_held, client_read, client_write);
                holding_stream server(c.server_held, server_read, server_write);
                return run_relay(client, server, "alice", false);
            },
            {fds.client_out.second.get(), fds.server_out.second.get(), fds.client_in.first.get(),
             fds.server_in.first.get()});
        fds.client_in.second.reset();
        fds.server_in.second.reset();
        EXPECT_EQ(c.client_held,
                  unit_support::read_for(fds.server_in.first.get(), c.client_held.size()));
        EXPECT_EQ(c.server_held,
                  unit_support::read_for(fds.client_in.first.get(), c.server_held.size()));
        fds.client_out.second.reset();
        fds.server_out.second.reset();
        expect_quiet_return(child.wait());
        EXPECT_EQ("", unit_support::read_to_end(fds.server_in.first.get()));
        EXPECT_EQ("", unit_support::read_to_end(fds.client_in.first.get()));
    }
}

// A failed write to the server ends the relay, reported under --verbose; the client's next
// frame, read ahead with the first, is dropped: it is never written anywhere.
TEST(RelayTest, FailedWriteToTheServerEndsTheRelay) {
    const std::string request = frame_of({{"user", "alice"}, {"func", "user-info"}});
    const std::string next = frame_of({{"user", "alice"}, {"func", "user-files"}});
    piped_relay r(true);
    r.server_stops_reading();
    ASSERT_TRUE(r.client_sends(request + next));
    r.start();
    child_outcome out = r.finish();
    expect_returned(out);
    EXPECT_EQ("write() failed: Broken pipe\n", out.err);
    EXPECT_EQ(0, r.unread_from_client());
    EXPECT_EQ("", r.rest_at_client());
}

// The server ends its output while a frame to it is on its way, larger than the pipe between
// them: the rest of that frame still reaches the server, which reads on; nothing of it is cut
// short.
TEST(RelayTest, TheServersEndCutsNoFrameOnItsWay) {
    const std::string large = frame_of({{"user", "alice"}, {"data", std::string(1 << 20, 'L')}});
    piped_relay r;
    r.start();
    std::thread client([&] { EXPECT_TRUE(r.client_sends(large)); });
    ASSERT_TRUE(r.server_has_input(5000));  // the large frame is on its way
    r.server_ends();
    client.join();
    const std::string got = r.rest_at_server();
    EXPECT_EQ(large.size(), got.size());
    EXPECT_TRUE(got == large) << "the frame on its way was cut";
    r.client_ends();
    expect_quiet_return(r.finish());
}

// A stream that takes every write at once and holds it as its own output, sent only as its
// descriptor takes it (as a TLS session holds the records it made): the relay must not end
// while it still holds them.
class holding_output_stream final : public stream {
  public:
    explicit holding_output_stream(int fd) : fds_(fd, fd) {}

    ssize_t read_some(void* buf, size_t count) override { return fds_.read_some(buf, count); }
    ssize_t write_some(const iovec* iov, int iovcnt) override {
        size_t n = 0;
        for (int i = 0; i < iovcnt; ++i) {
            held_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
            n += iov[i].iov_len;
        }
        (void)send_pending_output();
        return static_cast<ssize_t>(n);
    }
    [[nodiscard]] int input_fd() const override { return fds_.input_fd(); }
    [[nodiscard]] int output_fd() const override { return fds_.output_fd(); }
    bool end_output() override { return true; }
    [[nodiscard]] bool has_pending_output() const override { return !held_.empty(); }
    bool send_pending_output() override {
        const iovec iov{held_.data(), held_.size()};
        const ssize_t n = fds_.write_some(&iov, 1);
        if (n > 0) {
            held_.erase(0, static_cast<size_t>(n));
        }
        return n >= 0 || errno == EAGAIN;
    }

  private:
    fd_stream fds_;
    std::string held_;
};

// A drain that ends while the server's stream still holds output of its own (the refused
// request's rewrite, more than its socket takes at once): the relay sends all of it first.
TEST(DrainTest, TheDrainsEndWaitsForWhatTheServersStreamHolds) {
    std::vector<entry> request = refused_request;
    request.push_back({"data", std::string(1 << 20, 'd')});
    std::vector<entry> rewritten = refused_rewritten;
    rewritten.push_back({"data", std::string(1 << 20, 'd')});
    fd_pair client_in = make_pipe();
    fd_pair client_out = make_pipe();
    fd_pair server = make_socketpair();
    const int client_read = client_out.first.get();
    const int client_write = client_in.second.get();
    const int server_fd = server.first.get();
    child_process child(
        [=] {
            fd_stream client_side(client_read, client_write);
            holding_output_stream server_side(server_fd);
            return run_relay(client_side, server_side, "alice", false);
        },
        {client_in.first.get(), server.second.get(), client_out.second.get()});
    server.first.reset();
    client_in.second.reset();
    ASSERT_TRUE(send_to(client_out.second.get(), frame_of(request) + frame_with_payload("")));
    client_out.second.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the drain has ended by now
    const std::string got = unit_support::read_to_end(server.second.get());
    EXPECT_EQ(frame_of(rewritten).size(), got.size());
    EXPECT_TRUE(got == frame_of(rewritten)) << "what the stream held was lost";
    expect_quiet_return(child.wait());
    EXPECT_EQ(refusal_bytes(), unit_support::read_to_end(client_in.first.get()));
}

// ---- The refusal and the drain ----

// A failed write of the refusal to the client ends the relay: the drain has nobody to answer,
// and the further request read ahead with the refused one gets nothing.
TEST(DrainTest, FailedRefusalToTheClientEndsTheRelay) {
    piped_relay r(true);
    r.client_stops_reading();
    ASSERT_TRUE(r.client_sends(frame_of(refused_request) + frame_of({{"user", "bob"}})));
    r.start();
    child_outcome out = r.finish();
    expect_returned(out);
    EXPECT_TRUE(traced(out, "write() failed: Broken pipe\n")) << out.err;
    EXPECT_TRUE(out.err.ends_with("write() failed: Broken pipe\n")) << out.err;
    EXPECT_EQ(frame_of(refused_rewritten), r.rest_at_server());
    EXPECT_EQ(0, r.unread_from_client());
}

// A failed write of release2 to the server only stops the relay watching the server: later
// server messages stay unread, and the client is still answered until its stream ends.
TEST(DrainTest, FailedRelease2StopsWatchingTheServer) {
    const std::string release = frame_of({{"func", "release"}});
    piped_relay r(true);
    r.start();
    ASSERT_TRUE(r.client_sends(frame_of(refused_request)));
    ASSERT_EQ(frame_of(refused_rewritten), r.at_server(frame_of(refused_rewritten).size()));
    ASSERT_EQ(refusal_bytes(), r.at_client(refusal_bytes().size()));
    r.server_stops_reading();
    ASSERT_TRUE(r.server_sends(release));
    ASSERT_TRUE(r.client_sends(frame_of({{"user", "bob"}, {"func", "user-files"}})));
    EXPECT_EQ(refusal_bytes(), r.at_client(refusal_bytes().size()));
    ASSERT_TRUE(r.server_sends(release));
    ASSERT_TRUE(r.client_sends(frame_of({{"user", "bob"}})));
    EXPECT_EQ(refusal_bytes(), r.at_client(refusal_bytes().size()));
    r.client_ends();
    child_outcome out = r.finish();
    expect_returned(out);
    EXPECT_TRUE(traced(out, "Client func: release2\nwrite() failed: Broken pipe\n")) << out.err;
    EXPECT_EQ(static_cast<int>(release.size()), r.unread_from_server());
    EXPECT_EQ("", r.rest_at_client());
}

struct drain_message_case {
    const char* name;
    std::vector<entry> message;
    bool refused_again;
};

// After a refusal nothing the client sends reaches the server. A message carrying a user
// entry, whatever its value (the configured user's too), is a further request and gets the
// refusal again; any other is dropped. An empty message ends the drain although the client's
// stream is still open, and what the relay read ahead after it is dropped.
TEST(DrainTest, FurtherRequestsAreRefusedAgainUntilAnEmptyMessage) {
    const drain_message_case cases[] = {
        {"no user entry", {{"func", "release2"}}, false},
        {"key User", {{"User", "alice"}, {"func", "user-info"}}, false},
        {"the name under another key", {{"users", "alice"}, {"", "bob"}}, false},
        {"the configured user", {{"func", "user-info"}, {"user", "alice"}}, true},
        {"another user", {{"user", "bob"}, {"func", "user-files"}}, true},
        {"an empty user, no func", {{"user", ""}}, true},
    };
    const std::string after_the_end = frame_of({{"user", "alice"}, {"func", "user-info"}});
    for (const drain_message_case& c : cases) {
        SCOPED_TRACE(c.name);
        piped_relay r;
        ASSERT_TRUE(r.client_sends(frame_of(refused_request) + frame_of(c.message) +
                                   frame_with_payload("") + after_the_end));
        r.start();
        expect_quiet_return(r.finish());
        const std::string expected =
            c.refused_again ? refusal_bytes() + refusal_bytes() : refusal_bytes();
        const std::string at_client = r.rest_at_client();
        EXPECT_EQ(expected, at_client) << describe(at_client);
        EXPECT_EQ(frame_of(refused_rewritten), r.rest_at_server());
        EXPECT_EQ(0, r.unread_from_client());
    }
}

// In the drain the server is still served first: the relay is held writing a large rewritten
// request while the server's release and the client's ending message both arrive, so that its
// first wait in the drain finds both. The release is answered before the drain ends.
TEST(DrainTest, ServerIsServedFirstWhenBothSidesAreReady) {
    const std::string big(1 << 20, 'd');
    std::vector<entry> request = refused_request;
    request.push_back({"data", big});
    std::vector<entry> rewritten = refused_rewritten;
    rewritten.push_back({"data", big});
    piped_relay r;
    r.start();
    ASSERT_TRUE(r.client_sends(frame_of(request) + frame_with_payload("")));
    ASSERT_TRUE(r.server_has_input(5000));  // the rewritten request is on its way
    ASSERT_TRUE(r.server_sends(frame_of({{"func", "release"}})));
    EXPECT_TRUE(r.at_server(frame_of(rewritten).size()) == frame_of(rewritten));
    expect_quiet_return(r.finish());
    EXPECT_EQ(release2_frame(), r.rest_at_server());
    EXPECT_EQ(refusal_bytes(), r.rest_at_client());
}

// Once the server's stream has ended in the drain, at a frame boundary or inside a frame, the
// relay waits for the client alone: it still answers the client, ends at the client's end,
// and does not spin meanwhile. About 0.6 s pass with the server's stream ended; a relay that
// kept waiting on that stream would spend most of them on the processor.
TEST(DrainTest, EndedServerStreamLeavesTheDrainWaitingWithoutSpinning) {
    for (const std::string& cut : {std::string(), frame_of({{"func", "release"}}).substr(0, 7)}) {
        SCOPED_TRACE(cut.empty() ? "at a frame boundary" : "inside a frame");
        piped_relay r;
        r.start();
        ASSERT_TRUE(r.client_sends(frame_of(refused_request)));
        ASSERT_EQ(refusal_bytes(), r.at_client(refusal_bytes().size()));
        ASSERT_TRUE(r.server_sends(cut));
        const auto ended = std::chrono::steady_clock::now();
        r.server_ends();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(r.client_sends(frame_of({{"user", "bob"}, {"func", "again"}})));
        EXPECT_EQ(refusal_bytes(), r.at_client(refusal_bytes().size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r.client_ends();
        child_outcome out = r.finish();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        expect_quiet_return(out);
        RecordProperty(cut.empty() ? "boundary_cpu_ms" : "cut_cpu_ms",
                       static_cast<int>(out.cpu_seconds * 1000));
        EXPECT_LT(out.cpu_seconds, 0.5 * wall)
            << "cpu " << out.cpu_seconds << " s in " << wall << " s";
    }
}

// ---- Reading ahead and gathering the writes ----

// The check byte and the length word.
constexpr size_t header_size = 5;

// A frame with a wrong check byte, as a peer may send it; the relay writes it mended.
std::string with_wrong_check_byte(std::string frame) {
    frame[0] = static_cast<char>(frame[0] ^ 0x5A);
    return frame;
}

// A connected pair of sequenced-packet sockets: each write request is one record at the other
// end, so that a test sees how the relay's writes were gathered.
fd_pair record_socketpair() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
    return {testlib::unique_fd(fds[0]), testlib::unique_fd(fds[1])};
}

// The next record at a sequenced-packet socket within 5 s; empty at its end or on timeout.
std::string next_record(int fd) {
    if (!unit_support::readable_within(fd, 5000)) {
        return {};
    }
    std::string record(1 << 20, '\0');
    const ssize_t n = recv(fd, record.data(), record.size(), 0);
    record.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return record;
}

// Many frames that arrive in one read, from either side, are all handled before the next wait
// and leave in one write request, their check bytes mended in place.
TEST(ReadAheadTest, TheFramesOfOneReadLeaveInOneWrite) {
    std::string client_frames;
    std::string client_mended;
    std::string server_frames;
    std::string server_mended;
    for (int i = 0; i < 300; ++i) {
        const std::string request =
            frame_of({{"user", "alice"}, {"func", "user-fstat"}, {"seq", std::to_string(i)}});
        const std::string reply = frame_of(
            {{"func", "client-FstatInfo"}, {"depotFile", "//depot/f" + std::to_string(i)}});
        client_frames += i % 3 == 0 ? with_wrong_check_byte(request) : request;
        client_mended += request;
        server_frames += i % 2 == 0 ? with_wrong_check_byte(reply) : reply;
        server_mended += reply;
    }
    ASSERT_LT(client_frames.size(), relay_buffer_size);
    ASSERT_LT(server_frames.size(), relay_buffer_size);
    fd_pair client = record_socketpair();
    fd_pair server = record_socketpair();
    const int client_fd = client.first.get();
    const int server_fd = server.first.get();
    child_process child(
        [=] {
            fd_stream client_side(client_fd, client_fd);
            fd_stream server_side(server_fd, server_fd);
            return run_relay(client_side, server_side, "alice", false);
        },
        {client.second.get(), server.second.get()});
    client.first.reset();
    server.first.reset();
    ASSERT_EQ(static_cast<ssize_t>(client_frames.size()),
              send(client.second.get(), client_frames.data(), client_frames.size(), 0));
    EXPECT_EQ(client_mended, next_record(server.second.get()));
    ASSERT_EQ(static_cast<ssize_t>(server_frames.size()),
              send(server.second.get(), server_frames.data(), server_frames.size(), 0));
    EXPECT_EQ(server_mended, next_record(client.second.get()));
    ASSERT_EQ(0, shutdown(client.second.get(), SHUT_WR));
    EXPECT_EQ("", next_record(server.second.get())) << "the client's end passed on";
    ASSERT_EQ(0, shutdown(server.second.get(), SHUT_WR));
    expect_quiet_return(child.wait());
}

// A frame that arrives in two reads, cut at every position of its header and inside its
// payload, is relayed whole once the rest has come, after the frame that came with its start;
// the move of its start to the front of the buffer keeps its bytes (its check byte mended).
TEST(ReadAheadTest, AFrameSplitAcrossReadsIsRelayedWhole) {
    const std::string before = frame_of({{"user", "alice"}, {"func", "before"}});
    const std::string split_frame =
        frame_of({{"user", "alice"}, {"func", "user-sync"}, {"file", "//depot/a"}});
    const std::string sent = with_wrong_check_byte(split_frame);
    for (bool from_client : {true, false}) {
        for (size_t cut = 1; cut <= header_size + 3; ++cut) {
            SCOPED_TRACE(
                (from_client ? "from the client, cut after " : "from the server, cut after ") +
                std::to_string(cut));
            piped_relay r;
            r.start();
            auto send_side = [&](std::string_view bytes) {
                return from_client ? r.client_sends(bytes) : r.server_sends(bytes);
            };
            auto at_other = [&](size_t n) { return from_client ? r.at_server(n) : r.at_client(n); };
            ASSERT_TRUE(send_side(before + sent.substr(0, cut)));
            EXPECT_EQ(before, at_other(before.size()));
            ASSERT_TRUE(send_side(sent.substr(cut)));
            EXPECT_EQ(split_frame, at_other(split_frame.size()));
            r.client_ends();
            expect_quiet_return(r.finish());
            EXPECT_EQ("", from_client ? r.rest_at_server() : r.rest_at_client());
        }
    }
}

// A refused request in the middle of one read: the frames before it are relayed before the
// refusal is written, and the drain handles those after it (a further request refused again,
// one without a user dropped, the empty message ending the drain, nothing after it relayed).
TEST(ReadAheadTest, ARefusedRequestInTheMiddleOfABuffer) {
    const std::string good1 = frame_of({{"user", "alice"}, {"func", "user-info"}});
    const std::string good2 = frame_of({{"func", "protocol"}, {"user", "alice"}});
    const std::string further = frame_of({{"user", "alice"}, {"func", "user-files"}});
    const std::string no_user = frame_of({{"func", "release2"}});
    const std::string after_end = frame_of({{"user", "alice"}, {"func", "user-dirs"}});
    piped_relay r(true);
    ASSERT_TRUE(r.client_sends(good1 + good2 + frame_of(refused_request) + further + no_user +
                               frame_with_payload("") + after_end));
    r.start();
    child_outcome out = r.finish();
    expect_returned(out);
    EXPECT_EQ(good1 + good2 + frame_of(refused_rewritten), r.rest_at_server());
    const std::string at_client = r.rest_at_client();
    EXPECT_EQ(refusal_bytes() + refusal_bytes(), at_client) << describe(at_client);
    EXPECT_TRUE(traced(out,
                       "User authorization failed.  Ignoring original request.\n"
                       "Client user: bob\nClient func: user-help\n"))
        << out.err;
}

struct malformed_case {
    const char* name;
    std::string before;     // the frames before the malformed one, in the same read
    std::string at_server;  // what the server gets of them
    std::string at_client;
};

// A malformed client message after good ones in the same read: the good ones are written
// first, then the process ends with status 1 and the fault's diagnostic, nothing of the
// malformed message sent. While relaying and while draining alike.
TEST(ReadAheadTest, AMalformedMessageAfterGoodOnesInTheSameBuffer) {
    const std::string good1 = frame_of({{"user", "alice"}, {"func", "user-info"}});
    const std::string good2 = frame_of({{"func", "user-files"}});
    const malformed_case cases[] = {
        {"relaying", good1 + good2, good1 + good2, ""},
        {"draining", good1 + frame_of(refused_request) + frame_of({{"user", "carol"}}),
         good1 + frame_of(refused_rewritten), refusal_bytes() + refusal_bytes()},
    };
    for (const malformed_case& c : cases) {
        SCOPED_TRACE(c.name);
        piped_relay r(true);
        ASSERT_TRUE(r.client_sends(c.before + frame_with_payload(std::string("user\0\3", 6))));
        r.start();
        child_outcome out = r.finish();
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(1, out.status);
        const std::string message(wire_model::fault_message(wire_model::fault::no_room_for_length));
        EXPECT_TRUE(out.err.ends_with(message + '\n')) << out.err;
        EXPECT_EQ(c.at_server, r.rest_at_server());
        EXPECT_EQ(c.at_client, r.rest_at_client());
    }
}

// The end of a stream inside a frame it sent in the same read as whole ones: the whole ones
// are relayed, the one cut short is not, and the relay returns. Cut in the header, right after
// it, and inside the payload, from either side.
TEST(ReadAheadTest, TheEndOfAStreamInsideABufferedFrame) {
    const std::string whole =
        frame_of({{"user", "alice"}, {"func", "a"}}) + frame_of({{"user", "alice"}, {"func", "b"}});
    const std::string cut_frame = frame_of({{"user", "alice"}, {"func", "cut-short"}});
    for (bool from_client : {true, false}) {
        for (size_t cut : {size_t{1}, size_t{4}, header_size, cut_frame.size() - 1}) {
            SCOPED_TRACE((from_client ? "client, cut after " : "server, cut after ") +
                         std::to_string(cut));
            piped_relay r;
            const std::string bytes = whole + cut_frame.substr(0, cut);
            ASSERT_TRUE(from_client ? r.client_sends(bytes) : r.server_sends(bytes));
            if (from_client) {
                r.client_ends();
            } else {
                r.server_ends();
            }
            r.start();
            expect_quiet_return(r.finish());
            EXPECT_EQ(from_client ? whole : "", r.rest_at_server());
            EXPECT_EQ(from_client ? "" : whole, r.rest_at_client());
        }
    }
}

// A frame larger than the buffer after small ones in the same read, from either side: the
// small ones, the large one (read into a buffer of its own), another right after it and the
// small one after them arrive in order; cut short by the end of the stream, the large one is
// dropped.
TEST(ReadAheadTest, AFrameLargerThanTheBufferAfterSmallOnes) {
    const std::string small1 = frame_of({{"user", "alice"}, {"func", "s1"}});
    const std::string small2 = frame_of({{"user", "alice"}, {"func", "s2"}});
    const std::string large = with_wrong_check_byte(frame_of(
        {{"user", "alice"}, {"func", "large"}, {"data", std::string(3 * relay_buffer_size, 'L')}}));
    const std::string large_mended = frame_of(
        {{"user", "alice"}, {"func", "large"}, {"data", std::string(3 * relay_buffer_size, 'L')}});
    const std::string small3 = frame_of({{"user", "alice"}, {"func", "s3"}});
    for (bool from_client : {true, false}) {
        for (bool cut_short : {false, true}) {
            SCOPED_TRACE(std::string(from_client ? "from the client" : "from the server") +
                         (cut_short ? ", cut short" : ", whole"));
            piped_relay r;
            r.start();
            const std::string sent = cut_short ? small1 + small2 + large.substr(0, large.size() - 1)
                                               : small1 + small2 + large + large + small3;
            const std::string expected =
                cut_short ? small1 + small2
                          : small1 + small2 + large_mended + large_mended + small3;
            std::thread sender([&] {
                EXPECT_TRUE(from_client ? r.client_sends(sent) : r.server_sends(sent));
                if (from_client) {
                    r.client_ends();
                } else {
                    r.server_ends();
                }
            });
            const std::string got =
                from_client ? r.at_server(expected.size() + 1) : r.at_client(expected.size() + 1);
            sender.join();
            if (!from_client) {
                r.client_ends();
            }
            expect_quiet_return(r.finish());
            EXPECT_TRUE(got == expected)
                << got.size() << " bytes, " << expected.size() << " expected";
        }
    }
}

// Frames at the read-ahead buffer's edge, from either side: a frame of the buffer's size fills
// it exactly (a payload of the buffer's size less the header), and with one byte more it is
// too large for it and read into a payload of its own. Each arrives whole, and so does the
// small frame sent right after it, whether both come in one piece or a byte at a time.
TEST(ReadAheadTest, FramesAtTheBuffersEdge) {
    constexpr size_t buffer = 256;
    const std::string after = frame_of({{"user", "alice"}, {"func", "after"}});
    // A client frame must be a message: its user entry and a data entry take 25 bytes
    // besides the data.
    constexpr size_t entries_besides_data = 25;
    for (const bool from_client : {true, false}) {
        for (size_t size = buffer - header_size - 5; size <= buffer + 1; ++size) {
            for (const bool trickled : {false, true}) {
                SCOPED_TRACE(std::string(from_client ? "from the client" : "from the server") +
                             ", payload " + std::to_string(size) +
                             (trickled ? ", a byte at a time" : ""));
                const std::string frame =
                    from_client
                        ? frame_of({{"user", "alice"},
                                    {"data", std::string(size - entries_besides_data, 'e')}})
                        : frame_with_payload(std::string(size, 's'));
                ASSERT_EQ(size + header_size, frame.size());
                piped_relay r(false, buffer);
                r.start();
                const std::string sent = frame + after;
                for (size_t at = 0; at < sent.size(); at += trickled ? 1 : sent.size()) {
                    ASSERT_TRUE(from_client
                                    ? r.client_sends(sent.substr(at, trickled ? 1 : sent.size()))
                                    : r.server_sends(sent.substr(at, trickled ? 1 : sent.size())));
                }
                const std::string got =
                    from_client ? r.at_server(sent.size()) : r.at_client(sent.size());
                EXPECT_EQ(sent, got) << describe(got);
                r.client_ends();
                r.server_ends();
                expect_quiet_return(r.finish());
            }
        }
    }
}

// Both sides holding whole frames in their streams at once: all the server's go first, then
// the client's, each side's in order. One pipe takes what the relay writes to either side.
TEST(ReadAheadTest, BothSidesHoldingFramesTheServerFirst) {
    const std::string c1 = frame_of({{"user", "alice"}, {"func", "c1"}});
    const std::string c2 = frame_of({{"func", "c2"}});
    const std::string s1 = frame_of({{"func", "s1"}});
    const std::string s2 = frame_of({{"func", "s2"}});
    fd_pair client = make_pipe();
    fd_pair server = make_pipe();
    fd_pair out = make_pipe();
    client.second.reset();  // after what it holds, the client's stream ends
    server.second.reset();  // and the server's
    const int client_fd = client.first.get();
    const int server_fd = server.first.get();
    const int out_fd = out.second.get();
    child_process child(
        [&, client_fd, server_fd, out_fd] {
            holding_stream client_side(c1 + c2, client_fd, out_fd);
            holding_stream server_side(s1 + s2, server_fd, out_fd);
            return run_relay(client_side, server_side, "alice", false);
        },
        {out.first.get()});
    out.second.reset();
    const std::string order = unit_support::read_to_end(out.first.get());
    EXPECT_EQ(s1 + s2 + c1 + c2, order) << describe(order);
    expect_quiet_return(child.wait());
}

// A stream with output of its own (as a TLS session has answers to the server's records):
// while the relay waits it watches the stream's socket for room, and sends that output once
// it is writable, with no input on either side. A stream that fails there ends the relay as
// a failed write does.
class pending_output_stream final : public stream {
  public:
    pending_output_stream(int fd, bool fails) : fds_(fd, fd), fd_(fd), fails_(fails) {}

    ssize_t read_some(void* buf, size_t count) override { return fds_.read_some(buf, count); }
    ssize_t write_some(const iovec* iov, int iovcnt) override {
        return fds_.write_some(iov, iovcnt);
    }
    [[nodiscard]] int input_fd() const override { return fd_; }
    [[nodiscard]] int output_fd() const override { return fd_; }
    bool end_output() override { return fds_.end_output(); }
    [[nodiscard]] bool has_pending_output() const override { return pending_; }
    bool send_pending_output() override {
        pending_ = false;
        if (fails_) {
            errno = EPIPE;
            return false;
        }
        return fd_write_all(fd_, "own output", 10);
    }

  private:
    fd_stream fds_;
    int fd_;
    bool fails_;
    bool pending_ = true;
};

TEST(RelayTest, AStreamsOwnOutputIsSentWhileTheRelayWaits) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the sending fails" : "the sending succeeds");
        fd_pair client_in = make_pipe();
        fd_pair client_out = make_pipe();
        fd_pair server = make_socketpair();
        const int client_read = client_in.first.get();
        const int client_write = client_out.second.get();
        const int server_fd = server.first.get();
        child_process child(
            [=] {
                fd_stream client_side(client_read, client_write);
                pending_output_stream server_side(server_fd, fails);
                return run_relay(client_side, server_side, "alice", true);
            },
            {client_in.second.get(), client_out.first.get(), server.second.get()});
        server.first.reset();
        client_out.second.reset();
        if (fails) {
            child_outcome out = child.wait();
            expect_returned(out);
            EXPECT_EQ("write() failed: Broken pipe\n", out.err);
            continue;
        }
        EXPECT_EQ("own output", unit_support::read_for(server.second.get(), 10));
        const std::string request = frame_of({{"user", "alice"}, {"func", "user-info"}});
        ASSERT_TRUE(send_to(client_in.second.get(), request));
        EXPECT_EQ(request, unit_support::read_for(server.second.get(), request.size()));
        client_in.second.reset();
        EXPECT_EQ("", unit_support::read_to_end(server.second.get())) << "the end passed on";
        server.second.reset();
        child_outcome out = child.wait();
        expect_returned(out);
        EXPECT_EQ("", out.err);
    }
}

}  // namespace
