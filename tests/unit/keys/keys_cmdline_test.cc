// The command line of tarnwick-keys: what each form gives, and the errors.
#include "keys/keys_cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the reader on one row's words as a program start would: the program name goes in front as
// argv[0] and is counted, so an empty row arrives as argc 1. args is a copy, so the insertion
// leaves the table's row alone. The last argument is the binary an invocation names when
// --tarnwick is not given. Both tables go through here: accepted rows are compared as the line
// shown() makes, refused rows by their whole message.
result<keys_invocation> read(std::vector<const char*> args) {
    args.insert(args.begin(), "tarnwick-keys");
    // No nullptr follows the last word here, unlike in the argv of main, so the reader has to stop
    // at the count.
    return read_keys_command_line(static_cast<int>(args.size()), args.data(), "/usr/bin/tarnwick");
}

// A key fingerprint as trust prints it, in upper and in lower case, and texts that are none.
const std::string fp_upper = "D8:15:19:2A:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:2F";
const std::string fp_lower = "d8:15:19:2a:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:2f";
// 19 pairs and the 18 colons between them make 56 characters, one pair short of the full 59. These
// strings are built in the order they are written, so fp_upper must stay above those made from it.
const std::string fp_short = fp_upper.substr(0, 56);
const std::string fp_long = fp_upper + ":00";
const std::string fp_dashes = "D8-15-19-2A-00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-2F";
// The length and the colons are right and only the G is wrong, so this one is refused by its
// digits alone.
const std::string fp_not_hex = "G8:15:19:2A:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:2F";
const std::string not_a_fingerprint =
    "tarnwick-keys: --fingerprint takes a key fingerprint, 20 hex pairs joined by colons as "
    "trust prints it, not ";

// The fields of an invocation in one line, for a table.
std::string shown(const keys_invocation& in) {
    // Indexed by the number of the action, so the order must be that of the enumerators. An action
    // added to the enum needs its word at the same place here, or the index picks the wrong word
    // or runs past the end.
    const char* actions[] = {"lookup", "write", "list", "help", "version", "trust"};
    std::string out = actions[static_cast<int>(in.action)];
    out += " keys=" + in.keys_dir + " binary=" + in.command.binary;
    // Flags appear only when set, and in a fixed order whatever their order in the command: trust
    // with --replace before --yes is shown as "yes replace".
    out += in.command.verbose ? " verbose" : "";
    out += in.command.syslog ? " syslog" : "";
    out += in.yes ? " yes" : "";
    out += in.replace ? " replace" : "";
    out += in.fingerprint.empty() ? "" : " fingerprint=" + in.fingerprint;
    // The brackets mark the ends of the server, which may hold a space, as in rsh:p4d -i. Empty
    // fields are printed too, so a word that landed in the wrong field shows up in the comparison.
    out += " server=[" + in.command.server + "] type=" + in.type + " key=" + in.key +
           " file=" + in.file;
    return out;
}

struct accepted_case {
    std::vector<const char*> args;
    std::string invocation;
};

TEST(KeysCmdlineTest, AcceptedTable) {
    // A command's own options may stand among its words: lookup --syslog p4 --verbose t k still
    // gives p4, t and k. The c_str() pointers lead into the strings above, which outlive the
    // table.
    const accepted_case cases[] = {
        {{"lookup", "p4:1666", "ssh-ed25519", "AAAA"},
         "lookup keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick server=[p4:1666] "
         "type=ssh-ed25519 key=AAAA file="},
        {{"--keys", "/k", "--tarnwick", "/opt/t", "lookup", "--syslog", "p4", "--verbose", "t",
          "k"},
         "lookup keys=/k binary=/opt/t verbose syslog server=[p4] type=t key=k file="},
        {{"--tarnwick", "/opt/t", "--keys", "/k", "write", "rsh:p4d -i", "/etc/ssh/keys"},
         "write keys=/k binary=/opt/t server=[rsh:p4d -i] type= key= file=/etc/ssh/keys"},
        {{"write", "p4", "out", "--verbose"},
         "write keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick verbose server=[p4] type= key= "
         "file=out"},
        {{"list"},
         "list keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick server=[] type= key= "
         "file="},
        {{"--keys", "d", "list"},
         "list keys=d binary=/usr/bin/tarnwick server=[] type= key= file="},
        // A server that begins with one dash is a word here; the check of the command refuses it.
        {{"lookup", "-p4", "t", "k"},
         "lookup keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick server=[-p4] type=t key=k file="},
        {{"--help", "lookup"},
         "help keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick server=[] "
         "type= key= file="},
        {{"--version"},
         "version keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick server=[] "
         "type= key= file="},
        // trust: its two options anywhere among its words, SERVER in the command's server.
        {{"trust", "ssl:p4:1666"},
         "trust keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick server=[ssl:p4:1666] type= key= "
         "file="},
        {{"trust", "ssl:p4:1666", "--yes"},
         "trust keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick yes server=[ssl:p4:1666] type= "
         "key= file="},
        // --fingerprint: its value in upper case, with --replace or --yes or neither.
        {{"trust", "--fingerprint", fp_lower.c_str(), "ssl:p4:1666"},
         "trust keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick fingerprint=" + fp_upper +
             " server=[ssl:p4:1666] type= key= file="},
        {{"trust", "ssl:p4:1666", "--replace", "--fingerprint", fp_upper.c_str()},
         "trust keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick replace fingerprint=" + fp_upper +
             " server=[ssl:p4:1666] type= key= file="},
        {{"trust", "--yes", "--fingerprint", fp_upper.c_str(), "ssl:p4:1666"},
         "trust keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick yes fingerprint=" + fp_upper +
             " server=[ssl:p4:1666] type= key= file="},
        {{"trust", "--replace", "ssl46:p4:1666", "--yes"},
         "trust keys=/etc/tarnwick/keys binary=/usr/bin/tarnwick yes replace "
         "server=[ssl46:p4:1666] type= key= file="},
    };
    for (const accepted_case& c : cases) {
        result<keys_invocation> got = read(c.args);
        // error() is read only if the check fails. ASSERT then leaves the test, so *got below is
        // reached only when there is a value.
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(shown(*got), c.invocation);
    }
}

