// The scripted peer's script language: how steps are split and read, the faults it reports,
// and the readable form of a message, which must read back as the same entries.
#include "peer_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wire_model::message;
using wire_model::parse_hex;
using wire_model::readable_entries;
using wire_model::readable_key;
using wire_model::readable_value;
using wire_model::to_hex;

// Feeds short literal scripts to parse_script and compares the steps it yields (kind, place,
// entries, bytes, number, path) or the text of its fault, then runs messages through the readable
// form and back through the parser. Scripts that must parse come through here, read as a file
// unless the caller says otherwise. A parse failure is recorded but does not stop the caller, so
// tests assert the number of steps before they index into them.
std::vector<script_step> parse_ok(std::string_view text,
                                  script_origin origin = script_origin::file) {
    std::vector<script_step> steps;
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
    EXPECT_TRUE(parse_script(text, origin, steps, error)) << error;
    return steps;
}

// The result refers into the step, so it lasts only as long as the step does.
const message& entries_of(const script_step& step) {
    return step.entries;
}

TEST(PeerScriptTest, StepsOfAFileOneALineWithCommentsAndBlankLines) {
    std::vector<script_step> steps = parse_ok(
        "# a server's answer\n"
        "\n"
        "expect func=protocol\n"
        "  send func=release ; expect func=release2\n"
        "send-raw 11 11 00 00 00\n"
        "expect-raw 0a0B\n"
        "sleep 250\n"
        "expect-eof\n"
        "print\n"
        "dump\n"
        "answer-releases\n"
        "close\n"
        "record /tmp/out.bin\n"
        "expect-exit 3\n");
    ASSERT_EQ(steps.size(), 13U);
    EXPECT_EQ(steps[0].kind, step_kind::expect);
    // Lines that yield no step still count, so a place matches what an editor shows.
    EXPECT_EQ(steps[0].where, "line 3");
    EXPECT_EQ(steps[1].kind, step_kind::send);
    EXPECT_EQ(steps[1].where, "line 4");
    EXPECT_EQ(steps[2].kind, step_kind::expect);
    // Steps that share a line share its number, so the place alone does not tell them apart.
    EXPECT_EQ(steps[2].where, "line 4");
    EXPECT_EQ(steps[3].kind, step_kind::send_raw);
    // The length is given because the bytes hold zeros; a plain literal would end after the two
    // 0x11.
    EXPECT_EQ(steps[3].bytes, std::string("\x11\x11\0\0\0", 5));
    // Digits may run together and be of either case.
    EXPECT_EQ(steps[4].bytes, "\x0a\x0b");
    // The same field holds the milliseconds here and the exit status of the last step.
    EXPECT_EQ(steps[5].number, 250);
    EXPECT_EQ(steps[6].kind, step_kind::expect_eof);
    EXPECT_EQ(steps[7].kind, step_kind::print);
    EXPECT_EQ(steps[8].kind, step_kind::dump);
    EXPECT_EQ(steps[9].kind, step_kind::answer_releases);
    EXPECT_EQ(steps[10].kind, step_kind::close);
    EXPECT_EQ(steps[11].path, "/tmp/out.bin");
    EXPECT_EQ(steps[12].number, 3);
}

TEST(PeerScriptTest, InlineStepsAreNumberedNotLined) {
    std::vector<script_step> steps =
        parse_ok("send a=1;;expect b=2\nclose", script_origin::inline_text);
    // The empty piece between the two semicolons gives no step and uses up no number, and a
    // newline separates steps here too.
    ASSERT_EQ(steps.size(), 3U);
    EXPECT_EQ(steps[0].where, "step 1");
    EXPECT_EQ(steps[1].where, "step 2");
    EXPECT_EQ(steps[2].where, "step 3");
}

