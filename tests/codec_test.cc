/*
 * Checks the payload format in both directions, the faults found in broken payloads, and the trace
 * of a decoded list. Payloads written out in hex, or taken from captures, are turned into packets,
 * then decoded to a pair_list and stepped through with payload_walk; both ways must give the same
 * entries, and encoding the list must give the same bytes. A fault stops the walk with a
 * payload_fault, while packet_to_pair ends the process or calls the fatal handler. The verbose
 * flag is shared by the whole program and decides whether anything is printed, so tests that
 * change it in this process must set it back.
 */
#include "codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/unit_expect.h"
#include "support/unit_io.h"
#include "support/unit_wire.h"
#include "util.h"

namespace {

using unit_support::entries_of;
using unit_support::entry;
using unit_support::hex;
using unit_support::list_of;
using unit_support::make_packet;
using unit_support::payload_of;
using unit_support::to_hex;

// The entries a walk yields before it stops, and why it stopped.
struct walk_result {
    std::vector<entry> entries;
    payload_fault fault = payload_fault::none;
};

// Copies each key and value into strings, so the result does not depend on the packet, which is
// gone when this returns. A payload read to its end leaves the fault at none; otherwise the
// entries before the fault are kept.
walk_result walk_all(const std::string& payload) {
    walk_result out;
    const packet p = make_packet(payload);
    payload_walk walk(p);
    payload_entry e;
    while (walk.next(e))
        out.entries.push_back({std::string(e.key), std::string(e.value)});
    out.fault = walk.fault();
    // A walk that has stopped stays stopped, with the same fault.
    EXPECT_FALSE(walk.next(e));
    EXPECT_EQ(out.fault, walk.fault());
    return out;
}

// The exact standard error of a death test, compared whole.
using unit_support::exactly;

struct codec_case {
    const char* name;
    std::vector<entry> entries;
    const char* payload;
};

// An entry is the key, a zero byte, the value's length in four bytes with the lowest first, the
// value and another zero byte. For func and release the length 7 is 07 00 00 00. Since the length
// is stated, a value may hold zero bytes, and repeated keys stay separate entries.
std::vector<codec_case> byte_examples() {
    using namespace std::string_literals;
    return {
        {"empty list", {}, ""},
        {"func release",
         {{"func", "release"}},
         "66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00"},
        {"empty key", {{"", "ab"}}, "00 02 00 00 00 61 62 00"},
        {"empty value", {{"k", ""}}, "6B 00 00 00 00 00 00"},
        {"empty key and value", {{"", ""}}, "00 00 00 00 00 00"},
        {"zero bytes in the value", {{"v", "a\0b\0"s}}, "76 00 04 00 00 00 61 00 62 00 00"},
        {"duplicate keys in order",
         {{"prog", "p4"}, {"prog", "p5"}},
         "70 72 6F 67 00 02 00 00 00 70 34 00 70 72 6F 67 00 02 00 00 00 70 35 00"},
    };
}

// Encoding is compared with the written bytes, not with what the decoder makes of them, so a
// mistake shared by both directions would still show.
TEST(CodecTest, TheByteExamplesEncodeAndDecode) {
    for (const auto& c : byte_examples()) {
        SCOPED_TRACE(c.name);
        const std::string payload = hex(c.payload);
        pair_list list = list_of(c.entries);
        packet encoded = pair_to_packet(list.get());
        EXPECT_EQ(to_hex(payload), to_hex(payload_of(encoded)));
        EXPECT_EQ(c.entries, entries_of(packet_to_pair(make_packet(payload)).get()));
        EXPECT_EQ(c.entries, walk_all(payload).entries);
    }
}

TEST(CodecTest, FramedReleaseIsTheTwentyTwoBytes) {
    pair_list list = new_pair("func", "release");
    packet p = pair_to_packet(list.get());
    unsigned char header[packet_header_len];
    packet_header(p, header);
    // The payload is 4 + 7 + 6 = 17 bytes, 0x11 in hex, which the last four header bytes carry
    // with the lowest first. With the 5 header bytes that makes 22.
    EXPECT_EQ("11 11 00 00 00 66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00 ",
              to_hex(std::string(reinterpret_cast<char*>(header), 5) + payload_of(p)));
}

TEST(CodecTest, LongValuesCarryTheirLengthWord) {
    // The lengths reach into different bytes of the length word: 255 fills the lowest, 256 is 00
    // 01 00 00 and 65536 is 00 00 01 00, so bytes in the wrong order would show.
    for (size_t len : {255U, 256U, 65536U, 1U << 20}) {
        SCOPED_TRACE(len);
        const std::string value(len, 'x');
        pair_list list = new_pair("d", value);
        packet p = pair_to_packet(list.get());
        const std::string payload = payload_of(p);
        ASSERT_EQ(len + 7, payload.size());
        // The length word starts at offset 2, after the one-byte key and its zero byte.
        EXPECT_EQ(len, read_p4_long(p.data.get() + 2));
        EXPECT_EQ(len + 7, pair_len(*list));
        EXPECT_EQ('\0', payload.back());
        pair_list back = packet_to_pair(p);
        ASSERT_NE(nullptr, back);
        EXPECT_TRUE(back->data == value);
    }
}

// The six are the two zero bytes and the four bytes of length. Zero bytes inside a value count
// like others: a key of 1 and a value of 4 give 11.
TEST(CodecTest, PairLenIsKeyPlusValuePlusSix) {
    EXPECT_EQ(6U, pair_len(*new_pair("", "")));
    EXPECT_EQ(17U, pair_len(*new_pair("func", "release")));
    EXPECT_EQ(11U, pair_len(*new_pair("v", std::string("a\0b\0", 4))));
}

struct fault_case {
    const char* name;
    std::string payload;
    size_t entries_before;
    payload_fault fault;
};

std::vector<fault_case> fault_cases() {
    const std::string sound = hex("61 00 01 00 00 00 78 00");  // a = "x"
    // The checks go in order: the key's zero byte, four bytes of length, room for the value and
    // its zero byte, then that zero byte itself. Length 1 with one byte left does not fit, because
    // the ending has no place. The lengths FF FF FF FF and 2^31 would wrap or turn negative in
    // 32-bit arithmetic; the 64 zero bytes behind them give a wrong sum something to find.
    return {
        {"key to the end", hex("61 62 63"), 0, payload_fault::key_not_terminated},
        {"key to the end after a sound entry", sound + hex("61 62"), 1,
         payload_fault::key_not_terminated},
        {"empty key, nothing after", hex("00"), 0, payload_fault::no_room_for_length},
        {"abc and its null", hex("61 62 63 00"), 0, payload_fault::no_room_for_length},
        {"three bytes of length", hex("61 62 63 00 01 00 00"), 0,
         payload_fault::no_room_for_length},
        {"length 0 without a terminator", hex("61 00 00 00 00 00"), 0,
         payload_fault::data_does_not_fit},
        {"value reaching exactly the end", hex("61 00 01 00 00 00 78"), 0,
         payload_fault::data_does_not_fit},
        {"value longer than the rest", hex("61 00 05 00 00 00 78 00"), 0,
         payload_fault::data_does_not_fit},
        {"FF FF FF FF", hex("61 00 FF FF FF FF") + std::string(64, '\0'), 0,
         payload_fault::data_does_not_fit},
        {"length 2^31", hex("61 00 00 00 00 80") + std::string(64, '\0'), 0,
         payload_fault::data_does_not_fit},
        {"value not followed by null", hex("61 00 01 00 00 00 78 79"), 0,
         payload_fault::data_not_terminated},
        {"second entry not followed by null", sound + hex("62 00 00 00 00 00 01"), 1,
         payload_fault::data_not_terminated},
        {"second entry overruns", sound + hex("62 00 02 00 00 00 79 00"), 1,
         payload_fault::data_does_not_fit},
        {"second entry has no length", sound + hex("62 00 00"), 1,
         payload_fault::no_room_for_length},
    };
}

TEST(CodecTest, TheWalkStopsAtTheFirstFaultInCheckOrder) {
    for (const auto& c : fault_cases()) {
        SCOPED_TRACE(c.name);
        walk_result r = walk_all(c.payload);
        EXPECT_EQ(c.fault, r.fault);
        EXPECT_EQ(c.entries_before, r.entries.size());
    }
}

TEST(CodecTest, EachFaultHasItsMessage) {
    EXPECT_EQ(nullptr, payload_fault_message(payload_fault::none));
    EXPECT_STREQ("packet_to_pair(): Packet ended before key was read\n",
                 payload_fault_message(payload_fault::key_not_terminated));
    EXPECT_STREQ("packet_to_pair(): No room for data after key\n",
                 payload_fault_message(payload_fault::no_room_for_length));
    EXPECT_STREQ("packet_to_pair(): Data doesn't fit in packet\n",
                 payload_fault_message(payload_fault::data_does_not_fit));
    EXPECT_STREQ("packet_to_pair(): Data isn't followed by null\n",
                 payload_fault_message(payload_fault::data_not_terminated));
}

TEST(CodecDeathTest, AMalformedPayloadEndsTheProcessWithItsMessage) {
    // In this style the child runs the test program anew up to the death test, instead of going on
    // from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : fault_cases()) {
        SCOPED_TRACE(c.name);
        const packet p = make_packet(c.payload);
        EXPECT_EXIT(
            {
                verbose = 1;
                (void)packet_to_pair(p);
            },
            testing::ExitedWithCode(1), exactly(payload_fault_message(c.fault)));
        // Without verbose the process still ends with status 1, but prints nothing. The flag is
        // set inside the statement, which runs in the child, so the parent's value does not
        // change.
        EXPECT_EXIT(
            {
                verbose = 0;
                (void)packet_to_pair(p);
            },
            testing::ExitedWithCode(1), exactly(""));
    }
}

