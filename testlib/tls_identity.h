// TLS for the servers that stand for an ssl: Perforce server (in the end-to-end tests and the
// benchmark): a key and a self-signed certificate made afresh, the fingerprint a trust file
// names the key by, and a server context that presents them.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace testlib {

enum class key_kind { ec_p256, rsa_2048 };

// A private key and a self-signed certificate for it (CN "tarnwick test"), valid from a minute
// ago for a day, or (expired) from two days ago until yesterday.
class tls_identity {
  public:
    explicit tls_identity(key_kind kind = key_kind::ec_p256, bool expired = false);
    ~tls_identity();
    tls_identity(const tls_identity&) = delete;
    tls_identity& operator=(const tls_identity&) = delete;

    // Whether OpenSSL made them.
    [[nodiscard]] bool ok() const { return key_ != nullptr && cert_ != nullptr; }
    [[nodiscard]] EVP_PKEY* key() const { return key_; }
    [[nodiscard]] X509* cert() const { return cert_; }
    // The key's fingerprint as a trust file holds it: the SHA-1 digest of the DER public key
    // (SubjectPublicKeyInfo), upper-case hex pairs joined by colons; empty on failure.
    [[nodiscard]] std::string fingerprint() const;
    // The certificate in PEM.
    [[nodiscard]] std::string certificate_pem() const;

  private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

// A trust file's line that trusts the key with this fingerprint for the server at the address
// ("127.0.0.1:PORT"); the marker "**++**" trusts it, others are read as other kinds of entry.
std::string trust_line(std::string_view address, std::string_view fingerprint,
                       std::string_view marker = "**++**");

struct ssl_ctx_deleter {
    void operator()(SSL_CTX* ctx) const;
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;

// A server context that presents the identity, speaking the TLS versions from min_version to
// max_version (TLS1_1_VERSION, ...; 0 for the library's choice; versions before 1.2 are let
// through the library's security level). nullptr when OpenSSL refuses.
ssl_ctx_ptr server_context(const tls_identity& id, int min_version = 0, int max_version = 0);

// OpenSSL's queued errors as one line (and the queue emptied); empty when there are none.
std::string openssl_errors();

}  // namespace testlib