TEST(PeerScriptTest, EntriesTakeEscapesQuotesAndEmptyKeys) {
    struct entry_case {
        const char* written;
        // The expected texts are strings, not C pointers, so that a value with zero bytes compares
        // whole.
        std::string key;
        std::string value;
    };
    // Raw literals hand the backslashes to the parser untouched. The first bare '=' splits an
    // entry, so a=b=c gives key a and value b=c, while an '=' written \= or \x3d stays in the key.
    // Doubled backslashes are read first: v=\\n is a backslash and an n, not a newline.
    const std::vector<entry_case> cases = {
        {"func=release", "func", "release"},
        {"=//depot/...", "", "//depot/..."},
        {"=", "", ""},
        {"cmpfile=", "cmpfile", ""},
        {"a=b=c", "a", "b=c"},
        {R"(data=You\sare\snot\n)", "data", "You are not\n"},
        {R"(data="You are not\n")", "data", "You are not\n"},
        {R"("data=two  blanks")", "data", "two  blanks"},
        {R"(v="a;b")", "v", "a;b"},
        {R"(v=a\;b)", "v", "a;b"},
        {R"(v=\")", "v", "\""},
        {R"(v="say \"hi\"")", "v", "say \"hi\""},
        {R"(v=\\n)", "v", "\\n"},
        {R"(v=\0\x00\xff\t\r)", "v", std::string("\0\0\xff\t\r", 5)},
        {R"(k\x3dk=v)", "k=k", "v"},
        {R"(k\=k=v)", "k=k", "v"},
        {R"(\#k=v)", "#k", "v"},
        {R"(a\sb=c)", "a b", "c"},
    };
    for (const entry_case& c : cases) {
        std::vector<script_step> steps = parse_ok(std::string("send ") + c.written);
        // A second step here would mean that a quoted or escaped semicolon had split the line.
        ASSERT_EQ(steps.size(), 1U) << c.written;
        // Likewise, a second entry would mean that a quoted or escaped blank had ended the first.
        ASSERT_EQ(steps[0].entries.size(), 1U) << c.written;
        EXPECT_EQ(steps[0].entries[0].key, c.key) << c.written;
        EXPECT_EQ(steps[0].entries[0].value, c.value) << c.written;
    }
}

TEST(PeerScriptTest, SendWithoutEntriesIsAnEmptyMessage) {
    std::vector<script_step> steps = parse_ok("send\nexpect\n");
    // The newline after the last step does not start a third, empty one.
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_TRUE(steps[0].entries.empty());
    EXPECT_TRUE(steps[1].entries.empty());
}

