#include "netjunk.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cstdint>

namespace {

struct length_word_case {
    uint32_t value;
    unsigned char bytes[4];
    unsigned char check;
};

TEST(NetjunkTest, LengthWordIsLittleEndianWithXorCheckByte) {
    const length_word_case cases[] = {
        {0, {0, 0, 0, 0}, 0x00},
        {17, {0x11, 0, 0, 0}, 0x11},
        {300, {0x2C, 0x01, 0, 0}, 0x2D},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        {0x01020304u, {0x04, 0x03, 0x02, 0x01}, 0x04},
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

}  // namespace
