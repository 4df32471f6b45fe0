// The stream whose pipes grow: the bytes that pass through each pipe counted, the pipe grown
// once the decision says so and never otherwise, a socket never touched, and the bytes
// themselves passed on unchanged.
#include "sized_pipe_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pipe_system.h"
#include "support/unit_io.h"

namespace {

using unit_support::fd_pair;
using unit_support::make_pipe;
using unit_support::make_socketpair;

constexpr size_t kib = 1024;
constexpr size_t default_size = 64 * kib;

// No soft limit: the account's room is not asked (the tests run as any account).
constexpr pipe_limits room{4096, size_t{1} << 20, 0};

struct growth_case {
    const char* name;
    pipe_limits limits;
    size_t passed;
    size_t expected;
};

TEST(GrowingPipeTest, GrowsOnceTheBytesPassedReachTheMark) {
    const growth_case cases[] = {
        {"nothing passed", room, 0, default_size},
        {"an interactive exchange", room, 8 * kib, default_size},
        {"just under the mark", room, busy_pipe_bytes - 1, default_size},
        {"the mark", room, busy_pipe_bytes, size_t{1} << 20},
        {"a lower system maximum", {4096, 256 * kib, 0}, busy_pipe_bytes, 256 * kib},
        {"no maximum known", {4096, 0, 0}, 4 * busy_pipe_bytes, default_size},
    };
    for (const growth_case& c : cases) {
        SCOPED_TRACE(c.name);
        fd_pair p = make_pipe();
        ASSERT_EQ(static_cast<int>(default_size), fcntl(p.first.get(), F_GETPIPE_SZ));
        growing_pipe pipe(p.first.get(), c.limits);
        EXPECT_EQ(default_size, pipe.size());
        // Counted in pieces, as reads and writes come.
        size_t left = c.passed;
        while (left > 0) {
            const size_t piece = std::min<size_t>(left, 4096);
            pipe.passed(piece);
            left -= piece;
        }
        EXPECT_EQ(c.expected, pipe.size());
        EXPECT_EQ(static_cast<int>(c.expected), fcntl(p.second.get(), F_GETPIPE_SZ));
    }
}

TEST(GrowingPipeTest, ASocketIsNeitherSizedNorTouched) {
    fd_pair s = make_socketpair();
    int before = 0;
    socklen_t len = sizeof before;
    ASSERT_EQ(0, getsockopt(s.first.get(), SOL_SOCKET, SO_RCVBUF, &before, &len));
    growing_pipe pipe(s.first.get(), room);
    EXPECT_EQ(0U, pipe.size());
    pipe.passed(64 * busy_pipe_bytes);
    EXPECT_EQ(0U, pipe.size());
    int after = 0;
    ASSERT_EQ(0, getsockopt(s.first.get(), SOL_SOCKET, SO_RCVBUF, &after, &len));
    EXPECT_EQ(before, after);
    EXPECT_EQ(0U, pipe_size_of(s.first.get()));
}

// Bytes read and written through the stream count toward their own pipe, and reach the other
// end unchanged.
TEST(SizedPipeStreamTest, ReadsAndWritesGrowTheirOwnPipe) {
    fd_pair in = make_pipe();
    fd_pair out = make_pipe();
    sized_pipe_stream io(in.first.get(), out.second.get(), room);
    const std::string chunk(busy_pipe_bytes / 16, 'x');
    std::thread writer([&] {
        for (int i = 0; i < 16; ++i) {
            ASSERT_TRUE(fd_write_all(in.second.get(), chunk.data(), chunk.size()));
        }
    });
    std::string got(chunk.size(), '\0');
    size_t total = 0;
    while (total < 16 * chunk.size()) {
        const ssize_t n = io.read_some(got.data(), got.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(std::string(static_cast<size_t>(n), 'x'), got.substr(0, static_cast<size_t>(n)));
        total += static_cast<size_t>(n);
    }
    writer.join();
    EXPECT_EQ(static_cast<int>(size_t{1} << 20), fcntl(in.first.get(), F_GETPIPE_SZ));
    EXPECT_EQ(static_cast<int>(default_size), fcntl(out.first.get(), F_GETPIPE_SZ))
        << "nothing was written yet";

    std::thread reader([&] { (void)unit_support::read_for(out.first.get(), busy_pipe_bytes); });
    iovec iov{const_cast<char*>(chunk.data()), chunk.size()};
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(static_cast<ssize_t>(chunk.size()), io.write_some(&iov, 1));
    }
    reader.join();
    EXPECT_EQ(static_cast<int>(size_t{1} << 20), fcntl(out.first.get(), F_GETPIPE_SZ));
}

}  // namespace
