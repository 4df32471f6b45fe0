// The edit of a trust file that tarnwick-keys trust makes: the keys the server's addresses
// presented judged by the file, and the entries the filter needs added (or put in place of a
// changed key's). Pure: the file's bytes in, the new bytes and a verdict for each address out.
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>
#include <vector>

// The key one address presented.
struct presented_key {
    std::string address;      // as the trust file names it: "127.0.0.1:1666", "[::1]:1666"
    std::string fingerprint;  // as the filter computes it
};

enum class trust_edit_mode {
    judge_only,       // nothing is changed
    add_unknown,      // an entry for each address the file does not know
    add_and_replace,  // and one in place of the trusted entries of an address with another key
};

enum class trust_outcome {
    trusted,   // the file already trusts the key for the address
    unknown,   // the file does not know the key, and no entry was added
    added,     // an entry for it was added
    changed,   // another key is trusted for the address, and was left alone
    replaced,  // the entries that trusted another key give way to one for this key
    // With an expected fingerprint:
    unexpected,  // the key is not the one expected, so nothing was written for any address
    withheld,    // the key is the one expected, but another address's is not: not written
};

struct trust_file_edit {
    std::string contents;                 // the file's new bytes
    std::vector<trust_outcome> outcomes;  // one for each key, in order
};

// The trust file's new contents once each key is judged in turn by the file as the keys
// before it have left it, and each key's outcome; with an expected fingerprint, the file is
// edited only when every key is that one. Where entries go and how lines end: see
// docs/design.md, "The trust file's edit".
trust_file_edit edit_trust_file(std::string_view file, const std::vector<presented_key>& keys,
                                trust_edit_mode mode, std::string_view expected = {});

// Whether the key ends trusted.
bool ends_trusted(trust_outcome outcome);
