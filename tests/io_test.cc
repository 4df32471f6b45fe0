// Descriptors and streams: full-length reads and writes through small buffers and partial
// writes, interrupted calls repeated, full and empty non-blocking descriptors waited out, one
// write request for all the buffers of a write, and the owned descriptor.
#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "support/unit_io.h"

namespace {

using unit_support::fd_pair;
using unit_support::make_pipe;
using unit_support::make_socketpair;
using unit_support::signal_guard;

// A pattern in which a lost, repeated or misplaced byte shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

void set_nonblocking(int fd) {
    ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
}

// Fills a non-blocking pipe until the system refuses even one byte, and returns what went in.
// The refusal of the last byte (EAGAIN) is the premise of the tests that use it.
std::string fill_pipe(int fd) {
    std::string already;
    const std::string chunk(4096, 'f');
    for (;;) {
        ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        already.append(chunk, 0, static_cast<size_t>(n));
    }
    while (write(fd, chunk.data(), 1) == 1)
        already += 'f';
    EXPECT_EQ(EAGAIN, errno);
    return already;
}

// Reads fd until count bytes have come, in reads of at most piece bytes with a pause after
// each, so that a writer on the other end keeps finding its buffer full.
std::string drain_slowly(int fd, size_t count, size_t piece, std::chrono::microseconds pause) {
    std::string got;
    std::string buf(piece, '\0');
    while (got.size() < count) {
        if (!unit_support::readable_within(fd, 5000))
            break;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        got.append(buf, 0, static_cast<size_t>(n));
        std::this_thread::sleep_for(pause);
    }
    return got;
}

// ---- Full-length reads and writes ----

TEST(ReadFullTest, CollectsManySmallWritesIntoTheFullCount) {
    fd_pair p = make_pipe();
    const std::string sent = pattern(size_t{256} * 1024);
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, sent.size() - at);
            ASSERT_EQ(static_cast<ssize_t>(n), write(p.second.get(), sent.data() + at, n));
        }
    });
    fd_stream in(p.first.get(), -1);
    std::string got(sent.size(), '\0');
    EXPECT_EQ(static_cast<ssize_t>(sent.size()), read_full(in, got.data(), got.size()));
    writer.join();
    EXPECT_TRUE(got == sent);
}

TEST(ReadFullTest, ReturnsWhatArrivedWhenTheStreamEnds) {
    struct eof_case {
        std::string sent;
        size_t asked;
    };
    const eof_case cases[] = {{"", 10}, {"abc", 10}, {"abcdefghi", 10}, {"x", 2}, {"xy", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        fd_pair p = make_pipe();
        ASSERT_EQ(static_cast<ssize_t>(c.sent.size()),
                  write(p.second.get(), c.sent.data(), c.sent.size()));
        p.second.reset();
        fd_stream in(p.first.get(), -1);
        std::string got(c.asked, '\0');
        ASSERT_EQ(static_cast<ssize_t>(c.sent.size()), read_full(in, got.data(), c.asked));
        EXPECT_EQ(c.sent, got.substr(0, c.sent.size()));
    }
}

TEST(ReadSomeTest, ReturnsOneReadsWorthWithoutWaitingForTheCount) {
    fd_pair p = make_pipe();
    ASSERT_EQ(3, write(p.second.get(), "abc", 3));
    char buf[10];
    EXPECT_EQ(3, fd_read_some(p.first.get(), buf, sizeof buf));
    EXPECT_EQ("abc", std::string(buf, 3));
    p.second.reset();
    EXPECT_EQ(0, fd_read_some(p.first.get(), buf, sizeof buf));
}

TEST(WriteAllTest, SendsTheFullCountThroughASmallBuffer) {
    fd_pair s = make_socketpair();
    unit_support::set_send_buffer(s.first.get(), 4096);
    const std::string sent = pattern(size_t{512} * 1024);
    std::string got;
    std::thread reader([&] { got = unit_support::read_for(s.second.get(), sent.size()); });
    EXPECT_TRUE(fd_write_all(s.first.get(), sent.data(), sent.size()));
    reader.join();
    EXPECT_TRUE(got == sent);
}

TEST(WriteAllTest, SendsEveryBufferAcrossPartialWrites) {
    fd_pair s = make_socketpair();
    unit_support::set_send_buffer(s.first.get(), 4096);
    std::string head = "HEAD!";
    std::string body = pattern(size_t{1024} * 1024);
    std::string tail = pattern(100);
    iovec iov[5] = {{head.data(), head.size()},
                    {nullptr, 0},
                    {body.data(), body.size()},
                    {tail.data(), tail.size()},
                    {nullptr, 0}};
    const std::string expected = head + body + tail;

    // The reader drains slowly, in small pieces, so that each writev takes only part.
    std::string got;
    std::thread reader([&] {
        got = drain_slowly(s.second.get(), expected.size(), 1000, std::chrono::microseconds(50));
    });
    EXPECT_TRUE(fd_write_all(s.first.get(), iov, 5));
    reader.join();
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
}

TEST(WriteAllTest, AllTheBuffersGoAsOneWriteRequest) {
    // A socket that keeps record boundaries shows each write request as one record.
    fd_pair s = make_socketpair(SOCK_SEQPACKET);
    std::string a = "header";
    std::string b = pattern(100000);
    std::string c = "tail";
    iovec iov[4] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}};
    ASSERT_TRUE(fd_write_all(s.first.get(), iov, 4));
    std::string got(200000, '\0');
    ssize_t n = recv(s.second.get(), got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(static_cast<ssize_t>(a.size() + b.size() + c.size()), n);
    got.resize(static_cast<size_t>(n));
    EXPECT_TRUE(got == a + b + c);
    EXPECT_EQ(-1, recv(s.second.get(), got.data(), got.size(), MSG_DONTWAIT));
}

