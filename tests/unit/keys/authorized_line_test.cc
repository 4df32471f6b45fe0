// The authorized_keys line: its exact form, and the forced command read back by a real shell
// (sh -c, as sshd runs it), which must give the filter its own process and exactly the words
// it was given.
#include "keys/authorized_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "keys/key_file.h"
#include "scratch_dir.h"
#include "support/key_text.h"

namespace {

// The key comes from read_key_file, as it would from a file, so its comment has gone through the
// same parser. An empty comment adds no trailing space either. The count is checked with EXPECT
// because ASSERT cannot be used in a function that returns a value; if nothing was read, at(0)
// throws.
public_key key_with_comment(const std::string& comment) {
    const std::string text = keys_test::ed25519(1) + (comment.empty() ? "" : " " + comment);
    key_file_contents read = read_key_file(text);
    EXPECT_EQ(read.keys.size(), 1U);
    return read.keys.at(0);
}

// One row: the fields of command are the binary, --verbose, --syslog and the server, in that
// order, and line is the whole text expected.
struct line_case {
    const char* name;
    forced_command command;
    std::string user;
    std::string comment;
    std::string line;  // with KEY for the key's base64
};

// The rows fix the order of the parts: options, then the server, then the user, then the key and
// its comment. They also show that a word is quoted only when it needs it: perforce:1666 stays
// bare, while tcp6:[::1]:1666 is quoted for its brackets.
TEST(AuthorizedLineTest, LineTable) {
    const line_case cases[] = {
        {"plain",
         {"/usr/bin/tarnwick", false, false, "perforce:1666"},
         "alice",
         "alice@laptop",
         "restrict,command=\"exec /usr/bin/tarnwick perforce:1666 alice\" ssh-ed25519 KEY "
         "alice@laptop"},
        {"no comment",
         {"/usr/bin/tarnwick", false, false, "1666"},
         "bob",
         "",
         "restrict,command=\"exec /usr/bin/tarnwick 1666 bob\" ssh-ed25519 KEY"},
        {"both options, in one order",
         {"/usr/bin/tarnwick", true, true, "ssl:p4:1666"},
         "a+b",
         "c d",
         "restrict,command=\"exec /usr/bin/tarnwick --verbose --syslog ssl:p4:1666 a+b\" "
         "ssh-ed25519 KEY c d"},
        {"--syslog alone",
         {"/usr/bin/tarnwick", false, true, "p4:1666"},
         "u",
         "",
         "restrict,command=\"exec /usr/bin/tarnwick --syslog p4:1666 u\" ssh-ed25519 KEY"},
        {"server with spaces",
         {"/usr/bin/tarnwick", false, false, "rsh:p4d -i -r /srv/p4root"},
         "alice",
         "",
         "restrict,command=\"exec /usr/bin/tarnwick 'rsh:p4d -i -r /srv/p4root' alice\" "
         "ssh-ed25519 KEY"},
        {"server with a single quote",
         {"/usr/bin/tarnwick", false, false, "rsh:p4d -r it's"},
         "alice",
         "",
         "restrict,command=\"exec /usr/bin/tarnwick 'rsh:p4d -r it'\\''s' alice\" ssh-ed25519 KEY"},
        {"brackets quoted",
         {"/usr/bin/tarnwick", false, false, "tcp6:[::1]:1666"},
         "alice",
         "",
         "restrict,command=\"exec /usr/bin/tarnwick 'tcp6:[::1]:1666' alice\" ssh-ed25519 KEY"},
        {"binary with a space",
         {"/opt/my tools/tarnwick", false, false, "1666"},
         "alice",
         "",
         "restrict,command=\"exec '/opt/my tools/tarnwick' 1666 alice\" ssh-ed25519 KEY"},
    };
    // The rows share one base64 text, since key_with_comment starts from ed25519(1) whatever the
    // comment is.
    const public_key plain = key_with_comment("");
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(check_forced_command(c.command).ok());
        std::string want = c.line;
        // Only the first KEY is replaced, so no earlier part of a row may hold those letters. A
        // row without KEY makes replace throw.
        want.replace(want.find("KEY"), 3, plain.base64);
        EXPECT_EQ(authorized_keys_line(c.command, c.user, key_with_comment(c.comment)), want);
    }
}

struct refused_case {
    const char* name;
    forced_command command;
    std::string message;
};

