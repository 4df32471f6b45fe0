/*
 * Runs the server side of TLS directly over a blocking socket, with OpenSSL doing the socket
 * calls. Since those calls block inside OpenSSL, timeouts are set as socket options before a read
 * or write, and the last value set is remembered per direction to save system calls.
 */
#include "tls_server_end.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <utility>

#include "tls_identity.h"

namespace testlib {

tls_server_end::tls_server_end(SSL_CTX* ctx, unique_fd fd)
    : fd_(std::move(fd)), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.get()) != 1 || SSL_accept(ssl_) != 1) {
        SSL_free(ssl_);
        throw std::runtime_error("server handshake: " + openssl_errors());
    }
}

// Sends the closing alert while the descriptor is still open: fd_ closes it only after this body
// has run.
tls_server_end::~tls_server_end() {
    (void)SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ERR_clear_error();
}

void tls_server_end::bound_waits(int option, milliseconds timeout, milliseconds& current) {
    if (timeout == current) {
        return;
    }
    // A zero timeval means no limit to the socket, which is how forever is expressed; 1500 ms
    // becomes 1 s and 500000 us.
    const long ms = timeout < milliseconds(0) ? 0 : static_cast<long>(timeout.count());
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    (void)setsockopt(fd_.get(), SOL_SOCKET, option, &tv, sizeof tv);
    current = timeout;
}

ssize_t tls_server_end::read_some(void* buf, size_t count, milliseconds timeout) {
    bound_waits(SO_RCVTIMEO, timeout, read_bound_);
    size_t n = 0;
    int ret = SSL_read_ex(ssl_, buf, count, &n);
    if (ret == 1) {
        return static_cast<ssize_t>(n);
    }
    int error = SSL_get_error(ssl_, ret);
    // Cleared only after SSL_get_error, which consults the queue; leftovers could distort the
    // verdict on a later call.
    ERR_clear_error();
    return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;  // the end of the stream, or a failure
}

bool tls_server_end::send(iovec* iov, int iovcnt, milliseconds timeout) {
    bound_waits(SO_SNDTIMEO, timeout, write_bound_);
    for (int i = 0; i < iovcnt; ++i) {
        size_t n = 0;
        if (iov[i].iov_len > 0 && SSL_write_ex(ssl_, iov[i].iov_base, iov[i].iov_len, &n) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

std::string tls_server_end::agreed() const {
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

}  // namespace testlib
