/*
 * Works out whose key a file holds from its name alone, by pure string checks. user_of_key_file
 * must be given a name that is_key_file_name accepts, since it cuts the suffix off without looking
 * at it. The byte test they share compares ASCII ranges, so the locale plays no part.
 */
#include "base/config.h"

#include "keys/key_name.h"

#include <algorithm>

namespace {

constexpr std::string_view suffix = ".pub";

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
}

bool all_name_bytes(std::string_view text) {
    return std::ranges::all_of(text, is_name_byte);
}

}  // namespace

bool is_key_file_name(std::string_view name) {
    return name.ends_with(suffix);
}

bool is_plain_user_name(std::string_view user) {
    return !user.empty() && user.front() != '-' && user.front() != '.' && all_name_bytes(user);
}

result<std::string> user_of_key_file(std::string_view name) {
    name.remove_suffix(suffix.size());
    const size_t at = name.find('@');
    const std::string_view user = name.substr(0, at);
    if (at != std::string_view::npos) {
        const std::string_view label = name.substr(at + 1);
        if (label.empty()) {
            return failure{"the label after '@' is empty"};
        }
        if (!all_name_bytes(label)) {
            return failure{
                "the label may hold only ASCII letters, digits and . _ - + (one '@' before it)"};
        }
    }
    if (user.empty()) {
        return failure{"the user name is empty"};
    }
    if (user.front() == '-' || user.front() == '.') {
        return failure{"the user name begins with '" + std::string(1, user.front()) + "'"};
    }
    if (!all_name_bytes(user)) {
        return failure{"the user name may hold only ASCII letters, digits and . _ - +"};
    }
    return std::string(user);
}

std::string folded_user_name(std::string_view user) {
    std::string out(user);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}
