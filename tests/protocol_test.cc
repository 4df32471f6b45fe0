/*
 * Exercises the filter's protocol layer from the bottom up over real descriptors. The framing
 * cases put hand-written header bytes through read_packet and write_packet, the routing and wait
 * cases use four pipes as the two directions of a client and a server, and the relay cases run
 * do_protocol in a child process with the test acting as both peers. Descriptor ownership drives
 * the control flow: dropping a write end is what tells a reader, and so the relay, that a stream
 * has ended. Expected frames are compared as exact bytes, and reading to the end or counting
 * waiting bytes shows that nothing extra was sent or taken.
 */
#include "protocol.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/unit_child.h"
#include "support/unit_io.h"
#include "support/unit_wire.h"
#include "util.h"

namespace {

using unit_support::child_outcome;
using unit_support::child_process;
using unit_support::entry;
using unit_support::fd_pair;
using unit_support::filter_session;
using unit_support::frame;
using unit_support::frame_of;
using unit_support::hex;
using unit_support::make_packet;
using unit_support::make_pipe;
using unit_support::make_socketpair;
using unit_support::payload_of;
using unit_support::to_hex;

// The bytes run 5, 18, 31 and so on modulo 256. Since 13 is odd, no value repeats within 256
// bytes, so a payload that arrives shifted, cut or out of order compares unequal, which a constant
// fill would hide.
std::string filler(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 13 + 5);
    return s;
}

// Writes bytes into a new pipe and ends its stream; the read end is returned.
unique_fd stream_of(const std::string& bytes) {
    // Everything is written before anyone reads, so the bytes must fit in the pipe's own buffer or
    // this would block for good. The longest stream used here is 305 bytes.
    fd_pair p = make_pipe();
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              dowrite(p.second.get(), bytes.data(), bytes.size()));
    // Only the read end leaves the function. The write end is destroyed with p on return, which
    // gives the reader its end of stream after the last byte.
    return std::move(p.first);
}

// ---- Framing: read_packet and write_packet ----

struct frame_case {
    size_t payload_len;
    // Five bytes in hex: the check byte, then the payload length as four bytes, lowest first.
    const char* header;
};

