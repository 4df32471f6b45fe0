#include "support/tls_server.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "support/filter_process.h"

namespace e2e {

namespace {

int poll_timeout(deadline until) {
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits as an OpenSSL call's error asks; false for another error or at the deadline.
bool wait_as_asked(int fd, int ssl_error, deadline until) {
    short events = 0;
    if (ssl_error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
    } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
    } else {
        return false;
    }
    for (;;) {
        pollfd pfd{fd, events, 0};
        int ready = poll(&pfd, 1, poll_timeout(until));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

std::string hex_pairs(const unsigned char* bytes, size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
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

// Counts the records of data the client sends, once the handshake is over (in TLS 1.3 by
// the inner content type, as every protected record is "application data" outside).
void count_records(int write_p, int /*version*/, int content_type, const void* buf, size_t len,
                   SSL* ssl, void* arg) {
    if (write_p != 0 || len < 1 || SSL_is_init_finished(ssl) == 0) {
        return;
    }
    const int wanted =
        SSL_version(ssl) == TLS1_3_VERSION ? SSL3_RT_INNER_CONTENT_TYPE : SSL3_RT_HEADER;
    if (content_type == wanted &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA) {
        ++*static_cast<int*>(arg);
    }
}

}  // namespace

test_certificate::test_certificate(key_kind kind, bool expired) {
    key_ = kind == key_kind::ec_p256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    cert_ = X509_new();
    if (key_ == nullptr || cert_ == nullptr) {
        return;
    }
    static long serial = 1;
    const long day = 24 * 60 * 60;
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert_), expired ? -2 * day : -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), expired ? -day : day);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tarnwick test"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) {
        X509_free(cert_);
        cert_ = nullptr;
    }
}

test_certificate::~test_certificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::string test_certificate::fingerprint() const {
    unsigned char* der = nullptr;
    int size = i2d_PUBKEY(X509_get0_pubkey(cert_), &der);
    if (size <= 0) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t digest_size = 0;
    int ok = EVP_Q_digest(nullptr, "SHA1", nullptr, der, static_cast<size_t>(size), digest,
                          &digest_size);
    OPENSSL_free(der);
    return ok == 1 ? hex_pairs(digest, digest_size) : std::string();
}

std::string test_certificate::certificate_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    std::string text = bio_text(bio);
    BIO_free(bio);
    return text;
}

std::string test_certificate::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    std::string text = certificate_pem() + bio_text(bio);
    BIO_free(bio);
    return text;
}

struct tls_peer::state {
    peer_stream tcp;
    SSL* ssl = nullptr;
    std::string buffer;
    bool eof = false;
    bool close_notify = false;
    int records = 0;

    ~state() { SSL_free(ssl); }

    // Reads what has arrived into the buffer; false when it must wait and the deadline passed.
    bool fill(deadline until) {
        char chunk[65536];
        for (;;) {
            size_t n = 0;
            int ret = SSL_read_ex(ssl, chunk, sizeof chunk, &n);
            if (ret == 1) {
                buffer.append(chunk, n);
                return true;
            }
            int error = SSL_get_error(ssl, ret);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!wait_as_asked(tcp.fd(), error, until)) {
                    return false;
                }
                continue;
            }
            close_notify = error == SSL_ERROR_ZERO_RETURN;
            eof = true;
            ERR_clear_error();
            return true;
        }
    }
};

tls_peer::tls_peer() = default;
tls_peer::~tls_peer() = default;
tls_peer::tls_peer(tls_peer&&) noexcept = default;
tls_peer& tls_peer::operator=(tls_peer&&) noexcept = default;

tls_peer::operator bool() const {
    return s_ != nullptr;
}

std::string tls_peer::version() const {
    return s_ ? SSL_get_version(s_->ssl) : "";
}

bool tls_peer::send(std::string_view bytes, milliseconds timeout) {
    if (!s_) {
        return false;
    }
    sigpipe_blocked guard;
    deadline until = deadline_after(timeout);
    for (;;) {
        size_t n = 0;
        int ret = SSL_write_ex(s_->ssl, bytes.data(), bytes.size(), &n);
        if (ret == 1) {
            return true;
        }
        if (!wait_as_asked(s_->tcp.fd(), SSL_get_error(s_->ssl, ret), until)) {
            ERR_clear_error();
            return false;
        }
    }
}

bool tls_peer::send_in_records(const std::vector<std::string>& pieces, milliseconds timeout) {
    deadline until = deadline_after(timeout);
    return std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
        return send(piece, std::chrono::duration_cast<milliseconds>(
                               until - std::chrono::steady_clock::now()));
    });
}

std::string tls_peer::receive(size_t n, milliseconds timeout) {
    if (!s_) {
        return {};
    }
    deadline until = deadline_after(timeout);
    while (s_->buffer.size() < n && !s_->eof && s_->fill(until)) {
    }
    std::string head = s_->buffer.substr(0, n);
    s_->buffer.erase(0, head.size());
    return head;
}

