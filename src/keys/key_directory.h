// The keys directory: every USER.pub and USER@LABEL.pub file in it and its subdirectories,
// read into the keys of each user, with what was wrong on the way.
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "keys/key_file.h"

// A key and the user whose file holds it.
struct owned_key {
    std::string user;
    std::string file;  // the file's path: the directory as given, then its path inside
    public_key key;
};

struct key_directory {
    // The keys to use, sorted by user, then file, then line: each key once.
    std::vector<owned_key> keys;
    // Every problem, one diagnostic each without a newline, naming the file (and line).
    std::vector<std::string> problems;
};

// Reads the directory dir: the keys of the key files in it and under it that the rules of
// docs/design.md, "The keys tree's rules", let be used (files, links, owners and modes,
// duplicate keys, users differing only in case), and a problem for each thing refused. With
// only (the base64 of one key), just the files that hold that key are read, and what that
// key gives is the same as with the whole directory. A failure only when the directory
// itself cannot be opened or read.
result<key_directory> scan_key_directory(const std::string& dir, std::string_view only = {});
