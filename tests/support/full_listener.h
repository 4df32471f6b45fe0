// A listener on 127.0.0.1 whose accept queue is full, so that Linux drops the SYN of any
// further connection: a connect to it is never answered, as a server host that has gone
// quiet.
#pragma once

#include <cstdint>
#include <vector>

#include "support/filter_process.h"

namespace e2e {

class full_listener {
  public:
    // Fills the queue with connections of its own, never accepted; ok() once one more
    // connection is seen to go unanswered.
    full_listener();

    [[nodiscard]] bool ok() const { return full_; }
    [[nodiscard]] uint16_t port() const { return listener_.port(); }

    // Makes room, as a server host that answers again: takes its own connections off the
    // queue and returns the next other one, which comes once the system sends its SYN again
    // (about a second after the first); an empty stream when none comes within the timeout.
    peer_stream accept_next(milliseconds timeout = default_timeout);

  private:
    loopback_listener listener_;
    std::vector<unique_fd> queued_;
    bool full_ = false;
};

}  // namespace e2e
