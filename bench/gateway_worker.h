// The gateway bench's event loops: each worker thread owns a share of the sessions (session i
// belongs to worker i mod the number of workers) and plays both ends of each of them on an
// epoll set of its own, so that the bench keeps up with thousands of sessions and with the
// bulk ones' bytes, every one of which it compares. The first worker also accepts the
// filters' connections and hands each, once its hello names the session, to the session's
// worker. The bench moves every worker from phase to phase and reads a session's figures
// only once its worker has acknowledged the phase that froze them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "fd.h"
#include "gateway_session.h"

namespace gateway {

enum class phase : int { opening, measuring, measured, closing };

// What the workers and the bench share.
struct shared_sessions {
    // A slot for each session, filled by its worker when it starts the session's ssh client.
    std::vector<std::unique_ptr<session>> sessions;
    std::function<session_options(size_t)> options_for;
    size_t open_at_once = 32;
    std::atomic<clock::time_point> give_up{clock::time_point::max()};

    std::atomic<size_t> started{0};
    std::atomic<size_t> opened{0};
    std::atomic<size_t> failed{0};  // sessions that have failed, in any phase
    std::atomic<phase> now{phase::opening};
    std::atomic<size_t> acknowledged{0};  // workers that have seen the measured phase
};

class worker {
  public:
    // Hands a connection whose hello named a session to that session's worker.
    using router = std::function<void(uint32_t, testlib::unique_fd, std::string)>;

    // The first worker gets the bench server's listener (non-blocking); the others none.
    worker(size_t index, size_t workers, shared_sessions& shared, int listener, router route);
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    // Runs until the closing phase has ended every session of this worker's, or the bench
    // gives up.
    void run();

    // From another thread: a connection for one of this worker's sessions.
    void hand_over(uint32_t id, testlib::unique_fd connection, std::string after_hello);
    // From another thread: look at the phase now.
    void wake() const;

  private:
    void spawn_sessions();
    void enter(phase p, clock::time_point now);
    void dispatch(uint64_t tag, uint32_t events, clock::time_point now);
    void accept_connections();
    void read_pending(int fd);
    void take_handed_over();
    void sync(size_t id);
    [[nodiscard]] bool all_done() const;

    size_t workers_;
    shared_sessions& shared_;
    int listener_;
    router route_;
    testlib::unique_fd epoll_;
    testlib::unique_fd wakeup_;  // an eventfd
    phase seen_ = phase::opening;
    size_t next_to_start_;

    std::map<size_t, std::array<std::pair<int, uint32_t>, 5>> registered_;
    std::map<size_t, clock::time_point> due_pushed_;
    using due_entry = std::pair<clock::time_point, size_t>;
    std::priority_queue<due_entry, std::vector<due_entry>, std::greater<>> due_;
    std::map<int, std::pair<testlib::unique_fd, std::string>> pending_;

    std::mutex handed_mutex_;
    struct handed {
        uint32_t id;
        testlib::unique_fd connection;
        std::string after_hello;
    };
    std::deque<handed> handed_;
};

}  // namespace gateway
