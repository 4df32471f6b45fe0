// What the filter decides, as tables of bytes in and verdicts or bytes out: the facts one walk
// finds, the user check, the rewrite of a refused request (as spans into the request itself),
// the release rule, and the fixed frames, checked against the independent wire model and
// against the exact bytes.
#include "filter/policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "unit/support/guarded_bytes.h"

namespace {

using namespace std::string_literals;
using unit_support::guarded_bytes;
using wire_model::encode;
using wire_model::entry;
using wire_model::hex;
using wire_model::to_hex;

// Goes by the span's length, so zero bytes inside a value survive into the string and into the
// comparisons made with it.
std::string string_of(byte_span b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Whether a view lies inside the bytes.
bool inside(std::string_view part, byte_span whole) {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    // Compares addresses, not contents: an equal copy held elsewhere fails. An empty part passes
    // even at the very end of the bytes, where its start equals the end.
    return p >= whole.data() && p + part.size() <= whole.data() + whole.size();
}

// ---- The facts of one walk ----

struct facts_case {
    const char* name;
    std::string payload;
    payload_fault fault;
    // For user and func, nullopt means the walk met no such entry, while "" means an entry with an
    // empty value. The two must stay distinct, since check_user answers no_user for the first and
    // compares the second.
    std::optional<std::string> user;
    std::optional<std::string> func;
};

// The expected user and func are checked in the faulty cases too: what the walk found before the
// fault stays in the summary, and what stands after the fault is absent from it.
TEST(ReadFactsTest, FirstUserFirstFuncAndAFaultAnywhere) {
    const std::string user_alice = encode({{"user", "alice"}});
    const std::string func_x = encode({{"func", "x"}});
    // An entry is a key, a zero byte, a four-byte little-endian length, the value and a zero byte.
    // So "61 00" ends where a length must start; "62 00 01 00 00 00 78 79" gives length 1 and
    // value 78, but has 79 where the closing zero belongs; "61 00 FF FF FF FF 00" claims
    // 4294967295 bytes with one left.
    const facts_case cases[] = {
        {"empty payload", "", payload_fault::none, std::nullopt, std::nullopt},
        {"user and func", user_alice + func_x, payload_fault::none, "alice", "x"},
        {"func before user", func_x + user_alice, payload_fault::none, "alice", "x"},
        {"first of each counts",
         encode({{"func", "a"}, {"user", "u1"}, {"func", "b"}, {"user", "u2"}}),
         payload_fault::none, "u1", "a"},
        {"keys that only look alike",
         encode({{"User", "a"}, {"users", "b"}, {"use", "c"}, {"Func", "d"}, {"", "e"}}),
         payload_fault::none, std::nullopt, std::nullopt},
        {"empty values are values", encode({{"user", ""}, {"func", ""}}), payload_fault::none, "",
         ""},
        {"zero bytes inside values", encode({{"user", "al\0ce"s}, {"func", "\0"s}}),
         payload_fault::none, "al\0ce"s, "\0"s},
        {"a fault after the user entry is still found", user_alice + func_x + hex("61 00"),
         payload_fault::no_room_for_length, "alice", "x"},
        {"a fault long after the user entry",
         user_alice + encode({{"a", std::string(1000, 'a')}}) + hex("62 00 01 00 00 00 78 79"),
         payload_fault::data_not_terminated, "alice", std::nullopt},
        {"a fault before the user entry hides it", hex("61 00 01 00 00 00 78 79") + user_alice,
         payload_fault::data_not_terminated, std::nullopt, std::nullopt},
        {"a value overrunning the payload", user_alice + hex("61 00 FF FF FF FF 00"),
         payload_fault::data_does_not_fit, "alice", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A named object, because the views in facts point into its bytes and are read until the
        // end of the loop body.
        const guarded_bytes p(c.payload);
        const message_summary facts = summarize_message(p.span());
        EXPECT_EQ(c.fault, facts.fault);
        EXPECT_EQ(c.user, facts.user);
        EXPECT_EQ(c.func, facts.func);
        // Views into the payload, not copies.
        EXPECT_TRUE(!facts.user || inside(*facts.user, p.span()));
        EXPECT_TRUE(!facts.func || inside(*facts.func, p.span()));
    }
}

TEST(ReadFactsTest, AUserAfterAMillionEmptyEntriesIsFound) {
    // Six zero bytes make one empty entry: the end of an empty key, four length bytes of zero, and
    // the end of an empty value. A million of them put bob's entry at offset 6000000.
    std::string payload(size_t{6} * 1000000, '\0');
    payload += encode({{"user", "bob"}});
    const message_summary facts = summarize_message(guarded_bytes(payload).span());
    EXPECT_EQ(payload_fault::none, facts.fault);
    EXPECT_EQ(user_verdict::refused, check_user(facts, "alice"));
}

// ---- The user check ----

user_verdict verdict(const std::vector<entry>& entries, std::string_view user) {
    // Encodes the entries and runs the same two steps as a real check, the walk and then the
    // comparison. The bytes live until the verdict, which holds no view into them, is returned.
    const guarded_bytes p(encode(entries));
    return check_user(summarize_message(p.span()), user);
}

TEST(CheckUserTest, TheFirstUserValueMustBeExactlyTheName) {
    using v = user_verdict;
    struct check_case {
        const char* name;
        std::vector<entry> entries;
        // no_user means that no key is exactly "user"; refused means that the first such entry has
        // another value. A later user entry changes neither outcome.
        user_verdict expected;
    };
    // The comparison covers the whole length and does not stop at a zero byte: "alice\0"s is six
    // bytes against the five of "alice", so it is refused. The s suffix is what keeps such bytes
    // in the table.
    const check_case cases[] = {
        {"equal", {{"func", "user-info"}, {"user", "alice"}}, v::accepted},
        {"proper prefix", {{"user", "ali"}}, v::refused},
        {"empty value", {{"user", ""}}, v::refused},
        {"name and a zero byte", {{"user", "alice\0"s}}, v::refused},
        {"name, a zero byte and more", {{"user", "alice\0x"s}}, v::refused},
        {"name and another byte", {{"user", "alicex"}}, v::refused},
        {"name after a byte", {{"user", " alice"}}, v::refused},
        {"other letter case of the value", {{"user", "Alice"}}, v::refused},
        {"key User", {{"User", "bob"}, {"func", "x"}}, v::no_user},
        {"keys use and users", {{"use", "bob"}, {"users", "bob"}}, v::no_user},
        {"matching first, different second", {{"user", "alice"}, {"user", "root"}}, v::accepted},
        {"different first, matching second", {{"user", "root"}, {"user", "alice"}}, v::refused},
        {"empty first, matching second", {{"user", ""}, {"user", "alice"}}, v::refused},
        {"no user", {{"func", "protocol"}, {"", "alice"}}, v::no_user},
        {"no entries", {}, v::no_user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, verdict(c.entries, "alice"));
    }
    // An empty configured name matches an empty value only.
    EXPECT_EQ(v::accepted, verdict({{"user", ""}}, ""));
    EXPECT_EQ(v::refused, verdict({{"user", "a"}}, ""));
    // One zero byte is a value of length 1, not an empty one. Without the s suffix the literal
    // would be read as an empty C string, and the case would turn into the accepted one above.
    EXPECT_EQ(v::refused, verdict({{"user", "\0"s}}, ""));
}

TEST(CheckUserTest, CaptureRequests) {
    const std::vector<std::string> payloads = fixtures::capture_payloads();
    // Stops the test on a different count, because the loop below uses the payload's index to read
    // the ten verdicts of for_alice.
    ASSERT_EQ(10U, payloads.size());
    // The protocol and release2 messages carry no user; every other request is alice's.
    using v = user_verdict;
    // In the order of capture_payloads(): a payload added, removed or moved there needs the same
    // change here.
    const user_verdict for_alice[] = {v::no_user,  v::accepted, v::accepted, v::no_user,
                                      v::no_user,  v::accepted, v::accepted, v::accepted,
                                      v::accepted, v::no_user};
    for (size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        const guarded_bytes p(payloads[i]);
        const message_summary facts = summarize_message(p.span());
        EXPECT_EQ(payload_fault::none, facts.fault);
        EXPECT_EQ(for_alice[i], check_user(facts, "alice"));
        // Another name turns accepted into refused but leaves no_user as it is, since a missing
        // entry does not depend on the name asked for.
        EXPECT_EQ(for_alice[i] == v::accepted ? v::refused : for_alice[i],
                  check_user(facts, "bob"));
    }
}

// ---- The rewrite of a refused request ----

// What the independent model makes of a refused request: its first func value replaced.
std::string model_rewrite(std::string_view payload) {
    // The payload must decode and hold a func entry. expect_rewrite asserts both on the same
    // request before it calls this function.
    std::optional<wire_model::message> m = wire_model::decode(payload);
    EXPECT_TRUE(m.has_value());
    wire_model::entry* func = wire_model::first(*m, "func");
    EXPECT_NE(nullptr, func);
    // Edits the decoded message in place through the pointer; encode then works out the new length
    // word, so the model shares no arithmetic with the code under test.
    func->value = "user-help";
    return wire_model::encode(*m);
}

// Checks the rewrite of one request: the spans laid end to end are the model's rewrite, they
// point into the request where they are its bytes, and the length changes by 9 minus the old
// value's length.
void expect_rewrite(const std::string& request) {
    // Must outlive r as well as facts, since three of the rewrite's four parts are compared with
    // addresses in or bytes of this request.
    const guarded_bytes p(request);
    const byte_span in = p.span();
    const message_summary facts = summarize_message(in);
    // A failed ASSERT here leaves this function alone; the calling test goes on with its next
    // case.
    ASSERT_EQ(payload_fault::none, facts.fault);
    ASSERT_TRUE(facts.func.has_value());
    const std::optional<rewritten_request> r = rewrite_refused_request(in, facts);
    ASSERT_TRUE(r.has_value());

    // The sending order: the bytes up to the old length word, the new length word, the new value,
    // then the rest of the request. The length word is an array inside r, so sizeof gives its byte
    // count.
    const std::string joined =
        string_of(r->before) +
        std::string(reinterpret_cast<const char*>(r->length_word), sizeof r->length_word) +
        string_of(r->value) + string_of(r->after);
    EXPECT_EQ(to_hex(model_rewrite(request)), to_hex(joined));
    // Adding 9 before subtracting keeps the unsigned arithmetic from wrapping. An empty old value
    // makes the request 9 bytes longer; one of 70000 bytes makes it 69991 shorter.
    EXPECT_EQ(request.size() + 9 - facts.func->size(), joined.size());

    EXPECT_EQ(to_hex(hex("09 00 00 00")),
              to_hex(std::string(reinterpret_cast<const char*>(r->length_word), 4)));
    EXPECT_EQ("user-help", string_of(r->value));
    // No copy: before starts the request and ends at the old length word; after starts at the
    // old value's terminator and ends the request.
    EXPECT_EQ(in.data(), r->before.data());
    // The old length word is the four bytes just before the old value, and belongs to neither
    // before nor after.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(facts.func->data()) - 4,
              r->before.data() + r->before.size());
    // The old value's closing zero byte is used again to close the new value, which is why after
    // is never empty, even when func is the last entry.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(facts.func->data()) + facts.func->size(),
              r->after.data());
    EXPECT_EQ(in.data() + in.size(), r->after.data() + r->after.size());
    // Guards the read of the first byte on the next line.
    ASSERT_FALSE(r->after.empty());
    EXPECT_EQ(0, r->after[0]);
}

TEST(RewriteTest, TheFirstFuncValueBecomesUserHelp) {
    struct rewrite_case {
        const char* name;
        std::vector<entry> request;
    };
    const std::vector<entry> around = {
        {"prog", "p4"}, {"prog", "p4"}, {"user", "bob"}, {"", "arg"}};
    std::vector<rewrite_case> cases;
    // Old values of 9, 0, 1, 9 and 27 bytes, so the request keeps its length, grows or shrinks.
    // With "user-help" the rewrite gives back the same bytes.
    for (const char* old_func :
         {"user-info", "", "x", "user-help", "a-much-longer-function-name"}) {
        std::vector<entry> request = around;
        request.push_back({"func", old_func});
        // The second func, and the user entry after it, must come through unchanged as part of
        // after.
        request.push_back({"func", "second"});
        request.push_back({"user", "alice"});
        cases.push_back({old_func, request});
    }
    cases.push_back({"func first", {{"func", "user-info"}, {"user", "bob"}}});
    cases.push_back({"func last", {{"user", "bob"}, {"prog", "p4"}, {"func", "user-info"}}});
    // The smallest shape: before is just the key and its zero byte, 5 bytes, and after is the
    // single closing zero. The request goes from 20 bytes to 19.
    cases.push_back({"func alone", {{"func", "user-files"}}});
    // Eight bytes with zeros at the fourth and the last: the old value's end has to come from its
    // length, not from the first zero byte.
    cases.push_back({"zero bytes in the old value", {{"user", "bob"}, {"func", "rel\0ase\0"s}}});
    // 70000 is 0x11170, so the old length word has three non-zero bytes, which the rewrite must
    // replace together.
    cases.push_back({"a long old value", {{"func", std::string(70000, 'f')}, {"user", "bob"}}});
    cases.push_back(
        {"look-alike keys first",
         {{"Func", "a"}, {"funcs", "b"}, {"user", "bob"}, {"func", "c"}, {"func", "d"}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_rewrite(encode(c.request));
    }
}

// The rewrite does not look at the user verdict: it is applied here even to requests that
// check_user accepts for alice.
TEST(RewriteTest, CaptureRequests) {
    for (const std::string& payload : fixtures::capture_payloads()) {
        SCOPED_TRACE(to_hex(payload.substr(0, 16)));
        expect_rewrite(payload);
    }
}

TEST(RewriteTest, NothingWithoutAFuncEntry) {
    const std::vector<std::vector<entry>> requests = {
        {},
        {{"user", "bob"}},
        {{"user", "bob"}, {"prog", "p4"}, {"", ""}},
        {{"user", "bob"}, {"Func", "x"}, {"funcs", "y"}, {"fun", "z"}},
    };
    for (const auto& request : requests) {
        const guarded_bytes p(encode(request));
        // The summary has to come from the same bytes as the first argument, because the rewrite's
        // spans are cut where the summary's func view lies.
        EXPECT_FALSE(rewrite_refused_request(p.span(), summarize_message(p.span())).has_value());
    }
}

// ---- The release rule ----

TEST(ReleaseRuleTest, TheFullTable) {
    struct release_case {
        std::string func;
        bool counts;
    };
    // Two kinds of value count: a beginning of "release", from the empty one to the whole word,
    // and "release" followed by a zero byte and anything more. So "release\x01" fails at its
    // eighth byte, and "releas\0" at its seventh, where the zero stands in place of the last
    // letter.
    const release_case cases[] = {
        {"", true},
        {"r", true},
        {"re", true},
        {"rel", true},
        {"rele", true},
        {"relea", true},
        {"releas", true},
        {"release", true},
        {"release\0"s, true},
        {"release\0xyz"s, true},
        {"release\0\0"s, true},
        {"release2", false},
        {"releasex", false},
        {"release\x01"s, false},
        {"\0"s, false},
        {"r\0"s, false},
        {"rel\0ase"s, false},
        {"releas\0"s, false},
        {"Release", false},
        {"RELEASE", false},
        {"rElease", false},
        {"elease", false},
        {"releasf", false},
        {"x", false},
        {"client-OutputInfo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_hex(c.func));
        EXPECT_EQ(c.counts, counts_as_release(c.func));
        // The model is held to the same table, so the tests that rely on it as a reference use the
        // same rule.
        EXPECT_EQ(c.counts, wire_model::counts_as_release(c.func));
    }
}

TEST(ReleaseRuleTest, OnlyTheFirstFuncOfAServerMessageCounts) {
    struct server_case {
        std::vector<entry> message;
        bool asks;
    };
    // An absent func does not ask for a release, but an empty one does, since an empty value is a
    // beginning of "release".
    const server_case cases[] = {
        {{{"func", "release"}}, true},
        {{{"func", "client-OutputInfo"}, {"data", "x"}}, false},
        {{{"func", ""}}, true},
        {{{"data", "d"}}, false},
        {{{"func", "release\0more"s}}, true},
        {{{"func", "release2"}}, false},
        {{{"func", "Release"}, {"func", "release"}}, false},
        {{{"func", "release"}, {"func", "Release"}}, true},
        {{}, false},
        {{{"user", "x"}, {"func", "rel"}}, true},
        {{{"Func", "release"}}, false},
        // From the end-to-end drain test, where they stood as a second copy of this rule.
        {{{"func", "client-OutputInfo"}, {"func", "release"}}, false},
        {{{"user", "alice"}, {"func", "release"}}, true},
        {{{"func", "release\0tail"s}}, true},
    };
    for (const auto& c : cases) {
        const std::string payload = encode(c.message);
        SCOPED_TRACE(to_hex(payload));
        // The temporary bytes last until the end of this full expression, so the summary's views
        // are still valid when asks_for_release reads them.
        EXPECT_EQ(c.asks, asks_for_release(summarize_message(guarded_bytes(payload).span())));
    }
}

// ---- The fixed frames ----

TEST(FixedFramesTest, TheExactBytes) {
    struct fixed_case {
        const char* name;
        const std::string& frame;
        const std::string& model;
        std::string start;  // the first bytes (the whole frame for the short ones)
        size_t size;
    };
    // A frame is a check byte, a four-byte little-endian payload length and the payload. For
    // release the payload is 5 + 4 + 7 + 1 = 17 bytes, 0x11, and the frame 22; release2 has one
    // byte more in both.
    const fixed_case cases[] = {
        {"refusal error", refusal_error_frame(), wire_model::refusal_error_frame(),
         hex("5E 5E 00 00 00"), 99},
        {"release", refusal_release_frame(), wire_model::refusal_release_frame(),
         hex("11 11 00 00 00 66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00"), 22},
        {"release2", release2_frame(), wire_model::release2_frame(),
         hex("12 12 00 00 00 66 75 6E 63 00 08 00 00 00 72 65 6C 65 61 73 65 32 00"), 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.size, c.frame.size());
        // For the refusal error this covers just the 5 header bytes; its payload is pinned by the
        // model's frame below and by the text after the loop.
        EXPECT_EQ(to_hex(c.start), to_hex(c.frame.substr(0, c.start.size())));
        EXPECT_EQ(to_hex(c.model), to_hex(c.frame));
    }
    // The data entry takes 66 bytes and the func entry 28, together 94, which is the 0x5E in the
    // length word; with the header that is 99. The order of the entries matters, as the bytes are
    // compared.
    EXPECT_EQ(
        to_hex(hex("5E 5E 00 00 00") + encode({{"data",
                                                "You are not authorized to access Perforce as "
                                                "this user.\n"},
                                               {"func", "client-OutputError"}})),
        to_hex(refusal_error_frame()));
}

}  // namespace
