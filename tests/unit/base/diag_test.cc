// Diagnostics: messages only under verbose, cut at 1,023 characters and written in one piece;
// the fatal exit and its handler; and the trace line, with control
// bytes escaped so that no entry can forge a line of its own, cut without losing its newline.
#include "base/diag.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/unit_io.h"
#include "unit/support/unit_expect.h"

namespace {

using namespace std::string_literals;
using unit_support::exactly;

// Runs body with descriptor 2 on a socket that keeps record boundaries, and returns what was
// written to it, one string per write request.
std::vector<std::string> writes_to_stderr(const std::function<void()>& body) {
    // On a pipe, two writes would run together; here each stays a record, so a test can tell one
    // write from several.
    unit_support::fd_pair s = unit_support::make_socketpair(SOCK_SEQPACKET);
    unique_fd saved(dup(2));
    EXPECT_GE(dup2(s.first.get(), 2), 0);
    // Nothing reads the socket until body is done, so its output must fit the socket's buffer or
    // the write would block.
    body();
    (void)dup2(saved.get(), 2);
    std::vector<std::string> records;
    // Well above the 1,023-byte limit, so a line that broke it would show its excess instead of
    // being cut by the read.
    std::string buf(8192, '\0');
    for (;;) {
        // Ends with -1 when the queue is empty. The writing end must still be open here, as it is
        // in s: once closed, the call would return 0 for ever and the loop would not end.
        ssize_t n = recv(s.second.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0)
            break;
        records.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return records;
}

// The flag is global, so it is cleared after each test to keep output from leaking into the next;
// a test may change it midway.
class DiagTest : public ::testing::Test {
  protected:
    void SetUp() override { verbose = true; }
    void TearDown() override { verbose = false; }
};

// ---- errmsg ----

TEST_F(DiagTest, ErrmsgFormatsOnlyUnderVerbose) {
    {
        // The inner block ends this capture before the next one begins, as both take over standard
        // error.
        unit_support::stderr_capture err;
        verbose = false;
        errmsg("select() failed: %s\n", "no");
        EXPECT_EQ("", err.text());
    }
    unit_support::stderr_capture err;
    verbose = true;
    errmsg("%s() failed: %d %s\n", "poll", 22, "Invalid argument");
    EXPECT_EQ("poll() failed: 22 Invalid argument\n", err.text());
}

TEST_F(DiagTest, ALongMessageIsCutTo1023CharactersInOneWrite) {
    // The cut adds no newline: a message that loses its own ends without one.
    const std::string text(2000, 'm');
    const std::vector<std::string> got = writes_to_stderr([&] {
        errmsg("%s\n", text.c_str());
        errmsg("%.1023s", text.c_str());
        errmsg("%.1022s\n", text.c_str());
        errmsg("%.1023s\n", text.c_str());
    });
    // With the newline the first message has 2,001 characters and keeps 1,023. The third is
    // exactly 1,023 with its newline and stays whole; the fourth is 1,024 and loses just the
    // newline.
    const std::vector<std::string> expected = {
        std::string(1023, 'm'),
        std::string(1023, 'm'),
        std::string(1022, 'm') + "\n",
        std::string(1023, 'm'),
    };
    EXPECT_EQ(expected, got);
}

// ---- fatal and the out-of-memory handler ----

// Writes to standard error when destroyed: fatal must leave without running it.
struct destructor_trace {
    // Must be spelled out, since declaring the copy constructor removes the implicit default one.
    destructor_trace() = default;
    destructor_trace(const destructor_trace&) = delete;
    destructor_trace& operator=(const destructor_trace&) = delete;
    // Writes straight to the descriptor, so no buffer can hide the text if the process ends at
    // once.
    ~destructor_trace() { [[maybe_unused]] const ssize_t written = write(2, "destroyed\n", 10); }
};

// Not on the fixture: the flag is set inside the child process, and the parent's copy stays as it
// was.
TEST(FatalDeathTest, EndsWithStatusOneAndItsMessageOnlyUnderVerbose) {
    // This style starts the test program afresh for the child instead of going on from a fork,
    // which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            verbose = true;
            destructor_trace local;
            fatal("connect() failed: %s\n", "Connection refused");
        },
        testing::ExitedWithCode(1), exactly("connect() failed: Connection refused\n"));
    // Silence changes only the message; the exit status is still 1.
    EXPECT_EXIT(
        {
            verbose = false;
            destructor_trace local;
            fatal("connect() failed: %s\n", "Connection refused");
        },
        testing::ExitedWithCode(1), exactly(""));
}

