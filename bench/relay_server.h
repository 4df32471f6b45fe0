// The benchmark's server: a loopback listener whose connections are each checked against
// the frames a workload sends, and answered as the workload asks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "loopback.h"
#include "relay_frames.h"
#include "tls_identity.h"

// What one connection carries: count client frames, answered by reply_frames reply frames
// after every reply_every-th frame and after the last one (and after the first, when asked).
struct conversation {
    const frame_template* request = nullptr;
    const frame_template* reply = nullptr;
    uint64_t count = 0;
    uint64_t reply_every = 0;     // 0: only after the last frame
    uint64_t reply_frames = 1;    // the frames of one answer
    bool first_answered = false;  // the first frame is answered too (a round trip before the rest)

    // Whether the frame with this index is answered.
    bool answered(uint64_t index) const {
        return index + 1 == count || (reply_every != 0 && (index + 1) % reply_every == 0) ||
               (first_answered && index == 0);
    }
    // How many answers the whole conversation gets.
    uint64_t replies() const;
    // How many reply frames it gets.
    uint64_t reply_frame_count() const { return replies() * reply_frames; }
};

// The server: a loopback listener on 127.0.0.1, on a port the system chose; with an
// identity, every connection is served over TLS with it.
class bench_server {
  public:
    // Throws std::runtime_error when it cannot listen.
    explicit bench_server(const testlib::tls_identity* tls = nullptr);

    uint16_t port() const { return listener_.port(); }

    // Accepts connections one after another, serving c on each: verifies every byte, sends
    // the replies, expects the end of stream after the last frame, closes. Returns an empty
    // text when all connections were right, else what went wrong first.
    std::string serve(const conversation& c, uint64_t connections) const;

    // The TLS protocol and cipher of the last connection served (empty without TLS).
    const std::string& agreed() const { return agreed_; }

    // When the last connection was accepted (read while serve runs in another thread).
    std::chrono::steady_clock::time_point last_accepted() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_accepted_.load()));
    }

  private:
    mutable testlib::loopback_listener listener_;
    testlib::ssl_ctx_ptr tls_;
    mutable std::string agreed_;
    mutable std::atomic<std::chrono::steady_clock::rep> last_accepted_{0};
};
