// The server's end of one TLS connection on a blocking socket, read into the caller's buffer
// and written from the caller's buffers without a copy of its own: for a server that must stay
// far from being the bottleneck (the benchmark's). The tests' TLS server, which cuts records
// as a test asks, is tests/support/tls_server.h.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "fd.h"
#include "stream.h"

namespace testlib {

class tls_server_end {
  public:
    // Completes the handshake on an accepted connection; throws std::runtime_error when it
    // fails.
    tls_server_end(SSL_CTX* ctx, unique_fd fd);
    ~tls_server_end();
    tls_server_end(const tls_server_end&) = delete;
    tls_server_end& operator=(const tls_server_end&) = delete;

    // Takes at most count bytes of data into buf: the number taken, 0 at the end of the
    // stream, -1 on failure or when a wait on the socket outlasts the timeout (forever: none).
    ssize_t read_some(void* buf, size_t count, milliseconds timeout = default_timeout);
    // Writes each buffer in one SSL_write; false on failure or when a wait on the socket
    // outlasts the timeout.
    bool send(iovec* iov, int iovcnt, milliseconds timeout = default_timeout);

    // The protocol and cipher agreed, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
    [[nodiscard]] std::string agreed() const;

  private:
    // Bounds each wait of the socket in the direction (SO_RCVTIMEO or SO_SNDTIMEO); set only
    // when it changes.
    void bound_waits(int option, milliseconds timeout, milliseconds& current);

    unique_fd fd_;
    SSL* ssl_;
    milliseconds read_bound_ = forever;
    milliseconds write_bound_ = forever;
};

}  // namespace testlib