struct refused_case {
    std::vector<const char*> args;
    std::string message;
};

TEST(KeysCmdlineTest, RefusedTable) {
    // An unknown option is reported before the words are counted: list --verbose names the option,
    // not a surplus argument. Before the command -k counts as an option, though -p4 after lookup
    // is taken as the server. --replace alone is refused; the accepted table has it with --yes or
    // with --fingerprint. A bad fingerprint is repeated in the message as it was given.
    const refused_case cases[] = {
        {{}, "tarnwick-keys: no command (lookup, write or list)"},
        {{"--keys"}, "tarnwick-keys: --keys needs a value"},
        {{"--keys", "d"}, "tarnwick-keys: no command (lookup, write or list)"},
        {{"--tarnwick"}, "tarnwick-keys: --tarnwick needs a value"},
        {{"--bogus", "list"}, "tarnwick-keys: unknown option --bogus"},
        {{"-k", "list"}, "tarnwick-keys: unknown option -k"},
        {{"remove"}, "tarnwick-keys: unknown command remove (lookup, write or list)"},
        {{"lookup", "p4", "t"}, "tarnwick-keys: lookup takes SERVER TYPE KEY"},
        {{"lookup", "p4", "t", "k", "x"}, "tarnwick-keys: lookup takes SERVER TYPE KEY"},
        {{"write", "p4"}, "tarnwick-keys: write takes SERVER FILE"},
        {{"list", "x"}, "tarnwick-keys: list takes no arguments"},
        {{"list", "--verbose"}, "tarnwick-keys: unknown option --verbose for list"},
        {{"lookup", "--keys", "d", "p4", "t", "k"},
         "tarnwick-keys: unknown option --keys for lookup"},
        {{"write", "--syslog=yes", "p4", "f"},
         "tarnwick-keys: unknown option --syslog=yes for write"},
        // trust: one SERVER, --replace only with --yes; the filter's options are not its.
        {{"trust"}, "tarnwick-keys: trust takes SERVER"},
        {{"trust", "--yes"}, "tarnwick-keys: trust takes SERVER"},
        {{"trust", "ssl:a:1", "ssl:b:1"}, "tarnwick-keys: trust takes SERVER"},
        {{"trust", "--replace", "ssl:p4:1666"}, "tarnwick-keys: trust --replace goes with --yes"},
        {{"trust", "--syslog", "ssl:p4:1666"}, "tarnwick-keys: unknown option --syslog for trust"},
        {{"trust", "--verbose", "ssl:p4:1666"},
         "tarnwick-keys: unknown option --verbose for trust"},
        {{"trust", "--force", "ssl:p4:1666"}, "tarnwick-keys: unknown option --force for trust"},
        // --fingerprint: a value, and one of the form trust prints.
        {{"trust", "ssl:p4:1666", "--fingerprint"}, "tarnwick-keys: --fingerprint needs a value"},
        {{"trust", "--fingerprint", fp_short.c_str(), "ssl:p4:1666"}, not_a_fingerprint + fp_short},
        {{"trust", "--fingerprint", fp_long.c_str(), "ssl:p4:1666"}, not_a_fingerprint + fp_long},
        {{"trust", "--fingerprint", fp_dashes.c_str(), "ssl:p4:1666"},
         not_a_fingerprint + fp_dashes},
        {{"trust", "--fingerprint", fp_not_hex.c_str(), "ssl:p4:1666"},
         not_a_fingerprint + fp_not_hex},
        {{"lookup", "--fingerprint", fp_upper.c_str(), "p4", "t", "k"},
         "tarnwick-keys: unknown option --fingerprint for lookup"},
        {{"lookup", "--yes", "p4", "t", "k"}, "tarnwick-keys: unknown option --yes for lookup"},
        {{"write", "--replace", "p4", "f"}, "tarnwick-keys: unknown option --replace for write"},
    };
    for (const refused_case& c : cases) {
        result<keys_invocation> got = read(c.args);
        // Printed only when the reader accepted the row, which is when *got exists. The rows have
        // no trace of their own, so this text tells which one failed.
        ASSERT_FALSE(got.ok()) << shown(*got);
        EXPECT_EQ(got.error(), c.message);
    }
}

}  // namespace
