// The trust file: where it is, how a connected address is named in it, which of its lines
// count for an address, and the verdict on a server key's fingerprint.
#include "server/server_trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io.h"

namespace {

// In the verdict table this is the fingerprint presented in every row. It has 20 pairs, 59
// characters, so the row that keeps the first 56 characters drops ":2F" and leaves 19 whole pairs.
const char* const right = "D8:15:19:2A:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:2F";
// A well-formed fingerprint of the same length but a different key, so a row that uses it fails to
// match on the value and not on the form.
const char* const other = "0F:68:99:08:52:59:52:7F:C8:4C:D4:1A:2A:18:47:75:54:76:C8:BA";

// For both variables nullptr stands for unset and "" for set but empty. The expected path is empty
// when neither variable gives a usable place.
struct path_case {
    const char* p4trust;
    const char* home;
    std::string path;
};

// Both values are passed as arguments, so no row touches the process environment. The home
// directory is joined to "/.p4trust" as it stands, which is why "/" gives "//.p4trust", and a
// relative P4TRUST is kept relative.
TEST(TrustTest, FileIsP4trustWhenSetAndNotEmptyElseTheHomeDirectorysP4trust) {
    const path_case cases[] = {
        {"/etc/p4/trust", "/home/p4", "/etc/p4/trust"},
        {"relative/trust", "/home/p4", "relative/trust"},
        {"", "/home/p4", "/home/p4/.p4trust"},
        {nullptr, "/home/p4", "/home/p4/.p4trust"},
        {nullptr, "/", "//.p4trust"},
        {"/etc/p4/trust", nullptr, "/etc/p4/trust"},
        {"", "", ""},
        {nullptr, "", ""},
        {nullptr, nullptr, ""},
    };
    for (const path_case& c : cases) {
        // A null pointer must not reach std::string, so an unset variable is replaced by a word
        // before the text is joined.
        SCOPED_TRACE(std::string("P4TRUST=") + (c.p4trust ? c.p4trust : "(unset)") +
                     " HOME=" + (c.home ? c.home : "(unset)"));
        EXPECT_EQ(c.path, trust_file_path(c.p4trust, c.home));
    }
}

// Builds the socket address a connected IPv4 peer would have, with the port in network byte order,
// and returns its name in the trust file. The check on inet_pton is an EXPECT because ASSERT can
// only be used in a function that returns void.
std::string address_of_v4(const char* text, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    EXPECT_EQ(1, inet_pton(AF_INET, text, &sa.sin_addr));
    return trust_file_address(reinterpret_cast<const sockaddr*>(&sa));
}

// The IPv6 counterpart of address_of_v4. The empty braces leave the scope id and flow information
// at zero.
std::string address_of_v6(const char* text, uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    EXPECT_EQ(1, inet_pton(AF_INET6, text, &sa.sin6_addr));
    return trust_file_address(reinterpret_cast<const sockaddr*>(&sa));
}

TEST(TrustTest, AddressIsNumericWithDecimalPortIpv6InBrackets) {
    EXPECT_EQ("127.0.0.1:1666", address_of_v4("127.0.0.1", 1666));
    EXPECT_EQ("10.20.30.40:65535", address_of_v4("10.20.30.40", 65535));
    EXPECT_EQ("0.0.0.0:0", address_of_v4("0.0.0.0", 0));
    EXPECT_EQ("[::1]:1666", address_of_v6("::1", 1666));
    // The lookup compares text, so one address must have one spelling: upper-case digits and
    // written-out zero groups come back in lower case and compressed.
    EXPECT_EQ("[2001:db8::5]:99", address_of_v6("2001:0DB8:0:0:0:0:0:5", 99));
    EXPECT_EQ("[::ffff:127.0.0.1]:1666", address_of_v6("::ffff:127.0.0.1", 1666));
    // An address family without a host and port gives an empty name instead of a failure.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_EQ("", trust_file_address(reinterpret_cast<const sockaddr*>(&local)));
}

// One row: the whole text of a trust file, the address looked up in it, the fingerprint the server
// shows and the verdict expected. The text goes straight to the parser, so no file is written.
struct entry_case {
    const char* what;
    std::string file;
    std::string address;
    std::string fingerprint;
    trust_verdict verdict;
};

std::string line(const std::string& address, const char* marker, const std::string& fp) {
    return address + "=" + marker + ":" + fp + "\n";
}

// The verdict takes two steps: the lines for the address are sorted into trusted and replacement
// entries, then the fingerprint is compared with both. A match in either is trusted; without one,
// a trusted entry means changed, and a replacement alone means not_listed. So a malformed
// fingerprint after a valid marker gives changed, while an empty one makes the line no entry at
// all.
TEST(TrustTest, VerdictOnAFingerprintTable) {
    const std::string a = "127.0.0.1:1666";
    const std::string v6 = "[::1]:1666";
    // The same digits as in the constant above, so only the letter case differs between the file
    // and the presented key.
    const std::string lower = "d8:15:19:2a:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:2f";
    const entry_case cases[] = {
        {"trusted entry", line(a, "**++**", right), a, right, trust_verdict::trusted},
        {"the entry among others' lines",
         line("127.0.0.2:1666", "**++**", other) + line(a, "**++**", right) +
             line("127.0.0.1:1667", "**++**", other),
         a, right, trust_verdict::trusted},
        {"replacement alone", line(a, "++++++", right), a, right, trust_verdict::trusted},
        {"replacement next to the old key", line(a, "**++**", other) + line(a, "++++++", right), a,
         right, trust_verdict::trusted},
        {"old key still trusted while its replacement waits",
         line(a, "**++**", right) + line(a, "++++++", other), a, right, trust_verdict::trusted},
        {"second of two trusted entries", line(a, "**++**", other) + line(a, "**++**", right), a,
         right, trust_verdict::trusted},
        {"another key trusted: changed", line(a, "**++**", other), a, right,
         trust_verdict::changed},
        {"replacement of another key only", line(a, "++++++", other), a, right,
         trust_verdict::not_listed},
        {"empty file", "", a, right, trust_verdict::not_listed},
        {"other port", line("127.0.0.1:1667", "**++**", right), a, right,
         trust_verdict::not_listed},
        {"longer address that starts alike", line("127.0.0.10:1666", "**++**", right), a, right,
         trust_verdict::not_listed},
        {"longer port that starts alike", line("127.0.0.1:16660", "**++**", right), a, right,
         trust_verdict::not_listed},
        {"address with a prefix", line("x127.0.0.1:1666", "**++**", right), a, right,
         trust_verdict::not_listed},
        {"address with leading blank", line(" 127.0.0.1:1666", "**++**", right), a, right,
         trust_verdict::not_listed},
        {"host name instead of the address", line("localhost:1666", "**++**", right), a, right,
         trust_verdict::not_listed},
        {"IPv6 in brackets", line(v6, "**++**", right), v6, right, trust_verdict::trusted},
        {"IPv6 without brackets", line("::1:1666", "**++**", right), v6, right,
         trust_verdict::not_listed},
        {"lower-case hex digits in the file", line(a, "**++**", lower), a, right,
         trust_verdict::trusted},
        {"carriage return before the newline", a + "=**++**:" + right + "\r\n", a, right,
         trust_verdict::trusted},
        {"last line without a newline", a + "=**++**:" + right, a, right, trust_verdict::trusted},
        {"blank after the fingerprint", a + "=**++**:" + right + " \n", a, right,
         trust_verdict::changed},
        {"fingerprint cut short", line(a, "**++**", std::string(right).substr(0, 56)), a, right,
         trust_verdict::changed},
        {"fingerprint with one more pair", line(a, "**++**", std::string(right) + ":00"), a, right,
         trust_verdict::changed},
        {"empty fingerprint is no entry", line(a, "**++**", ""), a, right,
         trust_verdict::not_listed},
        {"unknown marker", line(a, "**++++", right) + line(a, "******", right), a, right,
         trust_verdict::not_listed},
        {"marker without its colon", a + "=**++**" + right + "\n", a, right,
         trust_verdict::not_listed},
        {"blank around the equals sign", a + " = **++**:" + right + "\n", a, right,
         trust_verdict::not_listed},
        // The address must be followed by '=' itself: another byte in its place is no entry.
        {"blank instead of the equals sign", a + " **++**:" + right + "\n", a, right,
         trust_verdict::not_listed},
        {"colon instead of the equals sign", a + ":**++**:" + right + "\n", a, right,
         trust_verdict::not_listed},
        {"letter instead of the equals sign", a + "x**++**:" + right + "\n", a, right,
         trust_verdict::not_listed},
        {"entry split over two lines", a + "=**++**:\n" + right + "\n", a, right,
         trust_verdict::not_listed},
        {"zero byte inside the line", a + std::string(1, '\0') + "=**++**:" + right + "\n", a,
         right, trust_verdict::not_listed},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(c.verdict,
                  judge_fingerprint(find_trust_entries(c.file, c.address), c.fingerprint));
    }
}

// The replacement comes first in the text and an unparsable line stands between the two trusted
// ones. This shows that the kinds are kept apart, that a bad line does not end the search, and
// that the trusted list follows file order.
TEST(TrustTest, EntriesKeepTheirKindAndOrder) {
    const std::string a = "127.0.0.1:1666";
    trust_entries e = find_trust_entries(line(a, "++++++", other) + line(a, "**++**", right) +
                                             "garbage\n" + line(a, "**++**", other),
                                         a);
    // The extra parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ((std::vector<std::string>{right, other}), e.trusted);
    EXPECT_EQ((std::vector<std::string>{other}), e.replacements);
}

// Gives each test its own new directory and removes it afterwards.
class TrustFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/tarnwick-trust-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        dir_ = dir;
    }
    // rmdir removes only an empty directory, so a test that creates a file under a new name must
    // add it to this list. Results are ignored because a test need not create all of these names.
    void TearDown() override {
        for (const char* name : {"file", "fifo", "link", "big"}) {
            (void)unlink((dir_ + "/" + name).c_str());
        }
        (void)rmdir((dir_ + "/sub").c_str());
        (void)rmdir(dir_.c_str());
    }

    // Writes the text to dir_/name; its path.
    std::string write(const char* name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The descriptor is closed when the function returns, and O_TRUNC drops what an earlier
        // write left under the same name.
        unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        EXPECT_TRUE(fd);
        EXPECT_TRUE(fd_write_all(fd.get(), text.data(), text.size()));
        return path;
    }

    // Absolute and without a trailing slash; users add the "/" themselves.
    std::string dir_;
};

