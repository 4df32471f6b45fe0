// Reading many small files of one directory: several at a time when there are many, each whole
// up to a limit, keeping the text only of those that hold a wanted text.
#pragma once
#include "base/config.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What reading one file gave.
struct file_read {
    int error = 0;             // the errno of a failed open, fstat or read, else 0
    bool not_regular = false;  // what was opened is no regular file (and was not read)
    uid_t owner = 0;           // of what was opened, when it is a regular file
    mode_t mode = 0;
    bool too_large = false;  // more than the limit
    bool held = false;       // the text holds the wanted text (always true without one)
    std::string text;        // the whole file, when it is held and not too large
};

// Reads the named files of the directory dir_fd (which stays open meanwhile), one result for
// each name, in their order, a few threads at once when there are many; an absolute name is
// read where it names. A name is never followed as a symbolic link, and only a regular file
// is read (see docs/design.md, "The keys tree's rules").
std::vector<file_read> read_files(int dir_fd, const std::vector<const std::string*>& names,
                                  size_t limit, std::string_view wanted);
