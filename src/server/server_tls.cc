#include "base/config.h"

#include "server/server_tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/diag.h"

namespace {

struct ctx_deleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

struct openssl_deleter {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// The events to wait for on the socket after an OpenSSL call that returned with this error;
// 0 for any other error.
short events_asked(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) {
        return POLLIN;
    }
    if (ssl_error == SSL_ERROR_WANT_WRITE) {
        return POLLOUT;
    }
    return 0;
}

// The output side of a connection: a BIO that appends what OpenSSL writes (whole records)
// to a buffer, which goes to the socket when the stream sends it.
int output_write(BIO* bio, const char* data, size_t size, size_t* written) {
    auto* buffer = static_cast<std::vector<unsigned char>*>(BIO_get_data(bio));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    buffer->insert(buffer->end(), bytes, bytes + size);
    *written = size;
    return 1;
}

long output_ctrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // the buffer goes to the socket when the stream says so
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
            return static_cast<long>(
                static_cast<std::vector<unsigned char>*>(BIO_get_data(bio))->size());
        default:
            return 0;
    }
}

int output_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

struct bio_method_deleter {
    void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// A new output BIO appending to buffer; nullptr when OpenSSL has no memory.
BIO* new_output(std::vector<unsigned char>* buffer) {
    static const std::unique_ptr<BIO_METHOD, bio_method_deleter> method([] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwick output");
        if (m != nullptr && (BIO_meth_set_write_ex(m, output_write) != 1 ||
                             BIO_meth_set_ctrl(m, output_ctrl) != 1 ||
                             BIO_meth_set_create(m, output_create) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }());
    BIO* bio = method ? BIO_new(method.get()) : nullptr;
    if (bio != nullptr) {
        BIO_set_data(bio, buffer);
    }
    return bio;
}

// Sends as much of the buffered records as the socket takes now, without waiting, and keeps
// the rest; with more, the system is told that more follows (MSG_MORE). The number of sends
// made is added to sends. false on failure, with errno set.
bool send_now(int fd, std::vector<unsigned char>& buffer, bool more = false, int* sends = nullptr) {
    size_t sent = 0;
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    while (sent < buffer.size()) {
        ssize_t n = send(fd, buffer.data() + sent, buffer.size() - sent, flags);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            if (sends != nullptr) {
                ++*sends;
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            return false;
        }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(sent));
    return true;
}

// Why an OpenSSL call failed: the first reason on OpenSSL's error queue (which is then
// emptied), else the system's error, else the end of the stream.
std::string failure_reason(int ssl_error, int saved_errno) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        if (const char* reason = ERR_reason_error_string(code)) {
            return reason;
        }
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }
    if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) {
        return strerror(saved_errno);
    }
    return "the server closed the connection";
}

}  // namespace

void tls_detail::ssl_deleter::operator()(ssl_st* ssl) const {
    SSL_free(ssl);
}

tls_handshake::tls_handshake(int fd, std::unique_ptr<std::vector<unsigned char>> output,
                             tls_detail::ssl_ptr ssl)
    : fd_(fd), output_(std::move(output)), ssl_(std::move(ssl)) {}

result<tls_handshake> tls_handshake::begin(int fd, const std::string& server_name) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, ctx_deleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return failure{failure_reason(SSL_ERROR_SSL, 0)};
    }
    // No chain, no dates, no renegotiation, no session cache, records read ahead, records
    // written to a buffer of the stream's own: docs/design.md, "The TLS record policy".
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), tls_stream::read_buffer_size);
    tls_detail::ssl_ptr ssl(SSL_new(ctx.get()));
    auto output = std::make_unique<std::vector<unsigned char>>();
    BIO* in = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* out = new_output(output.get());
    if (!ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return failure{failure_reason(SSL_ERROR_SSL, 0)};
    }
    SSL_set_bio(ssl.get(), in, out);
    if (!server_name.empty() && SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1) {
        return failure{failure_reason(SSL_ERROR_SSL, 0)};
    }
    if (!make_nonblocking(fd)) {
        return failure{strerror(errno)};
    }
    return tls_handshake(fd, std::move(output), std::move(ssl));
}

