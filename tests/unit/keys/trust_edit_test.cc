// The edit tarnwick-keys trust makes to a trust file: which entries it adds or replaces, the
// verdict for each address, and every other byte of the file kept.
#include "keys/trust_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server_trust.h"

namespace {

// Three different keys, so that a test can tell the presented key from one already in the file and
// from a third. Each test hands edit_trust_file the text of a file and the keys presented, and
// compares the text and the outcomes it returns. Nothing is read from or written to disk.
const char* const key_a = "D8:15:19:2A:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:2F";
const char* const key_b = "0F:68:99:08:52:59:52:7F:C8:4C:D4:1A:2A:18:47:75:54:76:C8:BA";
const char* const key_c = "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:01:23:45:67";

const char* const v4 = "127.0.0.1:1666";
const char* const v6 = "[::1]:1666";

std::string entry(const std::string& address, const std::string& fingerprint,
                  const std::string& marker = "**++**") {
    return address + "=" + marker + ":" + fingerprint;
}

struct edit_case {
    const char* name;
    std::string file;
    std::vector<presented_key> keys;
    // judge_only leaves the file alone and reports unknown or changed. add_unknown writes only for
    // an address that has no trusted entry. add_and_replace also puts the presented key in place
    // of a different one.
    trust_edit_mode mode;
    std::string contents;  // the file afterwards
    // One outcome for each presented key, in the order of keys and not of the lines in the file.
    std::vector<trust_outcome> outcomes;
};

TEST(TrustEditTest, Table) {
    using enum trust_outcome;
    const std::string other_lines = "# the gateway's servers\n" + entry("10.0.0.5:1666", key_b) +
                                    "\n\nnot an entry at all\n" + entry("127.0.0.1:16660", key_b) +
                                    "\n";
    // A new entry goes at the end with the file's own line break, CR LF or LF, after a missing
    // last one is supplied. A replacement keeps the line break of the line it takes over, even if
    // that is none. With key_b and then key_c trusted for v4, key_a takes the line of key_b, the
    // line of key_c goes, and the ++++++ entry stays. An address named twice gives added and then
    // trusted, as the second key is judged with the first already entered.
    const edit_case cases[] = {
        {"a new file",
         "",
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         entry(v4, key_a) + "\n",
         {added}},
        {"a new file, judged only", "", {{v4, key_a}}, trust_edit_mode::judge_only, "", {unknown}},
        {"other lines kept, the entry at the end",
         other_lines,
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         other_lines + entry(v4, key_a) + "\n",
         {added}},
        {"a last line without its newline",
         "# servers",
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         "# servers\n" + entry(v4, key_a) + "\n",
         {added}},
        {"CR LF kept, and the new line ends with it",
         "# servers\r\n" + entry("10.0.0.5:1666", key_b) + "\r\n",
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         "# servers\r\n" + entry("10.0.0.5:1666", key_b) + "\r\n" + entry(v4, key_a) + "\r\n",
         {added}},
        {"CR LF file without its last line break",
         "# servers\r\n" + entry("10.0.0.5:1666", key_b),
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         "# servers\r\n" + entry("10.0.0.5:1666", key_b) + "\r\n" + entry(v4, key_a) + "\r\n",
         {added}},
        {"already trusted",
         other_lines + entry(v4, key_a) + "\n",
         {{v4, key_a}},
         trust_edit_mode::add_and_replace,
         other_lines + entry(v4, key_a) + "\n",
         {trusted}},
        {"already trusted, in lower case and CR LF",
         entry(v4, "d8:15:19:2a:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:2f") + "\r\n",
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         entry(v4, "d8:15:19:2a:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:2f") + "\r\n",
         {trusted}},
        {"accepted in advance as a replacement",
         entry(v4, key_b) + "\n" + entry(v4, key_a, "++++++") + "\n",
         {{v4, key_a}},
         trust_edit_mode::add_and_replace,
         entry(v4, key_b) + "\n" + entry(v4, key_a, "++++++") + "\n",
         {trusted}},
        {"a changed key, left alone without replace",
         other_lines + entry(v4, key_b) + "\n",
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         other_lines + entry(v4, key_b) + "\n",
         {changed}},
        {"a changed key, judged only",
         entry(v4, key_b) + "\n",
         {{v4, key_a}},
         trust_edit_mode::judge_only,
         entry(v4, key_b) + "\n",
         {changed}},
        {"a changed key replaced where it was, its other trusted entries gone",
         "# top\n" + entry(v4, key_b) + "\r\n" + entry("10.0.0.5:1666", key_b) + "\n" +
             entry(v4, key_c) + "\n" + entry(v4, key_c, "++++++") + "\n# end",
         {{v4, key_a}},
         trust_edit_mode::add_and_replace,
         "# top\n" + entry(v4, key_a) + "\r\n" + entry("10.0.0.5:1666", key_b) + "\n" +
             entry(v4, key_c, "++++++") + "\n# end",
         {replaced}},
        {"a changed key on the last line without a newline",
         entry(v4, key_b),
         {{v4, key_a}},
         trust_edit_mode::add_and_replace,
         entry(v4, key_a),
         {replaced}},
        {"IPv6 in brackets, apart from IPv4",
         entry(v4, key_b) + "\n",
         {{v6, key_a}},
         trust_edit_mode::add_unknown,
         entry(v4, key_b) + "\n" + entry(v6, key_a) + "\n",
         {added}},
        {"several addresses, each judged",
         entry(v4, key_a) + "\n" + entry("[::1]:1666", key_c) + "\n",
         {{v4, key_a}, {v6, key_b}, {"127.0.0.2:1666", key_b}},
         trust_edit_mode::add_unknown,
         entry(v4, key_a) + "\n" + entry(v6, key_c) + "\n" + entry("127.0.0.2:1666", key_b) + "\n",
         {trusted, changed, added}},
        {"several addresses, the changed one replaced",
         entry(v6, key_c) + "\n",
         {{v4, key_a}, {v6, key_b}},
         trust_edit_mode::add_and_replace,
         entry(v6, key_b) + "\n" + entry(v4, key_a) + "\n",
         {added, replaced}},
        {"an address named twice gets one entry",
         "",
         {{v4, key_a}, {v4, key_a}},
         trust_edit_mode::add_unknown,
         entry(v4, key_a) + "\n",
         {added, trusted}},
        {"an address that only looks alike is another address",
         entry("127.0.0.1:16660", key_b) + "\n" + entry("x127.0.0.1:1666", key_b) + "\n",
         {{v4, key_a}},
         trust_edit_mode::add_and_replace,
         entry("127.0.0.1:16660", key_b) + "\n" + entry("x127.0.0.1:1666", key_b) + "\n" +
             entry(v4, key_a) + "\n",
         {added}},
        {"no keys, no change", other_lines, {}, trust_edit_mode::add_and_replace, other_lines, {}},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.name);
        const trust_file_edit edit = edit_trust_file(c.file, c.keys, c.mode);
        // The whole text is compared, so a lost blank line or a changed line break fails the row
        // as surely as a wrong key.
        EXPECT_EQ(edit.contents, c.contents);
        EXPECT_EQ(edit.outcomes, c.outcomes);
    }
}