TEST(IoTest, FailedCallsReportFailure) {
    char buf[8] = "abcdefg";
    errno = 0;
    EXPECT_EQ(-1, fd_read_some(-1, buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);
    errno = 0;
    EXPECT_FALSE(fd_write_all(-1, buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);
    fd_stream bad(-1, -1);
    EXPECT_EQ(-1, read_full(bad, buf, sizeof buf));

    // A pipe whose reader has gone, with the broken-pipe signal ignored: EPIPE.
    signal_guard no_sigpipe(SIGPIPE, unit_support::ignore_action());
    fd_pair p = make_pipe();
    p.first.reset();
    errno = 0;
    EXPECT_FALSE(fd_write_all(p.second.get(), buf, sizeof buf));
    EXPECT_EQ(EPIPE, errno);
}

TEST(IoTest, NothingToTransferMakesNoSystemCall) {
    // On an invalid or closed descriptor any read or write would fail with EBADF.
    char buf[1] = {'x'};
    fd_pair p = make_pipe();
    const int closed = p.first.release();
    ASSERT_EQ(0, close(closed));
    for (int fd : {-1, closed}) {
        SCOPED_TRACE(fd);
        errno = 0;
        EXPECT_TRUE(fd_write_all(fd, buf, 0));
        iovec empty[2] = {{buf, 0}, {buf, 0}};
        EXPECT_TRUE(fd_write_all(fd, empty, 2));
        EXPECT_TRUE(fd_write_all(fd, empty, 0));
        fd_stream s(fd, fd);
        EXPECT_EQ(0, read_full(s, buf, 0));
        EXPECT_EQ(0, errno);
    }
}

TEST(FdStreamTest, ReadsOneDescriptorAndWritesTheOther) {
    fd_pair in = make_pipe();
    fd_pair out = make_pipe();
    fd_stream s(in.first.get(), out.second.get());
    EXPECT_EQ(in.first.get(), s.input_fd());
    EXPECT_FALSE(s.has_input_without_waiting(false));

    ASSERT_EQ(2, write(in.second.get(), "in", 2));
    char buf[8];
    EXPECT_EQ(2, s.read_some(buf, sizeof buf));
    EXPECT_EQ("in", std::string(buf, 2));

    std::string text = "out";
    iovec iov{text.data(), text.size()};
    EXPECT_TRUE(s.write_all(&iov, 1));
    EXPECT_EQ("out", unit_support::read_for(out.first.get(), 3, 1000));
    EXPECT_EQ(0, unit_support::bytes_waiting(in.first.get()));
}

// ---- Full and empty non-blocking descriptors ----

TEST(NonBlockingTest, WriteAllWaitsForAFullPipeToDrain) {
    // Each write finds the pipe full (EAGAIN) until the slow reader makes room; a write that
    // gave up there would cut the bytes short.
    fd_pair p = make_pipe();
    set_nonblocking(p.second.get());
    const std::string already = fill_pipe(p.second.get());
    ASSERT_FALSE(already.empty());

    const std::string sent = pattern(100005);
    const std::string expected = already + sent;
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = drain_slowly(p.first.get(), expected.size(), 4096, std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(fd_write_all(p.second.get(), sent.data(), sent.size()));
    reader.join();
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
}

TEST(NonBlockingTest, ReadSomeWaitsForDataOnAnEmptyPipe) {
    fd_pair p = make_pipe();
    set_nonblocking(p.first.get());
    char buf[16];
    // The premise: a plain read of the empty pipe fails at once.
    errno = 0;
    ASSERT_EQ(-1, read(p.first.get(), buf, sizeof buf));
    ASSERT_EQ(EAGAIN, errno);

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(4, write(p.second.get(), "late", 4));
    });
    EXPECT_EQ(4, fd_read_some(p.first.get(), buf, sizeof buf));
    writer.join();
    EXPECT_EQ("late", std::string(buf, 4));

    // And waits for the end of the stream, which it then reports.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.second.reset();
    });
    EXPECT_EQ(0, fd_read_some(p.first.get(), buf, sizeof buf));
    closer.join();
}

