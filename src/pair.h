// The pair list: the decoded entries of one message, in wire order.
#pragma once
#include "config.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct pair;

// A pair list is handed around as its first node; the empty list is a null list.
// Destroying a list releases every node after it as well, without recursion (free_pair).
using pair_list = std::unique_ptr<pair>;

// One key/value entry. The key holds no zero bytes; the value may hold any bytes.
struct pair {
    std::string key;
    std::string data;
    pair_list next;

    [[nodiscard]] size_t len() const { return data.size(); }
    [[nodiscard]] std::string_view value() const { return data; }

    pair(std::string_view k, std::string_view v) : key(k), data(v) {}
    pair(const pair&) = delete;
    pair& operator=(const pair&) = delete;
    ~pair();
};

// A new node holding copies of key and data, with no next node.
pair_list new_pair(std::string_view key, std::string_view data);

// Releases a list from its first node (also what destroying a pair_list does).
void free_pair(pair_list p);

// The first node of the list whose key is exactly key, or nullptr.
pair* pair_with_key(pair* p, std::string_view key);
const pair* pair_with_key(const pair* p, std::string_view key);

// Replaces the node's value with a copy of data; key and next are unchanged.
void set_pair_data(pair& p, std::string_view data);
