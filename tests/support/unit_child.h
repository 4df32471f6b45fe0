// Child processes for the unit tests: code that may end the process (fatal) or block runs in
// a forked child under a deadline, and the relay loop runs there between two socket pairs
// that stand for the client and the server.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"

namespace unit_support {

// How a child ended and what it wrote to standard error.
struct child_outcome {
    bool exited = false;  // ended by exit (status holds its status)
    int status = -1;
    int signal = 0;  // the signal that ended it, else 0
    bool timed_out = false;
    double cpu_seconds = 0;  // user + system time of the child
    std::string err;
};

// One forked child running body; its standard error goes to a pipe read by wait().
class child_process {
  public:
    // The child closes the descriptors of close_in_child, runs body and ends with its result.
    explicit child_process(const std::function<int()>& body,
                           const std::vector<int>& close_in_child = {});
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Waits for the child until timeout_ms have passed, then kills it.
    child_outcome wait(int timeout_ms = 10000);

  private:
    pid_t pid_ = -1;
    unique_fd err_;
};

// The relay loop, do_protocol, in a child between a test client and a test server.
// Each side is a stream socket pair: the test keeps one end, the filter gets the other
// as client_in/client_out or server_in/server_out.
class filter_session {
  public:
    explicit filter_session(std::string user, bool traced = false);

    // Starts do_protocol in the child (bytes sent before start are already waiting there).
    void start();

    void client_send(std::string_view bytes);
    void server_send(std::string_view bytes);
    // Exactly count bytes (fewer when the stream ends or a deadline passes first).
    std::string client_read(size_t count, int timeout_ms = 5000);
    std::string server_read(size_t count, int timeout_ms = 5000);
    // Everything up to the end of the stream.
    std::string client_rest(int timeout_ms = 5000);
    std::string server_rest(int timeout_ms = 5000);
    // Whether the side has bytes (or its end) waiting within timeout_ms.
    bool client_has_input(int timeout_ms);
    bool server_has_input(int timeout_ms);
    // Ends the test side's stream toward the filter (half-close).
    void client_close();
    void server_close();

    // Waits for do_protocol to return (status 0) or the process to end.
    child_outcome finish(int timeout_ms = 10000);

  private:
    std::string user_;
    bool traced_;
    unique_fd client_, client_filter_end_;
    unique_fd server_, server_filter_end_;
    std::unique_ptr<child_process> child_;
};

}  // namespace unit_support
