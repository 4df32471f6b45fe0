#include "base/config.h"

#include "keys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace {

constexpr int lock_open_flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

failure lock_failure(const std::string& lock_path, const std::string& why) {
    return failure{"tarnwick-keys: cannot lock " + lock_path + ": " + why};
}

// The lock file opened, made first when it is missing. An account that may not write a lock
// file root made still reads it, and a read-only descriptor takes the lock as well.
unique_fd open_lock_file(const std::string& lock_path, const std::optional<file_owner>& owner) {
    unique_fd fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | lock_open_flags, 0600));
    if (fd) {
        // Root edits the file for its account, whose own runs must open the lock file too.
        if (owner && geteuid() == 0 && fchown(fd.get(), owner->uid, owner->gid) != 0) {
            return {};
        }
        return fd;
    }
    if (errno != EEXIST) {
        return fd;
    }
    fd = unique_fd(open(lock_path.c_str(), O_RDWR | lock_open_flags));
    if (!fd && errno == EACCES) {
        fd = unique_fd(open(lock_path.c_str(), O_RDONLY | lock_open_flags));
    }
    return fd;
}

}  // namespace

result<file_lock> file_lock::take(const std::string& lock_path, std::chrono::milliseconds patience,
                                  const std::optional<file_owner>& owner) {
    unique_fd fd = open_lock_file(lock_path, owner);
    if (!fd) {
        return lock_failure(lock_path, errno == ELOOP ? "it is a symbolic link" : strerror(errno));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return lock_failure(lock_path, strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return lock_failure(lock_path, "it is not a regular file");
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return lock_failure(lock_path, strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return lock_failure(
                lock_path,
                "another program has held it for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
                    " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return file_lock(std::move(fd));
}
