// The keys directory: tables of directory contents and the keys and problems they give.
#include "keys/key_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "support/key_text.h"

namespace {

using keys_test::ed25519;
using keys_test::key_text;

enum class kind { file, symlink, fifo, directory };

struct entry {
    std::string path;      // inside the keys directory
    std::string contents;  // a file's text, or a symbolic link's target
    kind is = kind::file;
};

struct directory_case {
    const char* name;
    std::vector<entry> entries;
    std::vector<std::string> keys;      // "USER FILE:LINE COMMENT", FILE inside the directory
    std::vector<std::string> problems;  // a part of each problem, in order
};

void make(const testlib::scratch_dir& dir, const entry& e) {
    const std::filesystem::path path = dir.file("keys/" + e.path);
    std::filesystem::create_directories(path.parent_path());
    switch (e.is) {
        case kind::file:
            (void)dir.write("keys/" + e.path, e.contents);
            break;
        case kind::symlink:
            std::filesystem::create_symlink(e.contents, path);
            break;
        case kind::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case kind::directory:
            std::filesystem::create_directories(path);
            break;
    }
}

// Key number n with a comment naming it.
std::string key(int n) {
    return ed25519(n) + " key" + std::to_string(n) + "\n";
}

// Scans the keys directory root and checks the keys ("USER FILE:LINE COMMENT", FILE inside
// root) and a part of each problem, in order.
void expect_scan(const std::string& root, const std::vector<std::string>& want_keys,
                 const std::vector<std::string>& want_problems) {
    result<key_directory> got = scan_key_directory(root);
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::string> keys;
    for (const owned_key& k : got->keys) {
        ASSERT_EQ(k.file.rfind(root + "/", 0), 0U) << k.file;
        std::string text = k.user + ' ' + k.file.substr(root.size() + 1) + ':' +
                           std::to_string(k.key.line) + ' ' + k.key.comment;
        keys.push_back(text);
    }
    EXPECT_EQ(keys, want_keys);
    ASSERT_EQ(got->problems.size(), want_problems.size())
        << ::testing::PrintToString(got->problems);
    for (size_t i = 0; i < want_problems.size(); ++i) {
        EXPECT_NE(got->problems[i].find(want_problems[i]), std::string::npos) << got->problems[i];
    }
    // Reading only the files that hold one key gives that key to the same user as
    // reading them all, and every problem it reports is one of theirs.
    for (int n = 1; n <= 6; ++n) {
        const std::string text = ed25519(n);
        const std::string wanted = text.substr(text.find(' ') + 1);
        result<key_directory> only = scan_key_directory(root, wanted);
        ASSERT_TRUE(only.ok());
        std::vector<std::string> from_all;
        std::vector<std::string> from_only;
        for (const owned_key& k : got->keys) {
            if (k.key.base64 == wanted) {
                from_all.push_back(k.user + ' ' + k.file);
            }
        }
        for (const owned_key& k : only->keys) {
            if (k.key.base64 == wanted) {
                from_only.push_back(k.user + ' ' + k.file);
            }
        }
        EXPECT_EQ(from_only, from_all) << "key " << n;
        for (const std::string& p : only->problems) {
            EXPECT_NE(std::find(got->problems.begin(), got->problems.end(), p), got->problems.end())
                << p;
        }
    }
}

TEST(KeyDirectoryTest, ContentsTable) {
    const directory_case cases[] = {
        {"empty directory", {}, {}, {}},
        {"one user, one key", {{"alice.pub", key(1)}}, {"alice alice.pub:1 key1"}, {}},
        {"labels: one person, two files",
         {{"alice@laptop.pub", key(1)}, {"alice@desk.pub", key(2)}},
         {"alice alice@desk.pub:1 key2", "alice alice@laptop.pub:1 key1"},
         {}},
        {"sorted by user, then file and line",
         {{"zed.pub", key(1)}, {"bob.pub", key(2) + key(3)}, {"alice.pub", key(4)}},
         {"alice alice.pub:1 key4", "bob bob.pub:1 key2", "bob bob.pub:2 key3",
          "zed zed.pub:1 key1"},
         {}},
        {"subdirectories, at any depth",
         {{"team/a/alice.pub", key(1)}, {"team/bob@x.pub", key(2)}, {"carol.pub", key(3)}},
         {"alice team/a/alice.pub:1 key1", "bob team/bob@x.pub:1 key2", "carol carol.pub:1 key3"},
         {}},
        {"comments, empty lines and CRLF",
         {{"alice.pub", "# alice's keys\r\n\r\n" + ed25519(1) + " laptop\r\n# old:\r\n"}},
         {"alice alice.pub:3 laptop"},
         {}},
        {"other files ignored",
         {{"README", "not keys"},
          {"alice.pub~", key(1)},
          {"bob.keys", key(2)},
          {"carol.pub", key(3)}},
         {"carol carol.pub:1 key3"},
         {}},
        {"hidden directories skipped",
         {{".git/objects/x.pub", key(1)}, {"alice.pub", key(2)}},
         {"alice alice.pub:1 key2"},
         {}},
        {"bad names: reported, keys used for nobody",
         {{"al ice.pub", key(1)},
          {"-rf.pub", key(2)},
          {".hidden.pub", key(3)},
          {"x@.pub", key(4)},
          {"ok.pub", key(5)}},
         {"ok ok.pub:1 key5"},
         {"/keys/-rf.pub: the user name begins with '-'; its keys are used for nobody",
          "/keys/.hidden.pub: the user name begins with '.'",
          "/keys/al ice.pub: the user name may hold only", "/keys/x@.pub: the label"}},
        {"options refused, the file's other keys kept",
         {{"alice.pub", "command=\"/bin/sh\" " + ed25519(1) + "\n" + key(2)}},
         {"alice alice.pub:2 key2"},
         {"/keys/alice.pub:1: options in front of the key are not allowed"}},
        {"key checks name the file and the line",
         {{"alice.pub", "\n" + std::string("ssh-dss AAAA\n")},
          {"bob.pub", key(1) + "ssh-ed25519 AAAA=\n"}},
         {"bob bob.pub:1 key1"},
         {"/keys/alice.pub:2: unknown key type", "/keys/bob.pub:2: the key is not valid"}},
        {"one key under two users: used for neither, both files named",
         {{"alice.pub", key(1) + key(2)}, {"team/bob@desk.pub", key(1)}, {"carol.pub", key(3)}},
         {"alice alice.pub:2 key2", "carol carol.pub:1 key3"},
         {
             "one key for different users, used for none of them: ",
         }},
        {"one key under three users: all named",
         {{"a.pub", key(1)}, {"b.pub", key(1)}, {"c.pub", key(1)}},
         {},
         {
             "/keys/a.pub:1 (user a), ",
         }},
        {"the same key twice for one user is one key, the first",
         {{"alice@laptop.pub", key(1)}, {"alice@desk.pub", key(1) + key(1)}},
         {"alice alice@desk.pub:1 key1"},
         {}},
        {"a key of one user and a file with a bad name holding it",
         {{"alice.pub", key(1)}, {"b b.pub", key(1)}},
         {"alice alice.pub:1 key1"},
         {"/keys/b b.pub: the user name may hold only"}},
        {"the same bytes under another type name are another line's problem",
         {{"alice.pub", key(1)},
          {"bob.pub", "ssh-rsa " + ed25519(1).substr(ed25519(1).find(' ') + 1) + "\n"}},
         {"alice alice.pub:1 key1"},
         {"/keys/bob.pub:1: the key's bytes are not a key of its type ssh-rsa"}},
        {"symbolic link to a file followed",
         {{"shared/alice.key", key(1)}, {"alice.pub", "shared/alice.key", kind::symlink}},
         {"alice alice.pub:1 key1"},
         {}},
        {"dangling link: unreadable, reported",
         {{"alice.pub", "missing", kind::symlink}, {"bob.pub", key(2)}},
         {"bob bob.pub:1 key2"},
         {"/keys/alice.pub: No such file or directory; its keys are used for nobody"}},
        {"link to a directory not followed",
         {{"real/alice.pub", key(1)}, {"again", "real", kind::symlink}},
         {"alice real/alice.pub:1 key1"},
         {"/keys/again: a symbolic link to a directory, not followed"}},
        {"a FIFO is no file, and no read waits on it",
         {{"alice.pub", "", kind::fifo}, {"bob.pub", key(2)}},
         {"bob bob.pub:1 key2"},
         {"/keys/alice.pub: not a regular file"}},
        {"a directory named like a key file is a directory",
         {{"alice.pub", "", kind::directory}, {"alice.pub/bob.pub", key(2)}},
         {"bob alice.pub/bob.pub:1 key2"},
         {}},
        {"a file larger than 1 MiB",
         {{"big.pub", std::string((1 << 20) - 100, '#') + "\n" + key(1) + std::string(200, '\n')},
          {"alice.pub", key(2)}},
         {"alice alice.pub:1 key2"},
         {"/keys/big.pub: larger than 1 MiB"}},
        {"a file of exactly 1 MiB is read",
         {{"big.pub", key(1) + std::string((1 << 20) - key(1).size(), '\n')}},
         {"big big.pub:1 key1"},
         {}},
        {"every known type",
         {{"t.pub", key_text("ssh-rsa", 1) + "\n" + key_text("ecdsa-sha2-nistp256", 2) + "\n" +
                        key_text("ecdsa-sha2-nistp384", 3) + "\n" +
                        key_text("ecdsa-sha2-nistp521", 4) + "\n" +
                        key_text("sk-ssh-ed25519@openssh.com", 5) + "\n" +
                        key_text("sk-ecdsa-sha2-nistp256@openssh.com", 6) + "\n"}},
         {"t t.pub:1 ", "t t.pub:2 ", "t t.pub:3 ", "t t.pub:4 ", "t t.pub:5 ", "t t.pub:6 "},
         {}},
        {"users that differ only in case: none of them served",
         {{"alice@laptop.pub", key(1)}, {"Alice.pub", key(2)}, {"bob.pub", key(3)}},
         {"bob bob.pub:1 key3"},
         {"user names that differ only in case, used for none of them: "}},
        {"a file of the other spelling without keys still counts",
         {{"alice.pub", key(1)}, {"team/ALICE.pub", "# none yet\n"}},
         {},
         {"/keys/alice.pub (user alice) and "}},
        {"only letters fold: a.b and a-b are two users",
         {{"a.b.pub", key(1)}, {"a-b.pub", key(2)}},
         {"a-b a-b.pub:1 key2", "a.b a.b.pub:1 key1"},
         {}},
    };
    for (const directory_case& c : cases) {
        SCOPED_TRACE(c.name);
        const testlib::scratch_dir dir;
        std::filesystem::create_directory(dir.file("keys"));
        for (const entry& e : c.entries) {
            make(dir, e);
        }
        expect_scan(dir.file("keys"), c.keys, c.problems);
    }
}

// A change made to the tree after its entries are made: a mode, an owner, or both.
struct tree_change {
    std::string path;  // inside the keys directory: "" is the directory, ".." the one above
    mode_t mode = 0;   // 0: left as it is
    uid_t owner = 0;   // 0: left as it is
};

struct tree_case {
    const char* name;
    std::vector<entry> entries;  // "../x" lies beside the keys directory
    std::vector<tree_change> changes;
    std::vector<std::string> keys;
    std::vector<std::string> problems;
};

constexpr uid_t stranger = 4242;

// Only what its owner could have written is used: the keys directory, every directory from a
// key file up to it and the file itself owned by root or by the account running it and not
// writable by group or others; no directory above it writable by others without the sticky
// bit (nor of another account); links judged by where they lead, never out of the tree.
TEST(KeyDirectoryTest, OwnersModesAndLinksTable) {
    const std::string writable = "writable by others than its owner (mode ";
    const std::string foreign =
        "owned by UID 4242, neither root nor the account running "
        "tarnwick-keys (chown root); its keys are used for nobody";
    const tree_case cases[] = {
        {"as written: every key used",
         {{"alice.pub", key(1)}, {"team/bob.pub", key(2)}},
         {},
         {"alice alice.pub:1 key1", "bob team/bob.pub:1 key2"},
         {}},
        {"a key file its group may write",
         {{"alice.pub", key(1)}, {"bob.pub", key(2)}},
         {{"alice.pub", 0664}},
         {"bob bob.pub:1 key2"},
         {"/keys/alice.pub: " + writable + "0664; chmod go-w); its keys are used for nobody"}},
        {"a key file anyone may write",
         {{"alice.pub", key(1)}, {"bob.pub", key(2)}},
         {{"alice.pub", 0646}},
         {"bob bob.pub:1 key2"},
         {"/keys/alice.pub: " + writable + "0646; chmod go-w)"}},
        {"a key file of another account",
         {{"alice.pub", key(1)}, {"bob.pub", key(2)}},
         {{"alice.pub", 0, stranger}},
         {"bob bob.pub:1 key2"},
         {"/keys/alice.pub: " + foreign}},
        {"a subdirectory its group may write: none of the keys below it",
         {{"team/bob.pub", key(2)}, {"team/sub/carol.pub", key(3)}, {"alice.pub", key(1)}},
         {{"team", 0775}},
         {"alice alice.pub:1 key1"},
         {"/keys/team: " + writable + "0775; chmod go-w); its keys are used for nobody"}},
        {"a subdirectory of another account",
         {{"team/bob.pub", key(2)}, {"alice.pub", key(1)}},
         {{"team", 0, stranger}},
         {"alice alice.pub:1 key1"},
         {"/keys/team: " + foreign}},
        {"a deeper subdirectory: the keys above it kept",
         {{"team/bob.pub", key(2)}, {"team/sub/carol.pub", key(3)}},
         {{"team/sub", 0777}},
         {"bob team/bob.pub:1 key2"},
         {"/keys/team/sub: " + writable + "0777; chmod go-w)"}},
        {"the keys directory its group may write: no key at all",
         {{"alice.pub", key(1)}, {"team/bob.pub", key(2)}},
         {{"", 0775}},
         {},
         {"/keys: " + writable + "0775; chmod go-w); its keys are used for nobody"}},
        {"the keys directory of another account",
         {{"alice.pub", key(1)}},
         {{"", 0, stranger}},
         {},
         {"/keys: " + foreign}},
        {"the directory above writable by anyone, no sticky bit",
         {{"alice.pub", key(1)}},
         {{"..", 0777}},
         {},
         {" above it is " + writable +
          "0777 without the sticky bit; chmod go-w); its keys are used for nobody"}},
        {"the directory above writable by its group, no sticky bit",
         {{"alice.pub", key(1)}},
         {{"..", 0770}},
         {},
         {" above it is " + writable + "0770 without the sticky bit"}},
        {"the directory above writable by anyone, sticky as /tmp",
         {{"alice.pub", key(1)}},
         {{"..", 01777}},
         {"alice alice.pub:1 key1"},
         {}},
        {"the directory above of another account, who could rename the tree",
         {{"alice.pub", key(1)}},
         {{"..", 0, stranger}},
         {},
         {" above it is " + foreign}},
        {"a link out of the tree: not followed",
         {{"../elsewhere/alice.key", key(1)},
          {"alice.pub", "../elsewhere/alice.key", kind::symlink},
          {"bob.pub", key(2)}},
         {},
         {"bob bob.pub:1 key2"},
         {"/keys/alice.pub: a symbolic link out of the keys tree, not followed; its keys are "
          "used for nobody"}},
        {"a link to a sibling of the tree whose name begins with the tree's: out of it",
         {{"../keys-old/alice.key", key(1)},
          {"alice.pub", "../keys-old/alice.key", kind::symlink},
          {"bob.pub", key(2)}},
         {},
         {"bob bob.pub:1 key2"},
         {"/keys/alice.pub: a symbolic link out of the keys tree, not followed; its keys are "
          "used for nobody"}},
        {"a link out of the tree and back into it: judged by where it leads",
         {{"shared/alice.key", key(1)},
          {"../via", "keys/shared", kind::symlink},
          {"alice.pub", "../via/alice.key", kind::symlink}},
         {},
         {"alice alice.pub:1 key1"},
         {}},
        {"a link to a file its group may write",
         {{"shared/alice.key", key(1)}, {"alice.pub", "shared/alice.key", kind::symlink}},
         {{"shared/alice.key", 0664}},
         {},
         {"/keys/alice.pub: " + writable + "0664; chmod go-w)"}},
        {"a link into a hidden directory its group may write",
         {{".shared/alice.key", key(1)}, {"alice.pub", ".shared/alice.key", kind::symlink}},
         {{".shared", 0775}},
         {},
         {"/keys/.shared on the way to its target is " + writable +
          "0775; chmod go-w); its keys are used for nobody"}},
    };
    for (const tree_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool changes_owner = std::any_of(c.changes.begin(), c.changes.end(),
                                               [](const tree_change& t) { return t.owner != 0; });
        if (changes_owner && geteuid() != 0) {
            continue;  // only root gives a file away
        }
        const testlib::scratch_dir dir;
        std::filesystem::create_directory(dir.file("keys"));
        for (const entry& e : c.entries) {
            make(dir, e);
        }
        for (const tree_change& t : c.changes) {
            const std::string path = dir.file("keys/" + t.path);
            if (t.mode != 0) {
                ASSERT_EQ(chmod(path.c_str(), t.mode), 0) << path;
            }
            if (t.owner != 0) {
                ASSERT_EQ(chown(path.c_str(), t.owner, static_cast<gid_t>(-1)), 0) << path;
            }
        }
        expect_scan(dir.file("keys"), c.keys, c.problems);
    }
}

// What a file in the tree holds is never shown, whatever it is: here, a link to a copy of
// /etc/shadow, inside the tree and out of it.
TEST(KeyDirectoryTest, AProblemNeverShowsWhatAFileHolds) {
    const testlib::scratch_dir dir;
    const std::string shadow =
        "root:$6$Qw3rTy$9fQx1Zr0pLmNoBvCxZaSdF/:19700:0:99999:7:::\n"
        "alice:$y$j9T$secret.hash$Xyz:19701:0:99999:7:::\n";
    (void)dir.write("shadow", shadow);
    std::filesystem::create_directory(dir.file("keys"));
    (void)dir.write("keys/copy.key", shadow);
    std::filesystem::create_symlink("copy.key", dir.file("keys/alice.pub"));
    std::filesystem::create_symlink(dir.file("shadow"), dir.file("keys/bob.pub"));
    const std::string root = dir.file("keys");
    result<key_directory> got = scan_key_directory(root);
    ASSERT_TRUE(got.ok()) << got.error();
    const std::vector<std::string> want = {
        root + "/alice.pub:1: unknown key type",
        root + "/alice.pub:2: unknown key type",
        root +
            "/bob.pub: a symbolic link out of the keys tree, not followed; its keys are used "
            "for nobody",
    };
    EXPECT_EQ(got->problems, want);
    EXPECT_TRUE(got->keys.empty());
}

// On a server that ignores case, alice and Alice are one account: every file of each
// spelling named, and none of their keys used, whichever key is looked for.
TEST(KeyDirectoryTest, UsersThatDifferOnlyInCaseAreOneAccount) {
    const testlib::scratch_dir dir;
    (void)dir.write("alice@laptop.pub", key(1));
    (void)dir.write("Alice.pub", key(2));
    std::filesystem::create_directory(dir.file("team"));
    (void)dir.write("team/ALICE@desk.pub", key(3));
    (void)dir.write("bob.pub", key(4));
    const std::string want =
        "user names that differ only in case, used for none of them: " + dir.path() +
        "/Alice.pub (user Alice), " + dir.path() + "/alice@laptop.pub (user alice) and " +
        dir.path() + "/team/ALICE@desk.pub (user ALICE)";
    result<key_directory> got = scan_key_directory(dir.path());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->problems, std::vector<std::string>{want});
    ASSERT_EQ(got->keys.size(), 1U);
    EXPECT_EQ(got->keys[0].user, "bob");
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const std::string text = ed25519(n);
        result<key_directory> only =
            scan_key_directory(dir.path(), text.substr(text.find(' ') + 1));
        ASSERT_TRUE(only.ok());
        EXPECT_TRUE(only->keys.empty());
        EXPECT_EQ(only->problems, std::vector<std::string>{want});
    }
    // bob's key is none of theirs: looking it up says nothing of them.
    const std::string bob = ed25519(4);
    result<key_directory> only = scan_key_directory(dir.path(), bob.substr(bob.find(' ') + 1));
    ASSERT_TRUE(only.ok());
    ASSERT_EQ(only->keys.size(), 1U);
    EXPECT_TRUE(only->problems.empty());
}

