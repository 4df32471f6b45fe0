#include "base/config.h"

#include "keys/key_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/io.h"
#include "keys/file_reader.h"
#include "keys/key_name.h"
#include "keys/strict_modes.h"

namespace {

constexpr size_t largest_file = size_t{1} << 20;
constexpr int deepest = 16;

struct dir_closer {
    void operator()(DIR* d) const { (void)closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

struct c_free {
    void operator()(char* p) const { std::free(p); }  // NOLINT: realpath's own buffer
};

// The path with every symbolic link, "." and ".." resolved, or nothing (errno set).
std::optional<std::string> real_path_of(const std::string& path) {
    const std::unique_ptr<char, c_free> real(realpath(path.c_str(), nullptr));
    if (!real) {
        return std::nullopt;
    }
    return std::string(real.get());
}

constexpr std::string_view for_nobody = "; its keys are used for nobody";

struct entry {
    std::string name;
    unsigned char type;
};

class directory_walk {
  public:
    directory_walk(std::string root, std::string_view only)
        : root_(std::move(root)), only_(only), running_(geteuid()) {
        while (root_.size() > 1 && root_.back() == '/') {
            root_.pop_back();
        }
    }

    // The directory is opened by its real path, the one whose directories above are judged.
    // When it or a directory above it is not to be trusted, nothing in it is read.
    result<void> walk_root() {
        std::optional<std::string> real = real_path_of(root_);
        unique_fd fd;
        if (real) {
            real_root_ = std::move(*real);
            fd = unique_fd(
                open(real_root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!fd) {
            return failure{"cannot open the keys directory " + root_ + ": " + std::strerror(errno)};
        }
        std::vector<entry> entries;
        if (!list_entries(fd, entries)) {
            return failure{"cannot read the keys directory " + root_ + ": " + std::strerror(errno)};
        }
        if (std::string why = distrust_of_root(fd); !why.empty()) {
            problems.push_back(root_ + ": " + why + std::string(for_nobody));
            return {};
        }
        walk_entries(fd, root_, real_root_, entries, 0);
        return {};
    }

    std::vector<owned_key> candidates;
    std::vector<std::string> problems;
    // Every key file whose name gives a user, read or not: (user, path), in the walk's order.
    std::vector<std::pair<std::string, std::string>> named;

  private:
    // The entries of the directory fd, sorted by name; fd itself stays open for openat.
    static bool list_entries(const unique_fd& fd, std::vector<entry>& out) {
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

    // What is wrong with the keys directory (open as fd) or a directory above it; empty when
    // nothing is.
    [[nodiscard]] std::string distrust_of_root(const unique_fd& fd) const {
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) {
            return std::string("cannot judge its owner and mode: ") + std::strerror(errno);
        }
        if (std::string why = distrust_of(st.st_mode, st.st_uid, running_, tree_place::in_tree);
            !why.empty()) {
            return why;
        }
        std::string above = real_root_;
        while (above != "/") {
            const size_t slash = above.rfind('/');
            above.resize(slash == 0 ? 1 : slash);
            if (std::string why = distrust_of_directory(above, tree_place::above_tree);
                !why.empty()) {
                std::string text = "the directory " + above;
                text.append(" above it ").append(why);
                return text;
            }
        }
        return {};
    }

    // What is wrong with the directory at the real path dir; empty when nothing is.
    [[nodiscard]] std::string distrust_of_directory(const std::string& dir,
                                                    tree_place place) const {
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0) {
            return std::string("cannot be judged: ") + std::strerror(errno);
        }
        if (!S_ISDIR(st.st_mode)) {
            return "is no longer a directory";
        }
        std::string why = distrust_of(st.st_mode, st.st_uid, running_, place);
        return why.empty() ? why : "is " + why;
    }

    // The real path of the file a symbolic link (its real path link) leads to, judged as a key
    // file of the tree where it lies: it must lie in the tree, and every directory from it up
    // to the keys directory be trusted. What is wrong, or empty.
    std::string follow_link(const std::string& link, std::string& target) const {
        std::optional<std::string> real = real_path_of(link);
        if (!real) {
            return std::strerror(errno);
        }
        const std::string inside = real_root_ == "/" ? real_root_ : real_root_ + "/";
        if (!real->starts_with(inside)) {
            return "a symbolic link out of the keys tree, not followed";
        }
        for (size_t slash = real->rfind('/'); slash > real_root_.size();
             slash = real->rfind('/', slash - 1)) {
            const std::string dir = real->substr(0, slash);
            if (std::string why = distrust_of_directory(dir, tree_place::in_tree); !why.empty()) {
                return "the directory " + root_ + dir.substr(real_root_.size()) +
                       " on the way to its target " + why;
            }
        }
        target = std::move(*real);
        return {};
    }

    // The DT_ type of a directory entry, found by fstatat with flags; nothing, errno set, when
    // it cannot be.
    static std::optional<unsigned char> type_of(const unique_fd& dir_fd, const std::string& name,
                                                int flags) {
        struct stat st {};
        if (fstatat(dir_fd.get(), name.c_str(), &st, flags) != 0) {
            return std::nullopt;
        }
        if (S_ISLNK(st.st_mode)) {
            return DT_LNK;
        }
        if (S_ISDIR(st.st_mode)) {
            return DT_DIR;
        }
        return S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }

    // What an entry of a directory is, found before the directory's key files are read.
    struct step {
        enum class kind { none, problem, subdirectory, key_file };
        kind is = kind::none;
        std::string full;                         // its path
        const std::string* name = nullptr;        // its name
        std::string problem;                      // kind::problem
        std::optional<result<std::string>> user;  // kind::key_file: the user of its name
        std::string target;                       // kind::key_file of a link: what to read
        size_t read = 0;                          // kind::key_file, when read: its read
    };

    // A problem of the entry s when it is a key file; otherwise it is nothing.
    static step& problem_of_key_file(step& s, std::string problem) {
        if (is_key_file_name(*s.name)) {
            s.is = step::kind::problem;
            s.problem = s.full + ": " + std::move(problem);
        }
        return s;
    }

    [[nodiscard]] step look_at(const unique_fd& dir_fd, const std::string& path,
                               const std::string& real, const entry& e) const {
        step s;
        s.full = path + "/" + e.name;
        s.name = &e.name;
        std::optional<unsigned char> type = e.type;
        if (type == DT_UNKNOWN) {
            type = type_of(dir_fd, e.name, AT_SYMLINK_NOFOLLOW);
        }
        // A symbolic link is judged by what it leads to.
        const bool link = type == DT_LNK;
        if (link) {
            type = type_of(dir_fd, e.name, 0);
        }
        if (!type) {
            return problem_of_key_file(s, std::strerror(errno) + std::string(for_nobody));
        }
        if (link && *type == DT_DIR) {
            if (e.name.front() != '.') {
                s.is = step::kind::problem;
                s.problem = s.full + ": a symbolic link to a directory, not followed";
            }
            return s;
        }
        if (link && *type == DT_REG && is_key_file_name(e.name)) {
            if (std::string why = follow_link(real + "/" + e.name, s.target); !why.empty()) {
                return problem_of_key_file(s, why + std::string(for_nobody));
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
    void walk_entries(const unique_fd& dir_fd, const std::string& path, const std::string& real,
                      const std::vector<entry>& entries, int depth) {
        std::vector<step> steps;
        steps.reserve(entries.size());  // no step moves: to_read points into them
        std::vector<const std::string*> to_read;
        for (const entry& e : entries) {
            step& s = steps.emplace_back(look_at(dir_fd, path, real, e));
            // A file whose name gives no user is read only for the key looked for: whether
            // it holds that key is then worth saying.
            if (s.is == step::kind::key_file && (s.user->ok() || !only_.empty())) {
                s.read = to_read.size();
                to_read.push_back(s.target.empty() ? s.name : &s.target);
            }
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
                    walk_subdirectory(dir_fd, s.full, real + "/" + *s.name, *s.name, depth + 1);
                    break;
                case step::kind::key_file:
                    if (s.user->ok()) {
                        named.emplace_back(**s.user, s.full);
                    }
                    take_file(s.full, *s.user, reads, s.read);
                    break;
            }
        }
    }

    void walk_subdirectory(const unique_fd& parent, const std::string& path,
                           const std::string& real, const std::string& name, int depth) {
        if (depth > deepest) {
            problems.push_back(path + ": more than " + std::to_string(deepest) +
                               " directories deep; not read");
            return;
        }
        unique_fd fd(
            openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::vector<entry> entries;
        if (!fd || !list_entries(fd, entries)) {
            problems.push_back(path + ": cannot read the directory: " + std::strerror(errno) +
                               "; its keys are used for nobody");
            return;
        }
        struct stat st {};
        std::string why =
            fstat(fd.get(), &st) != 0
                ? std::string("cannot judge its owner and mode: ") + std::strerror(errno)
                : distrust_of(st.st_mode, st.st_uid, running_, tree_place::in_tree);
        if (!why.empty()) {
            problems.push_back(path + ": " + why + std::string(for_nobody));
            return;
        }
        walk_entries(fd, path, real, entries, depth);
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
        if (read.not_regular) {
            problems.push_back(path + ": not a regular file; ignored");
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
        if (std::string why = distrust_of(read.mode, read.owner, running_, tree_place::in_tree);
            !why.empty()) {
            problems.push_back(path + ": " + why + std::string(for_nobody));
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
    std::string real_root_;
    std::string_view only_;
    uid_t running_;
};

// "FILE:LINE (user USER)" of a key, for a diagnostic.
std::string where(const owned_key& k) {
    return k.file + ":" + std::to_string(k.key.line) + " (user " + k.user + ")";
}

// The places joined as "A", "A and B", "A, B and C".
std::string joined_places(const std::vector<std::string>& places) {
    std::string text;
    for (size_t n = 0; n < places.size(); ++n) {
        text += (n == 0 ? "" : n + 1 == places.size() ? " and " : ", ") + places[n];
    }
    return text;
}

// The users that a server ignoring case takes for another one of them (alice and Alice are
// one account there), every file of theirs named in a problem. With only (one key looked
// for), just the users among the candidates: the others concern other keys.
std::set<std::string> users_differing_in_case(
    const std::vector<std::pair<std::string, std::string>>& named,
    const std::vector<owned_key>& candidates, bool only, std::vector<std::string>& problems) {
    // The files of each folded name, the names in the order first found.
    std::unordered_map<std::string, std::vector<size_t>> by_folded;
    by_folded.reserve(named.size());
    std::vector<const std::vector<size_t>*> order;
    for (size_t i = 0; i < named.size(); ++i) {
        auto [at, fresh] = by_folded.try_emplace(folded_user_name(named[i].first));
        if (fresh) {
            order.push_back(&at->second);
        }
        at->second.push_back(i);
    }
    std::set<std::string> clashing;
    for (const std::vector<size_t>* same : order) {
        const std::string& first = named[same->front()].first;
        if (std::all_of(same->begin(), same->end(),
                        [&](size_t i) { return named[i].first == first; })) {
            continue;  // one user, perhaps in several files
        }
        std::set<std::string> users;
        std::vector<std::string> files;
        for (size_t i : *same) {
            users.insert(named[i].first);
            files.push_back(named[i].second + " (user " + named[i].first + ")");
        }
        if (only && std::none_of(candidates.begin(), candidates.end(),
                                 [&](const owned_key& k) { return users.contains(k.user); })) {
            continue;
        }
        problems.push_back("user names that differ only in case, used for none of them: " +
                           joined_places(files));
        clashing.insert(users.begin(), users.end());
    }
    return clashing;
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
        std::vector<std::string> places;
        places.reserve(same.size());
        for (size_t j : same) {
            places.push_back(where(found[j]));
        }
        duplicates.push_back("one key for different users, used for none of them: " +
                             joined_places(places));
    }
    out.problems.insert(out.problems.end(), std::make_move_iterator(duplicates.begin()),
                        std::make_move_iterator(duplicates.end()));
    const std::set<std::string> clashing =
        users_differing_in_case(walk.named, found, !only.empty(), out.problems);
    for (size_t i = 0; i < found.size(); ++i) {
        if (used[i] && !clashing.contains(found[i].user)) {
            out.keys.push_back(std::move(found[i]));
        }
    }
    std::stable_sort(out.keys.begin(), out.keys.end(),
                     [](const owned_key& a, const owned_key& b) { return a.user < b.user; });
    return out;
}
