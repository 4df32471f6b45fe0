#include "base/config.h"

#include "keys/trust_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/io.h"
#include "keys/atomic_file.h"
#include "keys/file_lock.h"
#include "keys/trust_edit.h"
#include "server/server_address.h"
#include "server/server_connect.h"
#include "server/server_resolve.h"
#include "server/server_trust.h"

namespace {

// How long trust waits for another program to let the trust file's lock go.
constexpr std::chrono::seconds lock_patience{30};

// The trust file as it is: where it is named, the file a symbolic link there leads to (the one
// read and replaced), its bytes and, when it exists, its mode and its owner, which a new file
// keeps.
struct trust_file {
    std::string path;
    std::string target;
    std::string contents;
    mode_t mode = 0600;
    std::optional<file_owner> owner;  // none for a file that does not exist yet
};

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

// The trust file at path as it is now. A symbolic link that leads nowhere is refused: writing
// would put a file of its own in place of the link.
result<trust_file> load_trust_file(const std::string& path) {
    trust_file file;
    file.path = path;
    file.target = path;
    struct stat link {};
    const bool linked = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        if (linked) {
            std::error_code unread;
            const std::string leads_to = std::filesystem::read_symlink(path, unread).string();
            return failure{"tarnwick-keys: the trust file " + path + " is a symbolic link to " +
                           leads_to + ", which does not exist; nothing is written"};
        }
        return file;
    }
    result<std::string> contents = read_trust_file(path);
    if (!contents) {
        return failure{"tarnwick-keys: " + contents.error()};
    }
    file.contents = std::move(*contents);
    file.mode = st.st_mode & 07777;
    file.owner = file_owner{st.st_uid, st.st_gid};
    // The file a symbolic link names is the one replaced, not the link.
    if (const std::unique_ptr<char, free_deleter> real(realpath(path.c_str(), nullptr)); real) {
        file.target = real.get();
    }
    return file;
}

// How the line of an address ends: what the file holds for it, and what became of it.
std::string outcome_text(trust_outcome outcome, const std::string& path,
                         const trust_request& request) {
    switch (outcome) {
        case trust_outcome::trusted:
            return "trusted in " + path;
        case trust_outcome::unknown:
            return "not in " + path + " (--yes adds it)";
        case trust_outcome::added:
            return "added to " + path;
        case trust_outcome::changed:
            return "another key is trusted for it in " + path +
                   " (--yes --replace puts this one in its place)";
        case trust_outcome::replaced:
            return "replaced the key trusted for it in " + path;
        case trust_outcome::unexpected:
            return "is not the key asked for (--fingerprint " + request.fingerprint +
                   "); nothing is written to " + path;
        case trust_outcome::withheld:
            return "is the key asked for, but another address presents another one; nothing "
                   "is written to " +
                   path;
    }
    return {};
}

trust_edit_mode edit_mode(const trust_request& request) {
    if (!request.yes && request.fingerprint.empty()) {
        return trust_edit_mode::judge_only;
    }
    return request.replace ? trust_edit_mode::add_and_replace : trust_edit_mode::add_unknown;
}

// The key each address of the server presents, in the order tarnwick tries them; an address
// that cannot be reached is reported and left out (and clears all_reached). A connect has the
// handshake's deadline too: trust has no client whose going would end the wait.
std::vector<presented_key> presented_keys(const server_address& address, bool& all_reached) {
    connect_options options;
    options.tls = true;
    options.server_name = tls_server_name(address);
    options.connect_timeout = tls_handshake_timeout;
    const candidates to = resolve_server(address);
    all_reached = !to.addresses.empty();
    if (to.addresses.empty()) {
        errmsg("tarnwick-keys: the server has no address to try\n");
    }
    std::vector<presented_key> keys;
    for (const endpoint& at : to.addresses) {
        result<std::string> fingerprint = presented_key_fingerprint(at, options);
        if (!fingerprint) {
            errmsg("tarnwick-keys: %s\n", fingerprint.error().c_str());
            all_reached = false;
            continue;
        }
        keys.push_back(
            {trust_file_address(reinterpret_cast<const sockaddr*>(&at.address)), *fingerprint});
    }
    return keys;
}

