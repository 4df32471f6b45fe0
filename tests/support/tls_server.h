// A TLS server on 127.0.0.1 or ::1 for the end-to-end tests: a key and a self-signed certificate
// made afresh, the server's end of a TLS connection read and written under deadlines with
// control over how bytes are cut into records, and servers that break the handshake off.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"
#include "support/peer_stream.h"

namespace e2e {

enum class key_kind { ec_p256, rsa_2048 };

// A private key and a self-signed certificate for it (CN "tarnwick test").
class test_certificate {
  public:
    explicit test_certificate(key_kind kind = key_kind::ec_p256, bool expired = false);
    ~test_certificate();
    test_certificate(const test_certificate&) = delete;
    test_certificate& operator=(const test_certificate&) = delete;

    [[nodiscard]] bool ok() const { return key_ != nullptr && cert_ != nullptr; }
    [[nodiscard]] EVP_PKEY* key() const { return key_; }
    [[nodiscard]] X509* cert() const { return cert_; }
    // The key's fingerprint as a trust file holds it: SHA-1 of the DER public key, upper-case
    // hex pairs joined by colons.
    [[nodiscard]] std::string fingerprint() const;
    // The certificate and the key in PEM, one after the other (as socat's cert= takes them).
    [[nodiscard]] std::string pem() const;
    // The certificate alone in PEM.
    [[nodiscard]] std::string certificate_pem() const;

  private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

// The server's end of one TLS connection.
class tls_peer {
  public:
    tls_peer();
    ~tls_peer();
    tls_peer(tls_peer&&) noexcept;
    tls_peer& operator=(tls_peer&&) noexcept;

    explicit operator bool() const;
    // Why the handshake failed, for a failure message; empty otherwise.
    [[nodiscard]] const std::string& failure() const { return failure_; }
    // The protocol version agreed ("TLSv1.3").
    [[nodiscard]] std::string version() const;

    // Writes the bytes in one SSL_write (as many records as they need, each full but the last).
    bool send(std::string_view bytes, milliseconds timeout = default_timeout);
    // Writes each piece in an SSL_write of its own, so each is one record (or more).
    bool send_in_records(const std::vector<std::string>& pieces,
                         milliseconds timeout = default_timeout);
    // Reads until n bytes of data have arrived, the stream ends or the timeout passes.
    std::string receive(size_t n, milliseconds timeout = default_timeout);
    // Reads until the stream ends or the timeout passes.
    std::string receive_all(milliseconds timeout = default_timeout);
    [[nodiscard]] bool at_eof() const;
    // Whether the stream ended with the client's close_notify (not just the TCP end).
    [[nodiscard]] bool got_close_notify() const;
    // How many records of data the client has sent so far (those read in).
    [[nodiscard]] int records_received() const;

    // Writes bytes on the TCP connection itself, past TLS.
    bool send_raw(std::string_view bytes, milliseconds timeout = default_timeout);
    // Sends close_notify (and goes on reading).
    void close_notify();
    // Closes the TCP connection without a close_notify.
    void close();

  private:
    friend class tls_listener;
    struct state;
    std::unique_ptr<state> s_;
    std::string failure_;
};

struct tls_server_options {
    int min_version = 0;  // TLS1_1_VERSION etc.; 0 for the library's choice
    int max_version = 0;
};

// A listening socket on 127.0.0.1 (or ::1) that completes TLS handshakes with one
// certificate.
class tls_listener {
  public:
    // On a port chosen by the system unless one is given; ok() is false when it cannot be had.
    explicit tls_listener(const test_certificate& cert, tls_server_options options = {},
                          uint16_t port = 0, loopback on = loopback::ipv4);
    ~tls_listener();
    tls_listener(const tls_listener&) = delete;
    tls_listener& operator=(const tls_listener&) = delete;

    [[nodiscard]] bool ok() const { return ctx_ != nullptr && tcp_.ok(); }
    [[nodiscard]] uint16_t port() const { return tcp_.port(); }
    // The TCP listener, for a connection taken without TLS.
    loopback_listener& tcp() { return tcp_; }

    // The next connection, its handshake completed (with another certificate when one is
    // given); empty (with failure()) when none comes or the handshake fails within the timeout.
    tls_peer accept(milliseconds timeout = default_timeout,
                    const test_certificate* other = nullptr);

    // The next connection: reads the client's first flight, answers with the first
    // server_bytes bytes of a real server flight and closes. false when no connection came or
    // the flight was not produced.
    bool accept_and_cut_handshake(size_t server_bytes, milliseconds timeout = default_timeout);

  private:
    loopback_listener tcp_;
    SSL_CTX* ctx_ = nullptr;
};

// The fingerprint of a certificate in PEM as the openssl commands of the deployment guide
// give it (`openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst
// -sha1 -c`), in upper case; empty when they cannot be run.
std::string fingerprint_by_openssl_commands(const std::string& certificate_pem);

}  // namespace e2e
