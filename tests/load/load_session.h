// One session of the load test: a filter process, the client the driver plays on its standard
// input and output, and the server the driver plays on its connection. Everything is
// non-blocking; the driver's loop calls the handlers when a descriptor is ready.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "child_process.h"
#include "fd.h"
#include "load_frames.h"

namespace load {

using testlib::unique_fd;

// Bytes waiting to be written to a non-blocking descriptor.
class outbox {
  public:
    void add(std::string_view bytes) { buf_.append(bytes); }
    [[nodiscard]] bool empty() const { return pos_ == buf_.size(); }
    // Writes what the descriptor takes now; false when it has failed (the peer has gone).
    bool flush(int fd);

  private:
    std::string buf_;
    size_t pos_ = 0;
};

struct session_options {
    std::string filter;  // the program
    uint16_t port = 0;   // where the driver's server listens
    size_t budget = 0;   // payload bytes each way
    bool refused = false;
};

class session {
  public:
    session(uint32_t id, const session_options& options, int shared_stderr);
    ~session();  // kills and reaps a filter still running (testlib::child_process)
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    [[nodiscard]] uint32_t id() const { return id_; }
    [[nodiscard]] pid_t pid() const { return filter_.pid(); }
    [[nodiscard]] bool refused() const { return refused_; }

    // The server's end of the filter's connection, once its hello frame named this session;
    // the bytes that came after the hello are passed on too.
    void attach_server(unique_fd conn, std::string_view after_hello);
    [[nodiscard]] bool has_server() const { return static_cast<bool>(server_); }

    // Descriptors to watch and the events wanted (fd -1 for none).
    [[nodiscard]] int client_write_fd() const;
    [[nodiscard]] int client_read_fd() const { return from_filter_.get(); }
    [[nodiscard]] int server_fd() const { return server_.get(); }
    [[nodiscard]] bool server_wants_write() const;

    void on_client_writable();
    void on_client_readable();
    void on_server_readable();
    void on_server_writable();
    // The filter has ended with this wait status.
    void on_exit(int wait_status);

    // Whether the filter has ended and both streams are over (or the session has failed).
    [[nodiscard]] bool done() const;
    // Once done: fails the session unless everything due has arrived on both sides.
    void finish();
    [[nodiscard]] bool failed() const { return !fault_.empty(); }
    [[nodiscard]] const std::string& fault() const { return fault_; }
    // A short account of where the session stands, for a report on a timeout.
    [[nodiscard]] std::string state() const;

    [[nodiscard]] size_t bytes_to_server() const { return server_check_.bytes_checked(); }
    [[nodiscard]] size_t bytes_to_client() const { return client_check_.bytes_checked(); }

  private:
    void fail(const std::string& why);
    void advance();  // moves the session on once a stage is complete
    void fill_client_outbox();
    void check_client_tail(std::string_view bytes);
    void check_server_tail(std::string_view bytes);

    uint32_t id_;
    bool refused_;
    testlib::child_process filter_;  // reaped by the driver (waitpid(-1)), told by on_exit
    unique_fd to_filter_;            // its standard input
    unique_fd from_filter_;          // its standard output
    unique_fd server_;               // the server's end of its connection
    std::string fault_;

    // The client: the frames it sends, what it expects back, and what comes after that.
    frame_source client_frames_;
    outbox client_out_;
    bool client_frames_sent_ = false;
    frame_checker client_check_;
    std::string client_tail_expected_;  // after the server's frames: the refusals, if any
    std::string client_tail_;
    int refused_requests_sent_ = 0;
    bool client_eof_ = false;

    // The server: the frames it sends, what it expects, and what comes after that.
    frame_source server_frames_;
    outbox server_out_;
    bool server_frames_sent_ = false;
    frame_checker server_check_;
    std::string server_tail_expected_;  // the rewritten refused request, then release2
    std::string server_tail_;
    bool release_sent_ = false;
    bool server_eof_ = false;
};

}  // namespace load
