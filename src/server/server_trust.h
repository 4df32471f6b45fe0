// The trust file of ssl: servers, the one the Perforce command-line client keeps: which key
// each server address may present. The certificate itself is never judged (no authority, no
// dates); the server's public key is, by its fingerprint, in the key check at the end. The
// filter reads the file and never writes it; tarnwick-keys trust adds the entries the filter
// needs.
#pragma once
#include "base/config.h"

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Where the trust file is: p4trust (the value of P4TRUST) when set and not empty, else
// home + "/.p4trust"; empty when neither gives a path. Either may be nullptr (unset).
std::string trust_file_path(const char* p4trust, const char* home);

// A connected peer as the trust file names it: the numeric address and the port, decimal,
// "127.0.0.1:1666" or "[::1]:1666" (IPv6 in brackets). Empty for an address that is neither.
std::string trust_file_address(const sockaddr* peer);

// The fingerprints a trust file holds for one address.
struct trust_entries {
    std::vector<std::string> trusted;       // ADDRESS:PORT=**++**:FINGERPRINT
    std::vector<std::string> replacements;  // ADDRESS:PORT=++++++:FINGERPRINT, accepted in advance
};

// One line of the file as an entry for an address.
struct trust_line_entry {
    bool trusted = false;     // the marker is **++** (else ++++++, a replacement)
    std::string fingerprint;  // as the line writes it
};

// A line (its text without the newline) as an entry for address ("ADDRESS:PORT", compared
// exactly): it is one when it is ADDRESS:PORT, '=', one of the two markers, ':', and a
// non-empty fingerprint running to the end of the line (a carriage return at the end is not
// part of it). Nothing for any other line.
std::optional<trust_line_entry> read_trust_line(std::string_view line, std::string_view address);

// The entries of the file's text for address, each line read as read_trust_line reads it;
// every other line is passed over.
trust_entries find_trust_entries(std::string_view file, std::string_view address);

// The line (without its newline) that trusts the key with this fingerprint for address.
std::string trusting_line(std::string_view address, std::string_view fingerprint);

enum class trust_verdict {
    trusted,     // the fingerprint is one of the entries
    not_listed,  // no entry for the address names it, and none marks it as trusted
    changed,     // the address has a trusted key, and this is another one
};

// Judges a fingerprint against an address's entries. Fingerprints are compared without
// regard to the case of their hex digits.
trust_verdict judge_fingerprint(const trust_entries& entries, std::string_view fingerprint);

// The most bytes a trust file may have; one line per server, so a larger one is no trust file.
inline constexpr size_t trust_file_limit = size_t{1} << 20;

// The whole text of the file at path, when it is a regular file (a symbolic link to one is
// fine) of at most trust_file_limit bytes. It is opened without blocking, so that a FIFO
// cannot hold the filter, and checked before a byte is read, so that a device cannot fill
// its memory. The failure says why as the trust diagnostics word it:
// "the trust file PATH cannot be read: ERROR", "... is not a regular file", "... is larger
// than 1 MiB".
result<std::string> read_trust_file(const std::string& path);

// The key check: nothing when the trust file that P4TRUST (or HOME) names trusts the key
// fingerprint for the address ("HOST:PORT" as the trust file names it); otherwise the whole
// refusal ("TLS server ADDRESS is not trusted: key fingerprint FP ..."), a trust file that
// cannot be found or read included.
result<void> check_server_key(const std::string& address, const std::string& fingerprint);
