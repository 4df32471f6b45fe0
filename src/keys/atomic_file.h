// Replacing a file so that a reader sees the old contents or the new, never a part: the new
// contents go to a temporary file beside it, are flushed to the disk, and the temporary file
// is renamed over the old one.
#pragma once
#include "base/config.h"

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

// Writes contents to path with the given mode. On any failure the temporary file is removed,
// the old file (if any) is left as it was, and the failure says which step failed and why.
result<void> replace_file(const std::string& path, std::string_view contents, mode_t mode);

// The owner and group a file is given.
struct file_owner {
    uid_t uid;
    gid_t gid;
};

// As replace_file, the new file given the owner and group (those of the file it replaces)
// before it takes the old one's place.
result<void> replace_file(const std::string& path, std::string_view contents, mode_t mode,
                          const file_owner& owner);