TEST_F(TrustFileTest, ReadWholeOrNotAtAll) {
    const std::string path = dir_ + "/file";
    std::string text;
    // The ports 1000 to 1499 make every line distinct although the hosts repeat after 250. The
    // text comes to 41780 bytes, so a read that stopped after a few kilobytes would show up in the
    // comparison.
    for (int i = 0; i < 500; ++i) {
        text += line("127.0.0." + std::to_string(i % 250) + ":" + std::to_string(1000 + i),
                     "**++**", right);
    }
    ASSERT_EQ(path, write("file", text));
    result<std::string> contents = read_trust_file(path);
    ASSERT_TRUE(contents) << contents.error();
    EXPECT_EQ(text, *contents);

    // This name is never created. The error must carry both the path and the system's reason.
    result<std::string> missing = read_trust_file(dir_ + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ("the trust file " + dir_ + "/missing cannot be read: " + strerror(ENOENT),
              missing.error());
}

// Only a regular file (or a link to one) of at most 1 MiB is read: a FIFO would block the
// open for ever, a device such as /dev/zero would fill the memory.
TEST_F(TrustFileTest, OnlyARegularFileOfSaneSize) {
    // Exactly at the limit, which is still accepted; the file named big is one byte longer and
    // must be refused. The filler is no valid entry, which does not matter because reading does
    // not parse.
    const std::string full(trust_file_limit, '#');
    const std::string file = write("file", full);
    const std::string big = write("big", full + "#");
    ASSERT_EQ(0, symlink(file.c_str(), (dir_ + "/link").c_str()));
    ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir((dir_ + "/sub").c_str(), 0700));
    struct file_case {
        std::string path;
        const char* failure;  // after "the trust file PATH", or nullptr when it is read
    };
    // /dev/null is refused too, although reading it would simply give an empty text: the kind of
    // file decides, not what it would deliver.
    const file_case cases[] = {
        {file, nullptr},  // exactly 1 MiB
        {dir_ + "/link", nullptr},
        {big, " is larger than 1 MiB"},
        {dir_ + "/fifo", " is not a regular file"},
        {"/dev/zero", " is not a regular file"},
        {"/dev/null", " is not a regular file"},
        {dir_ + "/sub", " is not a regular file"},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.path);
        result<std::string> contents = read_trust_file(c.path);
        // A null failure marks a row that must be read, and it is tested first because the other
        // branch appends it to a string.
        if (c.failure == nullptr) {
            // ASSERT and not EXPECT, since the next line dereferences the result.
            ASSERT_TRUE(contents) << contents.error();
            EXPECT_EQ(full, *contents);
        } else {
            ASSERT_FALSE(contents);
            EXPECT_EQ("the trust file " + c.path + c.failure, contents.error());
        }
    }
}

}  // namespace
