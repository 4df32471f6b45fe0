/*
 * Checks the singly linked list of key and value pairs: making a node, finding one by key,
 * changing its value and releasing the list. Each node owns the next one, so a raw pointer from a
 * lookup is usable only while the list lives. Values are counted strings that may hold zero bytes.
 */
#include "pair.h"

#include <gtest/gtest.h>

#include <string>

#include "support/unit_wire.h"

namespace {

using unit_support::entries_of;
using unit_support::entry;
using unit_support::list_of;

TEST(PairTest, NewPairCopiesKeyAndValue) {
    using namespace std::string_literals;
    std::string key = "data";
    std::string value = "a\0b\0"s;
    pair_list p = new_pair(key, value);
    // Changing the sources after the call shows that the node does not refer to them.
    key[0] = 'X';
    value[0] = 'X';
    EXPECT_EQ("data", p->key);
    EXPECT_EQ("a\0b\0"s, p->data);
    EXPECT_EQ(4U, p->len());
    EXPECT_EQ(nullptr, p->next);
}

TEST(PairTest, PairWithKeyFindsTheFirstExactMatch) {
    // The near misses use, users and User come before user, so a prefix or case-blind match would
    // return the wrong value; of the two user entries, 4 must win over 5.
    pair_list list = list_of(
        {{"use", "1"}, {"users", "2"}, {"User", "3"}, {"user", "4"}, {"user", "5"}, {"", "6"}});
    struct lookup_case {
        const char* key;
        const char* value;  // nullptr: no match
    };
    const lookup_case cases[] = {
        {"user", "4"}, {"use", "1"},    {"users", "2"},      {"User", "3"},
        {"", "6"},     {"us", nullptr}, {"userss", nullptr}, {"func", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const pair* found = pair_with_key(static_cast<const pair*>(list.get()), c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(nullptr, found);
        } else {
            ASSERT_NE(nullptr, found);
            EXPECT_EQ(c.value, found->data);
        }
    }
    EXPECT_EQ(nullptr, pair_with_key(static_cast<pair*>(nullptr), "user"));
    // The mutable lookup gives the node itself, still in its list.
    pair* second_user = pair_with_key(list.get(), "user");
    ASSERT_NE(nullptr, second_user);
    EXPECT_EQ(list->next->next->next.get(), second_user);
}

TEST(PairTest, SetPairDataReplacesOnlyTheValue) {
    using namespace std::string_literals;
    pair_list list = list_of({{"user", "bob"}, {"func", "user-info"}, {"func", "second"}});
    pair* func = pair_with_key(list.get(), "func");
    ASSERT_NE(nullptr, func);
    // Kept to show that the new value leaves the node linked to the same successor.
    pair* after = func->next.get();
    set_pair_data(*func, "user-help");
    EXPECT_EQ((std::vector<entry>{{"user", "bob"}, {"func", "user-help"}, {"func", "second"}}),
              entries_of(list.get()));
    EXPECT_EQ(after, func->next.get());
    set_pair_data(*func, "x\0y"s);
    EXPECT_EQ(3U, func->len());
    set_pair_data(*func, "");
    EXPECT_EQ(0U, func->len());
}

TEST(PairTest, ALongListIsReleasedWithoutRecursion) {
    // Built by hand, far longer than a stack of one destructor frame per node would allow.
    const size_t count = 500000;
    pair_list head;
    // Points at the empty link at the end, so each append takes one step instead of a walk over
    // the list.
    pair_list* tail = &head;
    for (size_t i = 0; i < count; ++i) {
        *tail = new_pair("", "");
        tail = &(*tail)->next;
    }
    free_pair(std::move(head));
    EXPECT_EQ(nullptr, head);

    // Destroying the list's owner does the same.
    pair_list other = new_pair("a", "b");
    pair* last = other.get();
    // The first node is made outside the loop, so this list has 500,001 nodes.
    for (size_t i = 0; i < count; ++i) {
        last->next = new_pair("", "");
        last = last->next.get();
    }
    other.reset();
    EXPECT_EQ(nullptr, other);
}

TEST(PairTest, FreeingTheEmptyListDoesNothing) {
    free_pair(nullptr);
    free_pair(pair_list());
}

}  // namespace
