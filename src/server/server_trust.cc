/*
 * Decides whether the key fingerprint a TLS server presented is accepted for its address, by
 * looking it up in a text file of address=marker:fingerprint lines. The check finds the file's
 * path, reads the whole file within a size limit, collects the entries for the address and judges
 * the fingerprint against them. Nothing is cached between calls, so each check reads the file
 * again. A missing path or a file that cannot be read is a failure, just as an unknown key is.
 */
#include "base/config.h"

#include "server/server_trust.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/io.h"

namespace {

// Both markers must keep the same length: read_trust_line cuts either one out by the size of
// trusted_marker.
constexpr std::string_view trusted_marker = "**++**";
constexpr std::string_view replacement_marker = "++++++";

// Hex digits match in either case. The four-iterator std::equal makes different lengths unequal,
// so a prefix of a fingerprint does not match.
bool same_fingerprint(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) ==
               std::toupper(static_cast<unsigned char>(y));
    });
}

bool listed(const std::vector<std::string>& fingerprints, std::string_view fingerprint) {
    return std::any_of(fingerprints.begin(), fingerprints.end(),
                       [&](const std::string& f) { return same_fingerprint(f, fingerprint); });
}

}  // namespace

// An empty variable counts as unset. The result is empty when neither gives a path, which the
// caller has to check.
std::string trust_file_path(const char* p4trust, const char* home) {
    if (p4trust != nullptr && *p4trust != '\0') {
        return p4trust;
    }
    if (home != nullptr && *home != '\0') {
        return std::string(home) + "/.p4trust";
    }
    return {};
}

std::string trust_file_address(const sockaddr* peer) {
    char text[INET6_ADDRSTRLEN];
    if (peer->sa_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(peer);
        if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text) == nullptr) {
            return {};
        }
        std::string address = text;
        address.append(":").append(std::to_string(ntohs(in4->sin_port)));
        return address;
    }
    if (peer->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) {
            return {};
        }
        std::string address = "[";
        address.append(text).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
        return address;
    }
    return {};
}

std::optional<trust_line_entry> read_trust_line(std::string_view line, std::string_view address) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line.size() <= address.size() || line.substr(0, address.size()) != address ||
        line[address.size()] != '=') {
        return std::nullopt;
    }
    std::string_view value = line.substr(address.size() + 1);
    // At least one character must follow the colon: **++**:A (8 characters) passes, **++**: (7)
    // does not. An empty fingerprint therefore never matches an entry read from the file.
    if (value.size() <= trusted_marker.size() + 1 || value[trusted_marker.size()] != ':') {
        return std::nullopt;
    }
    std::string_view marker = value.substr(0, trusted_marker.size());
    if (marker != trusted_marker && marker != replacement_marker) {
        return std::nullopt;
    }
    return trust_line_entry{marker == trusted_marker,
                            std::string(value.substr(trusted_marker.size() + 1))};
}

trust_entries find_trust_entries(std::string_view file, std::string_view address) {
    trust_entries found;
    while (!file.empty()) {
        size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        // A last line without a newline still counts. Without the npos case, end + 1 would wrap to
        // 0 and the loop would never end.
        file = end == std::string_view::npos ? std::string_view{} : file.substr(end + 1);
        if (std::optional<trust_line_entry> entry = read_trust_line(line, address)) {
            (entry->trusted ? found.trusted : found.replacements)
                .push_back(std::move(entry->fingerprint));
        }
    }
    return found;
}

std::string trusting_line(std::string_view address, std::string_view fingerprint) {
    std::string line(address);
    line.append("=").append(trusted_marker).append(":").append(fingerprint);
    return line;
}

// A match under either marker is enough. Without one, only entries with the trusted marker make
// the verdict changed; an address with nothing but replacements is not_listed.
trust_verdict judge_fingerprint(const trust_entries& entries, std::string_view fingerprint) {
    if (listed(entries.trusted, fingerprint) || listed(entries.replacements, fingerprint)) {
        return trust_verdict::trusted;
    }
    return entries.trusted.empty() ? trust_verdict::not_listed : trust_verdict::changed;
}

result<std::string> read_trust_file(const std::string& path) {
    const std::string named = "the trust file " + path;
    // Reads errno when called, so it has to run right after the call that failed.
    auto unreadable = [&named] { return failure{named + " cannot be read: " + strerror(errno)}; };
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, before fstat can show that
    // it is not a regular file.
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        return unreadable();
    }
    if (!S_ISREG(st.st_mode)) {
        return failure{named + " is not a regular file"};
    }
    const std::string too_large = named + " is larger than 1 MiB";
    if (static_cast<uintmax_t>(st.st_size) > trust_file_limit) {
        return failure{too_large};
    }
    // The file may grow while it is read: no more than one byte past the limit is taken.
    std::string contents;
    // Reserved only after the size check, so the limit also bounds this allocation.
    contents.reserve(static_cast<size_t>(st.st_size));
    char buf[4096];
    for (;;) {
        ssize_t n = fd_read_some(fd.get(), buf, sizeof buf);
        if (n < 0) {
            return unreadable();
        }
        if (n == 0) {
            return contents;
        }
        contents.append(buf, static_cast<size_t>(n));
        if (contents.size() > trust_file_limit) {
            return failure{too_large};
        }
    }
}

result<void> check_server_key(const std::string& address, const std::string& fingerprint) {
    const std::string seen =
        "TLS server " + address + " is not trusted: key fingerprint " + fingerprint + " ";
    const std::string path = trust_file_path(std::getenv("P4TRUST"), std::getenv("HOME"));
    if (path.empty()) {
        return failure{seen +
                       "cannot be checked: no trust file (P4TRUST and HOME are unset or empty)"};
    }
    result<std::string> contents = read_trust_file(path);
    if (!contents) {
        return failure{seen + "cannot be checked: " + contents.error()};
    }
    switch (judge_fingerprint(find_trust_entries(*contents, address), fingerprint)) {
        case trust_verdict::trusted:
            return {};
        case trust_verdict::not_listed:
            return failure{seen + "is not in the trust file " + path};
        case trust_verdict::changed:
            break;
    }
    return failure{seen + "differs from the one trusted for it in " + path +
                   " (the server's key has changed)"};
}