TEST(CodecTest, NoPartialListLeavesThroughAFaultHandler) {
    // A harness that survives fatal by an exception gets no list, and nothing leaks.
    struct fault_left {};
    set_fatal_handler([] { throw fault_left{}; });
    // The first entry is sound and the second breaks off in its length, so part of a list has been
    // read when the handler throws.
    const packet p = make_packet(hex("61 00 01 00 00 00 78 00 62 00 00"));
    EXPECT_THROW((void)packet_to_pair(p), fault_left);
    // EXPECT_THROW lets the test go on after a failure, so the throwing handler is taken out in
    // either case and cannot reach later tests.
    set_fatal_handler(nullptr);
}

TEST(CodecTest, CapturePayloadsRoundTripByteForByte) {
    const std::vector<std::string> payloads = unit_support::capture_payloads();
    // The count is checked first because the loop would pass without testing anything if no
    // payloads were found.
    ASSERT_EQ(10U, payloads.size());
    for (const std::string& payload : payloads) {
        pair_list list = packet_to_pair(make_packet(payload));
        EXPECT_EQ(walk_all(payload).entries, entries_of(list.get()));
        EXPECT_EQ(to_hex(payload), to_hex(payload_of(pair_to_packet(list.get()))));
    }
}

TEST(CodecTest, CaptureDuplicatesAndEmptyKeysStayInOrder) {
    // The user-discover request of p4 info carries prog twice.
    const std::string payload = unit_support::capture_payloads().at(1);
    std::vector<entry> entries = entries_of(packet_to_pair(make_packet(payload)).get());
    ASSERT_GE(entries.size(), 3U);
    EXPECT_EQ((entry{"prog", "p4"}), entries[0]);
    EXPECT_EQ((entry{"prog", "p4"}), entries[1]);
    EXPECT_EQ((entry{"func", "user-discover"}), entries.back());
}