TEST(NonBlockingTest, ReadFullCollectsAFrameThatArrivesInPieces) {
    fd_pair s = make_socketpair();
    set_nonblocking(s.first.get());
    const std::string sent = pattern(30000);
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 7000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            size_t n = std::min<size_t>(7000, sent.size() - at);
            ASSERT_EQ(static_cast<ssize_t>(n), write(s.second.get(), sent.data() + at, n));
        }
    });
    fd_stream in(s.first.get(), s.first.get());
    std::string got(sent.size(), '\0');
    EXPECT_EQ(static_cast<ssize_t>(sent.size()), read_full(in, got.data(), got.size()));
    writer.join();
    EXPECT_TRUE(got == sent);
}

// ---- Interrupted calls ----

// A handler installed without SA_RESTART makes a blocked call return early (EINTR, or a
// partial count); the functions must go on until the count is done.
std::atomic<int> signals_caught{0};

void count_signal(int /*signo*/) {
    signals_caught.fetch_add(1);
}

class InterruptTest : public ::testing::Test {
  protected:
    static struct sigaction interrupting_action() {
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: blocked calls are interrupted
        return action;
    }

    // Interrupts the test's thread every few milliseconds until stop_interrupting.
    void start_interrupting() {
        interrupter_ = std::thread([this, target = pthread_self()] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                (void)pthread_kill(target, SIGUSR1);
            }
        });
    }

    void stop_interrupting() {
        stop_ = true;
        if (interrupter_.joinable())
            interrupter_.join();
    }

    void SetUp() override { signals_caught = 0; }
    void TearDown() override { stop_interrupting(); }

    signal_guard handler_{SIGUSR1, interrupting_action()};
    std::atomic<bool> stop_{false};
    std::thread interrupter_;
};

TEST_F(InterruptTest, ASignalDoesInterruptABlockedReadAndWrite) {
    // The premise of the tests below: plain calls fail with EINTR in this setup.
    fd_pair p = make_pipe();
    start_interrupting();
    char c;
    errno = 0;
    EXPECT_EQ(-1, read(p.first.get(), &c, 1));
    EXPECT_EQ(EINTR, errno);

    set_nonblocking(p.second.get());
    (void)fill_pipe(p.second.get());
    ASSERT_EQ(0, fcntl(p.second.get(), F_SETFL, 0));
    errno = 0;
    EXPECT_EQ(-1, write(p.second.get(), &c, 1));
    EXPECT_EQ(EINTR, errno);
}

