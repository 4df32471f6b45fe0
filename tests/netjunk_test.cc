/*
 * Exercises the length-word helpers, the full-count calls doread, dowrite and dowritev, and the
 * ownership rules of unique_fd on real pipes and socket pairs. Larger transfers run against a
 * second thread at the other end and compare a patterned string as a whole; strings filled by such
 * a thread are read only after it is joined. The InterruptTest fixture repeats blocking transfers
 * while a further thread keeps sending SIGUSR1 to the test's thread, after one test has shown that
 * plain calls really are interrupted.
 */
#include "netjunk.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "support/unit_io.h"

namespace {

using unit_support::fd_pair;
using unit_support::make_pipe;
using unit_support::make_socketpair;
using unit_support::signal_guard;

struct length_word_case {
    uint32_t value;
    unsigned char bytes[4];
    unsigned char check;
};

TEST(NetjunkTest, LengthWordIsLittleEndianWithXorCheckByte) {
    // The check byte is the XOR of the four bytes: 300 is 0x012C, stored as 2C 01 00 00, and 2C ^
    // 01 = 2D. Four equal bytes cancel out, which is why 0xFFFFFFFF gives 0.
    const length_word_case cases[] = {
        {0, {0, 0, 0, 0}, 0x00},
        {17, {0x11, 0, 0, 0}, 0x11},
        {300, {0x2C, 0x01, 0, 0}, 0x2D},
        {0xFFFFFFFFU, {0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        {0x01020304U, {0x04, 0x03, 0x02, 0x01}, 0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        unsigned char buf[4];
        write_p4_long(buf, c.value);
        EXPECT_EQ(0, memcmp(buf, c.bytes, 4));
        EXPECT_EQ(c.value, read_p4_long(c.bytes));
        EXPECT_EQ(c.check, p4_checksum(c.bytes));
    }
}

// A pattern in which a lost, repeated or misplaced byte shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // i * 7 alone would repeat every 256 bytes; the i / 251 term shifts it. Byte 0 is 0, but byte
    // 256 is (1792 + 1) & 0xFF = 1, so data displaced by 256 bytes does not match.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST(NetjunkTest, DoreadCollectsManySmallWritesIntoTheFullCount) {
    fd_pair p = make_pipe();
    const std::string sent = pattern(size_t{256} * 1024);
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 1000) {
            // 262144 bytes make 262 pieces of 1000 and a last one of 144.
            size_t n = std::min<size_t>(1000, sent.size() - at);
            ASSERT_EQ(static_cast<ssize_t>(n), write(p.second.get(), sent.data() + at, n));
        }
    });
    std::string got(sent.size(), '\0');
    EXPECT_EQ(static_cast<ssize_t>(sent.size()), doread(p.first.get(), got.data(), got.size()));
    writer.join();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(got == sent);
}

TEST(NetjunkTest, DowriteSendsTheFullCountThroughASmallBuffer) {
    fd_pair s = make_socketpair();
    unit_support::set_send_buffer(s.first.get(), 4096);
    const std::string sent = pattern(size_t{512} * 1024);
    std::string got;
    // The data is 128 times the buffer size asked for, so dowrite can finish only while something
    // drains the other end.
    std::thread reader([&] { got = unit_support::read_for(s.second.get(), sent.size()); });
    EXPECT_EQ(static_cast<ssize_t>(sent.size()), dowrite(s.first.get(), sent.data(), sent.size()));
    reader.join();
    EXPECT_TRUE(got == sent);
}