std::string tls_peer::receive_all(milliseconds timeout) {
    if (!s_) {
        return {};
    }
    deadline until = deadline_after(timeout);
    while (!s_->eof && s_->fill(until)) {
    }
    return std::exchange(s_->buffer, {});
}

bool tls_peer::at_eof() const {
    return s_ && s_->eof;
}

bool tls_peer::got_close_notify() const {
    return s_ && s_->close_notify;
}

int tls_peer::records_received() const {
    return s_ ? s_->records : 0;
}

bool tls_peer::send_raw(std::string_view bytes, milliseconds timeout) {
    return s_ && s_->tcp.send(bytes, timeout);
}

void tls_peer::close_notify() {
    if (s_) {
        sigpipe_blocked guard;
        (void)SSL_shutdown(s_->ssl);
        ERR_clear_error();
    }
}

void tls_peer::close() {
    s_.reset();
}

tls_listener::tls_listener(const test_certificate& cert, tls_server_options options, uint16_t port,
                           loopback on)
    : tcp_(port, on), ctx_(SSL_CTX_new(TLS_server_method())) {
    if (ctx_ == nullptr) {
        return;
    }
    if (options.min_version != 0 && options.min_version < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(ctx_, 0);  // lets the library speak versions before 1.2
    }
    if (SSL_CTX_use_certificate(ctx_, cert.cert()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, cert.key()) != 1 ||
        (options.min_version != 0 &&
         SSL_CTX_set_min_proto_version(ctx_, options.min_version) != 1) ||
        (options.max_version != 0 &&
         SSL_CTX_set_max_proto_version(ctx_, options.max_version) != 1)) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    ERR_clear_error();
}

tls_listener::~tls_listener() {
    SSL_CTX_free(ctx_);
}

tls_peer tls_listener::accept(milliseconds timeout, const test_certificate* other) {
    tls_peer peer;
    deadline until = deadline_after(timeout);
    peer_stream tcp = tcp_.accept(timeout);
    if (!tcp || ctx_ == nullptr) {
        peer.failure_ = "no connection";
        return peer;
    }
    auto s = std::make_unique<tls_peer::state>();
    s->tcp = std::move(tcp);
    s->ssl = SSL_new(ctx_);
    if (other != nullptr) {
        SSL_use_certificate(s->ssl, other->cert());
        SSL_use_PrivateKey(s->ssl, other->key());
    }
    int flags = fcntl(s->tcp.fd(), F_GETFL);
    (void)fcntl(s->tcp.fd(), F_SETFL, flags | O_NONBLOCK);
    SSL_set_fd(s->ssl, s->tcp.fd());
    SSL_set_msg_callback(s->ssl, count_records);
    SSL_set_msg_callback_arg(s->ssl, &s->records);
    sigpipe_blocked guard;
    for (;;) {
        int ret = SSL_accept(s->ssl);
        if (ret == 1) {
            break;
        }
        int error = SSL_get_error(s->ssl, ret);
        if (!wait_as_asked(s->tcp.fd(), error, until)) {
            peer.failure_ = "handshake failed: " + openssl_errors();
            return peer;
        }
    }
    peer.s_ = std::move(s);
    return peer;
}

bool tls_listener::accept_and_cut_handshake(size_t server_bytes, milliseconds timeout) {
    deadline until = deadline_after(timeout);
    peer_stream tcp = tcp_.accept(timeout);
    if (!tcp || ctx_ == nullptr) {
        return false;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_accept_state(ssl.get());
    while (BIO_ctrl_pending(out) == 0) {
        pump_until(
            {&tcp}, [&] { return !tcp.buffered().empty() || tcp.at_eof(); }, until);
        std::string got = tcp.take(tcp.buffered().size());
        if (got.empty()) {
            return false;
        }
        BIO_write(in, got.data(), static_cast<int>(got.size()));
        (void)SSL_do_handshake(ssl.get());
    }
    std::string flight = bio_text(out);
    ERR_clear_error();
    return tcp.send(flight.substr(0, server_bytes), timeout);
}

std::string fingerprint_by_openssl_commands(const std::string& certificate_pem) {
    spawn_options options;
    options.program = "/bin/sh";
    options.args = {"-c",
                    "openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | "
                    "openssl dgst -sha1 -c"};
    filter_process sh(std::move(options));
    sh.write_stdin(certificate_pem);
    sh.close_stdin();
    exit_report r = sh.wait();
    size_t at = r.out.find("= ");
    if (r.status != 0 || at == std::string::npos) {
        return {};
    }
    std::string digest = r.out.substr(at + 2);
    while (!digest.empty() && std::isspace(static_cast<unsigned char>(digest.back()))) {
        digest.pop_back();
    }
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return digest;
}

}  // namespace e2e
