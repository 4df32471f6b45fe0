// TLS to the server over a connected socket (OpenSSL): the client handshake, the stream the
// relay reads and writes, and the fingerprint of the key the server presented. No certificate
// is checked against an authority or a date: what the server is trusted for is its key, which
// the caller judges by the fingerprint.
#pragma once
#include "config.h"

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "result.h"

struct ssl_st;

class tls_stream;

namespace tls_detail {
struct ssl_deleter {
    void operator()(ssl_st* ssl) const;
};
using ssl_ptr = std::unique_ptr<ssl_st, ssl_deleter>;
}  // namespace tls_detail

// A TLS client handshake (TLS 1.2 at least, the library's default ciphers) on a connected
// socket, run a step at a time: the caller decides how long, and watching what, to wait
// between the steps.
class tls_handshake {
  public:
    // Prepares the handshake on fd, which is made non-blocking. server_name, when not empty,
    // goes in the server name indication. A failure holds OpenSSL's reason or the system's.
    static result<tls_handshake> begin(int fd, const std::string& server_name);

    // Goes as far as the handshake can without waiting, sending what it has to: the poll
    // events to wait for on the socket before the next step, or 0 once it is complete. A
    // failure holds OpenSSL's reason, the system's, or the server's end of the connection.
    result<short> step();

    // The stream of the completed handshake; its waits for the socket are bounded by waits:
    // the end they watch fails them with watched_stream_ended.
    std::unique_ptr<tls_stream> into_stream(wait_bounds waits = {}) &&;

  private:
    tls_handshake(int fd, std::unique_ptr<std::vector<unsigned char>> output,
                  tls_detail::ssl_ptr ssl);

    int fd_;
    std::unique_ptr<std::vector<unsigned char>> output_;
    tls_detail::ssl_ptr ssl_;
};

// One TLS connection as a stream. It does not own the socket; destroying it after a
// completed handshake sends the close_notify alert if the socket takes it at once (the
// server's is not awaited).
class tls_stream final : public stream {
  public:
    ~tls_stream() override;

    // The SHA-1 digest of the server key (the DER form of the certificate's
    // SubjectPublicKeyInfo) as upper-case hex byte pairs joined by colons; empty when the
    // server presented no certificate.
    [[nodiscard]] std::string fingerprint() const;

    // Application data: at most one record's worth for each call.
    ssize_t read_some(void* buf, size_t count) override;
    // The bytes of all the buffers (the frames of one wakeup) go out in as few records as can
    // hold them: full records, a frame header never in a record of its own; the records in
    // one write request to the socket (one for each flush_size bytes of more).
    bool write_all(iovec* iov, int iovcnt) override;
    [[nodiscard]] int input_fd() const override { return fd_; }
    // Data already decrypted and not yet read: true. Otherwise, when records have been read
    // ahead or the socket has shown ready, takes the records that carry no data (session
    // tickets, key updates) off the socket without waiting and decrypts those read ahead: true
    // once there is data (or the end, or a failure) to read.
    [[nodiscard]] bool has_input_without_waiting(bool descriptor_ready) override;
    // What a read made for the server (a key update's answer, the refusal of a
    // renegotiation) and the socket has not taken yet.
    [[nodiscard]] bool has_pending_output() const override { return !output_->empty(); }
    bool send_pending_output() override;

    // The largest number of bytes one record carries.
    static constexpr size_t record_size = 16384;
    // How many bytes are read from the socket at a time, at most (records read ahead).
    static constexpr size_t read_buffer_size = 4 * record_size;
    // How many bytes of records are written to the socket at a time, at most.
    static constexpr size_t flush_size = 16 * record_size;
    // The most a read may leave waiting for the socket; past it the stream fails as a failed
    // write does (ENOBUFS). Only a server that goes on sending while it reads nothing leaves
    // its answers waiting: an answer is a few dozen bytes, so this is tens of thousands of
    // them. It is above what a write ever holds (twice flush_size, with the records'
    // overhead), so that it counts only answers.
    static constexpr size_t max_pending_output = size_t{1} << 20;

  private:
    friend class tls_handshake;
    tls_stream(int fd, std::unique_ptr<std::vector<unsigned char>> output, tls_detail::ssl_ptr ssl,
               wait_bounds waits);

    // Writes the records OpenSSL has made to the socket, telling the system whether more
    // of the same write follows; false (failure_errno_ set) when that fails.
    bool flush(bool more = false);

    // Makes records of count bytes, written to the socket whenever flush_size bytes of them
    // are waiting; false on failure, with errno set.
    bool write_records(const void* buf, size_t count);
    // After an OpenSSL call returned ret (not success): true when it only has to wait for
    // the socket, once the wait is over. Otherwise false: at the end of the stream (errno
    // EPIPE, the failure of a write), or for a failure, kept in failure_errno_ (a protocol
    // error is reported under --verbose as "CALL failed: ...").
    bool waited_to_call_again(int ret, const char* call);
    // After a read: sends what it made for the server as far as the socket takes it now, the
    // rest left for the relay to send when the socket is writable. false on failure, and when
    // more than max_pending_output is left.
    bool send_answers();

    int fd_;
    wait_bounds waits_;  // of every wait for the socket
    // The records waiting to go to the socket; ssl_'s output BIO appends to it, so it
    // outlives ssl_.
    std::unique_ptr<std::vector<unsigned char>> output_;
    tls_detail::ssl_ptr ssl_;
    size_t bytes_not_yet_in_records_ = 0;  // of the bytes being written
    int sends_of_this_write_ = 0;          // flushes to the socket of the bytes being written
    int failure_errno_ = 0;  // after a failure no call may follow, close_notify included
    std::unique_ptr<unsigned char[]> record_;  // gathers the pieces of a record
};
