// tarnwick-keys as sshd and an administrator run it: lookup's one line or nothing, write's
// file and its exit status, list, and the old file kept when a write fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"
#include "support/filter_process.h"
#include "support/key_text.h"

namespace {

using keys_test::ed25519;

// Runs tarnwick-keys (under TARNWICK_WRAPPER, when it is set) with nothing on its input.
testlib::exit_report run_keys(std::vector<std::string> args,
                              const std::string& program = TARNWICK_KEYS_BINARY) {
    e2e::spawn_options options;
    options.args = std::move(args);
    options.program = program;
    e2e::filter_process keys(std::move(options));
    // Closed before the wait, so that a read of standard input would meet end of file instead of
    // holding wait() up.
    keys.close_stdin();
    return keys.wait();
}

// The filter the build tree's tarnwick-keys names without --tarnwick: the one beside it, by its
// resolved path.
std::string build_tree_filter() {
    // canonical() resolves symbolic links and throws when the path does not exist, so a filter
    // that was not built shows as that error and not as a puzzling difference between two lines.
    return std::filesystem::canonical(TARNWICK_BINARY).string();
}

// The authorized_keys line expected for a key, without its newline, which callers add. With user
// bob and comment bob it reads: restrict,command="exec FILTER p4:1666 bob" KEY bob. An empty
// comment also drops the space before it. The server goes in unquoted, so this serves only for
// servers that the shell takes as one plain word; the test with an rsh: server spells its line
// out.
std::string line_for(const std::string& user, const std::string& key, const std::string& comment,
                     const std::string& server = "p4:1666",
                     const std::string& binary = build_tree_filter()) {
    return "restrict,command=\"exec " + binary + " " + server + " " + user + "\" " + key +
           (comment.empty() ? "" : " " + comment);
}

// Why the shell command cannot run in a mount namespace of its own (unshare -m), as its
// diagnostics say; empty when it runs and succeeds.
std::string refused_in_a_mount_namespace(const std::string& command) {
    // The command is really run, not just looked at, because only trying shows whether mounts are
    // allowed here. What it mounts belongs to the new namespace and goes away with it, so the
    // caller can run the same command again from a clean start.
    testlib::launch how;
    how.argv = {"unshare", "-m", "sh", "-c", command};
    testlib::piped_child probe(how);
    probe.close_stdin();
    const testlib::exit_report r = probe.wait();
    if (r.exited && r.status == 0) {
        return "";
    }
    // A failure without diagnostics gets a text of its own, since the caller takes an empty result
    // to mean that the command can run.
    std::string why = r.err.empty() ? "unshare -m failed" : r.err;
    // The trailing newlines go because the text ends up at the end of a one-line skip message.
    while (!why.empty() && why.back() == '\n') {
        why.pop_back();
    }
    return why;
}

// A keys directory: alice with two labelled files, bob in a subdirectory, carol and dave
// sharing a key, a file with a bad name, and a line with options.
class E2eKeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.file("keys/team"));
        (void)dir_.write("keys/alice@laptop.pub", ed25519(1) + " alice@laptop\n");
        (void)dir_.write("keys/alice@desk.pub", "# desk\r\n" + ed25519(2) + "\r\n");
        (void)dir_.write("keys/team/bob.pub", ed25519(3) + " bob\n");
        (void)dir_.write("keys/carol.pub", ed25519(4) + " shared\n");
        (void)dir_.write("keys/team/dave.pub", ed25519(4) + " shared\n");
        (void)dir_.write("keys/eve smith.pub", ed25519(5) + "\n");
        (void)dir_.write("keys/frank.pub", "command=\"/bin/sh\" " + ed25519(6) + "\n");
        keys_ = dir_.file("keys");
    }

    // Builds the arguments of a lookup from a key written as "TYPE KEY". The split is at the first
    // space only: whatever follows the key, such as a comment or a second line, stays inside the
    // last argument, and the refused cases rely on that. The key must hold a space, or the whole
    // text would be passed twice.
    std::vector<std::string> lookup(const std::string& server, const std::string& key) {
        const size_t space = key.find(' ');
        return {"--keys", keys_, "lookup", server, key.substr(0, space), key.substr(space + 1)};
    }

    // Files that the tests have written, such as authorized_keys, go directly in here, beside the
    // keys directory and not inside it, so they never become part of the tree being read.
    testlib::scratch_dir dir_;
    // The path as given to --keys; the expected messages are built from it because the program
    // repeats it in front of each file name.
    std::string keys_;
};

