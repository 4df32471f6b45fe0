/*
 * Judges a path from its mode and owner, without touching the file system. The owner is tested
 * before the write bits, so a path that fails both tests is reported by distrust_of for its owner
 * only.
 */
#include "base/config.h"

#include "keys/strict_modes.h"

#include <sys/stat.h>

#include <cstdio>

ownership_verdict judge_ownership(mode_t mode, uid_t owner, uid_t running, tree_place place) {
    if (owner != 0 && owner != running) {
        return ownership_verdict::foreign_owner;
    }
    const bool writable = (mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky = (mode & S_ISVTX) != 0;
    // Mode 1777 passes above the tree but not in it; 0775 fails in both places.
    if (writable && !(place == tree_place::above_tree && sticky)) {
        return ownership_verdict::writable_by_others;
    }
    return ownership_verdict::trusted;
}

std::string distrust_of(mode_t mode, uid_t owner, uid_t running, tree_place place) {
    const ownership_verdict verdict = judge_ownership(mode, owner, running, place);
    if (verdict == ownership_verdict::trusted) {
        return {};
    }
    if (verdict == ownership_verdict::foreign_owner) {
        return "owned by UID " + std::to_string(owner) +
               ", neither root nor the account running tarnwick-keys (chown root)";
    }
    // The mask drops the file type bits, leaving at most four octal digits and the null byte,
    // which fit.
    char octal[8];
    (void)std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    return std::string("writable by others than its owner (mode ") + octal +
           (place == tree_place::above_tree ? " without the sticky bit" : "") + "; chmod go-w)";
}
