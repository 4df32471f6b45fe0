// TLS to the server over a connected socket (OpenSSL): the client handshake, the stream the
// relay reads and writes, and the fingerprint of the key the server presented, which the
// caller judges. How records are made and what the handshake checks: see docs/design.md, "The
// TLS record policy".
#pragma once
#include "base/config.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

struct ssl_st;

class tls_stream;

namespace tls_detail {
struct ssl_deleter {
    void operator()(ssl_st* ssl) const;
};
using ssl_ptr = std::unique_ptr<ssl_st, ssl_deleter>;
}  // namespace tls_detail

// A TLS client handshake (TLS 1.2 at least, the library's default ciphers, no certificate
// checked) on a connected socket, run a step at a time.
class tls_handshake {
  public:
    // Prepares the handshake on fd, which is made non-blocking. server_name, when not empty,
    // goes in the server name indication. A failure holds OpenSSL's reason or the system's.
    static result<tls_handshake> begin(int fd, const std::string& server_name);

    // Goes as far as the handshake can without waiting, sending what it has to: the poll
    // events to wait for on the socket before the next step, or 0 once it is complete. A
    // failure holds OpenSSL's reason, the system's, or the server's end of the connection.
    result<short> step();

    // The stream of the completed handshake.
    std::unique_ptr<tls_stream> into_stream() &&;

  private:
    tls_handshake(int fd, std::unique_ptr<std::vector<unsigned char>> output,
                  tls_detail::ssl_ptr ssl);

    int fd_;
    std::unique_ptr<std::vector<unsigned char>> output_;
    tls_detail::ssl_ptr ssl_;
};

// One TLS connection as a stream, read and written without waiting. It does not own the
// socket; destroying it after a completed handshake sends the close_notify alert, if that has
// not gone yet, when the socket takes it at once (the server's is not awaited).
class tls_stream final : public stream {
  public:
    ~tls_stream() override;

    // The SHA-1 digest of the server key (the DER form of the certificate's
    // SubjectPublicKeyInfo) as upper-case hex byte pairs joined by colons; empty when the
    // server presented no certificate.
    [[nodiscard]] std::string fingerprint() const;

    // Application data: at most one record's worth for each call.
    ssize_t read_some(void* buf, size_t count) override;
    // Makes records of the buffers' bytes, as many as fit while fewer than flush_size bytes of
    // them wait for the socket, and sends them as far as it takes them: the bytes taken, or -1
    // with errno (EAGAIN when flush_size bytes still wait).
    ssize_t write_some(const iovec* iov, int iovcnt) override;
    [[nodiscard]] int input_fd() const override { return fd_; }
    [[nodiscard]] int output_fd() const override { return fd_; }
    // Whether a read would find data, the end or a failure now; when records have been read
    // ahead or the socket has shown ready, takes the records that carry no data off the socket
    // first, without waiting.
    [[nodiscard]] bool has_input_without_waiting(bool descriptor_ready) override;
    // Records that wait for the socket: data, close_notify, or what a read made for the
    // server (a key update's answer, the refusal of a renegotiation). None once the stream
    // has failed: they cannot go any more.
    [[nodiscard]] bool has_pending_output() const override {
        return failure_errno_ == 0 && !output_->empty();
    }
    bool send_pending_output() override;
    // Sends close_notify, then shuts the socket down for writing once it has gone; the
    // server's records are still read. false, errno set, on failure.
    bool end_output() override;
    // The record buffers, once nothing waits in them.
    void release_idle_memory(std::chrono::milliseconds idle_for) override;

    // The largest number of bytes one record carries.
    static constexpr size_t record_size = 16384;
    // How many bytes are read from the socket at a time, at most (records read ahead).
    static constexpr size_t read_buffer_size = 4 * record_size;
    // How many bytes of records wait for the socket before no more are made.
    static constexpr size_t flush_size = 16 * record_size;
    // The most a read may leave waiting for the socket; past it the stream fails as a failed
    // write does (ENOBUFS).
    static constexpr size_t max_pending_output = size_t{1} << 20;

  private:
    friend class tls_handshake;
    tls_stream(int fd, std::unique_ptr<std::vector<unsigned char>> output, tls_detail::ssl_ptr ssl);

    // Sends what waits for the socket as far as it takes it now, telling the system whether
    // more of the same data follows; false (failure_errno_ set) when that fails.
    bool send_now(bool more = false);
    // Makes records of count bytes; false on failure (failure_errno_ set).
    bool make_records(const void* buf, size_t count);
    // After an OpenSSL call returned ret (not success): what it made goes out, then true
    // when it only has to wait for the socket. Otherwise false: at the end of the stream
    // (failure_errno_ 0), or for a failure, kept in failure_errno_ (a protocol error is
    // reported under --verbose as "CALL failed: ...").
    bool only_waits(int ret, const char* call);
    // After a read: sends what it made for the server as far as the socket takes it now, the
    // rest left for the relay to send when the socket is writable. false on failure, and when
    // more than max_pending_output is left.
    bool send_answers();
    // -1 with errno the failure's.
    [[nodiscard]] ssize_t failed() const;

    int fd_;
    // The records waiting to go to the socket; ssl_'s output BIO appends to it, so it
    // outlives ssl_.
    std::unique_ptr<std::vector<unsigned char>> output_;
    tls_detail::ssl_ptr ssl_;
    int sends_since_empty_ = 0;  // sends to the socket since nothing waited for it
    bool close_notify_made_ = false;
    bool shut_down_when_sent_ = false;  // end_output: the socket's writing ends after it
    int failure_errno_ = 0;             // after a failure no call may follow, close_notify included
    std::unique_ptr<unsigned char[]> record_;  // gathers the pieces of a record
};
