#include "config.h"

#include "pair.h"

#include <utility>

pair::~pair() {
    // Unlink the rest of the list node by node, so that a long list is released in a loop
    // rather than by one nested destructor call per node.
    pair_list rest = std::move(next);
    while (rest) {
        rest = std::move(rest->next);
    }
}

pair_list new_pair(std::string_view key, std::string_view data) {
    return std::make_unique<pair>(key, data);
}

void free_pair(pair_list p) {
    p.reset();
}

pair* pair_with_key(pair* p, std::string_view key) {
    for (; p != nullptr; p = p->next.get()) {
        if (p->key == key) {
            return p;
        }
    }
    return nullptr;
}

const pair* pair_with_key(const pair* p, std::string_view key) {
    return pair_with_key(const_cast<pair*>(p), key);
}

void set_pair_data(pair& p, std::string_view data) {
    p.data.assign(data);
}