TEST(PeerScriptTest, FaultsNameTheLineOrStepAndWhatIsWrong) {
    struct fault_case {
        const char* text;
        script_origin origin;
        const char* error;
    };
    // A hex byte's two digits must stand together: "1 2" has an even total and is still refused as
    // odd. A zero byte is refused in a key only; the escape table above accepts it in a value. A
    // quote must close before its line ends, and blank lines before it count towards the reported
    // place.
    const std::vector<fault_case> cases = {
        {"send a=1\nsned b=2\n", script_origin::file, "line 2: unknown step 'sned'"},
        {"send a=1; bogus", script_origin::inline_text, "step 2: unknown step 'bogus'"},
        {"expect func", script_origin::file, "line 1: entry 'func' has no '='"},
        {"send v=\\q", script_origin::file, "line 1: unknown escape '\\q' in 'v=\\q'"},
        {"send v=\\x4", script_origin::file, "line 1: '\\x' needs two hex digits in 'v=\\x4'"},
        {"send v=a\\", script_origin::file, "line 1: '\\' at the end in 'v=a\\'"},
        {"send k\\0=v", script_origin::file, "line 1: a key cannot hold a zero byte"},
        {"\n\nsend v=\"open\n", script_origin::file, "line 3: unterminated quote"},
        {"send v=\"open", script_origin::inline_text, "step 1: unterminated quote"},
        {"send-raw 1 2", script_origin::file, "line 1: odd number of hex digits"},
        {"send-raw 123", script_origin::file, "line 1: odd number of hex digits"},
        {"expect-raw zz", script_origin::file, "line 1: 'z' is not a hex digit"},
        {"send-raw", script_origin::file, "line 1: send-raw needs at least one byte"},
        {"send-file", script_origin::file, "line 1: send-file takes one argument"},
        {"record a b", script_origin::file, "line 1: record takes one argument"},
        {"close now", script_origin::file, "line 1: close takes no argument"},
        {"expect-eof x", script_origin::file, "line 1: expect-eof takes no argument"},
        {"sleep soon", script_origin::file, "line 1: sleep: 'soon' is not a valid number"},
        {"sleep -1", script_origin::file, "line 1: sleep: '-1' is not a valid number"},
        {"expect-exit 256", script_origin::file,
         "line 1: expect-exit: '256' is not a valid number"},
    };
    for (const fault_case& c : cases) {
        std::vector<script_step> steps;
        std::string error;
        // Only the result and the fault text are checked; what a failed parse leaves in steps is
        // not relied on.
        EXPECT_FALSE(parse_script(c.text, c.origin, steps, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(PeerScriptTest, ReadableFormOfTheRefusal) {
    const message refusal = {{"data", "You are not authorized to access Perforce as this user.\n"},
                             {"func", "client-OutputError"}};
    // The first value is quoted for its blanks, and its newline is still escaped inside the
    // quotes; the second needs no quotes and gets none.
    EXPECT_EQ(readable_entries(refusal),
              "data=\"You are not authorized to access Perforce as this user.\\n\" "
              "func=client-OutputError");
    EXPECT_EQ(readable_entries({}), "(empty message)");
    // An empty key leaves nothing before the '=' and an empty value nothing after it, but the '='
    // itself stays.
    EXPECT_EQ(readable_entries({{"", "-s"}, {"cmpfile", ""}}), "=-s cmpfile=");
}

TEST(PeerScriptTest, ReadableBytesAreEscaped) {
    // Eight bytes, counted by hand because of the zero. Zero and newline have short escapes, the
    // other unprintable bytes take two hex digits, and the backslash is doubled. None of these
    // alone brings on quotes.
    EXPECT_EQ(readable_value(std::string("a\0b\n\x01\x7f\xff\\", 8)),
              "a\\0b\\n\\x01\\x7f\\xff\\\\");
    // A blank, a quote or a semicolon puts the value in quotes; inner quotes are then escaped so
    // they don't close it early.
    EXPECT_EQ(readable_value("say \"hi\""), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(readable_value("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(readable_value("a;b"), "\"a;b\"");
    // Keys are escaped where values would be quoted. The '=' must not appear bare, or reading back
    // would split the key there.
    EXPECT_EQ(readable_key("a b=c"), "a\\sb\\x3dc");
    EXPECT_EQ(readable_key("#x"), "\\x23x");
}

// Whatever a message holds, its readable form, written after expect, reads back as the same
// entries: so a printed message can be pasted into a script.
TEST(PeerScriptTest, ReadableFormReadsBackAsTheSameEntries) {
    // Chosen to hurt a careless writer: repeated empty keys, raw control bytes, separators inside
    // keys, a value of blanks alone, and text that begins with a backslash and an s, which would
    // come back as a blank if the backslash were not doubled.
    const std::vector<message> messages = {
        {{"func", "release"}},
        {{"data", "You are not authorized to access Perforce as this user.\n"},
         {"func", "client-OutputError"}},
        {{"", ""}, {"", "x"}, {"k", ""}},
        {{"v", std::string("\0\x01\xfe\xff\t\r\n", 7)}},
        {{"v", "quote \" and backslash \\ and ; and # and = inside"}},
        {{"#k", "v"}, {"a b", "c"}, {"k=k", "=v="}, {"k;k", "v"}, {"k\"k", "\""}},
        {{"v", "\\s is not a blank here"}, {"w", "  "}},
    };
    for (const message& m : messages) {
        // The message has to fit on one script line, so a newline left unescaped would end the
        // step.
        std::string line = "expect " + readable_entries(m);
        std::vector<script_step> steps = parse_ok(line);
        ASSERT_EQ(steps.size(), 1U) << line;
        EXPECT_EQ(steps[0].entries, m)
            << line << "\nread back as: " << readable_entries(entries_of(steps[0]));
    }
}

TEST(PeerScriptTest, HexBothWays) {
    std::string bytes;
    std::string error;
    ASSERT_TRUE(parse_hex("12 12 00 00 00 66756e63", bytes, error));
    EXPECT_EQ(bytes, std::string("\x12\x12\0\0\0func", 9));
    // The output has one fixed layout, lower-case pairs with a blank between, so the run 66756e63
    // does not keep its spacing.
    EXPECT_EQ(to_hex(bytes), "12 12 00 00 00 66 75 6e 63");
    EXPECT_FALSE(parse_hex("1 2", bytes, error));
}

}  // namespace
