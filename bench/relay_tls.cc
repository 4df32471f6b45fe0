/*
 * Publishes the server's fingerprint through P4TRUST and wraps OpenSSL's blocking calls as a
 * channel. The trust file must exist before a relay is started, since a child takes its
 * environment at that moment.
 */
#include "relay_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

trust_file::trust_file(const testlib::tls_identity& id, uint16_t port) {
    char dir[] = "/tmp/relay-bench-trust-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        throw std::runtime_error("no directory for the trust file");
    }
    dir_ = dir;
    path_ = dir_ + "/p4trust";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable names it.
    std::ofstream(path_) << "127.0.0.1:" << port << "=**++**:" << id.fingerprint() << "\n";
    setenv("P4TRUST", path_.c_str(), 1);
}

trust_file::~trust_file() {
    unsetenv("P4TRUST");
    (void)unlink(path_.c_str());
    (void)rmdir(dir_.c_str());
}

tls_server_channel::tls_server_channel(SSL_CTX* ctx, testlib::unique_fd fd)
    : fd_(std::move(fd)), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.get()) != 1 || SSL_accept(ssl_) != 1) {
        // A constructor that throws gets no destructor call, so the SSL object is freed here;
        // SSL_free accepts null.
        SSL_free(ssl_);
        throw std::runtime_error("server handshake: " + testlib::openssl_errors());
    }
}

tls_server_channel::~tls_server_channel() {
    (void)SSL_shutdown(ssl_);
    SSL_free(ssl_);
    // OpenSSL's error queue belongs to the thread, and leftovers would mislead a later
    // SSL_get_error.
    ERR_clear_error();
}

ssize_t tls_server_channel::read_some(void* buf, size_t count) {
    size_t n = 0;
    int ret = SSL_read_ex(ssl_, buf, count, &n);
    if (ret == 1) {
        return static_cast<ssize_t>(n);
    }
    int error = SSL_get_error(ssl_, ret);
    ERR_clear_error();
    // Only the peer's close_notify counts as the end; a connection that drops without one gives
    // -1.
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;  // the end of the stream, or a failure
}

bool tls_server_channel::write_all(iovec* iov, int iovcnt) {
    for (int i = 0; i < iovcnt; ++i) {
        size_t n = 0;
        if (iov[i].iov_len > 0 && SSL_write_ex(ssl_, iov[i].iov_base, iov[i].iov_len, &n) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

std::string tls_server_channel::agreed() const {
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}
