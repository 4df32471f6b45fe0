// Which Perforce user a key file belongs to, from its name: USER.pub or USER@LABEL.pub. Pure.
// See docs/design.md, "The keys tree's rules".
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>

#include "base/result.h"

// Whether a file name ends in ".pub", the one sign of a key file; other files are ignored.
bool is_key_file_name(std::string_view name);

// Whether a name can be written into a command line as it is: ASCII letters, digits and
// ". _ - +", not empty, not beginning with '-' or '.'.
bool is_plain_user_name(std::string_view user);

// The user of a key file's name (one that is_key_file_name accepts): USER.pub, or
// USER@LABEL.pub with LABEL of the same letters (not empty, any of them first). A failure
// says why the name gives no user, without the name itself.
result<std::string> user_of_key_file(std::string_view name);

// The user as a server that ignores case compares it: ASCII letters in lower case.
std::string folded_user_name(std::string_view user);
