/*
 * Hashes the key's bytes, encodes the digest as base64 and strips the padding.
 */
#include "base/config.h"

#include "keys/fingerprint.h"

#include <openssl/evp.h>

#include "base/diag.h"

std::string sha256_fingerprint(std::string_view blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(blob.data(), blob.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
        fatal("tarnwick-keys: SHA-256 failed\n");
    }
    // Four characters for every three bytes, rounded up, and the terminating zero.
    unsigned char text[(EVP_MAX_MD_SIZE + 2) / 3 * 4 + 1];
    // A 32-byte digest gives 44 characters, the last a '='; the returned length leaves out the
    // terminating zero.
    const int length = EVP_EncodeBlock(text, digest, static_cast<int>(digest_size));
    std::string out = "SHA256:";
    out.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    // The prefix ends in ':', so the loop stops before out is empty.
    while (out.back() == '=') {
        out.pop_back();
    }
    return out;
}
