// The real program's pipes: the client's standard input and output and an rsh: command's
// pipes grow under bulk traffic and stay at the system's default for a short exchange; once
// the connection idles they are given back (standard error too, unless the filter writes it)
// and grow again with traffic; a socket as standard input and output is left as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/proc_status.h"
#include "support/filter_process.h"
#include "support/fixtures.h"
#include "support/pipe_account_user.h"

namespace e2e {
namespace {

using wire_model::frame_of;

constexpr int default_pipe = 64 * 1024;
constexpr int grown_pipe = 1024 * 1024;
constexpr int idle_pipe = 8 * 1024;

// The size of the pipe the process holds as descriptor fd, read through /proc (opened without
// waiting and closed again: no byte of it is read); -1 when it is not a pipe.
int pipe_size_in(pid_t pid, int fd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    unique_fd opened(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return opened ? fcntl(opened.get(), F_GETPIPE_SZ) : -1;
}

// The sizes of the pipes the process holds beyond its standard descriptors (an rsh:
// command's two), by descriptor number. None under a wrapper (valgrind), which holds pipes of
// its own in the filter's process.
std::map<int, int> command_pipe_sizes(pid_t pid) {
    std::map<int, int> sizes;
    if (filter_is_wrapped()) {
        return sizes;
    }
    for (const auto& [fd, target] : descriptor_targets(pid)) {
        if (fd > 2 && target.starts_with("pipe:")) {
            sizes[fd] = pipe_size_in(pid, fd);
        }
    }
    return sizes;
}

// Why a pipe cannot grow under the soft limit in force now (lowered by another test of the
// machine, for instance: the filter reads it at start), or empty. A limit of fewer than 275
// pages leaves no room for a 1 MiB pipe and the reserve.
std::string growth_ruled_out() {
    const size_t soft = pipe_support::soft_limit_pages();
    if (soft != 0 && soft < 275) {
        return "fs.pipe-user-pages-soft is " + std::to_string(soft) +
               " pages: too few for a pipe to grow";
    }
    return {};
}

spawn_options through_cat() {
    spawn_options spawn;
    spawn.args = {"rsh:exec cat", "alice"};
    return spawn;
}

// A client message of about 64 KiB.
const std::string bulk_frame =
    frame_of({{"user", "alice"}, {"func", "bulk"}, {"data", std::string(size_t{64} * 1024, 'b')}});
// Enough such frames to pass the filter's busy mark on every pipe, with room to spare.
constexpr int bulk_frames = 40;

// Sends the frames one by one, each read back as the command echoes it.
void echo_frames(filter_process& filter, const std::string& frame, int count) {
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(filter.write_stdin(frame));
        ASSERT_EQ(frame, filter.read_stdout(frame.size())) << "frame " << i;
    }
}

struct pipes_case {
    const char* name;
    const std::string* frame;
    int count;
    int expected_size;
};

// Bulk traffic grows all four pipes to the bound; a short exchange leaves them all at the
// default, as the program found them.
TEST(E2ePipesTest, BulkGrowsThePipesAShortExchangeLeavesThem) {
    if (const std::string why = growth_ruled_out(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    const pipes_case cases[] = {
        {"bulk, 40 frames of 64 KiB", &bulk_frame, bulk_frames, grown_pipe},
        {"a short exchange", &request, 3, default_pipe},
    };
    for (const pipes_case& c : cases) {
        SCOPED_TRACE(c.name);
        filter_process filter(through_cat());
        echo_frames(filter, *c.frame, c.count);
        EXPECT_EQ(c.expected_size, fcntl(filter.stdin_fd(), F_GETPIPE_SZ)) << "standard input";
        EXPECT_EQ(c.expected_size, pipe_size_in(filter.pid(), 1)) << "standard output";
        const std::map<int, int> command = command_pipe_sizes(filter.pid());
        EXPECT_EQ(filter_is_wrapped() ? 0U : 2U, command.size()) << "the command's two pipes";
        for (const auto& [fd, size] : command) {
            EXPECT_EQ(c.expected_size, size) << "the command's pipe on descriptor " << fd;
        }
        filter.close_stdin();
        const exit_report r = filter.wait();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
    }
}

// The sizes of the pipes a filter holds: its standard input, output and error, and the
// command's pipes (none under a wrapper), in that order.
std::vector<int> held_pipe_sizes(filter_process& filter) {
    std::vector<int> sizes = {fcntl(filter.stdin_fd(), F_GETPIPE_SZ), pipe_size_in(filter.pid(), 1),
                              pipe_size_in(filter.pid(), 2)};
    for (const auto& [fd, size] : command_pipe_sizes(filter.pid())) {
        sizes.push_back(size);
    }
    return sizes;
}

// Waits, within a bound, until the sizes are as expected; returns the last ones seen.
std::vector<int> sizes_once(filter_process& filter, const std::vector<int>& expected,
                            milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::vector<int> sizes = held_pipe_sizes(filter);
    while (sizes != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sizes = held_pipe_sizes(filter);
    }
    return sizes;
}

struct idle_case {
    const char* name;
    std::vector<std::string> options;
    int idle_stderr;  // standard error's pipe once the connection idles
};

// Grown by bulk, a connection's pipes are given back to two pages within two seconds of its
// last byte, and grow again with the next bulk; standard error, which the filter never writes
// without --verbose, is given back too, and left as it is under --verbose.
TEST(E2ePipesTest, IdlePipesAreGivenBackAndGrowAgainWithTraffic) {
    if (const std::string why = growth_ruled_out(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const idle_case cases[] = {
        {"quiet", {}, idle_pipe},
        {"--verbose", {"--verbose"}, default_pipe},
    };
    for (const idle_case& c : cases) {
        SCOPED_TRACE(c.name);
        spawn_options spawn = through_cat();
        spawn.args.insert(spawn.args.begin(), c.options.begin(), c.options.end());
        filter_process filter(std::move(spawn));
        const size_t command_pipes = filter_is_wrapped() ? 0 : 2;
        // Standard error is the test's, which a wrapper (valgrind) may write: not looked at.
        auto expected = [&](int size, int error_size) {
            std::vector<int> sizes(3 + command_pipes, size);
            sizes[2] = error_size;
            return sizes;
        };
        auto seen = [&](std::vector<int> sizes) {
            if (filter_is_wrapped()) {
                sizes[2] = -1;
            }
            return sizes;
        };
        const int error_at_start = filter_is_wrapped() ? -1 : default_pipe;
        echo_frames(filter, bulk_frame, bulk_frames);
        EXPECT_EQ(seen(expected(grown_pipe, error_at_start)), seen(held_pipe_sizes(filter)))
            << "grown";
        const std::vector<int> idle = expected(idle_pipe, c.idle_stderr);
        EXPECT_EQ(seen(idle), seen(sizes_once(filter, idle, milliseconds(2500))))
            << "given back within 2 s of the last byte";
        echo_frames(filter, bulk_frame, bulk_frames);
        EXPECT_EQ(seen(expected(grown_pipe, c.idle_stderr)), seen(held_pipe_sizes(filter)))
            << "grown again";
        filter.close_stdin();
        const exit_report r = filter.wait();
        EXPECT_EQ(0, r.status);
        if (c.options.empty()) {
            EXPECT_EQ("", r.err);
        }
    }
}

// A socket as standard input and output keeps its buffer sizes under bulk traffic, as the
// system sizes them; the command's pipes behind it still grow.
TEST(E2ePipesTest, ASocketAsStandardInputAndOutputIsLeftAlone) {
    if (const std::string why = growth_ruled_out(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    testlib::fd_pair sockets = testlib::make_socketpair();
    const int filter_end = sockets.second.get();
    int buffers_before[2] = {0, 0};
    socklen_t len = sizeof(int);
    ASSERT_EQ(0, getsockopt(filter_end, SOL_SOCKET, SO_SNDBUF, &buffers_before[0], &len));
    ASSERT_EQ(0, getsockopt(filter_end, SOL_SOCKET, SO_RCVBUF, &buffers_before[1], &len));
    spawn_options spawn = through_cat();
    spawn.in_child = [filter_end] {
        inherit_as(filter_end, 0);
        inherit_as(filter_end, 1);
    };
    filter_process filter(std::move(spawn));
    peer_stream client(std::move(sockets.first));
    for (int i = 0; i < bulk_frames; ++i) {
        ASSERT_TRUE(client.send(bulk_frame));
        ASSERT_EQ(bulk_frame, client.receive(bulk_frame.size())) << "frame " << i;
    }
    int buffers_after[2] = {0, 0};
    ASSERT_EQ(0, getsockopt(filter_end, SOL_SOCKET, SO_SNDBUF, &buffers_after[0], &len));
    ASSERT_EQ(0, getsockopt(filter_end, SOL_SOCKET, SO_RCVBUF, &buffers_after[1], &len));
    EXPECT_EQ(buffers_before[0], buffers_after[0]) << "SO_SNDBUF";
    EXPECT_EQ(buffers_before[1], buffers_after[1]) << "SO_RCVBUF";
    // The command's pipes still grow: the traffic passed through them.
    for (const auto& [fd, size] : command_pipe_sizes(filter.pid())) {
        EXPECT_EQ(grown_pipe, size) << "the command's pipe on descriptor " << fd;
    }
    ASSERT_TRUE(client.shutdown_write());
    const exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

}  // namespace
}  // namespace e2e
