#include "config.h"

#include "keys/key_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "io.h"
#include "keys/key_name.h"

namespace {

constexpr size_t largest_file = size_t{1} << 20;
constexpr int deepest = 16;

struct dir_closer {
    void operator()(DIR* d) const { (void)closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// Descriptors of files already read, closed together: a close_range for each run of
// consecutive numbers among them instead of a close each. Every number of a run is one added
// here and still open, so no run holds a descriptor of anyone else.
class closing_batch {
  public:
    closing_batch() = default;
    closing_batch(const closing_batch&) = delete;
    closing_batch& operator=(const closing_batch&) = delete;
    ~closing_batch() { flush(); }

    void add(unique_fd fd) {
        held_[count_++] = fd.release();
        if (count_ == held_.size()) {
            flush();
        }
    }

  private:
    void flush() {
        std::sort(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count_));
        for (size_t i = 0; i < count_;) {
            size_t j = i + 1;
            while (j < count_ && held_[j] == held_[j - 1] + 1) {
                ++j;
            }
            const int first = held_[i];
            const int last = held_[j - 1];
            if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) != 0) {
                for (int fd = first; fd <= last; ++fd) {
                    (void)close(fd);
                }
            }
            i = j;
        }
        count_ = 0;
    }

    // Well below any limit on open descriptors.
    std::array<int, 64> held_{};
    size_t count_ = 0;
};

struct entry {
    std::string name;
    unsigned char type;
};

class directory_walk {
  public:
    directory_walk(std::string root, std::string_view only) : root_(std::move(root)), only_(only) {
        while (root_.size() > 1 && root_.back() == '/') {
            root_.pop_back();
        }
    }

    result<void> walk_root() {
        unique_fd fd(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            return failure{"cannot open the keys directory " + root_ + ": " + std::strerror(errno)};
        }
        std::vector<entry> entries;
        if (!list(fd, entries)) {
            return failure{"cannot read the keys directory " + root_ + ": " + std::strerror(errno)};
        }
        walk_entries(fd, root_, entries, 0);
        return {};
    }

    std::vector<owned_key> candidates;
    std::vector<std::string> problems;

