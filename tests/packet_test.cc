/*
 * Checks the buffer a new packet owns and the five header bytes worked out from its length. The
 * header cases need no payload, so the largest length is tested on a bare record. The failing
 * allocation ends the process, so it runs in a death-test child under a lowered memory limit.
 */
#include "packet.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/unit_expect.h"
#include "support/unit_wire.h"
#include "util.h"

namespace {

using unit_support::hex;
using unit_support::to_hex;

using unit_support::under_asan;

// Caps this process's address space at 256 MiB, so that a large allocation fails.
void limit_address_space() {
    const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
    (void)setrlimit(RLIMIT_AS, &limit);
}

TEST(PacketTest, NewPacketHasALengthAndAnUnfilledBuffer) {
    packet empty = new_packet(0);
    EXPECT_EQ(0U, empty.len);
    EXPECT_EQ(nullptr, empty.data);
    packet p = new_packet(300);
    EXPECT_EQ(300U, p.len);
    ASSERT_NE(nullptr, p.data);
    std::memset(p.data.get(), 0xAB, 300);  // the whole buffer is there to fill
}

TEST(PacketTest, HeaderIsCheckByteThenLengthWord) {
    struct header_case {
        size_t len;
        const char* header;
    };
    // The check byte is the XOR of the four length bytes, which go low byte first: 300 is 0x012C,
    // so 2C ^ 01 = 2D.
    const header_case cases[] = {
        {0, "00 00 00 00 00"},
        {17, "11 11 00 00 00"},
        {300, "2D 2C 01 00 00"},
        {70000, "60 70 11 01 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        packet p = new_packet(c.len);
        unsigned char header[packet_header_len];
        packet_header(p, header);
        EXPECT_EQ(to_hex(hex(c.header)), to_hex(std::string(reinterpret_cast<char*>(header), 5)));
    }
}

TEST(PacketTest, TheLargestLengthWordGivesItsHeader) {
    // Only the header is made: a packet record that claims the largest length.
    packet p;
    // Four FF bytes cancel out under XOR, so the check byte is 00.
    p.len = packet_max_len;
    unsigned char header[packet_header_len];
    packet_header(p, header);
    EXPECT_EQ("00 FF FF FF FF ", to_hex(std::string(reinterpret_cast<char*>(header), 5)));
}

TEST(PacketDeathTest, MemoryThatCannotBeHadEndsTheProcess) {
    if (under_asan)
        GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
    // The threadsafe style starts the test binary anew for the child, so the limit and verbose set
    // there never reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            limit_address_space();
            verbose = 1;
            (void)new_packet(packet_max_len);
        },
        testing::ExitedWithCode(1),
        testing::Matcher<const std::string&>(
            std::string("malloc() failed: Cannot allocate memory\n")));
}

}  // namespace
