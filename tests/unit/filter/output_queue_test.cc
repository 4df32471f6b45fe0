// What waits for one side: spans that continue one another kept as one, at most max_spans a
// write request, the rest of a partial write kept in order, the bytes that lie in a reader's
// storage counted down as they go, and a full descriptor that is no failure.
#include "filter/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/unit_io.h"

namespace {

using unit_support::fd_pair;
using unit_support::make_socketpair;

// A pattern in which a lost, repeated or misplaced byte shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return s;
}

std::span<const unsigned char> span_in(const std::string& s, size_t from, size_t n) {
    return {reinterpret_cast<const unsigned char*>(s.data()) + from, n};
}

// A stream that keeps each write request it is given as the list of its buffers' contents,
// and takes at most `takes` bytes of each (none: EAGAIN), or fails.
class recording_stream final : public stream {
  public:
    ssize_t read_some(void* /*buf*/, size_t /*count*/) override { return 0; }
    ssize_t write_some(const iovec* iov, int iovcnt) override {
        std::vector<std::string> request;
        size_t total = 0;
        for (int i = 0; i < iovcnt; ++i) {
            request.emplace_back(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
            total += iov[i].iov_len;
        }
        requests.push_back(request);
        if (fails) {
            errno = EPIPE;
            return -1;
        }
        if (takes == 0) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<ssize_t>(std::min(total, takes));
    }
    [[nodiscard]] int input_fd() const override { return -1; }
    [[nodiscard]] int output_fd() const override { return -1; }
    bool end_output() override { return true; }

    std::vector<std::vector<std::string>> requests;
    size_t takes = SIZE_MAX;
    bool fails = false;
};

// Spans that continue one another become one buffer of one request; borrowed spans and the
// filter's own never join. The count of bytes written grows with each write that succeeded.
TEST(OutputQueueTest, ContinuingSpansBecomeOneBufferOfOneRequest) {
    const std::string run = pattern(300);
    const std::string apart = "apart";
    recording_stream to;
    output_queue out;
    EXPECT_TRUE(out.write_to(to));  // nothing queued: no request
    EXPECT_TRUE(to.requests.empty());
    out.add({span_in(run, 0, 5), span_in(run, 5, 95)}, true);
    out.add({span_in(run, 100, 100)}, true);
    out.add({span_in(run, 200, 100)}, false);  // continues, but the filter's own
    out.add({span_in(apart, 0, 5), span_in(apart, 5, 0)}, false);
    EXPECT_EQ(305U, out.bytes());
    EXPECT_EQ(200U, out.borrowed_bytes());
    EXPECT_TRUE(out.write_to(to));
    ASSERT_EQ(1U, to.requests.size());
    EXPECT_EQ((std::vector<std::string>{run.substr(0, 200), run.substr(200), apart}),
              to.requests[0]);
    EXPECT_EQ(305U, out.written());
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(out.blocked());
    to.fails = true;
    out.add({span_in(apart, 0, 5)}, false);
    EXPECT_FALSE(out.write_to(to));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_EQ(305U, out.written());
}

// At most max_spans spans go in one request: the rest follow in the next, in order.
TEST(OutputQueueTest, AtMostMaxSpansAWriteRequest) {
    std::vector<std::string> pieces(output_queue::max_spans + 1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        pieces[i] = std::to_string(i);
    }
    recording_stream to;
    output_queue out;
    for (const std::string& piece : pieces) {
        out.add({span_in(piece, 0, piece.size())}, false);
    }
    EXPECT_TRUE(out.write_to(to));
    ASSERT_EQ(2U, to.requests.size());
    EXPECT_EQ(static_cast<size_t>(output_queue::max_spans), to.requests[0].size());
    EXPECT_EQ(std::vector<std::string>{pieces.back()}, to.requests[1]);
}

// A stream that takes part of a request, or nothing (EAGAIN), is full: no failure, the queue
// is blocked until told the stream is writable, and the rest goes from where it stopped,
// inside a span too. The borrowed bytes count down as they go.
TEST(OutputQueueTest, APartialWriteKeepsTheRestInOrder) {
    const std::string own = "OWN!";
    const std::string borrowed = pattern(100);
    recording_stream to;
    output_queue out;
    out.add({span_in(own, 0, 4)}, false);
    out.add({span_in(borrowed, 0, 100)}, true);
    to.takes = 10;
    EXPECT_TRUE(out.write_to(to));
    EXPECT_TRUE(out.blocked());
    EXPECT_EQ(1U, to.requests.size());
    EXPECT_EQ(94U, out.bytes());
    EXPECT_EQ(94U, out.borrowed_bytes());
    EXPECT_TRUE(out.write_to(to));  // blocked: no request
    EXPECT_EQ(1U, to.requests.size());
    to.takes = 0;
    out.writable();
    EXPECT_TRUE(out.write_to(to));
    EXPECT_TRUE(out.blocked());
    EXPECT_EQ(94U, out.bytes());
    to.takes = SIZE_MAX;
    out.writable();
    EXPECT_TRUE(out.write_to(to));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0U, out.borrowed_bytes());
    ASSERT_EQ(3U, to.requests.size());
    EXPECT_EQ(std::vector<std::string>{borrowed.substr(6)}, to.requests[2]);
    EXPECT_EQ(104U, out.written());
    out.add({span_in(borrowed, 0, 100)}, true);
    out.clear();
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0U, out.borrowed_bytes());
}

