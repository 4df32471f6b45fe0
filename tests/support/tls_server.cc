/*
 * Plays the server's side of TLS for a test, with OpenSSL working on two memory BIOs while the
 * socket is read and written apart from it. Handshakes, reads and plain sends go through drive(),
 * which sends what OpenSSL wrote and feeds it what it waits for; functions that must put several
 * messages into one send write them first and flush once. The listener accepts a TCP connection,
 * builds a state around it and hands that to a tls_peer once the handshake is done. Decrypted data
 * gathers in the state until a receive call takes it.
 */
#include "support/tls_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace e2e {

namespace {

// What the peer's OpenSSL calls come to.
enum class outcome { done, failed, closed, timed_out };

// Never negative: a deadline already passed gives 0, so a chain of calls can share one deadline.
milliseconds left_until(deadline until) {
    auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    return std::max(left, milliseconds(0));
}

std::string take_bio(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The pointer is into the BIO's own buffer, so the bytes are copied before the reset discards
    // them.
    std::string text = size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
    (void)BIO_reset(bio);
    return text;
}

// What the client has sent since the handshake, of the records read in.
struct client_counts {
    int records = 0;                 // records of data
    int key_updates = 0;             // KeyUpdate messages
    int renegotiation_refusals = 0;  // no_renegotiation alerts
};

// Counts what the client sends once the handshake is over (records of data in TLS 1.3 by the
// inner content type, as every protected record is "application data" outside).
void count_records(int write_p, int /*version*/, int content_type, const void* buf, size_t len,
                   SSL* ssl, void* arg) {
    // The callback also runs for what the server writes, which is not counted. One byte is enough
    // to go on, as an inner content type is reported as a single byte.
    if (write_p != 0 || len < 1) {
        return;
    }
    auto* counts = static_cast<client_counts*>(arg);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    // An alert is two bytes, the level and then the description, so the second one is compared.
    if (content_type == SSL3_RT_ALERT && len >= 2 && bytes[1] == SSL_AD_NO_RENEGOTIATION) {
        ++counts->renegotiation_refusals;
    }
    // A key update is read in a handshake state of its own.
    if (content_type == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_KEY_UPDATE) {
        ++counts->key_updates;
    }
    if (SSL_is_init_finished(ssl) == 0) {
        return;
    }
    // Before TLS 1.3 the first byte of the record header is the true type. In TLS 1.3 a session
    // ticket's record and a data record look the same there, and only the inner type tells them
    // apart.
    const int wanted =
        SSL_version(ssl) == TLS1_3_VERSION ? SSL3_RT_INNER_CONTENT_TYPE : SSL3_RT_HEADER;
    if (content_type == wanted && bytes[0] == SSL3_RT_APPLICATION_DATA) {
        ++counts->records;
    }
}

}  // namespace

struct tls_peer::state {
    peer_stream tcp;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // what has come from the client, for OpenSSL to read (owned by ssl)
    BIO* out = nullptr;  // what OpenSSL has written, to go to the client (owned by ssl)
    std::string data;    // decrypted, not yet taken
    bool eof = false;
    bool close_notify = false;
    client_counts counts;

    // SSL_set_bio hands both BIOs to ssl, so the destructor frees ssl alone. The other identity is
    // set on this connection's SSL and not on the context, which stays as it was for later
    // connections.
    state(peer_stream connection, SSL_CTX* ctx, const tls_identity* other)
        : tcp(std::move(connection)), ssl(SSL_new(ctx)) {
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        if (other != nullptr) {
            SSL_use_certificate(ssl, other->cert());
            SSL_use_PrivateKey(ssl, other->key());
        }
        SSL_set_accept_state(ssl);
        SSL_set_msg_callback(ssl, count_records);
        // OpenSSL keeps this address, so a state must stay where it was built. Copying is deleted,
        // and a tls_peer that is moved passes on only the pointer to it.
        SSL_set_msg_callback_arg(ssl, &counts);
    }
    ~state() { SSL_free(ssl); }
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    // Sends what OpenSSL has written.
    bool flush(deadline until) {
        std::string bytes = take_bio(out);
        return bytes.empty() || tcp.send(bytes, left_until(until));
    }

