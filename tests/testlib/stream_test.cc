// testlib's peer_stream as the benchmark uses it: reads into the caller's buffer that take
// what earlier receives left buffered first, and gathered writes.
#include "stream.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>
#include <thread>

#include "fd.h"

namespace {

using testlib::milliseconds;
using testlib::peer_stream;

// A timeout, an error and the end of the stream all come back as an empty string, so tests that
// must tell them apart call read_some directly.
std::string read_some_text(peer_stream& s, size_t count, milliseconds timeout) {
    std::string buf(count, '\0');
    ssize_t n = s.read_some(buf.data(), count, timeout);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

TEST(PeerStreamReadSomeTest, HandsOutBufferedBytesBeforeReadingTheDescriptorAgain) {
    testlib::fd_pair pair = testlib::make_socketpair();
    peer_stream writer(std::move(pair.first));
    peer_stream reader(std::move(pair.second));
    ASSERT_TRUE(writer.send("abcdef"));
    // A receive of two bytes reads all six and leaves four buffered.
    ASSERT_EQ("ab", reader.receive(2));
    ASSERT_TRUE(writer.send("gh"));
    EXPECT_EQ("cde", read_some_text(reader, 3, milliseconds(1000)));
    // "gh" is already waiting in the socket, yet only "f" comes back: a read served from the
    // buffer is not topped up from the descriptor.
    EXPECT_EQ("f", read_some_text(reader, 100, milliseconds(1000)));
    EXPECT_EQ("gh", read_some_text(reader, 100, testlib::forever));
}

TEST(PeerStreamReadSomeTest, EndOfStreamReadsAsZeroEveryTimeAfterTheLastBytes) {
    testlib::fd_pair pair = testlib::make_socketpair();
    peer_stream writer(std::move(pair.first));
    peer_stream reader(std::move(pair.second));
    ASSERT_TRUE(writer.send("xy"));
    // Closed while "xy" is still unread, so the end of the stream must not hide the byte that the
    // next receive leaves buffered.
    writer.close();
    EXPECT_EQ("x", reader.receive(1));
    EXPECT_EQ("y", read_some_text(reader, 10, milliseconds(1000)));
    char c = 0;
    EXPECT_EQ(0, reader.read_some(&c, 1, milliseconds(1000)));
    EXPECT_EQ(0, reader.read_some(&c, 1, testlib::forever));
    EXPECT_TRUE(reader.at_eof());
}

TEST(PeerStreamReadSomeTest, GivesUpWithETIMEDOUTWhenNothingArrives) {
    testlib::fd_pair pair = testlib::make_socketpair();
    peer_stream writer(std::move(pair.first));
    peer_stream reader(std::move(pair.second));
    char c = 0;
    // Cleared so that a stale ETIMEDOUT cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(-1, reader.read_some(&c, 1, milliseconds(20)));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_FALSE(reader.at_eof());  // a timeout does not end the stream
    ASSERT_TRUE(writer.send("z"));
    EXPECT_EQ("z", read_some_text(reader, 1, milliseconds(1000)));
}

TEST(PeerStreamSendTest, GathersEveryBufferInOrderAcrossPartialWrites) {
    testlib::fd_pair pair = testlib::make_socketpair();
    peer_stream writer(std::move(pair.first));
    peer_stream reader(std::move(pair.second));
    // Far more than a socket buffer holds, so that writev returns short.
    std::string big(size_t{4} << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; i / 251 breaks that, so a shifted block shows:
        // index 0 gives 0, index 256 gives 1793, which is 1 as a byte.
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::string head = "head";
    std::string tail = "tail";
    // The empty second entry checks that a null, zero-length buffer neither stops the send nor
    // upsets the order.
    iovec iov[4] = {{head.data(), head.size()},
                    {nullptr, 0},
                    {big.data(), big.size()},
                    {tail.data(), tail.size()}};
    std::string got;
    // Reads on another thread, because send cannot finish until someone empties the full socket
    // buffer.
    std::thread drain([&] { got = reader.receive(head.size() + big.size() + tail.size()); });
    EXPECT_TRUE(writer.send(iov, 4));
    drain.join();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 4 MiB of data.
    EXPECT_TRUE(got == head + big + tail);
}

}  // namespace