// A single quote is not among the refused bytes: shell quoting can carry it, as the line table
// shows. A double quote would end command="..." early, wherever it stood in a word.
TEST(AuthorizedLineTest, CommandsThatCannotBeWrittenAreRefused) {
    // The ending shared by the messages about a forbidden byte. The rows for an empty server, a
    // leading '-' and a relative binary have messages of their own.
    const std::string quote = ", which cannot be written inside command=\"...\"";
    // The zero byte row gives its length, 4, because a string made from the bare literal would
    // stop after p4 and the row would test an ordinary server.
    const refused_case cases[] = {
        {"double quote",
         {"/usr/bin/tarnwick", false, false, "p4\"x"},
         "tarnwick-keys: the server argument holds a double quote" + quote},
        {"backslash",
         {"/usr/bin/tarnwick", false, false, "p4\\:1666"},
         "tarnwick-keys: the server argument holds a backslash" + quote},
        {"newline",
         {"/usr/bin/tarnwick", false, false, "p4:1666\nx"},
         "tarnwick-keys: the server argument holds a control byte" + quote},
        {"tab",
         {"/usr/bin/tarnwick", false, false, "p4\t1666"},
         "tarnwick-keys: the server argument holds a control byte" + quote},
        {"zero byte",
         {"/usr/bin/tarnwick", false, false, std::string("p4\0x", 4)},
         "tarnwick-keys: the server argument holds a control byte" + quote},
        {"DEL",
         {"/usr/bin/tarnwick", false, false, "p4\x7f"},
         "tarnwick-keys: the server argument holds a control byte" + quote},
        {"empty server",
         {"/usr/bin/tarnwick", false, false, ""},
         "tarnwick-keys: the server argument is empty"},
        {"server read as an option",
         {"/usr/bin/tarnwick", false, false, "--help"},
         "tarnwick-keys: the server argument begins with '-': tarnwick would read it as an "
         "option"},
        {"relative binary",
         {"tarnwick", false, false, "1666"},
         "tarnwick-keys: the path of tarnwick must be absolute: tarnwick"},
        {"binary with a double quote",
         {"/usr/bin/tar\"nwick", false, false, "1666"},
         "tarnwick-keys: the path of tarnwick holds a double quote" + quote},
        {"binary with a backslash",
         {"/usr/bin/tar\\nwick", false, false, "1666"},
         "tarnwick-keys: the path of tarnwick holds a backslash" + quote},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        result<void> checked = check_forced_command(c.command);
        // ASSERT, because error() is read next and has a meaning only for a refused command.
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(), c.message);
    }
}

// What the program a forced command ran was given and where it ran: the process ID it had
// against the shell's, and its words, $0 first.
struct what_ran {
    // The program's ID stays -1 when nothing was printed, so it cannot match the shell's real ID
    // by accident.
    pid_t shell = -1;
    pid_t program = -1;
    std::vector<std::string> words;
};

// The command between command=" and the next double quote, as sshd reads it (the line holds
// no backslash before a double quote), run by sh -c in the scratch directory.
what_ran run_by_the_shell(const testlib::scratch_dir& dir, const std::string& line) {
    const std::string start = "restrict,command=\"";
    EXPECT_EQ(line.rfind(start, 0), 0U) << line;
    // The first double quote after the start closes the command, which holds only because
    // check_forced_command refuses that byte in the binary and the server.
    const size_t end = line.find('"', start.size());
    EXPECT_NE(end, std::string::npos);
    const std::string command = line.substr(start.size(), end - start.size());
    EXPECT_EQ(command.find("\\\""), std::string::npos);
    testlib::launch how;
    // The command is a single argument, so the splitting into words and the removal of quotes are
    // done by the shell and by nothing in this test.
    how.argv = {"/bin/sh", "-c", command};
    const std::string where = dir.path();
    // Running in the scratch directory keeps files made by a wrongly quoted server out of the
    // caller's directory, and puts them where the test looks for them. The lambda holds a
    // reference, so where must outlive the launch. A failed chdir leaves with _exit, which skips
    // the exit handlers and stdio buffers copied from the parent; its 126 then fails the status
    // check below.
    how.in_child = [&where] {
        if (chdir(where.c_str()) != 0) {
            _exit(126);
        }
    };
    testlib::piped_child shell(how);
    what_ran ran;
    ran.shell = shell.pid();
    const testlib::exit_report r = shell.wait();
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    std::vector<std::string> fields;
    // Each field ends at a zero byte, so spaces and newlines within words survive. For output 41,
    // zero, ab, zero, the first field is 41 and at becomes 3; the second is ab and at becomes 6,
    // the size, which ends the loop.
    for (size_t at = 0; at < r.out.size();) {
        const size_t zero = r.out.find('\0', at);
        fields.push_back(r.out.substr(at, zero - at));
        at = zero + 1;
    }
    // The first field is the process ID and the rest are the words. With no output both keep their
    // defaults, and the caller's comparisons fail without front() being called on an empty vector.
    if (!fields.empty()) {
        ran.program = std::atoi(fields.front().c_str());
        ran.words.assign(fields.begin() + 1, fields.end());
    }
    return ran;
}