    // Gives OpenSSL what the client has sent, waiting for some; at the end of the stream
    // OpenSSL is told so. false when nothing came by the deadline.
    bool feed(deadline until) {
        std::string got = tcp.receive_some(left_until(until));
        if (!got.empty()) {
            BIO_write(in, got.data(), static_cast<int>(got.size()));
            return true;
        }
        if (tcp.at_eof()) {
            // An empty memory BIO normally answers "retry", which drive() sees as
            // SSL_ERROR_WANT_READ. From here on it answers 0, the end of the stream, once the
            // bytes still in it are read; otherwise drive() would keep feeding a stream that has
            // ended.
            BIO_set_mem_eof_return(in, 0);
            return true;
        }
        return false;
    }

    // Runs an OpenSSL call (returning > 0 on success) until it completes, sending what it
    // writes and feeding it what it waits for.
    template <typename Call>
    outcome drive(Call call, deadline until) {
        for (;;) {
            int ret = call();
            // SSL_get_error looks at the thread's error queue as well as at ret, so it comes
            // straight after the call, and the queue is cleared so that a stale entry cannot
            // colour the next result.
            int error = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
            ERR_clear_error();
            // Flushed before the result is looked at: a failed handshake may have written an
            // alert, and a call that wants to read may have written the very message the client
            // must answer.
            if (!flush(until)) {
                return outcome::failed;
            }
            if (error == SSL_ERROR_NONE) {
                return outcome::done;
            }
            if (error == SSL_ERROR_ZERO_RETURN) {
                return outcome::closed;
            }
            if (error != SSL_ERROR_WANT_READ) {
                return outcome::failed;
            }
            if (!feed(until)) {
                return outcome::timed_out;
            }
        }
    }

    // Reads one piece of data; false when there was none by the deadline.
    bool read_some(deadline until) {
        // Larger than the 16384 bytes of data a TLS record may carry, so a record is not split for
        // want of room.
        char chunk[65536];
        size_t n = 0;
        switch (drive([&] { return SSL_read_ex(ssl, chunk, sizeof chunk, &n); }, until)) {
            case outcome::done:
                data.append(chunk, n);
                // True means progress, not data: the end of the stream returns true as well, so
                // the loops that call this test eof on each turn.
                return true;
            case outcome::closed:
                close_notify = true;
                eof = true;
                return true;
            case outcome::failed:
                eof = true;  // the TCP end without close_notify, or a broken record
                return true;
            case outcome::timed_out:
                break;
        }
        return false;
    }
};

// Defined here, where state is a complete type, because the unique_ptr needs that to destroy it.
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
    size_t n = 0;
    return s_->drive([&] { return SSL_write_ex(s_->ssl, bytes.data(), bytes.size(), &n); },
                     deadline_after(timeout)) == outcome::done;
}

bool tls_peer::send_in_records(const std::vector<std::string>& pieces, milliseconds timeout) {
    // One deadline covers all the pieces: with 1000 ms and a first piece that takes 300, the rest
    // share 700. The first failure stops the sending.
    deadline until = deadline_after(timeout);
    return std::all_of(pieces.begin(), pieces.end(),
                       [&](const std::string& piece) { return send(piece, left_until(until)); });
}

bool tls_peer::send_together(const std::vector<std::string>& pieces, bool ticket,
                             milliseconds timeout) {
    if (!s_) {
        return false;
    }
    // The output is a memory BIO: each call completes at once, and nothing is sent until
    // the flush.
    for (const std::string& piece : pieces) {
        size_t n = 0;
        if (SSL_write_ex(s_->ssl, piece.data(), piece.size(), &n) != 1) {
            return false;
        }
    }
    // SSL_new_session_ticket only schedules the ticket; SSL_do_handshake writes it into the output
    // BIO, behind the pieces.
    if (ticket && (SSL_new_session_ticket(s_->ssl) != 1 || SSL_do_handshake(s_->ssl) != 1)) {
        return false;
    }
    return s_->flush(deadline_after(timeout));
}

bool tls_peer::send_raw(std::string_view bytes, milliseconds timeout) {
    return s_ && s_->tcp.send(bytes, timeout);
}

std::string tls_peer::receive(size_t n, milliseconds timeout) {
    if (!s_) {
        return {};
    }
    deadline until = deadline_after(timeout);
    // Data kept from earlier reads counts first, so nothing is read when it already suffices.
    while (s_->data.size() < n && !s_->eof && s_->read_some(until)) {
    }
    // May be shorter than n after the end or a timeout. What lies beyond n is kept: with "hello
    // world" held and n of 5, "hello" is returned and " world" waits for the next call.
    std::string head = s_->data.substr(0, n);
    s_->data.erase(0, head.size());
    return head;
}

