// The keys directory: every USER.pub and USER@LABEL.pub file in it and its subdirectories,
// read into the keys of each user, with what was wrong on the way.
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>
#include <vector>

#include "keys/key_file.h"
#include "base/result.h"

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
// to a file inside the directory's tree, never to a directory nor out of the tree. A key file
// whose name gives no user, that cannot be read or that is larger than 1 MiB is a problem and
// gives no keys; a line that holds no key is a problem and the file's other keys count. A key
// in the files of two or more users is used for none of them (a problem that names every
// file); the same key twice for one user is one key, the first. Users whose names are equal
// ignoring ASCII case are one account to a server that ignores case: none of them is used, in a
// problem that names every file of theirs. A failure only when the directory itself cannot be
// opened or read.
//
// Only what nobody but its owner could have written is used (strict_modes.h): a key file (a
// link's target), every directory from it up to the directory and the directory itself owned
// by root or the account running this and not writable by group or others, no directory above
// it writable by them without the sticky bit or of another account. A file or directory
// otherwise is a problem, and none of the keys in or under it are used; each file is judged by
// the descriptor opened, which must be a regular file.
//
// With only (the base64 of one key), only the files whose text holds it are read as key files:
// the keys are theirs, and the problems are those of these files (a bad name, a bad line, an
// owner or mode not to be trusted, another user holding the key or a user differing only in
// case) and of whatever could not be read or whose directory is not to be trusted. What that one
// key gives is the same as with the whole directory, at a fraction of the work.
result<key_directory> scan_key_directory(const std::string& dir, std::string_view only = {});