// Standard error, which sshd logs, tells why a key got no line: the problems of the files that
// hold it, and nothing about the others.
TEST_F(E2eKeysTest, LookupPrintsTheOwnersLineOrNothing) {
    struct lookup_case {
        const char* name;
        std::string key;
        std::string out;
        std::string err;
    };
    // Every case runs on the same tree, so the first rows, with an empty err, also show that the
    // troubles of carol, dave, eve and frank stay out of a lookup that does not concern them.
    const lookup_case cases[] = {
        {"alice's laptop key", ed25519(1), line_for("alice", ed25519(1), "alice@laptop") + "\n",
         ""},
        {"alice's desk key", ed25519(2), line_for("alice", ed25519(2), "") + "\n", ""},
        {"bob's key, in a subdirectory", ed25519(3), line_for("bob", ed25519(3), "bob") + "\n", ""},
        {"a key in no file", ed25519(9), "", ""},
        {"a key of two users", ed25519(4), "",
         "tarnwick-keys: one key for different users, used for none of them: " + keys_ +
             "/carol.pub:1 (user carol) and " + keys_ + "/team/dave.pub:1 (user dave)\n"},
        {"a key under a bad file name", ed25519(5), "",
         "tarnwick-keys: " + keys_ +
             "/eve smith.pub: the user name may hold only ASCII letters, digits and . _ - +; its "
             "keys are used for nobody\n"},
        {"a key behind options", ed25519(6), "",
         "tarnwick-keys: " + keys_ +
             "/frank.pub:1: options in front of the key are not allowed (a line is TYPE KEY "
             "[COMMENT])\n"},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.name);
        const testlib::exit_report r = run_keys(lookup("p4:1666", c.key));
        ASSERT_TRUE(r.exited);
        // Finding no line to print is an ordinary answer, not a failure: the status is 0 for the
        // refused keys and for the unknown one as well.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A file lookup cannot read might hold the key: it is always reported.
TEST_F(E2eKeysTest, LookupReportsWhatItCannotRead) {
    // The link is relative and dangling: it points to keys/missing, inside the tree, so the error
    // is the missing file and not a link that leads out.
    std::filesystem::create_symlink("missing", dir_.file("keys/gone.pub"));
    // The key asked for is in another, healthy file. It still gets its line, and the unreadable
    // file is reported next to it.
    const testlib::exit_report r = run_keys(lookup("p4:1666", ed25519(1)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line_for("alice", ed25519(1), "alice@laptop") + "\n");
    EXPECT_EQ(r.err, "tarnwick-keys: " + keys_ +
                         "/gone.pub: No such file or directory; its keys are used for nobody\n");
}

TEST_F(E2eKeysTest, LookupQuotesTheServerAndRefusesWhatCannotBeWritten) {
    // The two options stand on either side of the positional arguments, one before the server and
    // one after the key, yet the line has them in a fixed order, --verbose then --syslog, ahead of
    // the server. The server holds spaces, so it must come out in single quotes to remain one
    // argument when the shell runs the command.
    const testlib::exit_report spaces =
        run_keys({"--tarnwick", "/opt/tw/tarnwick", "--keys", keys_, "lookup", "--syslog",
                  "rsh:p4d -i -r /srv/p4root", "ssh-ed25519",
                  ed25519(3).substr(ed25519(3).find(' ') + 1), "--verbose"});
    EXPECT_EQ(spaces.status, 0);
    EXPECT_EQ(spaces.out,
              "restrict,command=\"exec /opt/tw/tarnwick --verbose --syslog 'rsh:p4d -i -r "
              "/srv/p4root' bob\" " +
                  ed25519(3) + " bob\n");

    // Only a part of standard error is compared, because some messages go on, for example with the
    // usage text after a command-line error.
    struct refused_case {
        const char* name;
        std::vector<std::string> args;
        std::string err_part;
    };
    // The server's text lands inside command="...", on a single line of the file sshd reads: a
    // bare double quote would end the option early and a newline would start a new line. Such
    // arguments are refused outright, with status 1 and nothing on standard output, unlike a key
    // that is merely not found, which gives status 0.
    const refused_case cases[] = {
        {"a server with a double quote", lookup("p4\"x:1666", ed25519(1)),
         "tarnwick-keys: the server argument holds a double quote"},
        {"a server with a backslash", lookup("p4\\x:1666", ed25519(1)),
         "tarnwick-keys: the server argument holds a backslash"},
        {"a server with a newline", lookup("p4:1666\nrestrict", ed25519(1)),
         "holds a control byte"},
        {"an offered key that is no key", lookup("p4:1666", "ssh-ed25519 AAAA"),
         "tarnwick-keys: the key offered is not a key: the key's bytes are not a key of its type"},
        {"an offered key of an unknown type", lookup("p4:1666", "ssh-dss AAAA"),
         "the key offered is not a key: unknown key type"},
        {"an offered key with a comment after it", lookup("p4:1666", ed25519(1) + " alice@laptop"),
         "tarnwick-keys: the key offered is not a key: more than TYPE and KEY\n"},
        {"an offered key with a line in it", lookup("p4:1666", ed25519(1) + "\n" + ed25519(3)),
         "the key offered is not a key"},
        {"no keys directory",
         {"--keys", dir_.file("none"), "lookup", "p4", "ssh-ed25519",
          ed25519(1).substr(ed25519(1).find(' ') + 1)},
         "tarnwick-keys: cannot open the keys directory " + dir_.file("none")},
        {"a relative path of tarnwick",
         {"--tarnwick", "tarnwick", "--keys", keys_, "lookup", "p4", "ssh-ed25519",
          ed25519(1).substr(ed25519(1).find(' ') + 1)},
         "the path of tarnwick must be absolute"},
        {"a command-line error",
         {"lookup", "p4"},
         "tarnwick-keys: lookup takes SERVER TYPE KEY\nUsage:"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        const testlib::exit_report r = run_keys(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}

// A tree that someone other than its owner could have written gives nobody anything: lookup
// prints no line and says why, write leaves every such key out and list shows none, both
// exiting 1. Once mended (chmod go-w), the keys are served again.
TEST_F(E2eKeysTest, AKeysTreeOthersCouldWriteIsNobodys) {
    const std::string file = dir_.file("authorized_keys");
    const std::string header = "# Generated by tarnwick-keys from the key files in " + keys_ +
                               ": edit those, not this file.\n";
    // Set with chmod and not at creation, so the umask has no say in the mode that the message
    // must show.
    ASSERT_EQ(chmod(keys_.c_str(), 0775), 0);
    // The same text serves for lookup, write and list. Since standard error is compared whole, it
    // also shows that the refusal of the top directory is the only problem told: nothing about
    // carol, eve or frank appears.
    const std::string refused = "tarnwick-keys: " + keys_ +
                                ": writable by others than its owner (mode 0775; chmod go-w); "
                                "its keys are used for nobody\n";
    const testlib::exit_report looked = run_keys(lookup("p4:1666", ed25519(1)));
    EXPECT_EQ(looked.status, 0);
    EXPECT_EQ(looked.out, "");
    EXPECT_EQ(looked.err, refused);
    const testlib::exit_report written = run_keys({"--keys", keys_, "write", "p4:1666", file});
    EXPECT_EQ(written.status, 1);
    EXPECT_EQ(written.err, refused);
    // The file is written all the same, with its header and not a single key.
    EXPECT_EQ(dir_.read("authorized_keys"), header);
    const testlib::exit_report listed = run_keys({"--keys", keys_, "list"});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, refused);

    // Mended; now one file only is writable by others, and only its key is refused.
    ASSERT_EQ(chmod(keys_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir_.file("keys/alice@laptop.pub").c_str(), 0666), 0);
    const testlib::exit_report laptop = run_keys(lookup("p4:1666", ed25519(1)));
    EXPECT_EQ(laptop.status, 0);
    EXPECT_EQ(laptop.out, "");
    EXPECT_EQ(laptop.err, "tarnwick-keys: " + keys_ +
                              "/alice@laptop.pub: writable by others than its owner (mode 0666; "
                              "chmod go-w); its keys are used for nobody\n");
    // The refusal is per file, not per user: alice's other file still gives her a line, and the
    // problem of the laptop file is not mentioned because that file does not hold this key.
    const testlib::exit_report desk = run_keys(lookup("p4:1666", ed25519(2)));
    EXPECT_EQ(desk.status, 0);
    EXPECT_EQ(desk.out, line_for("alice", ed25519(2), "") + "\n");
    EXPECT_EQ(desk.err, "");
}

// A link out of the tree is not followed, so no file elsewhere is read on anyone's behalf,
// and a problem never shows what a file holds.
TEST_F(E2eKeysTest, ALinkOutOfTheTreeShowsNothingOfItsTarget) {
    std::filesystem::create_symlink("/etc/passwd", dir_.file("keys/mallory.pub"));
    (void)dir_.write("keys/team/notes.pub", "root:x:0:0:root:/root:/bin/bash\n");
    // The tree now has both a link to a file outside it and an ordinary file with a line shaped
    // like one from /etc/passwd. list has to report each by its path alone.
    const testlib::exit_report r = run_keys({"--keys", keys_, "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tarnwick-keys: " + keys_ +
                         "/mallory.pub: a symbolic link out of the keys tree, not followed; its "
                         "keys are used for nobody\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tarnwick-keys: " + keys_ + "/team/notes.pub:1: unknown key type\n"),
              std::string::npos)
        << r.err;
    // notes.pub holds both of these strings for certain, so the two checks have something to catch
    // whatever /etc/passwd contains on this machine.
    EXPECT_EQ(r.err.find("root:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("/bin/bash"), std::string::npos) << r.err;
}

// Bob.pub would give bob's access on a server that ignores case: neither is served.
TEST_F(E2eKeysTest, UsersThatDifferOnlyInCaseGetNoLine) {
    (void)dir_.write("keys/Bob.pub", ed25519(7) + "\n");
    // Bob.pub is in the top directory and bob.pub in team, so the names have to be compared across
    // the whole tree. The different directories also keep the two files apart on a file system
    // that ignores case.
    const std::string clash =
        "tarnwick-keys: user names that differ only in case, used for none "
        "of them: " +
        keys_ + "/Bob.pub (user Bob) and " + keys_ + "/team/bob.pub (user bob)\n";
    // Each of the two users' keys is asked for in turn: both lose their line, and the message is
    // the same, naming the files in the same order.
    for (int n : {7, 3}) {
        SCOPED_TRACE(n);
        const testlib::exit_report r = run_keys(lookup("p4:1666", ed25519(n)));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, clash);
    }
}

TEST_F(E2eKeysTest, WriteSortsByUserAndExitsOneWhenKeysWereLeftOut) {
    const std::string file = dir_.file("authorized_keys");
    const testlib::exit_report r = run_keys({"--keys", keys_, "write", "p4:1666", file});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("one key for different users"), std::string::npos) << r.err;
    // Status 1 does not mean that nothing was written: the file holds every key that could be
    // used. Within alice's lines the desk file comes before the laptop file, and the keys of
    // carol, dave, eve and frank are absent.
    EXPECT_EQ(dir_.read("authorized_keys"), "# Generated by tarnwick-keys from the key files in " +
                                                keys_ + ": edit those, not this file.\n" +
                                                line_for("alice", ed25519(2), "") + "\n" +
                                                line_for("alice", ed25519(1), "alice@laptop") +
                                                "\n" + line_for("bob", ed25519(3), "bob") + "\n");

    // Once the problems are mended, the status is 0.
    std::filesystem::remove(dir_.file("keys/team/dave.pub"));
    // With dave's file gone, key 4 belongs to carol alone. Eve's file goes too, and frank's is
    // rewritten without its options, so no file left in the tree has a problem.
    std::filesystem::remove(dir_.file("keys/eve smith.pub"));
    (void)dir_.write("keys/frank.pub", ed25519(6) + "\n");
    // This writes over the file made by the first run, so the lines looked for below also show
    // that an existing file is replaced.
    const testlib::exit_report clean =
        run_keys({"--keys", keys_, "write", "--verbose", "p4:1666", file});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
    const std::string written = dir_.read("authorized_keys");
    // The text starts at the program's name, which leaves the build directory out of the
    // comparison, and runs past the closing quote to the newline, which pins the option, the user
    // and the key's comment.
    EXPECT_NE(written.find("tarnwick --verbose p4:1666 carol\" " + ed25519(4) + " shared\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("tarnwick --verbose p4:1666 frank\" " + ed25519(6) + "\n"),
              std::string::npos);
}

// The file's first comment names the directory; a directory name cannot add a line to it.
TEST_F(E2eKeysTest, TheDirectoryNamedInTheFileStaysOnItsCommentLine) {
    // If the newline were copied as it is, the rest of the name would start a line of its own that
    // begins like a key entry. The expected header has a question mark in its place.
    const std::string odd = dir_.file("keys\nrestrict ssh-ed25519 AAAA");
    std::filesystem::create_directory(odd);
    (void)dir_.write("keys\nrestrict ssh-ed25519 AAAA/alice.pub", ed25519(1) + "\n");
    const testlib::exit_report r =
        run_keys({"--keys", odd, "write", "p4:1666", dir_.file("authorized_keys")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir_.read("authorized_keys"),
              "# Generated by tarnwick-keys from the key files in " + dir_.path() +
                  "/keys?restrict ssh-ed25519 AAAA: edit those, not this file.\n" +
                  line_for("alice", ed25519(1), "") + "\n");
}

TEST_F(E2eKeysTest, AFailedWriteLeavesTheOldFile) {
    // The target gets a directory of its own, so that it can be made read-only without touching
    // the keys tree, and so that its entries can be counted at the end.
    std::filesystem::create_directory(dir_.file("out"));
    const std::string file = dir_.file("out/authorized_keys");
    (void)dir_.write("out/authorized_keys", "old contents\n");

    struct failed_case {
        const char* name;
        std::vector<std::string> args;
        std::string err_part;
    };
    // Both of these fail before there is anything to write: one for want of a keys directory, the
    // other on the server argument. The old file must come through each of them unchanged.
    const failed_case cases[] = {
        {"no keys directory",
         {"--keys", dir_.file("none"), "write", "p4", file},
         "cannot open the keys directory " + dir_.file("none") + ": No such file or directory; " +
             file + " is left as it was"},
        {"a server that cannot be written",
         {"--keys", keys_, "write", "p4\"", file},
         "the server argument holds a double quote"},
    };
    for (const failed_case& c : cases) {
        SCOPED_TRACE(c.name);
        const testlib::exit_report r = run_keys(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        EXPECT_EQ(dir_.read("out/authorized_keys"), "old contents\n");
    }

    // A read-only directory: for root, a read-only mount in a mount namespace of its own,
    // which a container or a chroot whose / is no mount point may not allow.
    testlib::launch how;
    const std::string out = dir_.file("out");
    // The paths stand in single quotes for the shell, so they must not contain one themselves.
    // With exec the program takes the shell's place, and the status collected is its own.
    const std::string write_it = std::string("exec '") + TARNWICK_KEYS_BINARY + "' --keys '" +
                                 keys_ + "' write p4 '" + file + "'";
    // Permission bits do not hold root back, so the directory is bind-mounted onto itself and that
    // mount is then made read-only; the remount with bind changes this one mount and not the whole
    // file system.
    if (geteuid() == 0) {
        const std::string read_only = "mount --bind '" + out + "' '" + out +
                                      "' && mount -o remount,bind,ro '" + out + "' '" + out + "'";
        // Tried on its own first, because in the combined command a mount that failed would look
        // like a write that failed. The skip leaves the test here, after the cases above have
        // already been checked.
        if (const std::string why = refused_in_a_mount_namespace(read_only); !why.empty()) {
            GTEST_SKIP() << "no read-only bind mount in a private mount namespace here: " << why;
        }
        // The probe's mounts are gone with its namespace, so they are made again here. The &&
        // keeps the program from running, and writing, unless the directory really is read-only.
        how.argv = {"unshare", "-m", "sh", "-c", read_only + " && " + write_it};
    } else {
        // Read and search rights stay, so the old file can still be reached, but no new entry can
        // be created beside it.
        std::filesystem::permissions(
            out, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        how.argv = {"sh", "-c", write_it};
    }
    testlib::piped_child child(how);
    child.close_stdin();
    const testlib::exit_report r = child.wait();
    // Gives the owner write access again, without which the entries of this directory could not be
    // removed by an ordinary user.
    std::filesystem::permissions(out, std::filesystem::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    // The expected text stops before the system's reason, which differs between the two ways: a
    // read-only file system for root, a denied permission for others.
    EXPECT_NE(r.err.find("tarnwick-keys: cannot write " + file + ": a temporary file beside it: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir_.read("out/authorized_keys"), "old contents\n");
    // The one entry is the old authorized_keys, so the failed attempt left no temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(E2eKeysTest, ListShowsEveryKeyThenTheProblems) {
    const testlib::exit_report r = run_keys({"--keys", keys_, "list"});
    ASSERT_TRUE(r.exited);
    // The usable keys are listed, but the problems in the tree still make the status 1.
    EXPECT_EQ(r.status, 1);
    // Each line: user, type, fingerprint, file and line, comment.
    const std::string fingerprint = "SHA256:[A-Za-z0-9+/]{43}";
    const std::string out = r.out;
    const std::vector<std::string> want = {
        "alice ssh-ed25519 " + keys_ + "/alice@desk.pub:2",
        "alice ssh-ed25519 " + keys_ + "/alice@laptop.pub:1 alice@laptop",
        "bob ssh-ed25519 " + keys_ + "/team/bob.pub:1 bob",
    };
    std::vector<std::string> got;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        std::string line = out.substr(at, end - at);
        // The fingerprint, checked and taken out.
        const size_t fp = line.find(" SHA256:");
        EXPECT_NE(fp, std::string::npos) << line;
        // " SHA256:" is 8 characters with its leading space, and a 32-byte digest in unpadded
        // base64 is 43, so the next space must be 51 places on. In bob's line the fingerprint's
        // space is at 15, after "bob ssh-ed25519", and the next one at 66. The search starts at fp
        // + 1 to step over the leading space.
        EXPECT_EQ(line.find(' ', fp + 1), fp + 8 + 43) << line;
        // The leading space goes with the fingerprint and the one after it stays, so a single
        // space is left between type and file.
        line.erase(fp, 8 + 43);
        got.push_back(line);
        at = end + 1;
    }
    EXPECT_EQ(got, want);
    EXPECT_NE(r.err.find("frank.pub:1: options in front"), std::string::npos) << r.err;

    // A directory without key files is no problem: nothing is printed and the status is 0.
    const testlib::scratch_dir empty;
    const testlib::exit_report none = run_keys({"--keys", empty.path(), "list"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
}

// Without --tarnwick the lines run the tarnwick in the directory of the running tarnwick-keys,
// found through its resolved path (a link to it counts where the program is), when that can be
// run; else the installed one.
TEST_F(E2eKeysTest, TheLinesRunTheFilterBesideTheProgram) {
    namespace fs = std::filesystem;
    const testlib::scratch_dir places;
    // Makes a directory with a real copy of the program in it. It has to be a copy, as a link
    // would resolve back to the build tree; copy_file carries the permissions over, so the copy
    // can be run.
    const auto program_in = [&places](const std::string& name) {
        fs::create_directory(places.file(name));
        std::string program = places.file(name + "/tarnwick-keys");
        fs::copy_file(TARNWICK_KEYS_BINARY, program);
        return program;
    };
    const std::string alone = program_in("alone");
    const std::string with_filter = program_in("with-filter");
    // Only the path of this script matters, since it is what the line should name. The text file
    // in with-text has the same name but is not written as a program, which sets the two cases
    // apart.
    const std::string beside = places.write("with-filter/tarnwick", "#!/bin/sh\n", true);
    const std::string with_text = program_in("with-text");
    (void)places.write("with-text/tarnwick", "not a program\n");
    // This directory holds nothing but the link. A search beside the link itself would find no
    // filter and fall back to the installed one, so the case tells the resolved path from the one
    // that was called.
    fs::create_directory(places.file("link"));
    fs::create_symlink(TARNWICK_KEYS_BINARY, places.file("link/tarnwick-keys"));

    struct beside_case {
        const char* name;
        std::string program;
        std::string binary;
    };
    const beside_case cases[] = {
        {"the build tree's program", TARNWICK_KEYS_BINARY, build_tree_filter()},
        {"a link to it elsewhere", places.file("link/tarnwick-keys"), build_tree_filter()},
        {"a copy with a tarnwick beside it", with_filter, beside},
        {"a copy with a tarnwick that cannot be run", with_text, TARNWICK_INSTALLED_BINARY},
        {"a copy alone", alone, TARNWICK_INSTALLED_BINARY},
    };
    // Bob's key is used throughout because its file has no problem, so the program's place is the
    // only thing that changes the line.
    for (const beside_case& c : cases) {
        SCOPED_TRACE(c.name);
        const testlib::exit_report r = run_keys(lookup("p4:1666", ed25519(3)), c.program);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, line_for("bob", ed25519(3), "bob", "p4:1666", c.binary) + "\n");
    }
    // --tarnwick still names the filter, whatever is beside the program.
    std::vector<std::string> named_args = lookup("p4:1666", ed25519(3));
    // Run with the copy that does have a runnable tarnwick beside it, the one place where the
    // option has something to override.
    named_args.insert(named_args.begin(), {"--tarnwick", "/opt/p4/tarnwick"});
    const testlib::exit_report named = run_keys(named_args, with_filter);
    EXPECT_EQ(named.out, line_for("bob", ed25519(3), "bob", "p4:1666", "/opt/p4/tarnwick") + "\n");
}

// These need no keys directory, so they run without the fixture.
TEST(E2eKeysCommandTest, VersionAndHelp) {
    const testlib::exit_report version = run_keys({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tarnwick-keys " TARNWICK_VERSION "\n");
    const testlib::exit_report help = run_keys({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this checks that the help begins
    // with the usage line. Help that was asked for goes to standard output with status 0, while a
    // command-line error puts its usage on standard error with status 1.
    EXPECT_EQ(help.out.rfind("Usage: tarnwick-keys [--keys DIR]", 0), 0U) << help.out;
    EXPECT_EQ(help.err, "");
}

}  // namespace
