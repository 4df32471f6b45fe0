// The keys directory: every USER.pub and USER@LABEL.pub file in it and its subdirectories,
// read into the keys of each user, with what was wrong on the way.
#pragma once
#include "config.h"

#include <string>
#include <string_view>
#include <vector>

#include "keys/key_file.h"
#include "result.h"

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

// Reads the directory. Files whose names do not end in ".pub" are ignored, and so are
// subdirectories whose names begin with '.' (.git and the like); a symbolic link is followed
// to a file, never to a directory. A key file whose name gives no user, that cannot be read or
// that is larger than 1 MiB is a problem and gives no keys; a line that holds no key is a
// problem and the file's other keys count. A key in the files of two or more users is used for
// none of them (a problem that names every file); the same key twice for one user is one key,
// the first. A failure only when the directory itself cannot be opened or read.
//
// With only (the base64 of one key), only the files whose text holds it are read as key files:
// the keys are theirs, and the problems are those of these files (a bad name, a bad line,
// another user holding the key) and of whatever could not be read. What that one key gives is
// the same as with the whole directory, at a fraction of the work.
result<key_directory> scan_key_directory(const std::string& dir, std::string_view only = {});
