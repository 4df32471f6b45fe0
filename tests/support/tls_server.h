// A TLS server on 127.0.0.1 or ::1 for the end-to-end tests: the server's end of a TLS
// connection, read and written under deadlines with control over how bytes are cut into
// records, and servers that break the handshake off. TLS runs over a testlib stream through
// memory BIOs, so that the socket is read and written only with the stream's deadlines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/filter_process.h"
#include "tls_identity.h"

namespace e2e {

using testlib::key_kind;
using testlib::tls_identity;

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

    // Writes the bytes in one SSL_write: as many records as they need, each full but the last.
    bool send(std::string_view bytes, milliseconds timeout = default_timeout);
    // Writes each piece in an SSL_write of its own, so that each is a record (or more).
    bool send_in_records(const std::vector<std::string>& pieces,
                         milliseconds timeout = default_timeout);
    // Writes each piece as a record of its own (or more), and then, with a ticket, a TLS 1.3
    // session ticket (a record that carries no data), all of them in one send: they arrive
    // together.
    bool send_together(const std::vector<std::string>& pieces, bool ticket = false,
                       milliseconds timeout = default_timeout);
    // Writes bytes on the TCP connection itself, past TLS.
    bool send_raw(std::string_view bytes, milliseconds timeout = default_timeout);
    // Reads until n bytes of data have arrived, the stream ends or the timeout passes.
    std::string receive(size_t n, milliseconds timeout = default_timeout);
    // Reads until the stream ends or the timeout passes.
    std::string receive_all(milliseconds timeout = default_timeout);
    [[nodiscard]] bool at_eof() const;
    // Whether the stream ended with the client's close_notify (not just the TCP end).
    [[nodiscard]] bool got_close_notify() const;
    // How many records of data the client has sent so far (of those read in).
    [[nodiscard]] int records_received() const;

    // Asks the client for count key updates (TLS 1.3), each a record that carries no data,
    // then writes the bytes as data, all in one send.
    bool request_key_updates(int count, std::string_view then = {},
                             milliseconds timeout = default_timeout);
    // Sends a HelloRequest (TLS 1.2), asking the client to renegotiate, then the bytes as
    // data, in one send.
    bool request_renegotiation(std::string_view then = {}, milliseconds timeout = default_timeout);
    // Reads (keeping the data for receive) until done() holds or the timeout passes; whether
    // it holds.
    bool read_until(const std::function<bool()>& done, milliseconds timeout = default_timeout);
    // What the client has answered: its key updates (TLS 1.3), and its no_renegotiation
    // alerts (TLS 1.2), of the records read in.
    [[nodiscard]] int key_updates_received() const;
    [[nodiscard]] int renegotiation_refusals_received() const;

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
    // OpenSSL's cipher list for TLS 1.2 and before ("AES128-SHA"); empty for its default.
    std::string ciphers = {};
    // Another identity presented when the client names this server (SNI), and the name.
    const tls_identity* named = nullptr;
    std::string name = {};
};

// A listening socket on 127.0.0.1 (or ::1) that completes TLS handshakes with one identity.
class tls_listener {
  public:
    // On a port chosen by the system unless one is given; ok() is false when it cannot be had.
    explicit tls_listener(const tls_identity& id, const tls_server_options& options = {},
                          uint16_t port = 0, loopback on = loopback::ipv4);

    [[nodiscard]] bool ok() const { return ctx_ != nullptr && tcp_.ok(); }
    [[nodiscard]] uint16_t port() const { return tcp_.port(); }
    // The TCP listener, for a connection taken without TLS.
    loopback_listener& tcp() { return tcp_; }

    // The next connection, its handshake completed (with another identity when one is given);
    // empty (with failure()) when none comes or the handshake fails within the timeout.
    tls_peer accept(milliseconds timeout = default_timeout, const tls_identity* other = nullptr);

    // The next connection: reads the client's first flight, answers with the first
    // server_bytes bytes of a real server flight and closes. false when no connection came or
    // the flight was not produced.
    bool accept_and_cut_handshake(size_t server_bytes, milliseconds timeout = default_timeout);
    // The same, but the connection stays open, silent, for as long as the test holds it; an
    // empty stream when no connection came or the flight was not produced.
    peer_stream accept_and_stall_handshake(size_t server_bytes,
                                           milliseconds timeout = default_timeout);

  private:
    // The server name callback: presents the named identity to a client that names it.
    static int present_named(SSL* ssl, int* alert, void* arg);

    loopback_listener tcp_;
    testlib::ssl_ctx_ptr ctx_;
    const tls_identity* named_ = nullptr;
    std::string name_;
};

// TLS listeners on one port of both loopback addresses, one identity on each.
struct loopback_pair {
    std::optional<tls_listener> v4;  // on 127.0.0.1
    std::optional<tls_listener> v6;  // on ::1, the same port

    [[nodiscard]] bool ok() const { return v4 && v4->ok() && v6 && v6->ok(); }
};

// Listeners on a port free on both addresses (a few ports tried); check ok().
loopback_pair listen_on_both_loopbacks(const tls_identity& on_v4, const tls_identity& on_v6);

// The fingerprint of a certificate in PEM as the openssl commands of the deployment guide
// give it (`openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst
// -sha1 -c`), in upper case; empty when they cannot be run.
std::string fingerprint_by_openssl_commands(const std::string& certificate_pem);

}  // namespace e2e
