#include "config.h"

#include "keys/trust_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diag.h"
#include "io.h"
#include "keys/atomic_file.h"
#include "keys/trust_edit.h"
#include "server_address.h"
#include "server_connect.h"
#include "server_resolve.h"
#include "server_trust.h"

namespace {

// The trust file as it is: its bytes and, when it exists, the path it is written through (a
// symbolic link followed), its mode and its owner, which a new file keeps.
struct trust_file {
    std::string path;
    std::string contents;
    std::string target;
    mode_t mode = 0600;
    std::optional<file_owner> owner;  // none for a file that does not exist yet
};

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

result<trust_file> load_trust_file() {
    trust_file file;
    file.path = trust_file_path(std::getenv("P4TRUST"), std::getenv("HOME"));
    if (file.path.empty()) {
        return failure{"tarnwick-keys: no trust file: P4TRUST and HOME are unset or empty"};
    }
    file.target = file.path;
    struct stat st {};
    if (stat(file.path.c_str(), &st) != 0 && errno == ENOENT) {
        return file;
    }
    result<std::string> contents = read_trust_file(file.path);
    if (!contents) {
        return failure{"tarnwick-keys: " + contents.error()};
    }
    file.contents = std::move(*contents);
    file.mode = st.st_mode & 07777;
    file.owner = file_owner{st.st_uid, st.st_gid};
    // The file a symbolic link names is the one replaced, not the link.
    if (const std::unique_ptr<char, free_deleter> real(realpath(file.path.c_str(), nullptr));
        real) {
        file.target = real.get();
    }
    return file;
}

// How the line of an address ends: what the file holds for it, and what became of it.
std::string outcome_text(trust_outcome outcome, const std::string& path) {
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
    }
    return {};
}

trust_edit_mode edit_mode(bool yes, bool replace) {
    if (!yes) {
        return trust_edit_mode::judge_only;
    }
    return replace ? trust_edit_mode::add_and_replace : trust_edit_mode::add_unknown;
}

// The key each address of the server presents, in the order tarnwick tries them; an address
// that cannot be reached is reported and left out (and clears all_reached).
std::vector<presented_key> presented_keys(const server_address& address, bool& all_reached) {
    connect_options options;
    options.tls = true;
    options.server_name = tls_server_name(address);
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

}  // namespace

int trust_server(const std::string& server, bool yes, bool replace) {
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
    result<trust_file> file = load_trust_file();
    if (!file) {
        errmsg("%s\n", file.error().c_str());
        return 1;
    }
    bool all_trusted = true;
    const std::vector<presented_key> keys = presented_keys(*address, all_trusted);
    trust_file_edit edit = edit_trust_file(file->contents, keys, edit_mode(yes, replace));
    if (edit.contents != file->contents) {
        if (result<void> written = write_edit(*file, edit.contents); !written) {
            errmsg("%s\n", written.error().c_str());
            // What the file still says of each address.
            edit = edit_trust_file(file->contents, keys, trust_edit_mode::judge_only);
            all_trusted = false;
        }
    }
    std::string report;
    for (size_t i = 0; i < keys.size(); ++i) {
        report += keys[i].address + ' ' + keys[i].fingerprint + ' ' +
                  outcome_text(edit.outcomes[i], file->path) + '\n';
        all_trusted = all_trusted && ends_trusted(edit.outcomes[i]);
    }
    if (!fd_write_all(1, report.data(), report.size())) {
        errmsg("tarnwick-keys: cannot write to standard output\n");
        return 1;
    }
    return all_trusted ? 0 : 1;
}
