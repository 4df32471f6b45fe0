/*
 * Makes a TLS identity in memory and turns it into what the two ends of a connection need. The
 * constructor generates a key and signs a certificate with it; a failure leaves a null pointer
 * behind, which ok() reports. From a good identity server_context sets up the server's side, while
 * fingerprint and trust_line give the text by which a client trusts it. OpenSSL's reasons for a
 * failure wait in its error queue until openssl_errors drains them.
 */
#include "tls_identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>

namespace testlib {

namespace {

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer set here leads into the BIO's own buffer, so the text is copied out before the
    // caller frees the BIO.
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

tls_identity::tls_identity(key_kind kind, bool expired) {
    key_ = kind == key_kind::ec_p256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    cert_ = X509_new();
    if (key_ == nullptr || cert_ == nullptr) {
        return;
    }
    // Shared by all identities in the process and atomic, so that two made at the same time get
    // different serial numbers.
    static std::atomic<long> serial{1};
    const long day = 24L * 60 * 60;
    // X.509 counts versions from zero: 2 means v3.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert_), expired ? -2 * day : -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), expired ? -day : day);
    X509_set_pubkey(cert_, key_);
    // This points into the certificate, so the entry added below changes the subject in place;
    // using the same name as issuer makes it self-signed.
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tarnwick test"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    // Signing comes last because the signature covers the fields set above.
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) {
        X509_free(cert_);
        cert_ = nullptr;
    }
}

tls_identity::~tls_identity() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::string tls_identity::fingerprint() const {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output, hence the OPENSSL_free below.
    int size = i2d_PUBKEY(X509_get0_pubkey(cert_), &der);
    if (size <= 0) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t digest_size = 0;
    int ok = EVP_Q_digest(nullptr, "SHA1", nullptr, der, static_cast<size_t>(size), digest,
                          &digest_size);
    OPENSSL_free(der);
    if (ok != 1) {
        return {};
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // SHA-1's 20 bytes give 59 characters: 40 digits and 19 colons.
    for (size_t i = 0; i < digest_size; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

std::string tls_identity::certificate_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    std::string text = bio_text(bio);
    BIO_free(bio);
    return text;
}

std::string trust_line(std::string_view address, std::string_view fingerprint,
                       std::string_view marker) {
    std::string line(address);
    line.append("=").append(marker).append(":").append(fingerprint).append("\n");
    return line;
}

void ssl_ctx_deleter::operator()(SSL_CTX* ctx) const {
    SSL_CTX_free(ctx);
}

ssl_ctx_ptr server_context(const tls_identity& id, int min_version, int max_version) {
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return nullptr;
    }
    if (min_version != 0 && min_version < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(ctx.get(), 0);
    }
    // The context takes its own references to the certificate and key, so it may outlive the
    // identity.
    if (SSL_CTX_use_certificate(ctx.get(), id.cert()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), id.key()) != 1 ||
        (min_version != 0 && SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1) ||
        (max_version != 0 && SSL_CTX_set_max_proto_version(ctx.get(), max_version) != 1)) {
        return nullptr;
    }
    return ctx;
}

std::string openssl_errors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += text.empty() ? "" : "; ";
        text += line;
    }
    return text;
}

}  // namespace testlib