// The forced command starts with exec: Debian's sh does not replace itself with the last
// command of sh -c, and a shell would otherwise wait beside the filter for the whole session.
// The program runs in the shell's process, and with the words it was given.
TEST(AuthorizedLineTest, TheShellHandsTheFilterExactlyItsWords) {
    const testlib::scratch_dir dir;
    // Stands in for the filter: prints its process ID, its $0 and its arguments, each ended by
    // a zero byte.
    const std::string script =
        "#!/bin/sh\nprintf '%s\\0' \"$$\" \"$0\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; "
        "done\n";
    // The second name has spaces and a single quote, so the path of the program must survive
    // quoting just as the server does.
    const std::string binaries[] = {dir.write("args", script, true),
                                    dir.write("it's a tarnwick", script, true)};
    // Each server would change if the shell saw it unquoted: a star would become the names in the
    // scratch directory, # would drop the rest of the line, and double spaces would collapse.
    // Those with made-by names would leave a file behind.
    const std::string servers[] = {
        "perforce:1666",
        "rsh:p4d -i -r /srv/p4root",
        "it's",
        "'",
        "''",
        "$(touch made-by-dollar)",
        "`touch made-by-backtick`",
        "${HOME}",
        "$HOME",
        "a;touch made-by-semicolon",
        "a|b&c>made-by-redirect",
        "*",
        "~root",
        "#not a comment",
        "two  spaces",
        " lead and trail ",
        "tcp6:[::1]:1666",
        "p4:1666!",
        "\u00e9t\u00e9:1666",
        "x=y",
    };
    for (const std::string& binary : binaries) {
        for (const std::string& server : servers) {
            SCOPED_TRACE(binary + " " + server);
            const forced_command command{binary, true, false, server};
            ASSERT_TRUE(check_forced_command(command).ok());
            const std::string line = authorized_keys_line(command, "alice", key_with_comment("c"));
            EXPECT_EQ(line.rfind("restrict,command=\"exec ", 0), 0U) << line;
            const what_ran ran = run_by_the_shell(dir, line);
            // exec keeps the process ID, so the $$ printed by the script equals the ID of the sh
            // that was started; a shell that forked instead would give two different numbers.
            EXPECT_EQ(ran.program, ran.shell) << "the shell did not give its process to the filter";
            const std::vector<std::string> want = {binary, "--verbose", server, "alice"};
            EXPECT_EQ(ran.words, want);
        }
    }
    // One look after all the runs is enough, since they share the directory and nothing removes
    // files between them.
    for (const char* made :
         {"made-by-dollar", "made-by-backtick", "made-by-semicolon", "made-by-redirect"}) {
        EXPECT_FALSE(std::filesystem::exists(dir.file(made))) << made;
    }
}

// An empty word becomes '' because otherwise it would vanish from the command. A single quote
// cannot stand inside single quotes, so it's is written as 'it', an escaped quote, then 's', which
// the shell joins into one word.
TEST(AuthorizedLineTest, ShellQuotingTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"alice", "alice"},
        {"a.b_c-d+e", "a.b_c-d+e"},
        {"perforce.example.com:1666", "perforce.example.com:1666"},
        {"/usr/bin/tarnwick", "/usr/bin/tarnwick"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$x", "'$x'"},
        {"~", "'~'"},
    };
    for (const auto& [word, quoted] : cases) {
        EXPECT_EQ(shell_quoted(word), quoted) << word;
    }
}

}  // namespace
