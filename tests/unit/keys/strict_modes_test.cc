// The owner and mode a file or directory of the keys tree must have: a table of statuses and
// their verdicts, and the words of each verdict.
#include "keys/strict_modes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

// Three owners cover the rule: root, the account that runs the program, and one that is neither.
// The tests pass them as plain numbers together with a mode, so no file is made and no privilege
// is needed.
constexpr uid_t root = 0;
constexpr uid_t keys_account = 120;  // the account running tarnwick-keys
constexpr uid_t someone = 1000;

TEST(StrictModesTest, VerdictTable) {
    using enum ownership_verdict;
    using enum tree_place;
    // mode holds the file type bits as well as the permissions, as stat gives them. running is the
    // account the judgement is made for, which some rows set to root.
    struct verdict_case {
        const char* name;
        mode_t mode;
        uid_t owner;
        uid_t running;
        tree_place place;
        ownership_verdict verdict;
    };
    // The write bits of the group (020) and of others (002) decide the mode: 0664 and 0646 fail,
    // while 06755 has neither and passes. The sticky bit counts only above the tree, so 01777 is
    // trusted there and refused inside. A foreign owner is refused even when root is running.
    const verdict_case cases[] = {
        {"a file of root", S_IFREG | 0644, root, keys_account, in_tree, trusted},
        {"a file of the running account", S_IFREG | 0600, keys_account, keys_account, in_tree,
         trusted},
        {"root running, its own file", S_IFREG | 0644, root, root, in_tree, trusted},
        {"a file of someone else", S_IFREG | 0644, someone, keys_account, in_tree, foreign_owner},
        {"someone else's file, as root", S_IFREG | 0600, someone, root, in_tree, foreign_owner},
        {"a file its group may write", S_IFREG | 0664, root, keys_account, in_tree,
         writable_by_others},
        {"a file anyone may write", S_IFREG | 0646, root, keys_account, in_tree,
         writable_by_others},
        {"set-ID and sticky bits are no writing", S_IFREG | 06755, root, keys_account, in_tree,
         trusted},
        {"a directory of root", S_IFDIR | 0755, root, keys_account, in_tree, trusted},
        {"a directory its group may write", S_IFDIR | 0775, root, keys_account, in_tree,
         writable_by_others},
        {"the sticky bit does not save a directory of the tree", S_IFDIR | 01777, root,
         keys_account, in_tree, writable_by_others},
        {"above the tree: as /etc", S_IFDIR | 0755, root, keys_account, above_tree, trusted},
        {"above the tree: as /tmp, sticky", S_IFDIR | 01777, root, keys_account, above_tree,
         trusted},
        {"above the tree: group-writable and sticky", S_IFDIR | 01775, root, keys_account,
         above_tree, trusted},
        {"above the tree: anyone may write, no sticky bit", S_IFDIR | 0777, root, keys_account,
         above_tree, writable_by_others},
        {"above the tree: its group may write, no sticky bit", S_IFDIR | 0775, root, keys_account,
         above_tree, writable_by_others},
        {"above the tree: someone else's, whoever may rename the tree", S_IFDIR | 0755, someone,
         keys_account, above_tree, foreign_owner},
        {"above the tree: the owner is judged before the mode", S_IFDIR | 01777, someone,
         keys_account, above_tree, foreign_owner},
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_ownership(c.mode, c.owner, c.running, c.place), c.verdict);
        // The text must agree with the verdict: it is empty for trusted and for no other verdict,
        // so a caller may go by either.
        EXPECT_EQ(distrust_of(c.mode, c.owner, c.running, c.place).empty(), c.verdict == trusted);
    }
}

TEST(StrictModesTest, WhatIsWrongAndHowToMendIt) {
    EXPECT_EQ(distrust_of(S_IFREG | 0664, root, keys_account, tree_place::in_tree),
              "writable by others than its owner (mode 0664; chmod go-w)");
    // The mode is printed as four octal digits without the file type. The 2 in 2777 is the
    // set-group-ID bit and not the sticky one, so the directory is refused. The missing sticky bit
    // is named only for a place above the tree, where it would have made the difference.
    EXPECT_EQ(distrust_of(S_IFDIR | 02777, root, keys_account, tree_place::above_tree),
              "writable by others than its owner (mode 2777 without the sticky bit; chmod go-w)");
    // The mode 0644 is fine here, so the text speaks of the owner alone and advises chown, not
    // chmod.
    EXPECT_EQ(distrust_of(S_IFREG | 0644, someone, keys_account, tree_place::in_tree),
              "owned by UID 1000, neither root nor the account running tarnwick-keys "
              "(chown root)");
    EXPECT_EQ(distrust_of(S_IFREG | 0644, keys_account, keys_account, tree_place::in_tree), "");
}

}  // namespace
