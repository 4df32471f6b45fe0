// The audit records as texts: the encoding of values, the client's address taken from
// SSH_CONNECTION, and the three records with every field.
#include "filter/audit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Checks the exact text of audit records, from single pairs up to whole records. Values go first
// through a bare record named "x", which fixes how they are escaped, quoted and cut. The later
// tests then build the refused, end, error and pipe-limit records from a subject, whose user and
// origin go through that same encoding. The last test fills records with the costliest values to
// show that their buffers hold them. The tests share no state, so they can run in any order.
struct value_case {
    const char* name;
    std::string value;
    std::string encoded;  // as it follows "key="
};

// A space, a quote or an equals sign puts the value in quotes, while a backslash or an unprintable
// byte is only escaped. The limit counts raw bytes before escaping, and only the kept bytes decide
// on quotes: in 64 a's followed by " b" the space is cut off, so none appear. In "a b" and 70 c's,
// 3 + 61 bytes are kept and the mark goes before the closing quote.
TEST(AuditTest, ValueEncodingTable) {
    const std::string a64(64, 'a');
    const value_case cases[] = {
        {"plain", "alice", "alice"},
        {"empty", "", ""},
        {"printable punctuation as it is", "a-b.c_d@e:f/g~", "a-b.c_d@e:f/g~"},
        {"space is quoted", "a b", "\"a b\""},
        {"quote is quoted and escaped", "a\"b", R"("a\"b")"},
        {"equals sign is quoted", "a=b", "\"a=b\""},
        {"backslash is escaped, not quoted", "a\\b", "a\\\\b"},
        {"newline", "a\nb", "a\\x0ab"},
        {"carriage return and tab", "\r\t", "\\x0d\\x09"},
        {"zero byte", "a\0b"s, "a\\x00b"},
        {"last control byte", "\x1f", "\\x1f"},
        {"delete", "\x7f", "\\x7f"},
        {"high bytes", "\x80\xff", "\\x80\\xff"},
        {"UTF-8 is bytes", "\xc3\xa9", "\\xc3\\xa9"},
        {"a pair cannot be forged", "bob from=10.0.0.1:22", "\"bob from=10.0.0.1:22\""},
        {"a record cannot be forged", "bob\n<84>refused user=x", R"("bob\x0a<84>refused user=x")"},
        {"a closing quote cannot be forged", "x\" y=\"z", R"("x\" y=\"z")"},
        {"64 bytes are kept whole", a64, a64},
        {"65 bytes are cut at 64", a64 + "b", a64 + "..."},
        {"the cut counts bytes, not their escapes", std::string(64, '\n') + "x",
         [] {
             // Each newline counts as one byte towards the limit but gives four characters, so the
             // 64 kept ones become 256 characters before the mark.
             std::string s;
             for (int i = 0; i < 64; ++i) {
                 s += "\\x0a";
             }
             return s + "...";
         }()},
        {"a space after the cut does not quote", a64 + " b", a64 + "..."},
        {"the mark of a cut is inside the quotes", "a b" + std::string(70, 'c'),
         "\"a b" + std::string(61, 'c') + "...\""},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("x key=" + c.encoded, audit_record("x").pair("key", c.value).text());
    }
}

// Without a third argument the limit is 64 bytes, as the table above shows. A reason may keep 256,
// so 300 bytes lose 44.
TEST(AuditTest, ValueLimitIsAParameter) {
    const std::string reason(300, 'r');
    EXPECT_EQ("x reason=" + reason.substr(0, 256) + "...",
              audit_record("x").pair("reason", reason, record_reason_limit).text());
    EXPECT_EQ("x k=ab...", audit_record("x").pair("k", "abc", 2).text());
}

TEST(AuditTest, NumbersAndSeconds) {
    EXPECT_EQ("x n=0 m=18446744073709551615",
              audit_record("x").number("n", 0).number("m", UINT64_MAX).text());
    // The milliseconds are padded to three digits: 7 must give 0.007, as 0.7 would read as a
    // hundred times longer.
    struct seconds_case {
        uint64_t milliseconds;
        const char* text;
    };
    const seconds_case cases[] = {
        {0, "0.000"}, {7, "0.007"}, {712, "0.712"}, {1005, "1.005"}, {61230, "61.230"},
    };
    for (const seconds_case& c : cases) {
        EXPECT_EQ(std::string("x seconds=") + c.text,
                  audit_record("x").seconds("seconds", c.milliseconds).text());
    }
}