// A type of its own, so that EXPECT_THROW cannot mistake another exception for the handler's.
struct left_fatal {};

// Throwing is how control comes back to the test; a handler that exited would take the whole test
// program with it.
[[noreturn]] void throw_left_fatal() {
    throw left_fatal{};
}

TEST_F(DiagTest, AnInstalledFatalHandlerIsCalledAfterTheMessage) {
    set_fatal_handler(throw_left_fatal);
    unit_support::stderr_capture err;
    EXPECT_THROW(fatal("bad %d\n", 7), left_fatal);
    // The handler runs without verbose as well, but nothing is printed, so the text below holds
    // the first message alone.
    verbose = false;
    EXPECT_THROW(fatal("quiet %d\n", 8), left_fatal);
    EXPECT_EQ("bad 7\n", err.text());
    // The handler is process-wide; left in place, it would turn a later test's fatal exit into an
    // exception.
    set_fatal_handler(nullptr);
}

TEST(FatalDeathTest, ClearingTheHandlerRestoresTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both calls run in the child. Had the first handler survived, its exception would leave the
    // statement and fail the test instead of ending with status 1.
    EXPECT_EXIT(
        {
            set_fatal_handler(throw_left_fatal);
            set_fatal_handler(nullptr);
            verbose = true;
            fatal("x\n");
        },
        testing::ExitedWithCode(1), exactly("x\n"));
}

// ---- The trace ----

// What trace_entry writes, each write request one string.
std::vector<std::string> trace(std::string_view label, std::string_view key,
                               std::string_view value) {
    // Gives an empty list unless verbose is set, so the callers rely on the fixture.
    return writes_to_stderr([&] { trace_entry(label, key, value); });
}

struct trace_case {
    const char* name;
    // Strings, with the s suffix where needed, keep embedded zero bytes that a C pointer would
    // lose.
    std::string key;
    std::string value;
    std::string line;  // after "Client "
};

