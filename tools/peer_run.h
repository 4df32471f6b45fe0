// Carrying out a script on one connection of the scripted peer.
#pragma once
#include "config.h"

#include <string>
#include <vector>

#include "io.h"
#include "peer_process.h"
#include "peer_script.h"

// The two directions of one connection: a socket (one descriptor for both) or a pair of
// descriptors (pipes, or standard input and output). Owned descriptors close with it.
class peer_stream {
  public:
    // A socket, owned.
    explicit peer_stream(unique_fd socket);
    // Two descriptors, owned.
    peer_stream(unique_fd in, unique_fd out);
    // Two descriptors owned elsewhere (standard input and output).
    peer_stream(int in, int out);

    [[nodiscard]] int in() const { return in_; }
    [[nodiscard]] int out() const { return out_; }

    // Ends the write direction: shutdown(SHUT_WR) on a socket, close otherwise. The second
    // and later calls do nothing. False with error set when it failed.
    bool close_out(std::string& error);

    // Ends a connection whose script is done: the write direction is ended and, on a
    // socket, input is read and dropped for up to linger_ms so that the other side sees a
    // clean end of stream and not a reset.
    void finish(long linger_ms);

  private:
    unique_fd own_in_;
    unique_fd own_out_;
    int in_;
    int out_;
    bool socket_ = false;
    bool out_closed_ = false;
};

// Where a run reports: the readable output (print, dump) and the -v trace.
struct peer_report {
    int output_fd = 1;   // standard output; standard error in server --stdio mode
    bool trace = false;  // -v: every frame sent and received, on standard error
    std::string tag;     // prefix of trace and diagnostic lines ("#3 " per connection)
};

// Runs the steps on the stream, stopping at the first failed one (its reason goes to
// standard error). child is the command of client --exec mode, or nullptr. Returns
// peer_ok or peer_failed.
int run_script(const std::vector<script_step>& steps, peer_stream& stream,
               const peer_report& report, peer_child* child);