std::string tls_peer::receive_all(milliseconds timeout) {
    if (!s_) {
        return {};
    }
    deadline until = deadline_after(timeout);
    while (!s_->eof && s_->read_some(until)) {
    }
    return std::exchange(s_->data, {});
}

// Tells that the stream has ended, not that the data is used up: bytes read in earlier may still
// wait for receive().
bool tls_peer::at_eof() const {
    return s_ && s_->eof;
}

bool tls_peer::got_close_notify() const {
    return s_ && s_->close_notify;
}

int tls_peer::records_received() const {
    return s_ ? s_->counts.records : 0;
}

int tls_peer::key_updates_received() const {
    return s_ ? s_->counts.key_updates : 0;
}

int tls_peer::renegotiation_refusals_received() const {
    return s_ ? s_->counts.renegotiation_refusals : 0;
}

bool tls_peer::request_key_updates(int count, std::string_view then, milliseconds timeout) {
    if (!s_) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // SSL_key_update only schedules a message and SSL_do_handshake writes it, so the two
        // alternate, once for each update. The client's answers are counted later, when a read
        // takes them in.
        if (SSL_key_update(s_->ssl, SSL_KEY_UPDATE_REQUESTED) != 1 ||
            SSL_do_handshake(s_->ssl) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    size_t n = 0;
    if (!then.empty() && SSL_write_ex(s_->ssl, then.data(), then.size(), &n) != 1) {
        return false;
    }
    return s_->flush(deadline_after(timeout));
}

bool tls_peer::request_renegotiation(std::string_view then, milliseconds timeout) {
    // SSL_renegotiate fails at once in TLS 1.3, which has no renegotiation, so the result is then
    // false with nothing sent.
    if (!s_ || SSL_renegotiate(s_->ssl) != 1) {
        return false;
    }
    // Writes the HelloRequest, then waits for a ClientHello that is not to come.
    (void)SSL_do_handshake(s_->ssl);
    ERR_clear_error();
    size_t n = 0;
    if (!then.empty() && SSL_write_ex(s_->ssl, then.data(), then.size(), &n) != 1) {
        ERR_clear_error();
        return false;
    }
    return s_->flush(deadline_after(timeout));
}

bool tls_peer::read_until(const std::function<bool()>& done, milliseconds timeout) {
    // A read returns only with data, so done() is asked at short steps as well.
    deadline until = deadline_after(timeout);
    // done() is tested before the time, so a condition that already holds needs no read. Each read
    // is capped by the overall deadline: with 3 ms left it waits 3 ms, not 10. An empty peer goes
    // straight to the final done().
    while (s_ && !done() && !s_->eof && std::chrono::steady_clock::now() < until) {
        (void)s_->read_some(std::min(until, deadline_after(milliseconds(10))));
    }
    return done();
}

// The first SSL_shutdown writes the server's close_notify without waiting for the client's, which
// leaves the reading side usable.
void tls_peer::close_notify() {
    if (s_) {
        (void)SSL_shutdown(s_->ssl);
        ERR_clear_error();
        (void)s_->flush(deadline_after(default_timeout));
    }
}

void tls_peer::close() {
    // Freeing the SSL writes nothing, so no close_notify goes out. Data not yet taken is lost, and
    // the peer tests false from now on.
    s_.reset();
}

tls_listener::tls_listener(const tls_identity& id, const tls_server_options& options, uint16_t port,
                           loopback on)
    : tcp_(port, on), ctx_(testlib::server_context(id, options.min_version, options.max_version)) {
    if (ctx_ && !options.ciphers.empty() &&
        SSL_CTX_set_cipher_list(ctx_.get(), options.ciphers.c_str()) != 1) {
        // Without a context ok() is false, which is how a cipher list that OpenSSL refuses shows
        // up.
        ctx_.reset();
    }
    if (ctx_ && options.named != nullptr) {
        named_ = options.named;
        name_ = options.name;
        SSL_CTX_set_tlsext_servername_callback(ctx_.get(), present_named);
        // The context keeps this address and the listener keeps a pointer to the named identity: a
        // listener with a named identity must not be moved, and that identity must outlive it.
        SSL_CTX_set_tlsext_servername_arg(ctx_.get(), this);
    }
    ERR_clear_error();
}

int tls_listener::present_named(SSL* ssl, int* /*alert*/, void* arg) {
    const auto* listener = static_cast<const tls_listener*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // The match is exact. A client that sends another name, or none, still gets a handshake, with
    // the identity already set. This runs during the handshake, thus after accept() has applied
    // its other identity.
    if (name != nullptr && listener->name_ == name) {
        SSL_use_certificate(ssl, listener->named_->cert());
        SSL_use_PrivateKey(ssl, listener->named_->key());
    }
    return SSL_TLSEXT_ERR_OK;
}

tls_peer tls_listener::accept(milliseconds timeout, const tls_identity* other) {
    tls_peer peer;
    // Taken before the TCP accept, so that both steps share the timeout: of 5 s, a connection that
    // comes after 2 leaves 3 for the handshake.
    deadline until = deadline_after(timeout);
    peer_stream tcp = tcp_.accept(timeout);
    if (!tcp || !ctx_) {
        peer.failure_ = "no connection";
        return peer;
    }
    auto s = std::make_unique<tls_peer::state>(std::move(tcp), ctx_.get(), other);
    if (s->drive([&] { return SSL_do_handshake(s->ssl); }, until) != outcome::done) {
        peer.failure_ = "handshake failed: " + testlib::openssl_errors();
        return peer;
    }
    // Set only now, so a peer that tests true has completed its handshake.
    peer.s_ = std::move(s);
    return peer;
}

bool tls_listener::accept_and_cut_handshake(size_t server_bytes, milliseconds timeout) {
    // The returned stream is a temporary that ends with this statement, and the connection closes
    // with it.
    return static_cast<bool>(accept_and_stall_handshake(server_bytes, timeout));
}

peer_stream tls_listener::accept_and_stall_handshake(size_t server_bytes, milliseconds timeout) {
    deadline until = deadline_after(timeout);
    peer_stream tcp = tcp_.accept(timeout);
    if (!tcp || !ctx_) {
        return {};
    }
    tls_peer::state s(std::move(tcp), ctx_.get(), nullptr);
    // A ClientHello may arrive in several pieces, so the handshake is tried again after each until
    // OpenSSL has something to send.
    while (BIO_ctrl_pending(s.out) == 0) {
        if (!s.feed(until) || s.tcp.at_eof()) {
            return {};
        }
        (void)SSL_do_handshake(s.ssl);
        ERR_clear_error();
    }
    const std::string flight = take_bio(s.out);
    // Sent past flush(), which would send everything. With server_bytes of 5 the client gets just
    // one record header; a number beyond the flight's size sends all of it.
    if (!s.tcp.send(flight.substr(0, server_bytes), left_until(until))) {
        return {};
    }
    return std::move(s.tcp);
}

loopback_pair listen_on_both_loopbacks(const tls_identity& on_v4, const tls_identity& on_v6) {
    loopback_pair pair;
    // The system picks a port for IPv4 and IPv6 then asks for the same one, which may be taken;
    // each attempt starts over with both. After 20 the pair is returned as it is.
    for (int attempt = 0; attempt < 20 && !pair.ok(); ++attempt) {
        pair.v4.emplace(on_v4);
        pair.v6.emplace(on_v6, tls_server_options{}, pair.v4->port(), loopback::ipv6);
    }
    return pair;
}

std::string fingerprint_by_openssl_commands(const std::string& certificate_pem) {
    spawn_options options;
    options.program = "/bin/sh";
    options.args = {"-c",
                    "openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | "
                    "openssl dgst -sha1 -c"};
    filter_process sh(std::move(options));
    (void)sh.write_stdin(certificate_pem);
    sh.close_stdin();
    exit_report r = sh.wait();
    size_t at = r.out.find("= ");
    if (r.status != 0 || at == std::string::npos) {
        return {};
    }
    // The digest follows "= ": "SHA1(stdin)= ab:cd" and a newline become "AB:CD".
    std::string digest = r.out.substr(at + 2);
    while (!digest.empty() && std::isspace(static_cast<unsigned char>(digest.back()))) {
        digest.pop_back();
    }
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return digest;
}

}  // namespace e2e