result<short> tls_handshake::step() {
    ERR_clear_error();
    int ret = SSL_connect(ssl_.get());
    int saved_errno = errno;
    int error = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
    short asked = events_asked(error);
    if (ret != 1 && asked == 0) {
        // The alert of the failure goes out if the socket takes it now.
        failure why{failure_reason(error, saved_errno)};
        (void)send_now(fd_, *output_);
        return why;
    }
    // What the step wrote goes out before the next: the flight, all of it, then the wait.
    if (!send_now(fd_, *output_)) {
        return failure{strerror(errno)};
    }
    if (!output_->empty()) {
        return short{POLLOUT};
    }
    return ret == 1 ? short{0} : asked;
}

std::unique_ptr<tls_stream> tls_handshake::into_stream() && {
    // A stream that ends without close_notify ends as a TCP stream does.
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return std::unique_ptr<tls_stream>(new tls_stream(fd_, std::move(output_), std::move(ssl_)));
}

tls_stream::tls_stream(int fd, std::unique_ptr<std::vector<unsigned char>> output,
                       tls_detail::ssl_ptr ssl)
    : fd_(fd), output_(std::move(output)), ssl_(std::move(ssl)) {}

tls_stream::~tls_stream() {
    if (failure_errno_ != 0) {
        return;
    }
    // close_notify goes out only if the socket takes it now.
    ERR_clear_error();
    if (!close_notify_made_) {
        (void)SSL_shutdown(ssl_.get());
    }
    (void)::send_now(fd_, *output_);
    ERR_clear_error();
}

