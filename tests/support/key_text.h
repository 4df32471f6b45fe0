// Public keys written out for the tests of tarnwick-keys: a key's bytes (its type as an SSH
// string, then a body of the test's choosing) and their base64 through OpenSSL, apart from the
// reader's own decoder.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace keys_test {

// An SSH string: a 4-byte big-endian length, then the bytes.
inline std::string ssh_string(std::string_view bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF),
                       static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n & 0xFF)};
    return out.append(bytes);
}

inline std::string base64(std::string_view bytes) {
    std::vector<unsigned char> out((bytes.size() + 2) / 3 * 4 + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return {reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n)};
}

// The bytes of a key of this type whose body is 32 bytes made from seed: the seed itself
// (big-endian) in the first four, so that distinct seeds give distinct keys.
inline std::string key_blob(std::string_view type, int seed) {
    const auto n = static_cast<uint32_t>(seed);
    std::string body(32, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i < 4 ? n >> (8 * (3 - i)) & 0xFF : (n * 131 + i * 7) & 0xFF);
    }
    return ssh_string(type) + ssh_string(body);
}

// "TYPE BASE64" of that key.
inline std::string key_text(std::string_view type, int seed) {
    return std::string(type) + ' ' + base64(key_blob(type, seed));
}

// "ssh-ed25519 BASE64" of key number seed, the tests' usual key.
inline std::string ed25519(int seed) {
    return key_text("ssh-ed25519", seed);
}

}  // namespace keys_test