TEST_F(InterruptTest, InterruptedReadsAreRepeated) {
    fd_pair p = make_pipe();
    const std::string sent = pattern(3000);
    start_interrupting();
    std::thread writer([&] {
        // Let the reader block and be interrupted, then send in pieces with pauses between.
        for (size_t at = 0; at < sent.size(); at += 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ASSERT_EQ(1000, write(p.second.get(), sent.data() + at, 1000));
        }
    });
    fd_stream in(p.first.get(), -1);
    std::string got(sent.size(), '\0');
    EXPECT_EQ(static_cast<ssize_t>(sent.size()), read_full(in, got.data(), got.size()));
    writer.join();
    stop_interrupting();
    EXPECT_TRUE(got == sent);
    EXPECT_GE(signals_caught.load(), 10);
}

TEST_F(InterruptTest, InterruptedWritesAreRepeated) {
    // The pipe starts full, so the first write blocks before taking any byte (EINTR); the
    // reader then drains slowly, so later writes block again part-way (partial counts).
    fd_pair p = make_pipe();
    set_nonblocking(p.second.get());
    const std::string already = fill_pipe(p.second.get());
    ASSERT_EQ(0, fcntl(p.second.get(), F_SETFL, 0));

    const std::string sent = pattern(size_t{512} * 1024);
    const std::string expected = already + sent;
    start_interrupting();
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = drain_slowly(p.first.get(), expected.size(), 65536, std::chrono::milliseconds(10));
    });
    EXPECT_TRUE(fd_write_all(p.second.get(), sent.data(), sent.size()));
    reader.join();
    stop_interrupting();
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
    EXPECT_GE(signals_caught.load(), 20);
}

TEST_F(InterruptTest, TheWaitsOnNonBlockingDescriptorsAreRepeatedToo) {
    // Interrupted while waiting for an empty pipe to fill or a full one to drain.
    fd_pair in = make_pipe();
    set_nonblocking(in.first.get());
    fd_pair out = make_pipe();
    set_nonblocking(out.second.get());
    const std::string already = fill_pipe(out.second.get());
    const std::string sent = pattern(100005);
    const std::string expected = already + sent;

    start_interrupting();
    std::string got;
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(4, write(in.second.get(), "late", 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = drain_slowly(out.first.get(), expected.size(), 4096, std::chrono::milliseconds(2));
    });
    char buf[16];
    EXPECT_EQ(4, fd_read_some(in.first.get(), buf, sizeof buf));
    const int caught_reading = signals_caught.load();
    EXPECT_TRUE(fd_write_all(out.second.get(), sent.data(), sent.size()));
    peer.join();
    stop_interrupting();
    EXPECT_EQ("late", std::string(buf, 4));
    EXPECT_GE(caught_reading, 10);
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
}

// ---- The owned descriptor ----

// A wait within bounds: the end of the watched stream (a pipe's writer gone, a socket's
// peer that has stopped writing or closed) ends it, bytes waiting there do not and are left
// to read, the deadline ends it, and what the waited descriptor shows comes first.
TEST(BoundedWaitTest, WatchedEndDeadlineAndReadinessTable) {
    using namespace std::chrono_literals;
    struct bounded_case {
        const char* what;
        bool socket;  // the watched stream is a socket pair, else a pipe
        bool bytes;   // bytes wait on the watched stream
        int end;      // 0: none; 1: the writer closes; 2: a socket peer's SHUT_WR
        bool ready;   // the waited descriptor has input
        wait_end expected;
    };
    const bounded_case cases[] = {
        {"pipe still open", false, false, 0, false, wait_end::timed_out},
        {"pipe with bytes still open", false, true, 0, false, wait_end::timed_out},
        {"pipe's writer gone", false, false, 1, false, wait_end::watched_ended},
        {"pipe's writer gone after bytes", false, true, 1, false, wait_end::watched_ended},
        {"socket with bytes still open", true, true, 0, false, wait_end::timed_out},
        {"socket's peer stopped writing", true, false, 2, false, wait_end::watched_ended},
        {"socket's peer stopped writing after bytes", true, true, 2, false,
         wait_end::watched_ended},
        {"socket's peer closed", true, false, 1, false, wait_end::watched_ended},
        {"waited descriptor ready as the watched one ends", false, false, 1, true, wait_end::ready},
        {"waited descriptor ready, watched open", true, true, 0, true, wait_end::ready},
    };
    for (const bounded_case& c : cases) {
        SCOPED_TRACE(c.what);
        fd_pair waited = make_pipe();
        fd_pair watched = c.socket ? make_socketpair() : make_pipe();
        // The pipe is read at first and written at second; the socket pair used the same way.
        const int reader = watched.first.get();
        if (c.bytes) {
            ASSERT_TRUE(fd_write_all(watched.second.get(), "abc", 3));
        }
        if (c.end == 1) {
            watched.second = testlib::unique_fd();
        } else if (c.end == 2) {
            ASSERT_EQ(0, shutdown(watched.second.get(), SHUT_WR));
        }
        if (c.ready) {
            ASSERT_TRUE(fd_write_all(waited.second.get(), "x", 1));
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(c.expected, wait_until(waited.first.get(), POLLIN, {reader, started + 100ms}));
        if (c.expected == wait_end::timed_out) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        }
        if (c.bytes) {
            char buf[8];
            EXPECT_EQ(3, ::read(reader, buf, sizeof buf)) << "the watched bytes are left";
        }
    }
}

