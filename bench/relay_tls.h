// TLS on the benchmark's server side: the trust file that trusts the server's key for tarnwick,
// and the server's end of each TLS connection as a channel.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "fd.h"
#include "relay_stream.h"
#include "tls_identity.h"

// A trust file in a directory of its own that trusts the identity for 127.0.0.1:port, named
// by P4TRUST in this process's environment (and so in every relay's) while it lives.
class trust_file {
  public:
    trust_file(const testlib::tls_identity& id, uint16_t port);
    ~trust_file();
    trust_file(const trust_file&) = delete;
    trust_file& operator=(const trust_file&) = delete;

  private:
    std::string dir_;
    std::string path_;
};

// The server's end of one accepted connection, its handshake done (the socket blocking).
class tls_server_channel final : public channel {
  public:
    // Throws std::runtime_error when the handshake fails.
    tls_server_channel(SSL_CTX* ctx, testlib::unique_fd fd);
    ~tls_server_channel() override;

    ssize_t read_some(void* buf, size_t count) override;
    // Each buffer in one SSL_write.
    bool write_all(iovec* iov, int iovcnt) override;

    // The protocol and cipher agreed, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
    [[nodiscard]] std::string agreed() const;

  private:
    testlib::unique_fd fd_;
    SSL* ssl_;
};
