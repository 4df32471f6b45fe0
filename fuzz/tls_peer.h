// The server's end of a TLS connection for the relay fuzzer, held in memory: OpenSSL reads the
// records the fuzzer feeds it and writes its own into a buffer that the fuzzer sends when the
// socket takes them. So the server end never waits, reads only when its peer chooses to (a peer
// that holds its reading takes nothing off the socket) and paces its records as a plain peer
// paces its bytes.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tls_peer {

// What a read found at the end of the records fed so far.
enum class input_state { open, ended, failed };

class server_end {
  public:
    // A server session of ctx, its input and output in memory. ok() is false when OpenSSL
    // could not make it.
    explicit server_end(SSL_CTX* ctx) : ssl_(SSL_new(ctx)) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (ssl_ == nullptr || in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            return;
        }
        // An empty input asks for more rather than ending the stream, until feed_end().
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl_, in, out);
        SSL_set_accept_state(ssl_);
        // The filter's socket may end without close_notify: that ends the input as it does.
        SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        ok_ = true;
    }
    ~server_end() { SSL_free(ssl_); }
    server_end(const server_end&) = delete;
    server_end& operator=(const server_end&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }

    // Takes bytes the filter sent.
    void feed(std::string_view raw) {
        if (!raw.empty()) {
            (void)BIO_write(SSL_get_rbio(ssl_), raw.data(), static_cast<int>(raw.size()));
        }
    }
    // The filter's end of the socket has ended: no bytes follow what was fed.
    void feed_end() { BIO_set_mem_eof_return(SSL_get_rbio(ssl_), 0); }

    // Goes on with the handshake as far as what was fed allows: true once it is complete.
    // A failure sets error().
    bool handshake() {
        ERR_clear_error();
        const int ret = SSL_do_handshake(ssl_);
        collect();
        if (ret == 1) {
            return true;
        }
        if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) {
            failed("handshake");
        }
        return false;
    }

    // Decrypts what was fed, appending its data to out: whether the input is still open,
    // has ended (close_notify or the socket's end), or has failed (error() says why).
    input_state read(std::string& out) {
        for (;;) {
            ERR_clear_error();
            char buf[16384];
            size_t n = 0;
            const int ret = SSL_read_ex(ssl_, buf, sizeof buf, &n);
            collect();
            if (ret == 1) {
                out.append(buf, n);
                continue;
            }
            const int error = SSL_get_error(ssl_, ret);
            if (error == SSL_ERROR_WANT_READ) {
                return input_state::open;
            }
            if (error == SSL_ERROR_ZERO_RETURN) {
                return input_state::ended;
            }
            failed("read");
            return input_state::failed;
        }
    }

    // Makes records of data.
    void write(std::string_view data) {
        ERR_clear_error();
        size_t n = 0;
        if (!data.empty() && SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
            failed("write");
        }
        collect();
    }

    // Asks the filter to update its keys, as a server may at any time: the filter owes it an
    // answer, which it must send whatever else waits.
    void request_key_update() {
        ERR_clear_error();
        if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) {
            failed("key update");
        }
        collect();
    }

    // Ends the server's output with close_notify; it reads on.
    void close_notify() {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
        collect();
    }

    // The records waiting for the socket; the caller erases what it has sent.
    std::string& pending() { return pending_; }
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    // Moves the records OpenSSL has made into pending().
    void collect() {
        BIO* out = SSL_get_wbio(ssl_);
        char buf[16384];
        int n = 0;
        while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    void failed(std::string_view what) {
        if (error_.empty()) {
            char reason[256] = "no reason given";
            if (const unsigned long code = ERR_get_error(); code != 0) {
                ERR_error_string_n(code, reason, sizeof reason);
            }
            error_ = std::string(what) + ": " + reason;
        }
        ERR_clear_error();
    }

    SSL* ssl_;
    bool ok_ = false;
    std::string pending_;
    std::string error_;
};

}  // namespace tls_peer