TEST_F(DiagTest, TraceLinesShowControlBytesEscaped) {
    // Bytes below 0x20 and 0x7F become \x and two digits; all others pass as they are. A backslash
    // is not doubled, so a newline byte and the four typed characters \x0a print alike: unlike the
    // peer script's readable form, a trace cannot be read back.
    const trace_case cases[] = {
        {"plain", "user", "alice", "user: alice\n"},
        {"empty key and value", "", "", ": \n"},
        {"newline in the value", "data", "line\n", "data: line\\x0a\n"},
        {"a forged second line stays on the first", "user", "bob\nClient user: alice",
         "user: bob\\x0aClient user: alice\n"},
        {"carriage return and tab", "v", "a\rb\tc", "v: a\\x0db\\x09c\n"},
        {"a terminal escape sequence", "v", "\x1b[31mred", "v: \\x1b[31mred\n"},
        {"0x1F and 0x7F, lower-case digits", "v", "\x1f\x7f", "v: \\x1f\\x7f\n"},
        {"the zero byte is shown and the value goes on", "v", "ab\0cd"s, "v: ab\\x00cd\n"},
        {"a value of zero bytes", "v", "\0\0"s, "v: \\x00\\x00\n"},
        {"control bytes in the key", "k\n\x01"s, "x", "k\\x0a\\x01: x\n"},
        {"a zero byte in the key", "k\0y"s, "x", "k\\x00y: x\n"},
        {"space and tilde unchanged", "k", " ~", "k:  ~\n"},
        {"bytes from 0x80 on unchanged", "k\x80", "\x80\xff\xc3\xa9", "k\x80: \x80\xff\xc3\xa9\n"},
        {"a Windows directory unchanged", "cwd", "C:\\Users\\bob", "cwd: C:\\Users\\bob\n"},
        {"a backslash escape in the text unchanged", "v", "\\x0a", "v: \\x0a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing with a list of one also shows that the line went out in a single write.
        EXPECT_EQ(std::vector<std::string>{"Client " + c.line}, trace("Client", c.key, c.value));
    }
    EXPECT_EQ(std::vector<std::string>{"Server func: release\n"},
              trace("Server", "func", "release"));
    EXPECT_EQ(
        std::vector<std::string>{
            "Server data: You are not authorized to access Perforce as this user.\\x0a\n"},
        trace("Server", "data", "You are not authorized to access Perforce as this user.\n"));
}

TEST_F(DiagTest, ALongTraceLineIsCutAndKeepsItsNewline) {
    // "Server data: " is 13 characters; a line holds 1,022 and its newline.
    const std::string prefix = "Server data: ";
    struct cut_case {
        std::string value;
        std::string line;
    };
    // The value has 1,022 - 13 = 1,009 columns. After 1,004 letters the escape takes four and one
    // z fits; after 1,005 it fits exactly. After 1,006 only three columns are left, so it is
    // dropped, and the z's that would fit are dropped too. Of 300 newlines, 252 fit (1,008
    // columns), leaving one column unused.
    const cut_case cases[] = {
        {std::string(1009, 'w'), prefix + std::string(1009, 'w') + "\n"},
        {std::string(1010, 'w'), prefix + std::string(1009, 'w') + "\n"},
        {std::string(5000, 'w'), prefix + std::string(1009, 'w') + "\n"},
        // An escape that does not fit whole is left out whole, and so is all after it.
        {std::string(1004, 'w') + "\x01zz", prefix + std::string(1004, 'w') + "\\x01z\n"},
        {std::string(1005, 'w') + "\x01zz", prefix + std::string(1005, 'w') + "\\x01\n"},
        {std::string(1006, 'w') + "\x01zz", prefix + std::string(1006, 'w') + "\n"},
        {std::string(1007, 'w') + "\x01zz", prefix + std::string(1007, 'w') + "\n"},
        {std::string(1008, 'w') + "\x01zz", prefix + std::string(1008, 'w') + "\n"},
        {std::string(1009, 'w') + "\x01zz", prefix + std::string(1009, 'w') + "\n"},
        {std::string(300, '\n'), prefix +
                                     [] {
                                         std::string s;
                                         for (int i = 0; i < 252; ++i)
                                             s += "\\x0a";
                                         return s;
                                     }() +
                                     "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.size());
        const std::vector<std::string> got = trace("Server", "data", c.value);
        // Stops here if nothing was written, before the first record is read.
        ASSERT_EQ(1U, got.size());
        EXPECT_LE(got[0].size(), 1023U);
        EXPECT_EQ(c.line, got[0]);
    }
    // A key that fills the line leaves no room for the separator.
    const std::vector<std::string> got = trace("Client", std::string(1100, 'k'), "v");
    // "Client " takes 7 of the 1,022 columns, which leaves 1,015 for the key.
    EXPECT_EQ(std::vector<std::string>{"Client " + std::string(1015, 'k') + "\n"}, got);
}

TEST_F(DiagTest, NothingIsTracedWithoutVerbose) {
    // Undoes the fixture's setting, so the label, key and value are valid and only the flag can be
    // what silences the call.
    verbose = false;
    EXPECT_TRUE(trace("Client", "func", "release").empty());
}

}  // namespace