TEST(BoundedWaitTest, WithoutAWatchOrADeadlineItWaitsForReadiness) {
    fd_pair p = make_pipe();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)fd_write_all(p.second.get(), "x", 1);
    });
    EXPECT_EQ(wait_end::ready, wait_until(p.first.get(), POLLIN, wait_bounds{}));
    writer.join();
}

// A stream over non-blocking descriptors whose peer takes nothing (a full pipe) or sends
// nothing (an empty one): the watched end ends its wait, the call fails with
// watched_stream_ended, and bytes waiting on the watched descriptor are left there. The
// input is watched on a pipe's read end (its writer goes), the reader on a write end (its
// reader goes).
TEST(FdStreamTest, WatchedEndEndsAWaitForThePeer) {
    for (const watched_end kind : {watched_end::input, watched_end::reader}) {
        for (const bool writing : {true, false}) {
            const bool input = kind == watched_end::input;
            SCOPED_TRACE(
                std::string(writing ? "a write to a full pipe" : "a read of an empty pipe") +
                (input ? ", the input watched" : ", the reader watched"));
            fd_pair peer = make_pipe();
            fd_pair watched = make_pipe();
            if (writing) {
                ASSERT_TRUE(make_nonblocking(peer.second.get()));
                ASSERT_FALSE(fill_pipe(peer.second.get()).empty());
            } else {
                ASSERT_TRUE(make_nonblocking(peer.first.get()));
            }
            ASSERT_TRUE(fd_write_all(watched.second.get(), "abc", 3));
            const int watched_fd = input ? watched.first.get() : watched.second.get();
            fd_stream s(peer.first.get(), peer.second.get(),
                        {watched_fd, wait_bounds{}.deadline, kind});
            std::thread closer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                (input ? watched.second : watched.first).reset();
            });
            errno = 0;
            char buf[8] = "x";
            iovec iov{buf, 1};
            if (writing) {
                EXPECT_FALSE(s.write_all(&iov, 1));
            } else {
                EXPECT_EQ(-1, s.read_some(buf, sizeof buf));
            }
            EXPECT_EQ(watched_stream_ended, errno);
            closer.join();
            if (input) {
                EXPECT_EQ(3, ::read(watched.first.get(), buf, sizeof buf))
                    << "the watched bytes are left";
            }
        }
    }
}

// A client that has only stopped writing is still there to read: watching its reader, a
// wait goes on until its deadline; watching its input, the same end cuts the wait short.
TEST(BoundedWaitTest, APeerThatStopsWritingStillReads) {
    for (const watched_end kind : {watched_end::input, watched_end::reader}) {
        SCOPED_TRACE(kind == watched_end::input ? "the input watched" : "the reader watched");
        fd_pair client = make_socketpair();
        fd_pair idle = make_pipe();
        ASSERT_EQ(0, ::shutdown(client.second.get(), SHUT_WR));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        EXPECT_EQ(kind == watched_end::input ? wait_end::watched_ended : wait_end::timed_out,
                  wait_until(idle.first.get(), POLLIN, {client.first.get(), deadline, kind}));
    }
}