// Through a small non-blocking socket buffer and a slow reader, every byte of every span
// arrives in order, each write taking what the socket has room for.
TEST(OutputQueueTest, SendsEveryBufferAcrossPartialWrites) {
    fd_pair s = make_socketpair();
    unit_support::set_send_buffer(s.first.get(), 4096);
    ASSERT_EQ(0, fcntl(s.first.get(), F_SETFL, fcntl(s.first.get(), F_GETFL) | O_NONBLOCK));
    const std::string head = "HEAD!";
    const std::string body = pattern(size_t{1024} * 1024);
    const std::string tail = pattern(100);
    output_queue out;
    out.add({span_in(head, 0, head.size()), span_in(body, 0, body.size())}, true);
    out.add({span_in(tail, 0, tail.size())}, false);
    const std::string expected = head + body + tail;
    std::string got;
    std::thread reader([&] { got = unit_support::read_for(s.second.get(), expected.size()); });
    fd_stream to(s.first.get(), s.first.get());
    int writes = 0;
    while (!out.empty()) {
        ASSERT_TRUE(out.write_to(to));
        ++writes;
        pollfd p{s.first.get(), POLLOUT, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        out.writable();
    }
    reader.join();
    EXPECT_GT(writes, 1) << "the socket took all at once: the premise failed";
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
}

// What waits goes in one write request, empty spans passed over: a socket that keeps record
// boundaries shows it as one record.
TEST(OutputQueueTest, AllTheBuffersGoAsOneWriteRequest) {
    fd_pair s = make_socketpair(SOCK_SEQPACKET);
    const std::string a = "header";
    const std::string b = pattern(100000);
    const std::string c = "tail";
    output_queue out;
    out.add({span_in(a, 0, a.size()), span_in(a, 0, 0), span_in(b, 0, b.size())}, true);
    out.add({span_in(c, 0, c.size())}, false);
    fd_stream to(s.first.get(), s.first.get());
    ASSERT_TRUE(out.write_to(to));
    std::string got(200000, '\0');
    const ssize_t n = recv(s.second.get(), got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(static_cast<ssize_t>(a.size() + b.size() + c.size()), n);
    got.resize(static_cast<size_t>(n));
    EXPECT_TRUE(got == a + b + c);
    EXPECT_EQ(-1, recv(s.second.get(), got.data(), got.size(), MSG_DONTWAIT));
}

}  // namespace