// An entry with empty key and value is six zero bytes, so the payload is a million of them. Each
// pair owns the next one; releasing such a chain by nested destructors would go a million calls
// deep and could use up the stack.
TEST(CodecTest, AMillionEmptyEntriesDecodeAndRelease) {
    const size_t count = 1000000;
    std::string payload;
    payload.reserve(count * 6);
    for (size_t i = 0; i < count; ++i)
        payload.append(6, '\0');
    pair_list list = packet_to_pair(make_packet(payload));
    size_t n = 0;
    for (const pair* p = list.get(); p != nullptr; p = p->next.get()) {
        ++n;
        // ASSERT stops at the first wrong pair instead of reporting up to a million.
        ASSERT_TRUE(p->key.empty() && p->data.empty());
    }
    EXPECT_EQ(count, n);
    EXPECT_EQ(payload.size(), pair_to_packet(list.get()).len);
    free_pair(std::move(list));
}

// ---- The trace ----

class TraceTest : public ::testing::Test {
  protected:
    // The trace prints only while verbose is set. TearDown clears it again, also after a test that
    // stopped early, so other tests start silent.
    void SetUp() override { verbose = 1; }
    void TearDown() override { verbose = 0; }

    // What print_pair_info writes to descriptor 2 for these entries.
    static std::string trace(int from, const std::vector<entry>& entries) {
        pair_list list = list_of(entries);
        // The capture must be in place before the call, and its text is read while it still
        // exists.
        unit_support::stderr_capture err;
        print_pair_info(from, list.get());
        return err.text();
    }
};