// A directory large enough to be read by several threads at once: the same keys, problems
// and order as one reader would give, for the whole directory and for one key.
TEST(KeyDirectoryTest, ManyFilesReadTogether) {
    const testlib::scratch_dir dir;
    constexpr int files = 1500;
    for (int n = 0; n < files; ++n) {
        char name[32];
        (void)std::snprintf(name, sizeof name, "u%04d.pub", n);
        (void)dir.write(name, n == 300 ? "ssh-ed25519 !!!!\n" + key(n) : key(n));
    }
    (void)dir.write("zz.pub", key(500));
    (void)dir.write("bad name.pub", key(7));
    result<key_directory> got = scan_key_directory(dir.path());
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->keys.size(), static_cast<size_t>(files - 1));
    for (size_t i = 0; i + 1 < got->keys.size(); ++i) {
        ASSERT_LT(got->keys[i].user, got->keys[i + 1].user);
    }
    const std::vector<std::string> want_problems = {
        dir.path() +
            "/bad name.pub: the user name may hold only ASCII letters, digits and . _ - "
            "+; its keys are used for nobody",
        dir.path() + "/u0300.pub:1: the key is not valid base64",
        "one key for different users, used for none of them: " + dir.path() +
            "/u0500.pub:1 (user u0500) and " + dir.path() + "/zz.pub:1 (user zz)",
    };
    EXPECT_EQ(got->problems, want_problems);

    struct one_key {
        int n;
        std::vector<std::string> users;
        std::vector<std::string> problems;
    };
    const one_key cases[] = {
        {1, {"u0001"}, {}},
        {300, {"u0300"}, {want_problems[1]}},  // the file that holds it has a bad line
        {500, {}, {want_problems[2]}},
        {7, {"u0007"}, {want_problems[0]}},
        {files - 1, {"u1499"}, {}},
    };
    for (const one_key& c : cases) {
        const std::string text = ed25519(c.n);
        result<key_directory> only =
            scan_key_directory(dir.path(), text.substr(text.find(' ') + 1));
        ASSERT_TRUE(only.ok());
        std::vector<std::string> users;
        for (const owned_key& k : only->keys) {
            users.push_back(k.user);
        }
        EXPECT_EQ(users, c.users) << c.n;
        EXPECT_EQ(only->problems, c.problems) << c.n;
    }
}

