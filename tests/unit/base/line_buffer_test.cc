// The fixed line buffer: what is cut when the line is full, and that an escape is never split.
// The escape rules of the trace and of the audit records are tested with them.
#include "base/line_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

byte_escape test_rule(unsigned char byte) {
    if (byte == '\\') {
        return byte_escape::backslash;
    }
    return byte < 0x20 ? byte_escape::hex : byte_escape::none;
}

TEST(LineTest, AppendsUntilFullAndSaysWhenCut) {
    struct cut_case {
        const char* name;
        std::string first;    // appended as it is
        std::string escaped;  // then with the rule
        bool whole;           // whether the second append fitted
        std::string text;
    };
    const cut_case cases[] = {
        {"fits", "ab", "c\n\\", true, R"(abc\x0a\\)"},
        {"bytes as they are cut at the capacity", "abcdefghijk", "", false, "abcdefghij"},
        {"an escape that does not fit is left out", "abcdefgh", "\n", false, "abcdefgh"},
        {"a backslash escape likewise", "abcdefghi", "\\", false, "abcdefghi"},
        {"the bytes before it stay", "abcde", "xy\n", false, "abcdexy"},
        {"exactly full", "abcdef", "\n", true, "abcdef\\x0a"},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        line_buffer<10> line;
        const bool first_whole = line.append(c.first);
        EXPECT_EQ(c.first.size() <= 10, first_whole);
        EXPECT_EQ(c.whole, line.append_escaped(c.escaped, test_rule) && first_whole);
        EXPECT_EQ(c.text, line.text());
        EXPECT_EQ(c.text, std::string(line.c_str()));
        EXPECT_EQ(c.text + "\n", line.text_and('\n'));
    }
}

TEST(LineTest, DecimalsFitWholeOrNotAtAll) {
    line_buffer<22> line;
    EXPECT_TRUE(line.append_decimal(0));
    EXPECT_TRUE(line.append_decimal(18446744073709551615U));
    EXPECT_EQ("018446744073709551615", line.text());
    EXPECT_FALSE(line.append_decimal(12));
    EXPECT_EQ("018446744073709551615", line.text());
    EXPECT_TRUE(line.append_decimal(7));
    EXPECT_EQ("0184467440737095516157", line.text());
}

}  // namespace
