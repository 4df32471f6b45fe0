// Whether a file or directory of the keys tree is one that only its owner could have written,
// as sshd's StrictModes asks of authorized_keys (see docs/design.md, "The keys tree's rules").
// Pure: it judges the owner and mode it is given.
#pragma once
#include "base/config.h"

#include <sys/types.h>

#include <string>

// Where a path stands: in the keys tree (the keys directory, a directory under it, a key file)
// or above it (a directory on the way from / to the keys directory).
enum class tree_place { in_tree, above_tree };

enum class ownership_verdict {
    trusted,
    foreign_owner,       // owned by neither root nor the account running tarnwick-keys
    writable_by_others,  // its group or others may write it (above the tree: without sticky)
};

// In the tree, trusted when owned by root or by running and not writable by its group or
// others. Above the tree the same, except that a directory writable by group or others is
// trusted when its sticky bit is set.
ownership_verdict judge_ownership(mode_t mode, uid_t owner, uid_t running, tree_place place);

// What is wrong, for a diagnostic, or empty when the verdict is trusted: "writable by others
// than its owner (mode 0775[ without the sticky bit]; chmod go-w)" or "owned by UID 1000,
// neither root nor the account running tarnwick-keys (chown root)".
std::string distrust_of(mode_t mode, uid_t owner, uid_t running, tree_place place);