// The first two fields, the client's address and port, are joined by a colon. An IPv6 address gets
// no brackets, so the port is what follows the last colon. A missing port leaves the address
// alone, and an unset or empty variable gives "-".
TEST(AuditTest, ConnectionOriginTable) {
    struct origin_case {
        const char* ssh_connection;
        const char* origin;
    };
    const origin_case cases[] = {
        {nullptr, "-"},
        {"", "-"},
        {"203.0.113.7 52144 10.0.0.1 22", "203.0.113.7:52144"},
        {"2001:db8::7 52144 2001:db8::1 22", "2001:db8::7:52144"},
        {"203.0.113.7 52144", "203.0.113.7:52144"},
        {"203.0.113.7", "203.0.113.7"},
    };
    for (const origin_case& c : cases) {
        SCOPED_TRACE(c.ssh_connection != nullptr ? c.ssh_connection : "unset");
        EXPECT_EQ(c.origin, connection_origin(c.ssh_connection));
    }
}

TEST(AuditTest, RefusedRecord) {
    const audit_subject who{"alice", "203.0.113.7:52144"};
    EXPECT_EQ("refused user=alice claimed=bob func=user-info from=203.0.113.7:52144",
              refused_record(who, "bob", "user-info").text());
    // A request without a func entry has no func pair; an empty one has an empty value.
    EXPECT_EQ("refused user=alice claimed=bob from=203.0.113.7:52144",
              refused_record(who, "bob", std::nullopt).text());
    // An empty claimed user still gets its pair, so "claimed=" stays distinct from a missing pair.
    EXPECT_EQ("refused user=alice claimed= func= from=-",
              refused_record({"alice", "-"}, "", "").text());
}

TEST(AuditTest, EndRecordAndOutcomeTable) {
    // With no requests the outcome is "no-user", even when 224 was counted in one direction.
    // Otherwise a single refusal decides: 5 requests with 2 refusals are "refused", and "accepted"
    // needs none.
    struct end_case {
        relay_counts counts;
        const char* outcome;
    };
    const end_case cases[] = {
        {{0, 0, 0, 0}, "no-user"},       {{0, 0, 224, 0}, "no-user"},
        {{3, 0, 621, 5678}, "accepted"}, {{1, 1, 182, 121}, "refused"},
        {{5, 2, 400, 242}, "refused"},
    };
    const audit_subject who{"alice", "203.0.113.7:52144"};
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.outcome);
        EXPECT_EQ(c.outcome, connection_outcome(c.counts));
        const relay_counts& n = c.counts;
        EXPECT_EQ("end user=alice from=203.0.113.7:52144 outcome=" + std::string(c.outcome) +
                      " requests=" + std::to_string(n.requests) + " refusals=" +
                      std::to_string(n.refusals) + " to_server=" + std::to_string(n.to_server) +
                      " to_client=" + std::to_string(n.to_client) + " seconds=0.712",
                  end_record(who, n, 712).text());
    }
}

TEST(AuditTest, ErrorRecord) {
    EXPECT_EQ("error user=alice from=- reason=\"connect() failed: Connection refused\"",
              error_record({"alice", "-"}, "connect() failed: Connection refused").text());
    // The newline becomes \x0a, which keeps the record on one line. The 2 behind it belongs to the
    // message, as an escape has exactly two hex digits.
    EXPECT_EQ("error user=alice from=- reason=\"Invalid port 1\\x0a2\"",
              error_record({"alice", "-"}, "Invalid port 1\n2").text());
}

TEST(AuditTest, PipeLimitRecord) {
    EXPECT_EQ("pipe-limit user=alice from=203.0.113.7:52144 sysctl=fs.pipe-user-pages-soft",
              pipe_limit_record({"alice", "203.0.113.7:52144"}).text());
    EXPECT_EQ("pipe-limit user=\"a b\" from=- sysctl=fs.pipe-user-pages-soft",
              pipe_limit_record({"a b", "-"}).text());
}

// The longest records, every value cut and every byte escaped, fit whole.
TEST(AuditTest, LongestRecordsFitWhole) {
    // Longer than both limits, and each byte takes four characters. A value kept to 64 bytes thus
    // fills 4 * 64 + 3 = 259 characters, and a reason kept to 256 fills 1027.
    const std::string worst(1000, '\x01');
    std::string kept;
    for (size_t i = 0; i < record_value_limit; ++i) {
        kept += "\\x01";
    }
    kept += "...";
    const audit_subject who{worst, worst};
    audit_record refused = refused_record(who, worst, worst);
    EXPECT_EQ("refused user=" + kept + " claimed=" + kept + " func=" + kept + " from=" + kept,
              refused.text());
    std::string reason;
    for (size_t i = 0; i < record_reason_limit; ++i) {
        reason += "\\x01";
    }
    reason += "...";
    EXPECT_EQ("error user=" + kept + " from=" + kept + " reason=" + reason,
              error_record(who, worst).text());
    const relay_counts most{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    std::string end(end_record(who, most, UINT64_MAX).text());
    // The seconds pair comes last, so a record cut for lack of room would show here. The largest
    // count also must keep its final digits, 615, as the fraction.
    EXPECT_EQ(" seconds=18446744073709551.615", end.substr(end.rfind(' ')));
    EXPECT_EQ('\0', *(refused.c_str() + refused.text().size()));
}

}  // namespace
