// The stream whose pipes are sized by their traffic: a pipe grows the first time its traffic
// fills it (a read that takes half of it, a write it does not take whole) and never
// otherwise, is given back once the connection idles and grows again with traffic, a socket is
// never touched, and the bytes themselves pass unchanged.
#include "pipes/sized_pipe_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pipes/pipe_system.h"
#include "support/unit_io.h"

namespace {

using std::chrono::milliseconds;
using unit_support::fd_pair;
using unit_support::make_pipe;
using unit_support::make_socketpair;

constexpr size_t kib = 1024;
constexpr size_t mib = 1024 * kib;
constexpr size_t default_size = 64 * kib;
constexpr size_t idle_size = 8 * kib;

// No soft limit: the account's room is not asked (the tests run as any account).
constexpr pipe_limits room{4096, mib, 0};

struct growth_case {
    const char* name;
    pipe_limits limits;
    std::vector<size_t> reads;  // the sizes of the reads, in order
    size_t expected;
};

TEST(GrowingPipeTest, GrowsTheFirstTimeItsTrafficFillsIt) {
    const growth_case cases[] = {
        {"nothing read", room, {}, default_size},
        {"an interactive exchange", room, {300, 2000, 120, 8 * kib}, default_size},
        {"many reads, none of half the pipe", room, std::vector<size_t>(1000, 32 * kib - 1),
         default_size},
        {"half the pipe at once", room, {32 * kib}, mib},
        {"a full pipe after small reads", room, {100, 200, 64 * kib}, mib},
        {"a lower system maximum", {4096, 256 * kib, 0}, {64 * kib}, 256 * kib},
        {"no maximum known", {4096, 0, 0}, {64 * kib, 64 * kib}, default_size},
    };
    for (const growth_case& c : cases) {
        SCOPED_TRACE(c.name);
        fd_pair p = make_pipe();
        ASSERT_EQ(static_cast<int>(default_size), fcntl(p.first.get(), F_GETPIPE_SZ));
        pipe_account account(c.limits);
        sized_pipe pipe(p.first.get(), account);
        EXPECT_EQ(default_size, pipe.size());
        for (size_t n : c.reads) {
            pipe.read(n);
        }
        EXPECT_EQ(c.expected, pipe.size());
        EXPECT_EQ(static_cast<int>(c.expected), fcntl(p.second.get(), F_GETPIPE_SZ));
    }
}

// Idle, a pipe is given back to two pages, and grows again the first times its traffic fills
// it, to its start size, then to the bound; a pipe that holds more than two pages' worth keeps
// its size until it has drained.
TEST(GrowingPipeTest, GivenBackWhenIdleAndGrownAgainByTraffic) {
    fd_pair p = make_pipe();
    pipe_account account(room);
    sized_pipe pipe(p.second.get(), account);
    pipe.write_cut_short();
    ASSERT_EQ(mib, pipe.size());
    pipe.idle(idle_pipe_after - milliseconds(1));
    EXPECT_EQ(mib, pipe.size()) << "not idle long enough";
    const std::string held(20 * kib, 'h');
    ASSERT_TRUE(fd_write_all(p.second.get(), held.data(), held.size()));
    pipe.idle(idle_pipe_after);
    EXPECT_EQ(mib, pipe.size()) << "it holds 5 pages";
    EXPECT_EQ(static_cast<int>(mib), fcntl(p.first.get(), F_GETPIPE_SZ));
    EXPECT_EQ(held, unit_support::read_for(p.first.get(), held.size()));
    pipe.idle(idle_pipe_after);
    EXPECT_EQ(idle_size, pipe.size());
    EXPECT_EQ(static_cast<int>(idle_size), fcntl(p.first.get(), F_GETPIPE_SZ));
    pipe.idle(idle_pipe_after * 5);
    EXPECT_EQ(idle_size, pipe.size());
    // Traffic again: the size it had at start first, then the bound.
    pipe.write_cut_short();
    EXPECT_EQ(default_size, pipe.size());
    EXPECT_EQ(static_cast<int>(default_size), fcntl(p.first.get(), F_GETPIPE_SZ));
    pipe.write_cut_short();
    EXPECT_EQ(mib, pipe.size());
    EXPECT_EQ(static_cast<int>(mib), fcntl(p.first.get(), F_GETPIPE_SZ));
}

TEST(GrowingPipeTest, ASocketIsNeitherSizedNorTouched) {
    fd_pair s = make_socketpair();
    int before = 0;
    socklen_t len = sizeof before;
    ASSERT_EQ(0, getsockopt(s.first.get(), SOL_SOCKET, SO_RCVBUF, &before, &len));
    pipe_account account(room);
    sized_pipe pipe(s.first.get(), account);
    EXPECT_EQ(0U, pipe.size());
    pipe.read(64 * mib);
    pipe.write_cut_short();
    pipe.idle(idle_pipe_after);
    EXPECT_EQ(0U, pipe.size());
    int after = 0;
    ASSERT_EQ(0, getsockopt(s.first.get(), SOL_SOCKET, SO_RCVBUF, &after, &len));
    EXPECT_EQ(before, after);
    EXPECT_EQ(0U, pipe_size_of(s.first.get()));
}

// Bytes read and written through the stream count toward their own pipe, and reach the other
// end unchanged; a write the pipe cannot take whole grows it; idle, the stream gives back
// every pipe it holds, the one it only holds (standard error) included.
TEST(SizedPipeStreamTest, ReadsAndWritesGrowTheirOwnPipe) {
    fd_pair in = make_pipe();
    fd_pair out = make_pipe();
    fd_pair quiet = make_pipe();
    pipe_account account(room);
    sized_pipe_stream io(in.first.get(), out.second.get(), account, {}, quiet.second.get());
    ASSERT_TRUE(make_nonblocking(out.second.get()));
    const std::string chunk(48 * kib, 'x');
    ASSERT_TRUE(fd_write_all(in.second.get(), chunk.data(), chunk.size()));
    std::string got(mib, '\0');
    ASSERT_EQ(static_cast<ssize_t>(chunk.size()), io.read_some(got.data(), got.size()));
    EXPECT_EQ(chunk, got.substr(0, chunk.size()));
    EXPECT_EQ(static_cast<int>(mib), fcntl(in.second.get(), F_GETPIPE_SZ));
    EXPECT_EQ(static_cast<int>(default_size), fcntl(out.first.get(), F_GETPIPE_SZ))
        << "nothing was written yet";

    // 48 KiB fit; the next 48 KiB do not, and the pipe grows, so that the rest goes in.
    iovec iov{const_cast<char*>(chunk.data()), chunk.size()};
    ASSERT_EQ(static_cast<ssize_t>(chunk.size()), io.write_some(&iov, 1));
    EXPECT_EQ(static_cast<int>(default_size), fcntl(out.first.get(), F_GETPIPE_SZ));
    const ssize_t taken = io.write_some(&iov, 1);
    ASSERT_GT(taken, 0);
    EXPECT_LT(taken, static_cast<ssize_t>(chunk.size()));
    EXPECT_EQ(static_cast<int>(mib), fcntl(out.first.get(), F_GETPIPE_SZ));
    iovec rest{const_cast<char*>(chunk.data()) + taken, chunk.size() - static_cast<size_t>(taken)};
    ASSERT_EQ(static_cast<ssize_t>(rest.iov_len), io.write_some(&rest, 1));
    EXPECT_EQ(chunk + chunk, unit_support::read_for(out.first.get(), 2 * chunk.size()));

    EXPECT_EQ(static_cast<int>(default_size), fcntl(quiet.first.get(), F_GETPIPE_SZ));
    io.release_idle_memory(idle_pipe_after);
    EXPECT_EQ(static_cast<int>(idle_size), fcntl(in.first.get(), F_GETPIPE_SZ));
    EXPECT_EQ(static_cast<int>(idle_size), fcntl(out.first.get(), F_GETPIPE_SZ));
    EXPECT_EQ(static_cast<int>(idle_size), fcntl(quiet.first.get(), F_GETPIPE_SZ));
}

// A full non-blocking pipe (EAGAIN) is a write cut short too; errno stays EAGAIN for the
// relay, which then waits for room.
TEST(SizedPipeStreamTest, AFullPipeGrowsAndStillSaysEagain) {
    fd_pair in = make_pipe();
    fd_pair out = make_pipe();
    pipe_account account(room);
    sized_pipe_stream io(in.first.get(), out.second.get(), account);
    ASSERT_TRUE(make_nonblocking(out.second.get()));
    const std::string fill(default_size, 'f');
    ASSERT_TRUE(fd_write_all(out.second.get(), fill.data(), fill.size()));
    const char byte = 'b';
    iovec iov{const_cast<char*>(&byte), 1};
    errno = 0;
    EXPECT_EQ(-1, io.write_some(&iov, 1));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(static_cast<int>(mib), fcntl(out.first.get(), F_GETPIPE_SZ));
    EXPECT_EQ(1, io.write_some(&iov, 1));
}

}  // namespace