// The edited file in place of the old one, as its owner left it.
result<void> write_edit(const trust_file& file, const std::string& contents) {
    if (contents.size() > trust_file_limit) {
        return failure{"tarnwick-keys: the trust file " + file.path +
                       " would be larger than 1 MiB; it is left as it was"};
    }
    return file.owner ? replace_file(file.target, contents, file.mode, *file.owner)
                      : replace_file(file.target, contents, file.mode);
}

// The edit of the file for the keys, written when it changes anything. It is made under the
// trust file's lock from the file as it is once the lock is held, so that a line another
// program added while the servers were asked is kept and two trust runs are ordered. Nothing
// is locked or written when only judging. On a failure (reported here) the outcomes are what
// the file still says, and written_ok is cleared.
trust_file_edit edit_and_write(trust_file file, const std::vector<presented_key>& keys,
                               const trust_request& request, bool& written_ok) {
    const trust_edit_mode mode = edit_mode(request);
    const auto failed = [&](const std::string& why, const trust_file& as_it_is) {
        errmsg("%s\n", why.c_str());
        written_ok = false;
        return edit_trust_file(as_it_is.contents, keys, trust_edit_mode::judge_only);
    };
    std::optional<file_lock> lock;
    if (mode != trust_edit_mode::judge_only) {
        result<file_lock> locked =
            file_lock::take(file.target + ".lock", lock_patience, file.owner);
        if (!locked) {
            return failed(locked.error(), file);
        }
        lock.emplace(std::move(*locked));
        result<trust_file> now = load_trust_file(file.path);
        if (!now) {
            return failed(now.error(), file);
        }
        file = std::move(*now);
    }
    trust_file_edit edit = edit_trust_file(file.contents, keys, mode, request.fingerprint);
    if (edit.contents != file.contents) {
        if (result<void> written = write_edit(file, edit.contents); !written) {
            return failed(written.error(), file);
        }
    }
    return edit;
}

}  // namespace

int trust_server(const std::string& server, const trust_request& request) {
    result<server_address> address = parse_server_address(server);
    if (!address) {
        errmsg("tarnwick-keys: %s\n", address.error().c_str());
        return 1;
    }
    if (address->kind != transport::tcp || !address->tls_after_connect) {
        errmsg(
            "tarnwick-keys: trust takes a server on an ssl: port (ssl:, ssl4:, ssl6:, "
            "ssl46: or ssl64:), not %s\n",
            server.c_str());
        return 1;
    }
    const std::string path = trust_file_path(std::getenv("P4TRUST"), std::getenv("HOME"));
    if (path.empty()) {
        errmsg("tarnwick-keys: no trust file: P4TRUST and HOME are unset or empty\n");
        return 1;
    }
    // Read before any server is asked, so that a file that cannot be used is reported at once.
    result<trust_file> file = load_trust_file(path);
    if (!file) {
        errmsg("%s\n", file.error().c_str());
        return 1;
    }
    bool all_trusted = true;
    const std::vector<presented_key> keys = presented_keys(*address, all_trusted);
    const trust_file_edit edit = edit_and_write(std::move(*file), keys, request, all_trusted);
    std::string report;
    for (size_t i = 0; i < keys.size(); ++i) {
        report += keys[i].address + ' ' + keys[i].fingerprint + ' ' +
                  outcome_text(edit.outcomes[i], path, request) + '\n';
        all_trusted = all_trusted && ends_trusted(edit.outcomes[i]);
    }
    if (!fd_write_all(1, report.data(), report.size())) {
        errmsg("tarnwick-keys: cannot write to standard output\n");
        return 1;
    }
    return all_trusted ? 0 : 1;
}