// With an expected fingerprint: the edit made (as without one) only when every key is that
// one, in either case; otherwise the file left as it is, each key that is not it unexpected,
// and each that is, and would have been written, withheld.
TEST(TrustEditTest, ExpectedFingerprintTable) {
    using enum trust_outcome;
    // The same shape as edit_case, with the fingerprint that the caller expects every address to
    // present.
    struct expected_case {
        const char* name;
        std::string file;
        std::vector<presented_key> keys;
        trust_edit_mode mode;
        std::string expected;
        std::string contents;  // the file afterwards
        std::vector<trust_outcome> outcomes;
    };
    // key_a in lower case. The row that uses it expects the entry in upper case, because the
    // presented fingerprint is written and the expected one only compared.
    const std::string lower_a = "d8:15:19:2a:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:2f";
    const std::string kept = "# kept\n";
    // One wrong key stops the edit for all addresses: v4 with key_a and v6 with key_b, when key_a
    // is expected, give withheld and unexpected and an unchanged file. An address that already
    // trusts the expected key stays trusted, since nothing had to be written for it. A match does
    // not stand in for replace: key_a over a trusted key_b is still changed under add_unknown. In
    // the last row key_b is trusted in the file and yet unexpected, so the expectation outweighs
    // the file.
    const expected_case cases[] = {
        {"the expected key added",
         kept,
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         key_a,
         kept + entry(v4, key_a) + "\n",
         {added}},
        {"expected in lower case, the key as presented written",
         kept,
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         lower_a,
         kept + entry(v4, key_a) + "\n",
         {added}},
        {"another key: nothing written",
         kept,
         {{v4, key_b}},
         trust_edit_mode::add_unknown,
         key_a,
         kept,
         {unexpected}},
        {"another key at one address: nothing written for any",
         kept,
         {{v4, key_a}, {v6, key_b}},
         trust_edit_mode::add_unknown,
         key_a,
         kept,
         {withheld, unexpected}},
        {"an address already trusting it stays trusted beside another key",
         entry(v4, key_a) + "\n",
         {{v4, key_a}, {v6, key_b}},
         trust_edit_mode::add_unknown,
         key_a,
         entry(v4, key_a) + "\n",
         {trusted, unexpected}},
        {"the expected key in place of another, with replace",
         entry(v4, key_b) + "\n",
         {{v4, key_a}},
         trust_edit_mode::add_and_replace,
         key_a,
         entry(v4, key_a) + "\n",
         {replaced}},
        {"the expected key beside another trusted, without replace",
         entry(v4, key_b) + "\n",
         {{v4, key_a}},
         trust_edit_mode::add_unknown,
         key_a,
         entry(v4, key_b) + "\n",
         {changed}},
        {"with replace, the replacement withheld when another address differs",
         entry(v4, key_b) + "\n",
         {{v4, key_a}, {v6, key_c}},
         trust_edit_mode::add_and_replace,
         key_a,
         entry(v4, key_b) + "\n",
         {withheld, unexpected}},
        {"a trusted key that is not the expected one is not replaced",
         entry(v4, key_b) + "\n",
         {{v4, key_b}},
         trust_edit_mode::add_and_replace,
         key_a,
         entry(v4, key_b) + "\n",
         {unexpected}},
    };
    for (const expected_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fourth argument is what sets this table apart; the table above calls without it and
        // so sets no condition on the keys.
        const trust_file_edit edit = edit_trust_file(c.file, c.keys, c.mode, c.expected);
        EXPECT_EQ(edit.contents, c.contents);
        EXPECT_EQ(edit.outcomes, c.outcomes);
        for (trust_outcome outcome : edit.outcomes) {
            // ends_trusted must hold just when the file trusts the presented key after the edit.
            // changed, unexpected and withheld leave the address without that, so they must give
            // false.
            EXPECT_EQ(ends_trusted(outcome),
                      outcome == trusted || outcome == added || outcome == replaced);
        }
    }
}

// What the edit writes, the filter's reading of the file accepts, for every address.
TEST(TrustEditTest, WhatIsWrittenTheFilterTrusts) {
    // The two addresses present different keys, so an entry written under the wrong address would
    // be judged as not trusted.
    const std::vector<presented_key> keys = {{v4, key_a}, {v6, key_b}};
    // The three files lead through different paths: an empty one, one with CR LF where both
    // entries are appended, and one where both addresses trust key_c and are replaced, the second
    // on a last line without a newline.
    const std::string files[] = {"", "# x\r\n", entry(v4, key_c) + "\n" + entry(v6, key_c)};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // add_and_replace is needed for the third file: under add_unknown its entries for key_c
        // would stay and the check below would fail.
        const trust_file_edit edit = edit_trust_file(file, keys, trust_edit_mode::add_and_replace);
        for (const presented_key& k : keys) {
            // Reads the edited text back through the lookup and the judgement of server_trust.h,
            // not by comparing strings. An entry that looks right but that the reader cannot
            // parse, or finds under another address, fails here.
            EXPECT_EQ(
                judge_fingerprint(find_trust_entries(edit.contents, k.address), k.fingerprint),
                trust_verdict::trusted)
                << k.address;
        }
    }
}

}  // namespace
