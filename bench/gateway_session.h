// One session of the gateway bench: an ssh client the bench plays the Perforce client through
// (on the client's standard input and output), and the server's end of the connection the
// session's filter makes to the bench's server. An interactive session sends a request, waits
// for its reply and pauses; a bulk one streams one way. Every byte that arrives on either
// side is compared with what the other side sent. Everything is non-blocking: the bench's loop
// calls the handlers when a descriptor is ready and asks which events each one waits for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "fd.h"
#include "gateway_traffic.h"

namespace gateway {

using clock = std::chrono::steady_clock;

// Bytes waiting to be written to a non-blocking descriptor.
class outbox {
  public:
    void add(std::string_view bytes) { buf_.append(bytes); }
    [[nodiscard]] bool empty() const { return pos_ == buf_.size(); }
    [[nodiscard]] size_t waiting() const { return buf_.size() - pos_; }
    // Writes what the descriptor takes now: the bytes written, or -1 when it has failed.
    ssize_t flush(int fd);

  private:
    std::string buf_;
    size_t pos_ = 0;
};

// What a session moves: interactive round trips, or one way of a transfer (a submit's,
// client to server, or a sync's, server to client).
enum class transfer { none, to_server, to_client };

struct session_options {
    std::vector<std::string> ssh;  // the ssh client's command line, host included
    transfer bulk = transfer::none;
    clock::duration pause{std::chrono::seconds(1)};  // an interactive session's mean pause
};

class session {
  public:
    // Starts the ssh client and queues the hello.
    session(uint32_t id, const session_options& options, clock::time_point now);
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    ~session();

    [[nodiscard]] uint32_t id() const { return id_; }
    [[nodiscard]] bool bulk() const { return bulk_ != transfer::none; }
    [[nodiscard]] transfer direction() const { return bulk_; }
    [[nodiscard]] pid_t ssh_pid() const { return ssh_.pid(); }

    // The descriptors, -1 once closed, and the events each waits for now (0: none).
    [[nodiscard]] int to_ssh() const { return to_ssh_.get(); }
    [[nodiscard]] int from_ssh() const { return from_ssh_.get(); }
    [[nodiscard]] int ssh_errors() const { return ssh_errors_.get(); }
    [[nodiscard]] int server() const { return server_.get(); }
    // Readable once the ssh client has ended (its process descriptor).
    [[nodiscard]] int ssh_exited() const { return ssh_exited_.get(); }
    [[nodiscard]] uint32_t to_ssh_events() const;
    [[nodiscard]] uint32_t server_events() const;

    // The server's end of the session's connection, and what came after the hello on it.
    void attach_server(testlib::unique_fd connection, std::string_view after_hello);
    [[nodiscard]] bool has_server() const { return static_cast<bool>(server_); }
    // The filter's local port, as the server's end sees its peer.
    [[nodiscard]] uint16_t filter_port() const { return filter_port_; }

    void on_to_ssh_writable();
    void on_from_ssh_readable(clock::time_point now);
    void on_ssh_errors_readable();
    void on_server_readable();
    void on_server_writable();
    // The ssh client has ended: it is reaped.
    void on_ssh_exited();

    // When the next request is due (interactive, idle), or max.
    [[nodiscard]] clock::time_point next_due() const { return next_request_at_; }
    void on_due(clock::time_point now);

    // From now on round trips are timed into rtt_us, and a bulk session streams.
    void start_measuring(clock::time_point now);
    // No round trip is timed any more, and what the transfer moved so far is kept for
    // measured_bytes; a bulk session streams on until it stops.
    void end_measuring();
    // No more requests or frames: what is under way is finished, then the client's stream ends.
    void stop(clock::time_point now);

    [[nodiscard]] bool open() const { return opened_; }
    [[nodiscard]] double open_ms() const { return open_ms_; }
    [[nodiscard]] bool done() const;
    [[nodiscard]] bool failed() const { return !fault_.empty(); }
    [[nodiscard]] const std::string& fault() const { return fault_; }
    [[nodiscard]] const std::string& ssh_said() const { return ssh_said_; }
    [[nodiscard]] const std::vector<double>& rtt_us() const { return rtt_us_; }
    // The bytes of a bulk session's transfer that arrived checked while measured.
    [[nodiscard]] uint64_t measured_bytes() const { return measured_bytes_; }
    // Bytes checked on both sides, all told.
    [[nodiscard]] uint64_t bytes_checked() const;

  private:
    void fail(const std::string& why);
    void send_request(clock::time_point now);
    void check_from_ssh(std::string_view bytes, clock::time_point now);
    void check_at_server(std::string_view bytes);
    // Whether the session is to write more of its transfer that way now.
    [[nodiscard]] bool streams(transfer way) const;
    // Writes what the descriptor takes of the transfer that way; false when it has failed.
    bool send_stream(transfer way, int fd);
    void end_when_quiet();
    void on_exit(int wait_status);

    uint32_t id_;
    transfer bulk_;
    clock::duration pause_;
    testlib::child_process ssh_;
    testlib::unique_fd to_ssh_;
    testlib::unique_fd from_ssh_;
    testlib::unique_fd ssh_errors_;
    testlib::unique_fd ssh_exited_;
    testlib::unique_fd server_;
    uint16_t filter_port_ = 0;
    std::string fault_;
    std::string ssh_said_;
    bool exited_ = false;
    bool from_ssh_ended_ = false;
    bool server_ended_ = false;

    // The client's side.
    outbox client_out_;
    std::string client_in_;  // what came from ssh and has not been checked whole yet
    std::string client_expects_;
    clock::time_point started_;
    bool opened_ = false;
    double open_ms_ = 0;
    bool measuring_ = false;
    bool stopping_ = false;
    bool client_ended_ = false;

    // Interactive: the request under way and when the next is due.
    uint64_t next_seq_ = 0;
    bool awaiting_reply_ = false;
    clock::time_point sent_at_;
    clock::time_point next_request_at_ = clock::time_point::max();
    uint64_t random_state_;
    std::vector<double> rtt_us_;

    // The server's side.
    outbox server_out_;
    std::string server_in_;
    uint64_t server_seq_ = 0;

    // Bulk: the streams, what was sent of each and what arrived checked (one of them moves).
    std::unique_ptr<bulk_stream> up_;    // client to server
    std::unique_ptr<bulk_stream> down_;  // server to client
    uint64_t up_received_ = 0;
    uint64_t down_received_ = 0;
    bool streaming_ = false;
    uint64_t measured_bytes_ = 0;
    uint64_t checked_ = 0;
};

}  // namespace gateway