// The check byte is the exclusive or of the four length bytes. For 300, which is 0x012C, the word
// is 2C 01 00 00 and 2C ^ 01 gives 2D; for 70000 the word is 70 11 01 00 and the check byte is 60.
TEST(FramingTest, WritePacketSendsTheHeaderOfTheByteExamples) {
    const frame_case cases[] = {
        {0, "00 00 00 00 00"},
        {17, "11 11 00 00 00"},
        {300, "2D 2C 01 00 00"},
        {70000, "60 70 11 01 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload_len);
        const std::string payload = filler(c.payload_len);
        fd_pair s = make_socketpair();
        std::string got;
        // The reader runs alongside the write, so a 70005-byte frame does not have to fit in the
        // socket's buffer. The string it fills may be looked at only after the join.
        std::thread reader(
            [&] { got = unit_support::read_for(s.second.get(), payload.size() + 5); });
        EXPECT_EQ(1, write_packet(s.first.get(), make_packet(payload)));
        reader.join();
        EXPECT_EQ(to_hex(hex(c.header) + payload), to_hex(got));
    }
}

TEST(FramingTest, ReadPacketTakesTheLengthWordAndIgnoresTheCheckByte) {
    struct read_case {
        const char* header;
        size_t payload_len;
    };
    // The first three headers are consistent; the others carry a check byte that does not match
    // their length and must give the same result. 00 2C 01 00 00 still means 0x2C + 256 = 300
    // bytes.
    const read_case cases[] = {
        {"00 00 00 00 00", 0},   {"11 11 00 00 00", 17}, {"2D 2C 01 00 00", 300},
        {"00 2C 01 00 00", 300}, {"FF 00 00 00 00", 0},  {"00 11 00 00 00", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string payload = filler(c.payload_len);
        unique_fd in = stream_of(hex(c.header) + payload);
        std::optional<packet> p = read_packet(in.get());
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(c.payload_len, p->len);
        EXPECT_TRUE(payload_of(*p) == payload);
    }
}

// Reading keeps nothing of the bad check byte, because write_packet derives a new one from the
// length. A peer behind the filter therefore gets 2D where 00 came in.
TEST(FramingTest, AWrongCheckByteIsMendedWhenThePacketIsWrittenAgain) {
    const std::string payload = filler(300);
    unique_fd in = stream_of(hex("00 2C 01 00 00") + payload);
    std::optional<packet> p = read_packet(in.get());
    ASSERT_TRUE(p.has_value());
    fd_pair out = make_pipe();
    ASSERT_EQ(1, write_packet(out.second.get(), *p));
    // Without closing this end the read to the end below would wait forever.
    out.second = unique_fd();
    EXPECT_EQ(to_hex(hex("2D 2C 01 00 00") + payload),
              to_hex(unit_support::read_to_end(out.first.get())));
}

TEST(FramingTest, AStreamEndingInsideAFrameGivesNoPacket) {
    const std::string whole = hex("2D 2C 01 00 00") + filler(300);
    // The cuts cover an empty stream, each place inside the header, the header alone, one payload
    // byte, and 304 of the 305 bytes. The caller gets the same empty result for all of them, so a
    // clean end and a broken frame look alike to it.
    for (size_t cut : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 299U, 304U}) {
        SCOPED_TRACE(cut);
        unique_fd in = stream_of(whole.substr(0, cut));
        EXPECT_FALSE(read_packet(in.get()).has_value());
    }
    // The uncut frame is read as a control, so the failures above come from the cut and not from
    // the bytes.
    unique_fd whole_stream = stream_of(whole);
    EXPECT_TRUE(read_packet(whole_stream.get()).has_value());
}

TEST(FramingTest, AFailedReadGivesNoPacket) {
    EXPECT_FALSE(read_packet(-1).has_value());
    // A receive time-out makes a blocked read fail (EAGAIN): in the header, and after it.
    for (const std::string& sent :
         {std::string(), hex("2D 2C"), hex("2D 2C 01 00 00") + filler(7)}) {
        SCOPED_TRACE(to_hex(sent));
        fd_pair s = make_socketpair();
        // 50 ms. The peer's end stays open throughout, so the read fails by time-out and not by
        // reaching the end of the stream.
        timeval timeout{0, 50000};
        ASSERT_EQ(0, setsockopt(s.first.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
        ASSERT_EQ(static_cast<ssize_t>(sent.size()),
                  write(s.second.get(), sent.data(), sent.size()));
        EXPECT_FALSE(read_packet(s.first.get()).has_value());
    }
}

// Reading ahead would be harmful here because the readiness wait looks at the descriptor: a frame
// held in a private buffer would leave the descriptor quiet and the wait blocked.
TEST(FramingTest, TheNextFrameStaysInTheDescriptor) {
    // Two frames (and the start of a third) arrive in one write; nothing is read ahead.
    const std::string first = frame_of({{"func", "release"}});
    const std::string second = frame(filler(300));
    const std::string third_start = hex("00 00");
    for (bool use_socket : {false, true}) {
        SCOPED_TRACE(use_socket ? "socketpair" : "pipe");
        fd_pair p = use_socket ? make_socketpair() : make_pipe();
        const int in = p.first.get();
        std::string all = first;
        all += second;
        all += third_start;
        ASSERT_EQ(static_cast<ssize_t>(all.size()), write(p.second.get(), all.data(), all.size()));

        std::optional<packet> a = read_packet(in);
        ASSERT_TRUE(a.has_value());
        // The entry takes 5 bytes for "func" and its null, 4 for the value's length, 7 for
        // "release" and 1 for the closing null.
        EXPECT_EQ(17U, a->len);
        // 305 bytes of the second frame and 2 of the third remain.
        EXPECT_EQ(static_cast<int>(second.size() + third_start.size()),
                  unit_support::bytes_waiting(in));
        EXPECT_TRUE(unit_support::readable_within(in, 0));

        std::optional<packet> b = read_packet(in);
        ASSERT_TRUE(b.has_value());
        EXPECT_TRUE(payload_of(*b) == second.substr(5));
        EXPECT_EQ(2, unit_support::bytes_waiting(in));
    }
}

TEST(FramingTest, AnEmptyPayloadIsReadWithoutAnotherRead) {
    // The header alone is the frame; the byte after it stays where it is.
    fd_pair p = make_pipe();
    // With a length of 0 a further read would be wrong: it would take the AA, which belongs to the
    // next frame, or block on a quiet pipe.
    const std::string bytes = hex("00 00 00 00 00 AA");
    ASSERT_EQ(6, write(p.second.get(), bytes.data(), bytes.size()));
    std::optional<packet> pk = read_packet(p.first.get());
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(0U, pk->len);
    EXPECT_EQ(1, unit_support::bytes_waiting(p.first.get()));
}

TEST(FramingTest, WritePacketReportsAFailedWrite) {
    const packet p = make_packet(filler(17));
    EXPECT_EQ(0, write_packet(-1, p));

    // By default, writing to a pipe without a reader kills the process with SIGPIPE. With the
    // signal ignored the write fails with EPIPE instead, and write_packet can report it as 0.
    unit_support::signal_guard no_sigpipe(SIGPIPE, unit_support::ignore_action());
    fd_pair gone = make_pipe();
    gone.first = unique_fd();
    EXPECT_EQ(0, write_packet(gone.second.get(), p));
    // An empty payload still needs its five header bytes written, so this fails too and must not
    // be taken for nothing to do.
    EXPECT_EQ(0, write_packet(gone.second.get(), make_packet("")));
    EXPECT_EQ(17U, p.len);  // the packet is untouched and still the caller's
}

TEST(FramingTest, EachFrameIsOneWriteRequest) {
    // A datagram-preserving socket shows each write request as one record to one recv.
    for (size_t len : {0U, 17U, 300U, 100000U}) {
        SCOPED_TRACE(len);
        // SOCK_SEQPACKET keeps record boundaries. Had the header and payload been written
        // separately, the first recv would return only 5 bytes.
        fd_pair s = make_socketpair(SOCK_SEQPACKET);
        const std::string payload = filler(len);
        ASSERT_EQ(1, write_packet(s.first.get(), make_packet(payload)));
        // The 64 spare bytes let a record that is too long show up in the returned count, where an
        // exact buffer would silently cut it.
        std::string got(len + 64, '\0');
        ssize_t n = recv(s.second.get(), got.data(), got.size(), MSG_DONTWAIT);
        ASSERT_EQ(static_cast<ssize_t>(len + 5), n);
        got.resize(len + 5);
        EXPECT_TRUE(got == frame(payload));
        // The sender is still open, so -1 means that no second record is queued.
        EXPECT_EQ(-1, recv(s.second.get(), got.data(), got.size(), MSG_DONTWAIT));
    }
}

// A payload longer than a length word can announce (a refused request can grow by up to 9
// bytes when it is rewritten) must not leave with a wrapped length word: the peer would take
// the bytes past the wrapped length for frames of their own.
TEST(FramingTest, APayloadBeyondTheLengthWordIsNotWritten) {
    // One byte more than the growth of 9 described above.
    const size_t len = packet_max_len + 10;
    // Reserved, never touched: reading it would give zero pages, but it must not be read.
    void* mem = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    fd_pair s = make_socketpair();
    // If the packet were written after all, a full socket would make the write return instead of
    // hanging the test, as nobody reads the other end.
    ASSERT_EQ(0, fcntl(s.first.get(), F_SETFL, O_NONBLOCK));
    packet p;
    p.len = len;
    // The packet owns the mapping only for the duration of the call. It has to be released again
    // before p is destroyed, since memory from mmap must go back through munmap and not through
    // the packet's deleter.
    p.data.reset(static_cast<unsigned char*>(mem));
    EXPECT_EQ(0, write_packet(s.first.get(), p));
    (void)p.data.release();
    munmap(mem, len);
    // Not even the header may have gone out: a header without its payload would put the peer out
    // of step.
    EXPECT_EQ(0, unit_support::bytes_waiting(s.second.get()));
}

// ---- Routing by side and the readiness wait ----

using unit_support::four_pipes;

TEST(RoutingTest, WritesGoToTheOtherSide) {
    four_pipes fds;
    const protocol_data setup = fds.setup();
    const packet p = make_packet("x");
    // The origin names the sender, so CLIENT writes to the server's input. The frame is 5 header
    // bytes and 1 of payload, hence the 6.
    EXPECT_EQ(1, write_packet_from(setup, CLIENT, p));
    EXPECT_EQ(6, unit_support::bytes_waiting(fds.server_in.first.get()));
    EXPECT_EQ(0, unit_support::bytes_waiting(fds.client_in.first.get()));
    EXPECT_EQ(1, write_packet_from(setup, SERVER, p));
    EXPECT_EQ(6, unit_support::bytes_waiting(fds.client_in.first.get()));
    // Values outside the two sides are reported as a failed write. The counts below are still 6,
    // which shows that neither pipe received anything.
    EXPECT_EQ(0, write_packet_from(setup, static_cast<origin>(2), p));
    EXPECT_EQ(0, write_packet_from(setup, static_cast<origin>(-1), p));
    EXPECT_EQ(6, unit_support::bytes_waiting(fds.server_in.first.get()));
    EXPECT_EQ(6, unit_support::bytes_waiting(fds.client_in.first.get()));
}

TEST(RoutingTest, ReadsComeFromTheNamedSide) {
    four_pipes fds;
    const protocol_data setup = fds.setup();
    const std::string c = frame("from client");
    const std::string s = frame("from server");
    ASSERT_EQ(dowrite(fds.client_out.second.get(), c.data(), c.size()),
              static_cast<ssize_t>(c.size()));
    ASSERT_EQ(dowrite(fds.server_out.second.get(), s.data(), s.size()),
              static_cast<ssize_t>(s.size()));
    // An unknown side must not take input from either pipe. Both frames are still whole in the
    // reads that follow, which also ask for them in the opposite order to their arrival.
    EXPECT_FALSE(read_packet_from(setup, static_cast<origin>(2)).has_value());
    std::optional<packet> from_server = read_packet_from(setup, SERVER);
    ASSERT_TRUE(from_server.has_value());
    EXPECT_EQ("from server", payload_of(*from_server));
    std::optional<packet> from_client = read_packet_from(setup, CLIENT);
    ASSERT_TRUE(from_client.has_value());
    EXPECT_EQ("from client", payload_of(*from_client));
}

TEST(WaitTest, TheServerIsReportedFirstWhenBothAreReady) {
    four_pipes fds;
    const protocol_data setup = fds.setup();
    ASSERT_EQ(1, write(fds.client_out.second.get(), "c", 1));
    EXPECT_EQ(CLIENT, wait_for_incoming(setup));
    ASSERT_EQ(1, write(fds.server_out.second.get(), "s", 1));
    EXPECT_EQ(SERVER, wait_for_incoming(setup));
    // The wait does not consume anything, so asking again gives the same side until somebody reads
    // it.
    EXPECT_EQ(SERVER, wait_for_incoming(setup));
    // Not watching the server: the client's input is reported.
    EXPECT_EQ(CLIENT, wait_for_incoming(setup, false));
}

TEST(WaitTest, AnEndedStreamCountsAsReady) {
    four_pipes fds;
    const protocol_data setup = fds.setup();
    // Dropping the last write end makes the read end report its end. The wait has to return for
    // that as well, or a caller would never get to the read that discovers it.
    fds.server_out.second = unique_fd();
    EXPECT_EQ(SERVER, wait_for_incoming(setup));
    fds.client_out.second = unique_fd();
    EXPECT_EQ(SERVER, wait_for_incoming(setup));
    EXPECT_EQ(CLIENT, wait_for_incoming(setup, false));
}

TEST(WaitTest, BlocksUntilInputArrives) {
    four_pipes fds;
    const protocol_data setup = fds.setup();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)write(fds.client_out.second.get(), "c", 1);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CLIENT, wait_for_incoming(setup));
    // The clock starts after the thread was created, so part of its 50 ms may already have passed.
    // The 10 ms of slack allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    sender.join();
}

// A wait built on select could not handle these descriptors, since a fd_set has room for 0 to 1023
// only.
TEST(WaitTest, DescriptorsAbove1024AreWatched) {
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // Descriptor 1400 can exist only below the soft limit. The limit is raised when the hard limit
    // allows it and the test is skipped otherwise; the raised limit stays in force for the rest of
    // the process.
    if (limit.rlim_cur < 1500) {
        if (limit.rlim_max < 1500)
            GTEST_SKIP() << "descriptor limit below 1500";
        limit.rlim_cur = 1500;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    four_pipes fds;
    // The duplicates refer to the same pipes as the low descriptors, so bytes written to the
    // original write ends show up on 1400 and 1401.
    unique_fd high_client(dup2(fds.client_out.first.get(), 1400));
    unique_fd high_server(dup2(fds.server_out.first.get(), 1401));
    ASSERT_TRUE(high_client && high_server);
    protocol_data setup = fds.setup();
    setup.client_out = high_client.get();
    setup.server_out = high_server.get();
    ASSERT_EQ(1, write(fds.client_out.second.get(), "c", 1));
    EXPECT_EQ(CLIENT, wait_for_incoming(setup));
    ASSERT_EQ(1, write(fds.server_out.second.get(), "s", 1));
    EXPECT_EQ(SERVER, wait_for_incoming(setup));
}

// ---- The relay loop, do_protocol, in a child between test peers ----

std::string capture(const char* name) {
    return unit_support::read_fixture(name);
}

// The expected bytes are the sent bytes themselves, so a relay that decoded an accepted message
// and encoded it differently would fail here.
TEST(RelayTest, AcceptedCapturesReachTheServerByteForByte) {
    // Every request of the captures carries user alice; the server's replies go back.
    for (const char* name : {"info.bin", "x-run.bin"}) {
        SCOPED_TRACE(name);
        const std::string client_bytes = capture(name);
        const std::string server_bytes =
            frame_of({{"xfiles", "7"}, {"func", "protocol"}}) + frame_of({{"func", "release"}});
        filter_session session("alice", true);
        session.start();
        session.client_send(client_bytes);
        session.server_send(server_bytes);
        EXPECT_EQ(to_hex(client_bytes), to_hex(session.server_read(client_bytes.size())));
        EXPECT_EQ(to_hex(server_bytes), to_hex(session.client_read(server_bytes.size())));
        // The client's end is what lets the relay return, so it must come before finish, which
        // waits for the child.
        session.client_close();
        child_outcome out = session.finish();
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(0, out.status);
        EXPECT_EQ("", out.err);  // nothing is traced about relayed messages
        EXPECT_EQ("", session.server_rest());
        EXPECT_EQ("", session.client_rest());
    }
}

TEST(RelayTest, WrongCheckBytesAreMendedInBothDirections) {
    const std::string payload = unit_support::encode_entries({{"user", "alice"}, {"func", "x"}});
    std::string bad = frame(payload);
    // Exclusive or with a nonzero value changes the byte whatever it was. This payload is 26
    // bytes, so its check byte 1A becomes 40.
    bad[0] = static_cast<char>(bad[0] ^ 0x5A);
    filter_session session("alice");
    session.start();
    session.client_send(bad);
    session.server_send(bad);
    EXPECT_EQ(to_hex(frame(payload)), to_hex(session.server_read(bad.size())));
    EXPECT_EQ(to_hex(frame(payload)), to_hex(session.client_read(bad.size())));
    session.client_close();
    EXPECT_EQ(0, session.finish().status);
}

TEST(RelayTest, TheServerIsServedFirstWhenBothSidesAreReady) {
    // One pipe carries what the filter writes to either side, so it shows the order.
    fd_pair client = make_pipe();
    fd_pair server = make_pipe();
    fd_pair out = make_pipe();
    const std::string c1 = frame_of({{"user", "alice"}, {"func", "c1"}});
    const std::string c2 = frame_of({{"func", "c2"}});
    const std::string s1 = frame_of({{"func", "s1"}});
    const std::string s2 = frame_of({{"func", "s2"}});
    const std::string client_bytes = c1 + c2;
    const std::string server_bytes = s1 + s2;
    ASSERT_EQ(static_cast<ssize_t>(client_bytes.size()),
              write(client.second.get(), client_bytes.data(), client_bytes.size()));
    // The server's write end stays open for the whole test. If it were closed, the relay would end
    // after the server's frames and c1 and c2 would never appear.
    ASSERT_EQ(static_cast<ssize_t>(server_bytes.size()),
              write(server.second.get(), server_bytes.data(), server_bytes.size()));
    client.second = unique_fd();  // the client's stream ends after its two frames

    protocol_data setup;
    setup.client_out = client.first.get();
    setup.server_out = server.first.get();
    // The same descriptor serves as both outputs, so the order of the writes survives as the order
    // of the bytes in one pipe.
    setup.client_in = out.second.get();
    setup.server_in = out.second.get();
    setup.user = "alice";
    child_process child([setup] {
        do_protocol(setup);
        return 0;
    });
    // The child has its own copy of this end. The test's copy must go before the read, or the pipe
    // would not end when the child exits.
    out.second = unique_fd();
    EXPECT_EQ(to_hex(s1 + s2 + c1 + c2), to_hex(unit_support::read_to_end(out.first.get())));
    child_outcome result = child.wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.status);
}

TEST(RelayTest, TheRelayEndsWhenTheServerCloses) {
    // The server's last frame still reaches the client; queued client frames are not read.
    const std::string s1 = frame_of({{"func", "s1"}});
    filter_session session("alice");
    session.server_send(s1);
    session.server_close();
    session.client_send(frame_of({{"user", "alice"}, {"func", "queued"}}));
    // Starting only after both sides are filled and the server is closed means the first wait
    // already finds all of it, so the result does not depend on timing.
    session.start();
    EXPECT_EQ(to_hex(s1), to_hex(session.client_read(s1.size())));
    child_outcome out = session.finish();
    EXPECT_EQ(0, out.status);
    EXPECT_EQ("", session.server_rest());
}

TEST(RelayTest, AFrameCutShortIsNeverForwarded) {
    const std::string whole = frame_of({{"user", "alice"}, {"func", "user-info"}});
    // 1 and 4 stop inside the header and 5 right after it. 20 is the header plus the complete
    // 15-byte user entry, so even a fragment that already shows the right user is held back. The
    // exit status stays 0, as a cut stream is treated as an ordinary end.
    for (size_t cut : {1U, 4U, 5U, 6U, 20U}) {
        SCOPED_TRACE(cut);
        filter_session session("alice");
        session.start();
        session.client_send(whole.substr(0, cut));
        session.client_close();
        child_outcome out = session.finish();
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(0, out.status);
        EXPECT_EQ("", session.server_rest());
    }
}

TEST(RelayTest, MessagesWithoutUserLeaveTheCheckPending) {
    // An empty message and one without user go on unchanged; a later wrong user is refused,
    // after the earlier ones have reached the server.
    const std::string empty = frame("");
    // The key "User" differs from "user" in case and so does not count as a user entry, although
    // its value would be refused.
    const std::string no_user = frame_of({{"func", "protocol"}, {"User", "bob"}});
    const std::vector<entry> refused = {{"user", "bob"}, {"func", "user-info"}};
    filter_session session("alice");
    session.start();
    session.client_send(empty + no_user + frame_of(refused));
    session.client_close();
    // Only the value of func changes; the user entry and the order of the entries are kept.
    const std::string rewritten = frame_of({{"user", "bob"}, {"func", "user-help"}});
    EXPECT_EQ(to_hex(hex("00 00 00 00 00") + no_user + rewritten), to_hex(session.server_rest()));
    EXPECT_EQ(121U, session.client_rest().size());
    EXPECT_EQ(0, session.finish().status);
}

TEST(RelayTest, EveryClientMessageIsCheckedAfterAcceptedOnes) {
    const std::string accepted = frame_of({{"user", "alice"}, {"func", "user-info"}});
    // Here the user entry comes last, so the check has to look through the whole message. The
    // rewriting also shortens the func value from 10 to 9 characters, so the length word and the
    // check byte must be worked out again.
    const std::string later = frame_of({{"func", "user-files"}, {"user", "root"}});
    filter_session session("alice");
    session.start();
    session.client_send(accepted);
    // Reading the first message back before sending the next proves that it was accepted and
    // forwarded on its own, before the refused one arrived.
    EXPECT_EQ(to_hex(accepted), to_hex(session.server_read(accepted.size())));
    session.client_send(later);
    session.client_close();
    EXPECT_EQ(to_hex(frame_of({{"func", "user-help"}, {"user", "root"}})),
              to_hex(session.server_rest()));
    EXPECT_EQ(121U, session.client_rest().size());
    EXPECT_EQ(0, session.finish().status);
}

TEST(RelayTest, ServerMessagesAreNeverDecoded) {
    // A server message naming another user, and one that is not even well formed, go on.
    const std::string other_user = frame_of({{"user", "root"}, {"func", "x"}});
    // The bytes "abc" have no terminating null. A client message ending inside a key like this
    // stops the process, as the first case of the next test shows.
    const std::string malformed = frame(hex("61 62 63"));
    filter_session session("alice");
    session.start();
    session.server_send(other_user + malformed);
    EXPECT_EQ(to_hex(other_user + malformed),
              to_hex(session.client_read(other_user.size() + malformed.size())));
    session.client_close();
    EXPECT_EQ(0, session.finish().status);
}

TEST(RelayTest, AMalformedClientMessageEndsTheProcessAndReachesNobody) {
    struct malformed_case {
        const char* payload;
        const char* message;
    };
    // Each payload breaks off at a later step of reading an entry: a key without its null, a key
    // with no length word after it, one data byte with no room left for the closing null, and a
    // byte 79 where that null belongs.
    const malformed_case cases[] = {
        {"75 73 65 72", "packet_to_pair(): Packet ended before key was read\n"},
        {"61 62 63 00", "packet_to_pair(): No room for data after key\n"},
        {"61 00 01 00 00 00 78", "packet_to_pair(): Data doesn't fit in packet\n"},
        {"61 00 01 00 00 00 78 79", "packet_to_pair(): Data isn't followed by null\n"},
    };
    const std::string accepted = frame_of({{"user", "alice"}});
    for (const auto& c : cases) {
        for (bool after_accepted : {false, true}) {
            SCOPED_TRACE(std::string(c.message) + (after_accepted ? " after an accepted one" : ""));
            // The user entry comes first and matches: the rest must still be judged.
            const std::string bad =
                frame(unit_support::encode_entries({{"user", "alice"}}) + hex(c.payload));
            filter_session session("alice", true);
            session.start();
            session.client_send((after_accepted ? accepted : "") + bad);
            // The test leaves the client's stream open: the process has to end by itself with
            // status 1.
            child_outcome out = session.finish();
            EXPECT_TRUE(out.exited);
            EXPECT_EQ(1, out.status);
            EXPECT_EQ(c.message, out.err);
            // An accepted message sent just before still reaches the server, while no byte of the
            // malformed one does, not even its valid user entry.
            EXPECT_EQ(to_hex(after_accepted ? accepted : ""), to_hex(session.server_rest()));
            EXPECT_EQ("", session.client_rest());
        }
    }
}

}  // namespace