// One socket for a client's input and output (a socket pair, as an sshd without pipes or
// inetd gives it; a TCP connection): watching its reader, only a peer that has closed both
// ways has gone. A peer that has stopped writing, whether it then holds its end or not yet,
// is still there. A TCP peer's close shows as its end of writing alone (a FIN), so it is
// seen only once a write to it fails.
TEST(BoundedWaitTest, ASocketPeerHasGoneOnlyWhenClosedBothWays) {
    using namespace std::chrono_literals;
    enum class peer_does : uint8_t { nothing, shut_wr, shut_rdwr, shut_wr_then_close, close };
    struct socket_case {
        const char* what;
        bool tcp;
        peer_does does;
        wait_end expected;
    };
    const socket_case cases[] = {
        {"socket pair, peer still there", false, peer_does::nothing, wait_end::timed_out},
        {"socket pair, peer stopped writing", false, peer_does::shut_wr, wait_end::timed_out},
        {"socket pair, peer shut down both ways", false, peer_does::shut_rdwr,
         wait_end::watched_ended},
        {"socket pair, peer stopped writing then closed", false, peer_does::shut_wr_then_close,
         wait_end::watched_ended},
        {"socket pair, peer closed", false, peer_does::close, wait_end::watched_ended},
        {"TCP, peer stopped writing", true, peer_does::shut_wr, wait_end::timed_out},
        {"TCP, peer closed", true, peer_does::close, wait_end::timed_out},
    };
    for (const socket_case& c : cases) {
        SCOPED_TRACE(c.what);
        fd_pair client;
        if (c.tcp) {
            testlib::loopback_listener listener;
            ASSERT_TRUE(listener.ok());
            client.second = testlib::connect_loopback(listener.port());
            client.first = listener.accept_fd();
            ASSERT_TRUE(client.first && client.second);
        } else {
            client = make_socketpair();
        }
        ASSERT_TRUE(fd_write_all(client.second.get(), "abc", 3));
        switch (c.does) {
            case peer_does::nothing:
                break;
            case peer_does::shut_wr:
                ASSERT_EQ(0, ::shutdown(client.second.get(), SHUT_WR));
                break;
            case peer_does::shut_rdwr:
                ASSERT_EQ(0, ::shutdown(client.second.get(), SHUT_RDWR));
                break;
            case peer_does::shut_wr_then_close:
                ASSERT_EQ(0, ::shutdown(client.second.get(), SHUT_WR));
                client.second.reset();
                break;
            case peer_does::close:
                client.second.reset();
                break;
        }
        fd_pair idle = make_pipe();
        const auto deadline = std::chrono::steady_clock::now() + 100ms;
        EXPECT_EQ(c.expected, wait_until(idle.first.get(), POLLIN,
                                         {client.first.get(), deadline, watched_end::reader}));
        char buf[8];
        EXPECT_EQ(3, ::read(client.first.get(), buf, sizeof buf)) << "the client's bytes are left";
    }
}

TEST(UniqueFdTest, ClosesItsDescriptorOnceWhenDestroyed) {
    fd_pair p = make_pipe();
    unique_fd original(p.first.release());
    const int fd = original.get();
    {
        unique_fd moved(std::move(original));
        EXPECT_FALSE(original);  // NOLINT(bugprone-use-after-move): a moved-from one is empty
        EXPECT_EQ(-1, original.get());
        EXPECT_EQ(fd, moved.get());
        EXPECT_NE(-1, fcntl(fd, F_GETFD));
    }
    errno = 0;
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);

    // Assigning closes the descriptor held before; release gives it up unclosed.
    unique_fd a(dup(p.second.get()));
    const int old = a.get();
    a = unique_fd(dup(p.second.get()));
    EXPECT_EQ(-1, fcntl(old, F_GETFD));
    const int kept = a.release();
    EXPECT_FALSE(a);
    EXPECT_NE(-1, fcntl(kept, F_GETFD));
    EXPECT_EQ(0, close(kept));

    // Moving one into another closes the target's descriptor and empties the source.
    unique_fd b(dup(p.second.get()));
    unique_fd c(dup(p.second.get()));
    const int b_fd = b.get();
    const int c_fd = c.get();
    c = std::move(b);
    EXPECT_EQ(-1, fcntl(c_fd, F_GETFD));
    EXPECT_EQ(b_fd, c.get());
    EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)
    // Assigning one to itself keeps the descriptor open.
    unique_fd& same = c;
    c = std::move(same);
    EXPECT_EQ(b_fd, c.get());
    EXPECT_NE(-1, fcntl(b_fd, F_GETFD));

    unique_fd empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(-1, empty.get());
}

