// The reader of one key file: which lines give keys, which are problems and why, and the
// strict base64 underneath.
#include "keys/key_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/key_text.h"

namespace {

using keys_test::base64;
using keys_test::ed25519;
using keys_test::key_blob;
using keys_test::key_text;

struct expected_key {
    unsigned line;
    std::string text;  // "TYPE BASE64" as written
    std::string comment;
};

struct expected_problem {
    unsigned line;
    std::string reason_part;  // a part of the reason
};

struct file_case {
    const char* name;
    std::string text;
    std::vector<expected_key> keys;
    std::vector<expected_problem> problems;
};

const std::string options_refused = "options in front of the key are not allowed";

TEST(KeyFileTest, LinesTable) {
    const std::string a = ed25519(1);
    const std::string b = ed25519(2);
    const std::string a_base64 = a.substr(a.find(' ') + 1);
    const std::string mismatched = "ssh-rsa " + a_base64;
    // The last digit of a 2-byte tail changed so that a bit below the last byte is set.
    std::string stray_bits = base64(key_blob("ssh-ed25519", 3).substr(0, 50));
    ASSERT_EQ(stray_bits.back(), '=');
    stray_bits[stray_bits.size() - 2] = 'B';
    const file_case cases[] = {
        {"one key with a comment", a + " alice@laptop\n", {{1, a, "alice@laptop"}}, {}},
        {"no comment, no final newline", a, {{1, a, ""}}, {}},
        {"comment with blanks inside, blanks around",
         "  " + a + " \t my key  \t\n",
         {{1, a, "my key"}},
         {}},
        {"tab between the fields", "ssh-ed25519\t" + a_base64 + "\tc\n", {{1, a, "c"}}, {}},
        {"CRLF line ends",
         "# keys\r\n" + a + " one\r\n\r\n" + b + "\r\n",
         {{2, a, "one"}, {4, b, ""}},
         {}},
        {"empty lines, blank lines and comments",
         "\n# alice\n   \n\t\n  # indented comment " + b + "\n" + a + "\n",
         {{6, a, ""}},
         {}},
        {"empty file", "", {}, {}},
        {"command= in front", "command=\"/bin/sh\" " + a + " x\n", {}, {{1, options_refused}}},
        {"restrict in front", "restrict " + a + "\n", {}, {{1, options_refused}}},
        {"from= with a comma in front",
         "from=\"10.0.0.1,10.0.0.2\" " + a + "\n",
         {},
         {{1, options_refused}}},
        {"an option alone", "no-pty\n", {}, {{1, "unknown key type"}}},
        {"unknown type", "ssh-dss " + a_base64 + "\n", {}, {{1, "unknown key type"}}},
        {"type in upper case", "SSH-ED25519 " + a_base64 + "\n", {}, {{1, "unknown key type"}}},
        {"type alone", "ssh-ed25519\n", {}, {{1, "no key after the type"}}},
        {"bytes of another type", mismatched + "\n", {}, {{1, "not a key of its type ssh-rsa"}}},
        {"base64 cut short", a.substr(0, a.size() - 1) + "\n", {}, {{1, "not valid base64"}}},
        {"base64 with a stray bit",
         "ssh-ed25519 " + stray_bits + "\n",
         {},
         {{1, "not valid base64"}}},
        {"a byte outside base64",
         "ssh-ed25519 " + a_base64.substr(0, 8) + "*" + a_base64.substr(9) + "\n",
         {},
         {{1, "not valid base64"}}},
        {"bytes too short for the type",
         "ssh-ed25519 " + base64(std::string("\0\0\0\x0bssh-ed2", 11)) + "\n",
         {},
         {{1, "not a key of its type"}}},
        {"length word that is not the type's",
         "ssh-ed25519 " + base64(std::string("\0\0\0\x0cssh-ed25519x", 16)) + "\n",
         {},
         {{1, "not a key of its type"}}},
        {"control byte in the comment", a + " evil\x1b[2J\n", {}, {{1, "a control byte"}}},
        {"zero byte in the comment",
         a + " x" + std::string(1, '\0') + "y\n",
         {},
         {{1, "a control byte"}}},
        {"lone CR inside the line", a + " x\ry\n", {}, {{1, "a control byte"}}},
        {"DEL in the comment", a + " x\x7f\n", {}, {{1, "a control byte"}}},
        {"a bad line leaves the others",
         a + "\nssh-ed25519 !!!!\n" + b + " second\n",
         {{1, a, ""}, {3, b, "second"}},
         {{2, "not valid base64"}}},
        {"a long unknown type",
         std::string(60, 'x') + " " + a_base64 + "\n",
         {},
         {{1, "unknown key type"}}},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const key_file_contents got = read_key_file(c.text);
        ASSERT_EQ(got.keys.size(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(got.keys[i].line, c.keys[i].line);
            EXPECT_EQ(got.keys[i].type + ' ' + got.keys[i].base64, c.keys[i].text);
            EXPECT_EQ(got.keys[i].comment, c.keys[i].comment);
        }
        ASSERT_EQ(got.problems.size(), c.problems.size());
        for (size_t i = 0; i < c.problems.size(); ++i) {
            EXPECT_EQ(got.problems[i].line, c.problems[i].line);
            EXPECT_NE(got.problems[i].reason.find(c.problems[i].reason_part), std::string::npos)
                << got.problems[i].reason;
        }
    }
}

// A file that is no key file (a link to /etc/shadow, a private key, a note) is reported by its
// line numbers and reasons alone: no reason holds a word of its line but a known key type.
TEST(KeyFileTest, AProblemNeverShowsWhatItsLineHolds) {
    const std::string a_base64 = ed25519(1).substr(ed25519(1).find(' ') + 1);
    const std::string lines[] = {
        "root:$6$Qw3rTy$9fQx1Zr0pLmNoBvCxZaSdF/:19700:0:99999:7:::",
        "-----BEGIN OPENSSH PRIVATE KEY-----",
        "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
        "ssh-dss " + a_base64 + " secret-comment",
        "password=hunter2 " + ed25519(1),
        "from=\"10.0.0.1\" ssh-ed25519 " + a_base64,
        "ssh-ed25519 notbase64!! hidden-comment",
        "ssh-rsa " + a_base64 + " comment-of-a-mismatch",
        "ssh-ed25519 " + a_base64 + " tab\x01byte",
        "ssh-ed25519",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const key_file_contents got = read_key_file("# first\n" + line + "\n");
        EXPECT_TRUE(got.keys.empty());
        ASSERT_EQ(got.problems.size(), 1U);
        EXPECT_EQ(got.problems[0].line, 2U);
        const std::string& reason = got.problems[0].reason;
        std::string_view rest = line;
        while (!rest.empty()) {
            const size_t end = std::min(rest.find_first_of(" :=\"\x01"), rest.size());
            const std::string_view word = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (word.size() >= 4 && !is_known_key_type(word)) {
                EXPECT_EQ(reason.find(word), std::string::npos) << reason;
            }
        }
    }
}

TEST(KeyFileTest, EveryKnownTypeIsReadWithItsBytes) {
    const char* const types[] = {"ssh-ed25519",
                                 "ssh-rsa",
                                 "ecdsa-sha2-nistp256",
                                 "ecdsa-sha2-nistp384",
                                 "ecdsa-sha2-nistp521",
                                 "sk-ssh-ed25519@openssh.com",
                                 "sk-ecdsa-sha2-nistp256@openssh.com"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(is_known_key_type(type));
        const key_file_contents got = read_key_file(key_text(type, 7) + " c\n");
        ASSERT_EQ(got.keys.size(), 1U);
        EXPECT_TRUE(got.problems.empty());
        EXPECT_EQ(got.keys[0].type, type);
        EXPECT_EQ(got.keys[0].blob, key_blob(type, 7));
    }
    for (const char* other : {"ssh-dss", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed448", ""}) {
        EXPECT_FALSE(is_known_key_type(other)) << other;
    }
}

// A real key, as ssh-keygen wrote it.
TEST(KeyFileTest, ReadsAKeyOfSshKeygen) {
    const key_file_contents got = read_key_file(
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINVGT5jwZWQGbGNpuA4B/AO2nSfRQLNdXaKKWirHzjVV "
        "alice@laptop\n");
    ASSERT_EQ(got.keys.size(), 1U);
    EXPECT_EQ(got.keys[0].blob.size(), 51U);
    EXPECT_EQ(got.keys[0].comment, "alice@laptop");
}

struct base64_case {
    const char* text;
    bool ok;
    std::string bytes;
};

TEST(KeyFileTest, CanonicalBase64Table) {
    const base64_case cases[] = {
        {"QUJD", true, "ABC"},
        {"QUI=", true, "AB"},
        {"QQ==", true, "A"},
        {"AAAA", true, std::string(3, '\0')},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"", false, ""},
        {"QUJ", false, ""},   // no padding
        {"QQ=", false, ""},   // short padding
        {"QR==", false, ""},  // a bit set after the last byte
        {"QUJ=", false, ""},  // likewise after two bytes
        {"Q===", false, ""},  // three padding characters
        {"QU=D", false, ""},  // padding inside
        {"QQ==QUJD", false, ""},
        {"QU D", false, ""},
        {"QUJD\n", false, ""},
        {"QUJ-", false, ""},  // the URL alphabet
    };
    for (const base64_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(decode_canonical_base64(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.bytes);
        }
    }
}

}  // namespace
