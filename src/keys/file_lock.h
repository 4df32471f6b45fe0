// An advisory lock that orders the programs that edit one file: an exclusive flock(2) on a lock
// file of its own beside it (FILE.lock), held while the file is read, edited and replaced.
// The lock file is made when it is missing and left in place afterwards: removing it would let
// a program that waits on it lock a file nobody else looks at any more.
#pragma once
#include "base/config.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "keys/atomic_file.h"

class file_lock {
  public:
    // Locks the lock file at lock_path, waiting at most patience for another holder to let it
    // go. A lock file this makes is given owner (when root runs this) and mode 0600; one that
    // is there must be a regular file and no symbolic link. The failure says why, naming the
    // lock file.
    static result<file_lock> take(const std::string& lock_path, std::chrono::milliseconds patience,
                                  const std::optional<file_owner>& owner);

  private:
    explicit file_lock(unique_fd fd) : fd_(std::move(fd)) {}
    unique_fd fd_;  // closing it lets the lock go
};
