// Descriptors and streams: reads and writes through small buffers and partial writes,
// interrupted calls repeated, full non-blocking descriptors waited out by the full-length
// write, the stream over plain descriptors and its end of output, the bounded wait that
// watches the client, and the owned descriptor.
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <memory>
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

// ---- Reads and writes ----

// The timeout of a wait that ends at a deadline: in milliseconds, 0 once it has passed (the
// caller's cue that the wait timed out), none without one, and no overflow for a far one.
TEST(PollTimeoutTest, MillisecondsUntilTheDeadline) {
    using clock = std::chrono::steady_clock;
    EXPECT_EQ(-1, poll_timeout_until(clock::time_point::max()));
    EXPECT_EQ(0, poll_timeout_until(clock::now()));
    EXPECT_EQ(0, poll_timeout_until(clock::now() - std::chrono::seconds(5)));
    const int two_seconds = poll_timeout_until(clock::now() + std::chrono::seconds(2));
    EXPECT_GT(two_seconds, 1000);
    EXPECT_LE(two_seconds, 2000);
    EXPECT_EQ(std::numeric_limits<int>::max(),
              poll_timeout_until(clock::now() + std::chrono::hours(24 * 365 * 100)));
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

TEST(IoTest, FailedCallsReportFailure) {
    char buf[8] = "abcdefg";
    errno = 0;
    EXPECT_EQ(-1, fd_read_some(-1, buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);
    errno = 0;
    EXPECT_FALSE(fd_write_all(-1, buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);
    fd_stream bad(-1, -1);
    EXPECT_EQ(-1, bad.read_some(buf, sizeof buf));
    iovec iov{buf, sizeof buf};
    EXPECT_EQ(-1, bad.write_some(&iov, 1));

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
        EXPECT_EQ(0, errno);
    }
}

TEST(FdStreamTest, ReadsOneDescriptorAndWritesTheOther) {
    fd_pair in = make_pipe();
    fd_pair out = make_pipe();
    fd_stream s(in.first.get(), out.second.get());
    EXPECT_EQ(in.first.get(), s.input_fd());
    EXPECT_EQ(out.second.get(), s.output_fd());
    EXPECT_FALSE(s.has_input_without_waiting(false));

    ASSERT_EQ(2, write(in.second.get(), "in", 2));
    char buf[8];
    EXPECT_EQ(2, s.read_some(buf, sizeof buf));
    EXPECT_EQ("in", std::string(buf, 2));

    std::string text = "out";
    iovec iov{text.data(), text.size()};
    EXPECT_EQ(3, s.write_some(&iov, 1));
    EXPECT_EQ("out", unit_support::read_for(out.first.get(), 3, 1000));
    EXPECT_EQ(0, unit_support::bytes_waiting(in.first.get()));
}

// The end of output: a socket is shut down for writing and still read; a pipe the stream
// owns is closed, and so is its read end with the stream; a pipe owned elsewhere is left
// open (ENOTSUP), as is every descriptor of a stream that owns none.
TEST(FdStreamTest, EndOfOutputAsTheDescriptorAllows) {
    {
        SCOPED_TRACE("a socket");
        fd_pair peer = make_socketpair();
        fd_stream s(peer.first.get(), peer.first.get());
        EXPECT_TRUE(s.end_output());
        char buf[4];
        EXPECT_EQ(0, ::read(peer.second.get(), buf, sizeof buf)) << "the peer sees its end";
        ASSERT_EQ(2, ::write(peer.second.get(), "in", 2));
        EXPECT_EQ(2, s.read_some(buf, sizeof buf)) << "the stream still reads";
    }
    {
        SCOPED_TRACE("pipes it owns");
        fd_pair in = make_pipe();
        fd_pair out = make_pipe();
        auto s = std::make_unique<fd_stream>(unique_fd(in.first.release()),
                                             unique_fd(out.second.release()));
        EXPECT_TRUE(s->end_output());
        EXPECT_EQ(-1, s->output_fd());
        EXPECT_EQ("", unit_support::read_to_end(out.first.get(), 1000))
            << "the reader sees its end";
        s.reset();
        signal_guard no_sigpipe(SIGPIPE, unit_support::ignore_action());
        EXPECT_EQ(-1, ::write(in.second.get(), "x", 1)) << "its read end closed with it";
    }
    {
        SCOPED_TRACE("pipes owned elsewhere");
        fd_pair out = make_pipe();
        fd_stream s(-1, out.second.get());
        errno = 0;
        EXPECT_FALSE(s.end_output());
        EXPECT_EQ(ENOTSUP, errno);
        EXPECT_NE(-1, fcntl(out.second.get(), F_GETFD));
    }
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

// A read of an empty non-blocking pipe never waits: it says so (EAGAIN), and reads what comes
// later and then the end of the stream.
TEST(NonBlockingTest, ReadSomeOfAnEmptyPipeSaysItWouldWait) {
    fd_pair p = make_pipe();
    set_nonblocking(p.first.get());
    char buf[16];
    errno = 0;
    EXPECT_EQ(-1, fd_read_some(p.first.get(), buf, sizeof buf));
    EXPECT_EQ(EAGAIN, errno);
    ASSERT_EQ(4, write(p.second.get(), "late", 4));
    EXPECT_EQ(4, fd_read_some(p.first.get(), buf, sizeof buf));
    EXPECT_EQ("late", std::string(buf, 4));
    p.second.reset();
    EXPECT_EQ(0, fd_read_some(p.first.get(), buf, sizeof buf));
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
    std::string got;
    char buf[4096];
    while (got.size() < sent.size()) {
        const ssize_t n = fd_read_some(p.first.get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << "errno " << errno;
        got.append(buf, static_cast<size_t>(n));
    }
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
    EXPECT_EQ(wait_end::ready, wait_until(in.first.get(), POLLIN));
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

// ---- The bounded wait ----

// How a client joined by pipes, or by one socket pair, leaves, and whether that is its going:
// nobody reading its output is; an end of its input is only when nothing was left in it.
enum class client_does : uint8_t {
    nothing,
    ends_input,     // closes its writing end; on a socket, shutdown SHUT_WR
    stops_reading,  // closes its reading end; on a socket, shutdown SHUT_RD (not a going)
    closes,         // closes its descriptors: a socket closed both ways
};

// Joins a client to the filter's ends as the row says, the client having sent bytes first or
// not, and does what the row says; client_ends are the filter's ends.
struct joined_client {
    joined_client(bool socket, bool sends, client_does does) {
        if (socket) {
            fd_pair s = make_socketpair();
            filter_end = std::move(s.first);
            client_in = std::move(s.second);
            ends = {filter_end.get(), filter_end.get()};
        } else {
            fd_pair in = make_pipe();
            fd_pair out = make_pipe();
            filter_end = std::move(in.first);
            filter_out = std::move(out.second);
            client_in = std::move(in.second);
            client_out = std::move(out.first);
            ends = {filter_end.get(), filter_out.get()};
        }
        if (sends) {
            EXPECT_TRUE(fd_write_all(client_in.get(), "abc", 3));
        }
        switch (does) {
            case client_does::nothing:
                break;
            case client_does::ends_input:
                if (socket) {
                    EXPECT_EQ(0, ::shutdown(client_in.get(), SHUT_WR));
                } else {
                    client_in.reset();
                }
                break;
            case client_does::stops_reading:
                if (socket) {
                    EXPECT_EQ(0, ::shutdown(client_in.get(), SHUT_RD));
                } else {
                    client_out.reset();
                }
                break;
            case client_does::closes:
                client_in.reset();
                client_out.reset();
                break;
        }
    }

    testlib::unique_fd filter_end;  // the filter's input (and, for a socket, its output)
    testlib::unique_fd filter_out;
    testlib::unique_fd client_in;  // what the client writes (and, for a socket, reads)
    testlib::unique_fd client_out;
    client_ends ends;
};

// A wait within bounds: the client's going (nobody reads its output, or its input has ended
// with nothing in it) ends it; an end of input after bytes does not, and the bytes are left
// to read; the deadline ends it, and what the waited descriptor shows comes first.
TEST(BoundedWaitTest, ClientGoneDeadlineAndReadinessTable) {
    using namespace std::chrono_literals;
    struct bounded_case {
        const char* what;
        bool socket;  // one socket pair, else pipes
        bool sends;   // the client sends bytes first
        client_does does;
        bool ready;  // the waited descriptor has input
        wait_end expected;
    };
    const bounded_case cases[] = {
        {"pipes, the client still there", false, true, client_does::nothing, false,
         wait_end::timed_out},
        {"pipes, input ended with nothing in it", false, false, client_does::ends_input, false,
         wait_end::client_gone},
        {"pipes, input ended after bytes", false, true, client_does::ends_input, false,
         wait_end::timed_out},
        {"pipes, nobody reads its output", false, true, client_does::stops_reading, false,
         wait_end::client_gone},
        {"pipes, closed after bytes", false, true, client_does::closes, false,
         wait_end::client_gone},
        {"socket, the client still there", true, true, client_does::nothing, false,
         wait_end::timed_out},
        {"socket, input ended with nothing in it", true, false, client_does::ends_input, false,
         wait_end::client_gone},
        {"socket, input ended after bytes", true, true, client_does::ends_input, false,
         wait_end::timed_out},
        {"socket, the client stopped reading only", true, true, client_does::stops_reading, false,
         wait_end::timed_out},
        {"socket, closed after bytes", true, true, client_does::closes, false,
         wait_end::client_gone},
        {"waited descriptor ready as the client goes", false, false, client_does::closes, true,
         wait_end::ready},
        {"waited descriptor ready, the client there", true, true, client_does::nothing, true,
         wait_end::ready},
    };
    signal_guard no_sigpipe(SIGPIPE, unit_support::ignore_action());
    for (const bounded_case& c : cases) {
        SCOPED_TRACE(c.what);
        fd_pair waited = make_pipe();
        joined_client client(c.socket, c.sends, c.does);
        if (c.ready) {
            ASSERT_TRUE(fd_write_all(waited.second.get(), "x", 1));
        }
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(c.expected,
                  wait_until(waited.first.get(), POLLIN, {client.ends, started + 100ms}));
        if (c.expected == wait_end::timed_out) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        }
        if (c.sends) {
            char buf[8];
            EXPECT_EQ(3, ::read(client.ends.input, buf, sizeof buf))
                << "the client's bytes are left";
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

// A client whose input ends after bytes is watched on: its reader's going later still ends
// the wait, and the wait does not spin on the input's end meanwhile.
TEST(BoundedWaitTest, AnEndOfInputAfterBytesLeavesTheReaderWatched) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipes");
        joined_client client(socket, true, client_does::ends_input);
        fd_pair idle = make_pipe();
        std::thread leaver([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (socket) {
                (void)::shutdown(client.client_in.get(), SHUT_RDWR);
            } else {
                client.client_out.reset();
            }
        });
        rusage before{};
        (void)getrusage(RUSAGE_SELF, &before);
        EXPECT_EQ(wait_end::client_gone, wait_until(idle.first.get(), POLLIN,
                                                    {client.ends, std::chrono::steady_clock::now() +
                                                                      std::chrono::seconds(5)}));
        rusage after{};
        (void)getrusage(RUSAGE_SELF, &after);
        leaver.join();
        const auto cpu_us = [](const rusage& u) {
            return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec +
                   u.ru_stime.tv_usec;
        };
        EXPECT_LT(cpu_us(after) - cpu_us(before), 100000) << "the wait spun";
    }
}

// A TCP client (inetd) as one socket: its end of writing and its close look alike (a FIN),
// so a client that closed after sending bytes is seen only once a write to it fails; one that
// sent nothing has gone at its FIN, as at its close.
TEST(BoundedWaitTest, ATcpClientThatSentNothingHasGoneAtItsEnd) {
    using namespace std::chrono_literals;
    struct tcp_case {
        const char* what;
        bool sends;
        bool closes;  // else shutdown SHUT_WR
        wait_end expected;
    };
    const tcp_case cases[] = {
        {"stopped writing after bytes", true, false, wait_end::timed_out},
        {"closed after bytes", true, true, wait_end::timed_out},
        {"stopped writing with nothing sent", false, false, wait_end::client_gone},
        {"closed with nothing sent", false, true, wait_end::client_gone},
    };
    for (const tcp_case& c : cases) {
        SCOPED_TRACE(c.what);
        testlib::loopback_listener listener;
        ASSERT_TRUE(listener.ok());
        testlib::unique_fd peer = testlib::connect_loopback(listener.port());
        testlib::unique_fd filter_end = listener.accept_fd();
        ASSERT_TRUE(peer && filter_end);
        if (c.sends) {
            ASSERT_TRUE(fd_write_all(peer.get(), "abc", 3));
        }
        if (c.closes) {
            peer.reset();
        } else {
            ASSERT_EQ(0, ::shutdown(peer.get(), SHUT_WR));
        }
        fd_pair idle = make_pipe();
        const client_ends ends{filter_end.get(), filter_end.get()};
        EXPECT_EQ(c.expected, wait_until(idle.first.get(), POLLIN,
                                         {ends, std::chrono::steady_clock::now() + 100ms}));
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

}  // namespace
