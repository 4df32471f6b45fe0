#include "config.h"

#include "keys/key_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "io.h"
#include "keys/file_reader.h"
#include "keys/key_name.h"

namespace {

constexpr size_t largest_file = size_t{1} << 20;
constexpr int deepest = 16;

struct dir_closer {
    void operator()(DIR* d) const { (void)closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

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

    // What an entry of a directory is, found before the directory's key files are read.
    struct step {
        enum class kind { none, problem, subdirectory, key_file };
        kind is = kind::none;
        std::string full;                         // its path
        const std::string* name = nullptr;        // its name
        std::string problem;                      // kind::problem
        std::optional<result<std::string>> user;  // kind::key_file: the user of its name
        size_t read = 0;                          // kind::key_file, when read: its read
    };

    static step look_at(const unique_fd& dir_fd, const std::string& path, const entry& e) {
        step s;
        s.full = path + "/" + e.name;
        s.name = &e.name;
        unsigned char type = e.type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dir_fd.get(), e.name.c_str(), &st, 0) != 0) {
                if (is_key_file_name(e.name)) {
                    s.is = step::kind::problem;
                    s.problem =
                        s.full + ": " + std::strerror(errno) + "; its keys are used for nobody";
                }
                return s;
            }
            if (S_ISDIR(st.st_mode)) {
                if (e.type == DT_LNK) {
                    if (e.name.front() != '.') {
                        s.is = step::kind::problem;
                        s.problem = s.full + ": a symbolic link to a directory, not followed";
                    }
                    return s;
                }
                type = DT_DIR;
            } else {
                type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
        }
        if (type == DT_DIR) {
            if (e.name.front() != '.') {
                s.is = step::kind::subdirectory;
            }
        } else if (is_key_file_name(e.name)) {
            if (type == DT_REG) {
                s.is = step::kind::key_file;
                s.user = user_of_key_file(e.name);
            } else {
                s.is = step::kind::problem;
                s.problem = s.full + ": not a regular file; ignored";
            }
        }
        return s;
    }

    // The entries in their order, the directory's key files read together first.
    void walk_entries(const unique_fd& dir_fd, const std::string& path,
                      const std::vector<entry>& entries, int depth) {
        std::vector<step> steps;
        steps.reserve(entries.size());
        std::vector<const std::string*> to_read;
        for (const entry& e : entries) {
            step s = look_at(dir_fd, path, e);
            // A file whose name gives no user is read only for the key looked for: whether
            // it holds that key is then worth saying.
            if (s.is == step::kind::key_file && (s.user->ok() || !only_.empty())) {
                s.read = to_read.size();
                to_read.push_back(s.name);
            }
            steps.push_back(std::move(s));
        }
        std::vector<file_read> reads = read_files(dir_fd.get(), to_read, largest_file, only_);
        for (step& s : steps) {
            switch (s.is) {
                case step::kind::none:
                    break;
                case step::kind::problem:
                    problems.push_back(std::move(s.problem));
                    break;
                case step::kind::subdirectory:
                    walk_subdirectory(dir_fd, s.full, *s.name, depth + 1);
                    break;
                case step::kind::key_file:
                    take_file(s.full, *s.user, reads, s.read);
                    break;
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

    void take_file(const std::string& path, result<std::string>& user,
                   std::vector<file_read>& reads, size_t index) {
        if (!user && only_.empty()) {
            problems.push_back(path + ": " + user.error() + "; its keys are used for nobody");
            return;
        }
        file_read& read = reads[index];
        if (read.error != 0) {
            problems.push_back(path + ": cannot read it: " + std::strerror(read.error) +
                               "; its keys are used for nobody");
            return;
        }
        if (read.too_large) {
            problems.push_back(path +
                               ": larger than 1 MiB, not a key file; its keys are used "
                               "for nobody");
            return;
        }
        // The one key looked for is written as its canonical base64 (the only way the reader
        // accepts it), so a file without that text does not hold it, nor a line with a problem
        // that concerns it.
        if (!read.held) {
            return;
        }
        if (!user) {
            problems.push_back(path + ": " + user.error() + "; its keys are used for nobody");
            return;
        }
        key_file_contents contents = read_key_file(read.text);
        for (key_line_problem& p : contents.problems) {
            problems.push_back(path + ":" + std::to_string(p.line) + ": " + p.reason);
        }
        for (public_key& key : contents.keys) {
            candidates.push_back({*user, path, std::move(key)});
        }
        read.text = std::string();
    }

    std::string root_;
    std::string_view only_;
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