TEST(KeyDirectoryTest, ADuplicateNamesEveryFileAndLine) {
    const testlib::scratch_dir dir;
    (void)dir.write("alice.pub", key(2) + key(1));
    std::filesystem::create_directory(dir.file("team"));
    (void)dir.write("team/bob@desk.pub", key(1));
    result<key_directory> got = scan_key_directory(dir.path() + "/");
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->problems.size(), 1U);
    EXPECT_EQ(got->problems[0], "one key for different users, used for none of them: " +
                                    dir.path() + "/alice.pub:2 (user alice) and " + dir.path() +
                                    "/team/bob@desk.pub:1 (user bob)");
    ASSERT_EQ(got->keys.size(), 1U);
    EXPECT_EQ(got->keys[0].key.comment, "key2");
}

TEST(KeyDirectoryTest, ADirectoryThatCannotBeOpenedIsAFailure) {
    const testlib::scratch_dir dir;
    result<key_directory> missing = scan_key_directory(dir.file("none"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "cannot open the keys directory " + dir.file("none") + ": No such file or directory");
    (void)dir.write("file", "x");
    result<key_directory> file = scan_key_directory(dir.file("file"));
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().find("Not a directory"), std::string::npos) << file.error();
}

// Permissions do not hold root back; this case runs for other users only.
TEST(KeyDirectoryTest, AnUnreadableFileAndSubdirectoryAreReported) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their modes";
    }
    const testlib::scratch_dir dir;
    (void)dir.write("alice.pub", key(1));
    std::filesystem::create_directory(dir.file("sub"));
    (void)dir.write("sub/bob.pub", key(2));
    (void)dir.write("carol.pub", key(3));
    ASSERT_EQ(chmod(dir.file("alice.pub").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.file("sub").c_str(), 0), 0);
    result<key_directory> got = scan_key_directory(dir.path());
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->keys.size(), 1U);
    EXPECT_EQ(got->keys[0].user, "carol");
    ASSERT_EQ(got->problems.size(), 2U);
    EXPECT_NE(got->problems[0].find("alice.pub: cannot read it: Permission denied"),
              std::string::npos);
    EXPECT_NE(got->problems[1].find("sub: cannot read the directory: Permission denied"),
              std::string::npos);
}

}  // namespace
