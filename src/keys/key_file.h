// The reader of one public-key file: OpenSSH's one key a line (TYPE BASE64 [COMMENT]), empty
// lines and '#' comments allowed, each key checked. Pure: it reads text it is given and
// nothing else.
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>
#include <vector>

// One key of a file, as it is to be written into an authorized_keys line.
struct public_key {
    std::string type;     // one of the known key types
    std::string base64;   // the key as written, canonical base64 of blob
    std::string blob;     // the decoded key, beginning with its type name
    std::string comment;  // what follows the key, surrounding blanks removed; may be empty
    unsigned line = 0;    // its line in the file, from 1

    bool operator==(const public_key&) const = default;
};

// A line that holds no usable key, and why.
struct key_line_problem {
    unsigned line = 0;
    std::string reason;

    bool operator==(const key_line_problem&) const = default;
};

struct key_file_contents {
    std::vector<public_key> keys;
    std::vector<key_line_problem> problems;
};

// The key types accepted, as OpenSSH names them.
bool is_known_key_type(std::string_view type);

// Reads a key file's text: its keys, and a problem for each line that is not empty, not a
// comment and not a well-formed key (see docs/design.md, "The keys tree's rules", "Key
// files"). A problem never quotes its line.
key_file_contents read_key_file(std::string_view text);

// The bytes of canonical base64 text; false for anything else (bad length, a byte outside the
// alphabet, misplaced padding, bits set after the last byte).
bool decode_canonical_base64(std::string_view text, std::string& out);