TEST_F(TraceTest, EachEntryIsALineUnderItsSidesLabel) {
    struct label_case {
        int from;
        const char* label;
    };
    // Numbers other than CLIENT and SERVER, negative ones included, get the question marks, so a
    // wrong side still leaves a line in the trace.
    const label_case cases[] = {
        {CLIENT, "Client"}, {SERVER, "Server"}, {2, "??????"}, {-1, "??????"}, {99, "??????"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        std::string expected;
        for (const char* line : {" user: alice\n", " func: user-info\n", " : \n"}) {
            expected += c.label;
            expected += line;
        }
        EXPECT_EQ(expected, trace(c.from, {{"user", "alice"}, {"func", "user-info"}, {"", ""}}));
    }
}

TEST_F(TraceTest, TheByteExampleLine) {
    EXPECT_EQ("Server func: release\n", trace(SERVER, {{"func", "release"}}));
}

TEST_F(TraceTest, AValueIsCutAtItsFirstZeroByte) {
    using namespace std::string_literals;
    // The list keeps all five bytes of the value; only the printed line ends at the zero byte.
    EXPECT_EQ("Client v: ab\n", trace(CLIENT, {{"v", "ab\0cd"s}}));
    EXPECT_EQ("Client v: \n", trace(CLIENT, {{"v", "\0cd"s}}));
    // Other bytes, a newline included, go out as they are.
    EXPECT_EQ("Server data: line\n\n", trace(SERVER, {{"data", "line\n"}}));
}

TEST_F(TraceTest, ALongLineIsCutToExactly1023Characters) {
    const std::string value(2000, 'v');
    const std::string line = trace(SERVER, {{"data", value}, {"func", "x"}});
    const std::string first = ("Server data: " + value).substr(0, 1023);
    // The cut takes the newline as well, so the next entry follows on the same line.
    EXPECT_EQ(first + "Server func: x\n", line);
    // A line of exactly 1,023 characters keeps its newline; one more loses it.
    const std::string fits(1023 - 14, 'w');
    EXPECT_EQ("Server data: " + fits + "\n", trace(SERVER, {{"data", fits}}));
    EXPECT_EQ(("Server data: " + fits + "w").substr(0, 1023),
              trace(SERVER, {{"data", fits + "w"}}));
}

TEST_F(TraceTest, NothingIsPrintedWithoutVerboseOrForAnEmptyList) {
    EXPECT_EQ("", trace(CLIENT, {}));
    verbose = 0;
    EXPECT_EQ("", trace(CLIENT, {{"func", "release"}}));
}

}  // namespace
