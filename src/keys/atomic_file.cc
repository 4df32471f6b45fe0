#include "base/config.h"

#include "keys/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/io.h"

namespace {

// A temporary file that is removed unless it was renamed into place.
class temporary_file {
  public:
    explicit temporary_file(std::string pattern) : path_(std::move(pattern)) {
        // mkostemp replaces the X characters in path_ itself, so path_ then holds the real name.
        fd_ = unique_fd(mkostemp(path_.data(), O_CLOEXEC));
        if (!fd_) {
            // An empty path tells the destructor that there is nothing to remove.
            path_.clear();
        }
    }
    ~temporary_file() {
        if (!path_.empty()) {
            (void)unlink(path_.c_str());
        }
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] bool made() const { return static_cast<bool>(fd_); }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Closes the descriptor, reporting a failed close (which may be a failed write).
    bool close() {
        // Released first, so that the destructor of fd_ does not close the same number again.
        const int fd = fd_.release();
        return ::close(fd) == 0;
    }
    // Renames the file to target; from then on it is not removed.
    bool rename_to(const std::string& target) {
        if (std::rename(path_.c_str(), target.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

  private:
    std::string path_;
    unique_fd fd_;
};

// Reads errno, so call it straight after the failing step.
failure write_failure(const std::string& path, const char* step) {
    return failure{"tarnwick-keys: cannot write " + path + ": " + step + ": " +
                   std::strerror(errno)};
}

// The replacement itself; the owner, when there is one, set before the mode.
result<void> replace_with(const std::string& path, std::string_view contents, mode_t mode,
                          const std::optional<file_owner>& owner) {
    // "keys" gives the directory ".", "/keys" gives "/", and "a/b/keys" gives "a/b".
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        // No system call has failed here, so errno is set by hand for the message.
        errno = EISDIR;
        return write_failure(path, "no file name");
    }
    // Beside the target, because rename cannot move a file to another file system.
    temporary_file temp(dir + "/." + base + ".XXXXXX");
    if (!temp.made()) {
        return write_failure(path, "a temporary file beside it");
    }
    if (!fd_write_all(temp.fd(), contents.data(), contents.size())) {
        return write_failure(path, "writing the temporary file");
    }
    if (owner && fchown(temp.fd(), owner->uid, owner->gid) != 0) {
        return write_failure(path, "setting the owner");
    }
    // Until here the file has the 0600 that mkostemp gives it. A change of owner can clear set-ID
    // bits, so the mode comes after it.
    if (fchmod(temp.fd(), mode) != 0) {
        return write_failure(path, "setting the mode");
    }
    // Flushed before the rename, or a crash could leave the new name on incomplete contents.
    if (fsync(temp.fd()) != 0) {
        return write_failure(path, "flushing the temporary file");
    }
    if (!temp.close()) {
        return write_failure(path, "closing the temporary file");
    }
    if (!temp.rename_to(path)) {
        return write_failure(path, "renaming the temporary file over it");
    }
    // The rename itself reaches the disk with the directory.
    unique_fd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here is reported although path already names the new file.
    if (!dir_fd || fsync(dir_fd.get()) != 0) {
        return write_failure(path, "flushing its directory");
    }
    return {};
}

}  // namespace

result<void> replace_file(const std::string& path, std::string_view contents, mode_t mode) {
    return replace_with(path, contents, mode, std::nullopt);
}

result<void> replace_file(const std::string& path, std::string_view contents, mode_t mode,
                          const file_owner& owner) {
    return replace_with(path, contents, mode, owner);
}