TEST(NetjunkTest, DoreadReturnsWhatArrivedWhenTheStreamEnds) {
    struct eof_case {
        std::string sent;
        size_t asked;
    };
    // Every case asks for more than was sent, down to an empty stream, where the result is 0. The
    // texts are short enough for the pipe to hold, so writing before reading cannot block.
    const eof_case cases[] = {{"", 10}, {"abc", 10}, {"abcdefghi", 10}, {"x", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        fd_pair p = make_pipe();
        ASSERT_EQ(static_cast<ssize_t>(c.sent.size()),
                  write(p.second.get(), c.sent.data(), c.sent.size()));
        // Closes the write end. With a writer still open, the read would wait for more and never
        // see the end of the stream.
        p.second = unique_fd();
        std::string got(c.asked, '\0');
        ASSERT_EQ(static_cast<ssize_t>(c.sent.size()), doread(p.first.get(), got.data(), c.asked));
        EXPECT_EQ(c.sent, got.substr(0, c.sent.size()));
    }
}

TEST(NetjunkTest, FailedCallsReturnMinusOne) {
    char buf[8] = "abcdefg";
    EXPECT_EQ(-1, doread(-1, buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, dowrite(-1, buf, sizeof buf));
    EXPECT_EQ(EBADF, errno);

    // A pipe whose reader has gone, with the broken-pipe signal ignored: EPIPE.
    signal_guard no_sigpipe(SIGPIPE, unit_support::ignore_action());
    fd_pair p = make_pipe();
    // Dropping the only read end is what makes the next write fail with EPIPE.
    p.first = unique_fd();
    EXPECT_EQ(-1, dowrite(p.second.get(), buf, sizeof buf));
    EXPECT_EQ(EPIPE, errno);
}

TEST(NetjunkTest, CountZeroMakesNoSystemCall) {
    // On an invalid descriptor any read or write would fail with EBADF.
    char buf[1] = {'x'};
    fd_pair p = make_pipe();
    // release() gives up ownership, so the close below is the only one and p does not close the
    // number again later.
    const int closed = p.first.release();
    ASSERT_EQ(0, close(closed));
    for (int fd : {-1, closed}) {
        SCOPED_TRACE(fd);
        // Cleared first, so that a 0 at the end shows no call failed on the way.
        errno = 0;
        EXPECT_EQ(0, doread(fd, buf, 0));
        EXPECT_EQ(0, dowrite(fd, buf, 0));
        iovec empty[2] = {{buf, 0}, {buf, 0}};
        EXPECT_EQ(0, dowritev(fd, empty, 2));
        EXPECT_EQ(0, dowritev(fd, empty, 0));
        EXPECT_EQ(0, errno);
    }
}

TEST(NetjunkTest, DowritevSendsEveryBufferAcrossPartialWrites) {
    fd_pair s = make_socketpair();
    unit_support::set_send_buffer(s.first.get(), 4096);
    std::string head = "HEAD!";
    std::string body = pattern(size_t{1024} * 1024);
    std::string tail = pattern(100);
    // The empty entry with a null pointer sits between full ones, so the send has to step over it
    // to reach the body. The total is 5 + 0 + 1048576 + 100 = 1048681 bytes.
    iovec iov[4] = {{head.data(), head.size()},
                    {nullptr, 0},
                    {body.data(), body.size()},
                    {tail.data(), tail.size()}};
    const std::string expected = head + body + tail;

    // The reader drains slowly, in small pieces, so that each writev takes only part.
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        while (got.size() < expected.size()) {
            // The time limit ends the reader if the bytes stop short, so the size check below
            // fails and the join does not hang.
            if (!unit_support::readable_within(s.second.get(), 5000))
                break;
            ssize_t n = read(s.second.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            // True for the read that has just crossed a multiple of 64 KiB: 66000 % 65536 is 464
            // and pauses, while 67000 leaves 1464 and does not.
            if (got.size() % 65536 < sizeof buf) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    EXPECT_EQ(static_cast<ssize_t>(expected.size()), dowritev(s.first.get(), iov, 4));
    reader.join();
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
}

// Interrupted calls: a handler installed without SA_RESTART makes a blocked read or write
// return early (EINTR, or a partial count); the functions must go on until the count is done.
std::atomic<int> signals_caught{0};

// Runs as a signal handler, so it must keep to async-signal-safe work.
void count_signal(int /*signo*/) {
    signals_caught.fetch_add(1);
}

// Keeps SIGUSR1 arriving at the thread that runs the test. TearDown() joins the sender before the
// members are destroyed, so no signal is sent once handler_ has gone and no joinable thread is
// left to be destroyed.
class InterruptTest : public ::testing::Test {
  protected:
    static struct sigaction interrupting_action() {
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: blocked calls are interrupted
        return action;
    }

    // Interrupts the test's thread every few milliseconds until stop is set.
    void start_interrupting() {
        // pthread_self() is evaluated in the capture, on the calling thread; inside the body it
        // would name the sender itself. Aiming at one thread also keeps the signals away from the
        // helper reader and writer threads.
        interrupter_ = std::thread([this, target = pthread_self()] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                (void)pthread_kill(target, SIGUSR1);
            }
        });
    }

    // May be called twice, by a test and again by TearDown(), because a joined thread is no longer
    // joinable. stop_ stays set, so interrupting cannot be restarted within the same test.
    void stop_interrupting() {
        stop_ = true;
        if (interrupter_.joinable())
            interrupter_.join();
    }

    // The counter is global, so it is reset for the lower bounds that tests put on it.
    void SetUp() override { signals_caught = 0; }
    void TearDown() override { stop_interrupting(); }

    signal_guard handler_{SIGUSR1, interrupting_action()};
    std::atomic<bool> stop_{false};
    std::thread interrupter_;
};

TEST_F(InterruptTest, ASignalDoesInterruptABlockedReadAndWrite) {
    // The premise of the two tests below: plain calls fail with EINTR in this setup.
    fd_pair p = make_pipe();
    start_interrupting();
    char c;
    errno = 0;
    EXPECT_EQ(-1, read(p.first.get(), &c, 1));
    EXPECT_EQ(EINTR, errno);

    ASSERT_EQ(0, fcntl(p.second.get(), F_SETFL, O_NONBLOCK));
    const std::string chunk(4096, 'x');
    // Whole chunks go in until one is refused, then single bytes fill any room left, so that the
    // one-byte write below has to block.
    while (write(p.second.get(), chunk.data(), chunk.size()) > 0) {
    }
    while (write(p.second.get(), chunk.data(), 1) > 0) {
    }
    // Clears O_NONBLOCK; otherwise the write would fail with EAGAIN and not wait for a signal.
    ASSERT_EQ(0, fcntl(p.second.get(), F_SETFL, 0));
    errno = 0;
    EXPECT_EQ(-1, write(p.second.get(), chunk.data(), 1));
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
    std::string got(sent.size(), '\0');
    EXPECT_EQ(static_cast<ssize_t>(sent.size()), doread(p.first.get(), got.data(), got.size()));
    writer.join();
    stop_interrupting();
    EXPECT_TRUE(got == sent);
    // Three pauses of 30 ms at one signal every 3 ms allow about 30, so 10 leaves room for slow
    // scheduling.
    EXPECT_GE(signals_caught.load(), 10);
}

TEST_F(InterruptTest, InterruptedWritesAreRepeated) {
    // The pipe starts full, so the first write blocks before taking any byte (EINTR); the
    // reader then drains slowly, so later writes block again part-way (partial counts).
    fd_pair p = make_pipe();
    ASSERT_EQ(0, fcntl(p.second.get(), F_SETFL, O_NONBLOCK));
    std::string already;
    const std::string byte(1, 'f');
    // The filler is recorded because the reader receives it ahead of the data under test. Without
    // O_NONBLOCK this loop would block on the full pipe.
    while (write(p.second.get(), byte.data(), 1) == 1)
        already += byte;
    ASSERT_EQ(0, fcntl(p.second.get(), F_SETFL, 0));

    const std::string sent = pattern(size_t{512} * 1024);
    const std::string expected = already + sent;
    start_interrupting();
    std::string got;
    std::thread reader([&] {
        // Holds the pipe full for 100 ms, time for about 33 signals while dowrite cannot place a
        // byte.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string buf(65536, '\0');
        while (got.size() < expected.size()) {
            if (!unit_support::readable_within(p.first.get(), 5000))
                break;
            ssize_t n = read(p.first.get(), buf.data(), buf.size());
            if (n <= 0)
                break;
            got.append(buf, 0, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    EXPECT_EQ(static_cast<ssize_t>(sent.size()), dowrite(p.second.get(), sent.data(), sent.size()));
    reader.join();
    stop_interrupting();
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
    EXPECT_GE(signals_caught.load(), 20);
}

TEST(UniqueFdTest, ClosesItsDescriptorOnceWhenDestroyed) {
    fd_pair p = make_pipe();
    const int fd = p.first.get();
    {
        unique_fd moved(std::move(p.first));
        EXPECT_FALSE(p.first);
        EXPECT_EQ(fd, moved.get());
        // F_GETFD serves as a probe: it succeeds on an open descriptor and fails with EBADF on a
        // closed one.
        EXPECT_NE(-1, fcntl(fd, F_GETFD));
    }
    errno = 0;
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);

    // Assigning closes the descriptor held before; release gives it up unclosed.
    unique_fd a(dup(p.second.get()));
    const int old = a.get();
    // dup() runs before the assignment closes the old descriptor, so the new number differs from
    // old and the probe below cannot hit a reused one.
    a = unique_fd(dup(p.second.get()));
    EXPECT_EQ(-1, fcntl(old, F_GETFD));
    const int kept = a.release();
    EXPECT_FALSE(a);
    EXPECT_NE(-1, fcntl(kept, F_GETFD));
    // A result of 0 shows that release() left the descriptor open; closing it is now the test's
    // job.
    EXPECT_EQ(0, close(kept));
}

}  // namespace
