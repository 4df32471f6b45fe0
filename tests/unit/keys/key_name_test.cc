// Which user a key file's name gives, and which names give none.
#include "keys/key_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table: name goes in, and either user or reason_part is set with the other
// nullptr. The loop chooses its checks by user alone, so a row with neither would hand find() a
// null pointer.
struct name_case {
    const char* name;
    const char* user;         // nullptr: no user
    const char* reason_part;  // for no user: a part of the reason
};

TEST(KeyNameTest, FileNameTable) {
    const name_case cases[] = {
        {"alice.pub", "alice", nullptr},
        {"alice@laptop.pub", "alice", nullptr},
        {"alice@desk-2.pub", "alice", nullptr},
        {"A.b_c-d+e9.pub", "A.b_c-d+e9", nullptr},
        {"bob.smith@x.y.pub", "bob.smith", nullptr},
        {"x@.hidden.pub", "x", nullptr},  // the label may begin with '.'
        {".pub", nullptr, "the user name is empty"},
        {"@laptop.pub", nullptr, "the user name is empty"},
        {"alice@.pub", nullptr, "the label after '@' is empty"},
        {"alice@a@b.pub", nullptr, "the label may hold only"},
        {"alice@lap top.pub", nullptr, "the label may hold only"},
        {"-alice.pub", nullptr, "begins with '-'"},
        {".alice.pub", nullptr, "begins with '.'"},
        {"al ice.pub", nullptr, "may hold only"},
        {"al'ice.pub", nullptr, "may hold only"},
        {"al$ice.pub", nullptr, "may hold only"},
        {"alice;rm.pub", nullptr, "may hold only"},
        {"al\xc3\xaf"
         "ce.pub",
         nullptr, "may hold only"},
        {"al\nice.pub", nullptr, "may hold only"},
        {"alice:x.pub", nullptr, "may hold only"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The names that give no user end in .pub too, so their refusal comes from the user or the
        // label and not from the ending.
        ASSERT_TRUE(is_key_file_name(c.name));
        result<std::string> user = user_of_key_file(c.name);
        if (c.user != nullptr) {
            ASSERT_TRUE(user.ok()) << user.error();
            EXPECT_EQ(*user, c.user);
            EXPECT_TRUE(is_plain_user_name(*user));
        } else {
            ASSERT_FALSE(user.ok());
            EXPECT_NE(user.error().find(c.reason_part), std::string::npos) << user.error();
        }
    }
}

TEST(KeyNameTest, OnlyDotPubNamesAreKeyFiles) {
    for (const char* name : {"alice.pub", ".pub", "x y.pub"}) {
        EXPECT_TRUE(is_key_file_name(name)) << name;
    }
    // The ending is matched in lower case, with its dot and at the very end: alice.PUB, pub and
    // alice.pub~ all fail.
    for (const char* name :
         {"alice", "alice.pub~", "alice.pub.swp", "alice.PUB", "alice_pub", "README", "pub"}) {
        EXPECT_FALSE(is_key_file_name(name)) << name;
    }
}

}  // namespace