// ---- Gathered writes ----

// A stream that keeps each write request it is given as the list of its buffers' contents.
class recording_stream final : public stream {
  public:
    ssize_t read_some(void* /*buf*/, size_t /*count*/) override { return 0; }
    bool write_all(iovec* iov, int iovcnt) override {
        std::vector<std::string> request;
        request.reserve(static_cast<size_t>(iovcnt));
        for (int i = 0; i < iovcnt; ++i) {
            request.emplace_back(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        }
        requests.push_back(request);
        return !fails;
    }
    [[nodiscard]] int input_fd() const override { return -1; }

    std::vector<std::vector<std::string>> requests;
    bool fails = false;
};

iovec span_in(std::string& s, size_t from, size_t n) {
    return {s.data() + from, n};
}

// Spans that continue one another become one buffer; the bytes leave only when written, in
// one request, and the count of bytes written grows with each write that succeeded.
TEST(GatheredWritesTest, ContinuingSpansBecomeOneBufferOfOneRequest) {
    std::string run = pattern(300);
    std::string apart = "apart";
    recording_stream to;
    gathered_writes out(to);
    EXPECT_TRUE(out.write());  // nothing gathered: no request
    EXPECT_TRUE(out.add({span_in(run, 0, 5), span_in(run, 5, 95)}));
    EXPECT_TRUE(out.add({span_in(run, 100, 200)}));
    EXPECT_TRUE(out.add({span_in(apart, 0, 5), span_in(apart, 5, 0)}));
    EXPECT_TRUE(to.requests.empty());
    EXPECT_TRUE(out.write());
    ASSERT_EQ(1U, to.requests.size());
    EXPECT_EQ((std::vector<std::string>{run, apart}), to.requests[0]);
    EXPECT_EQ(305U, out.written());
    to.fails = true;
    EXPECT_TRUE(out.add({span_in(apart, 0, 5)}));
    EXPECT_FALSE(out.write());
    EXPECT_EQ(305U, out.written());
}

// At the bounds, what is gathered leaves first and the frame being added starts the next
// request whole: a frame is never split between requests, however large.
TEST(GatheredWritesTest, TheBoundsNeverSplitAFrame) {
    std::string small = pattern(100);
    std::string large = pattern(gathered_writes::max_bytes + 10);
    std::string header = "HEAD!";
    recording_stream to;
    gathered_writes out(to);
    EXPECT_TRUE(out.add({span_in(small, 0, 100)}));
    EXPECT_TRUE(out.add({span_in(header, 0, 5), span_in(large, 0, large.size())}));
    EXPECT_TRUE(out.write());
    ASSERT_EQ(2U, to.requests.size());
    EXPECT_EQ((std::vector<std::string>{small}), to.requests[0]);
    EXPECT_EQ((std::vector<std::string>{header, large}), to.requests[1]);

    to.requests.clear();
    std::vector<std::string> pieces(gathered_writes::max_spans + 1, "x");
    for (std::string& piece : pieces) {
        EXPECT_TRUE(out.add({span_in(piece, 0, 1)}));
    }
    EXPECT_TRUE(out.write());
    ASSERT_EQ(2U, to.requests.size());
    EXPECT_EQ(static_cast<size_t>(gathered_writes::max_spans), to.requests[0].size());
    EXPECT_EQ(1U, to.requests[1].size());
}

}  // namespace