std::string tls_stream::fingerprint() const {
    const X509* cert = SSL_get0_peer_certificate(ssl_.get());
    if (cert == nullptr) {
        return {};
    }
    unsigned char* der = nullptr;
    int der_size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    std::unique_ptr<unsigned char, openssl_deleter> owned(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (der_size <= 0 || EVP_Digest(der, static_cast<size_t>(der_size), digest, &digest_size,
                                    EVP_sha1(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < digest_size; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xF];
    }
    return text;
}

ssize_t tls_stream::failed() const {
    errno = failure_errno_;
    return -1;
}

bool tls_stream::send_now(bool more) {
    if (failure_errno_ != 0) {
        return false;
    }
    if (!::send_now(fd_, *output_, more, &sends_since_empty_)) {
        failure_errno_ = errno != 0 ? errno : EIO;
        return false;
    }
    if (!output_->empty()) {
        return true;
    }
    if (sends_since_empty_ > 1) {
        // The last, small segment of records sent in parts goes out at once.
        int on = 1;
        int off = 0;
        (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    }
    sends_since_empty_ = 0;
    if (shut_down_when_sent_) {
        shut_down_when_sent_ = false;
        (void)::shutdown(fd_, SHUT_WR);
    }
    return true;
}

bool tls_stream::send_answers() {
    // The answer to a key update the server asked for is written now, not with the next data.
    if (failure_errno_ == 0 && !close_notify_made_ &&
        SSL_get_key_update_type(ssl_.get()) != SSL_KEY_UPDATE_NONE &&
        SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
        (void)SSL_do_handshake(ssl_.get());
    }
    ERR_clear_error();
    if (!send_now()) {
        return false;
    }
    // Answers to a server that reads nothing are not kept without end.
    if (output_->size() > max_pending_output) {
        failure_errno_ = ENOBUFS;
        return false;
    }
    return true;
}

bool tls_stream::send_pending_output() {
    if (!send_answers()) {
        errno = failure_errno_;
        return false;
    }
    return true;
}

bool tls_stream::only_waits(int ret, const char* call) {
    const int error = SSL_get_error(ssl_.get(), ret);
    const int saved_errno = errno;
    // What the call made (an answer to a key update, an alert) goes out first.
    if (!send_answers()) {
        return false;
    }
    if (events_asked(error) != 0) {
        return true;
    }
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && saved_errno == 0)) {
        return false;  // the end of the stream
    }
    if (error == SSL_ERROR_SYSCALL) {
        failure_errno_ = saved_errno;
    } else {
        // A protocol error (a record that does not decrypt, an alert from the server).
        errmsg("%s failed: %s\n", call, failure_reason(error, saved_errno).c_str());
        failure_errno_ = EPROTO;
    }
    ERR_clear_error();
    return false;
}

ssize_t tls_stream::read_some(void* buf, size_t count) {
    if (failure_errno_ != 0) {
        return failed();
    }
    ERR_clear_error();
    size_t n = 0;
    const int ret = SSL_read_ex(ssl_.get(), buf, count, &n);
    if (ret == 1) {
        return send_answers() ? static_cast<ssize_t>(n) : failed();
    }
    if (only_waits(ret, "SSL_read()")) {
        errno = EAGAIN;
        return -1;
    }
    return failure_errno_ != 0 ? failed() : 0;
}

bool tls_stream::has_input_without_waiting(bool descriptor_ready) {
    if (failure_errno_ != 0 || SSL_pending(ssl_.get()) > 0) {
        return true;
    }
    if (!descriptor_ready && SSL_has_pending(ssl_.get()) != 1) {
        return false;  // nothing held, and the socket has not shown anything
    }
    ERR_clear_error();
    unsigned char byte = 0;
    size_t n = 0;
    const int ret = SSL_peek_ex(ssl_.get(), &byte, 1, &n);
    // All the socket had is taken and none of it was data: what it asked for goes out now,
    // or when the socket is writable. Otherwise data, the end or a failure, for the read.
    return ret == 1 || !only_waits(ret, "SSL_read()");
}

bool tls_stream::make_records(const void* buf, size_t count) {
    ERR_clear_error();
    size_t written = 0;
    const int ret = SSL_write_ex(ssl_.get(), buf, count, &written);
    if (ret == 1) {
        return true;
    }
    // The output is a buffer, which never has to be waited for: whatever the call asks, it
    // has failed (after close_notify, as a write to a closed stream).
    (void)only_waits(ret, "SSL_write()");
    if (failure_errno_ == 0) {
        failure_errno_ = EPIPE;
    }
    return false;
}

ssize_t tls_stream::write_some(const iovec* iov, int iovcnt) {
    if (failure_errno_ != 0 || !send_now()) {
        return failed();
    }
    if (output_->size() >= flush_size) {
        errno = EAGAIN;
        return -1;
    }
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
        total += iov[i].iov_len;
    }
    // Full records, gathered or straight from a piece, only the last one short; sent once
    // flush_size bytes of them wait (docs/design.md, "The TLS record policy").
    size_t taken = 0;
    size_t gathered = 0;
    for (int i = 0; i < iovcnt; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(iov[i].iov_base);
        size_t left = iov[i].iov_len;
        while (left > 0) {
            if (gathered == 0 && left >= record_size) {
                const size_t run = std::min(left - left % record_size, flush_size);
                if (!make_records(bytes, run)) {
                    return taken > 0 ? static_cast<ssize_t>(taken) : failed();
                }
                taken += run;
                bytes += run;
                left -= run;
            } else {
                if (!record_) {
                    record_ = std::make_unique_for_overwrite<unsigned char[]>(record_size);
                }
                const size_t take = std::min(left, record_size - gathered);
                std::memcpy(record_.get() + gathered, bytes, take);
                gathered += take;
                bytes += take;
                left -= take;
                if (gathered == record_size) {
                    if (!make_records(record_.get(), gathered)) {
                        return taken > 0 ? static_cast<ssize_t>(taken) : failed();
                    }
                    taken += gathered;
                    gathered = 0;
                }
            }
            if (output_->size() >= flush_size) {
                if (!send_now(taken + gathered < total)) {
                    return taken > 0 ? static_cast<ssize_t>(taken) : failed();
                }
                if (!output_->empty()) {
                    return static_cast<ssize_t>(taken);  // the socket is full
                }
            }
        }
    }
    if (gathered > 0) {
        if (!make_records(record_.get(), gathered)) {
            return taken > 0 ? static_cast<ssize_t>(taken) : failed();
        }
        taken += gathered;
    }
    (void)send_now();  // a failure is reported by the next call
    return static_cast<ssize_t>(taken);
}

bool tls_stream::end_output() {
    if (failure_errno_ != 0) {
        errno = failure_errno_;
        return false;
    }
    ERR_clear_error();
    (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
    close_notify_made_ = true;
    shut_down_when_sent_ = true;
    return send_now();
}

void tls_stream::release_idle_memory(std::chrono::milliseconds /*idle_for*/) {
    record_.reset();
    if (output_->empty()) {
        std::vector<unsigned char>().swap(*output_);
        (void)SSL_free_buffers(ssl_.get());
    }
}