  private:
    // The entries of the directory fd, sorted by name; fd itself stays open for openat.
    static bool list(const unique_fd& fd, std::vector<entry>& out) {
        unique_fd listing(dup(fd.get()));
        if (!listing) {
            return false;
        }
        dir_handle dir(fdopendir(listing.get()));
        if (!dir) {
            return false;
        }
        (void)listing.release();
        errno = 0;
        while (const dirent* e = readdir(dir.get())) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                out.push_back({e->d_name, e->d_type});
            }
            errno = 0;
        }
        if (errno != 0) {
            return false;
        }
        std::sort(out.begin(), out.end(),
                  [](const entry& a, const entry& b) { return a.name < b.name; });
        return true;
    }

    void walk_entries(const unique_fd& dir_fd, const std::string& path,
                      const std::vector<entry>& entries, int depth) {
        for (const entry& e : entries) {
            const std::string full = path + "/" + e.name;
            unsigned char type = e.type;
            if (type == DT_LNK || type == DT_UNKNOWN) {
                struct stat st {};
                if (fstatat(dir_fd.get(), e.name.c_str(), &st, 0) != 0) {
                    if (is_key_file_name(e.name)) {
                        problems.push_back(full + ": " + std::strerror(errno) +
                                           "; its keys are used for nobody");
                    }
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    if (e.type == DT_LNK) {
                        if (e.name.front() != '.') {
                            problems.push_back(full +
                                               ": a symbolic link to a directory, not followed");
                        }
                        continue;
                    }
                    type = DT_DIR;
                } else {
                    type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                }
            }
            if (type == DT_DIR) {
                if (e.name.front() != '.') {
                    walk_subdirectory(dir_fd, full, e.name, depth + 1);
                }
            } else if (is_key_file_name(e.name)) {
                if (type == DT_REG) {
                    read_file(dir_fd, full, e.name);
                } else {
                    problems.push_back(full + ": not a regular file; ignored");
                }
            }
        }
    }

    void walk_subdirectory(const unique_fd& parent, const std::string& path,
                           const std::string& name, int depth) {
        if (depth > deepest) {
            problems.push_back(path + ": more than " + std::to_string(deepest) +
                               " directories deep; not read");
            return;
        }
        unique_fd fd(
            openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::vector<entry> entries;
        if (!fd || !list(fd, entries)) {
            problems.push_back(path + ": cannot read the directory: " + std::strerror(errno) +
                               "; its keys are used for nobody");
            return;
        }
        walk_entries(fd, path, entries, depth);
    }

    void read_file(const unique_fd& dir_fd, const std::string& path, const std::string& name) {
        result<std::string> user = user_of_key_file(name);
        if (!user && only_.empty()) {
            problems.push_back(path + ": " + user.error() + "; its keys are used for nobody");
            return;
        }
        unique_fd fd(
            openat(dir_fd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd || !read_text(fd.get())) {
            problems.push_back(path + ": cannot read it: " + std::strerror(errno) +
                               "; its keys are used for nobody");
            return;
        }
        read_.add(std::move(fd));
        if (text_.size() > largest_file) {
            problems.push_back(path +
                               ": larger than 1 MiB, not a key file; its keys are used "
                               "for nobody");
            return;
        }
        // The one key looked for is written as its canonical base64 (the only way the reader
        // accepts it), so a file without that text does not hold it, nor a line with a problem
        // that concerns it.
        if (!only_.empty() && text_.find(only_) == std::string_view::npos) {
            return;
        }
        if (!user) {
            problems.push_back(path + ": " + user.error() + "; its keys are used for nobody");
            return;
        }
        key_file_contents contents = read_key_file(text_);
        for (key_line_problem& p : contents.problems) {
            problems.push_back(path + ":" + std::to_string(p.line) + ": " + p.reason);
        }
        for (public_key& key : contents.keys) {
            candidates.push_back({*user, path, std::move(key)});
        }
    }

    // Reads the whole file into text_, at most largest_file + 1 bytes, into one buffer that
    // every file shares. A regular file gives less than a read asks only at its end (no signal
    // handler can cut a read short here), so a short read ends the file without another read
    // to see the end: a third fewer system calls for a directory of one-key files. A file
    // changed while it is read is read as any file being rewritten is, in part either way.
    bool read_text(int fd) {
        if (buffer_.empty()) {
            buffer_.resize(largest_file + 1);
        }
        size_t have = 0;
        while (have < buffer_.size()) {
            const size_t room = buffer_.size() - have;
            const ssize_t n = read_some(fd, buffer_.data() + have, room);
            if (n < 0) {
                return false;
            }
            have += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < room) {
                break;
            }
        }
        text_ = std::string_view(buffer_.data(), have);
        return true;
    }

    std::string root_;
    std::string_view only_;
    std::vector<char> buffer_;
    std::string_view text_;
    closing_batch read_;
};

// "FILE:LINE (user USER)" of a key, for a diagnostic.
std::string where(const owned_key& k) {
    return k.file + ":" + std::to_string(k.key.line) + " (user " + k.user + ")";
}

}  // namespace

result<key_directory> scan_key_directory(const std::string& dir, std::string_view only) {
    directory_walk walk(dir, only);
    if (result<void> walked = walk.walk_root(); !walked) {
        return failure{walked.error()};
    }
    std::vector<owned_key>& found = walk.candidates;

    // The keys by their bytes, in the order found.
    std::unordered_map<std::string_view, std::vector<size_t>> by_blob;
    by_blob.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        by_blob[found[i].key.blob].push_back(i);
    }
    key_directory out;
    out.problems = std::move(walk.problems);
    std::vector<bool> used(found.size(), false);
    std::vector<std::string> duplicates;
    for (size_t i = 0; i < found.size(); ++i) {
        const std::vector<size_t>& same = by_blob[found[i].key.blob];
        if (same.front() != i) {
            continue;  // a later copy: judged with the first
        }
        const bool shared = std::any_of(same.begin(), same.end(),
                                        [&](size_t j) { return found[j].user != found[i].user; });
        if (!shared) {
            used[i] = true;
            continue;
        }
        std::string text = "one key for different users, used for none of them: " + where(found[i]);
        for (size_t n = 1; n < same.size(); ++n) {
            text += (n + 1 == same.size() ? " and " : ", ") + where(found[same[n]]);
        }
        duplicates.push_back(std::move(text));
    }
    out.problems.insert(out.problems.end(), std::make_move_iterator(duplicates.begin()),
                        std::make_move_iterator(duplicates.end()));
    for (size_t i = 0; i < found.size(); ++i) {
        if (used[i]) {
            out.keys.push_back(std::move(found[i]));
        }
    }
    std::stable_sort(out.keys.begin(), out.keys.end(),
                     [](const owned_key& a, const owned_key& b) { return a.user < b.user; });
    return out;
}
