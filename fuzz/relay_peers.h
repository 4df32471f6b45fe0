// The two peers of a relay fuzz session, the client and the server, played by one thread over
// their ends of the filter's links (a socket, or two pipes): each sends its stream and takes
// what the filter sends it, as its timing says (when it starts, when it ends its stream,
// whether it holds its reading or hangs up). The server may speak TLS (tls_peer.h). The
// session ends once both peers have nothing more to send and their input has ended.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "fd.h"
#include "tls_peer.h"

namespace relay_peers {

// When a peer starts to send, or ends its stream once it has sent it: at once, once the
// filter has read every byte of the other peer's stream (a peer that waits so to start starts
// anyway once the peers stand still), or once the peer's own input has ended (a server that
// answers only what it has read whole, or that ends when its client does).
enum class moment { at_once, other_consumed, input_ended };

struct timing {
    moment starts = moment::at_once;
    moment ends = moment::at_once;
    // Once it has ended its stream, it stops reading and shuts its socket down both ways (or
    // closes both its pipes).
    bool hangs_up = false;
    bool hangs_up_late = false;  // ... and only once something has been received
    // Reads nothing until the filter has read the other peer's whole stream, or the peers
    // stand still (the session's judge decides whether they may).
    bool holds_reading = false;
    // A TLS server asks the filter for a key update before it sends its stream.
    bool asks_key_update = false;
    // A TLS server ends its stream with the socket's end alone, without close_notify.
    bool ends_without_close_notify = false;
};

// How long the peers stand still before a peer that holds its reading reads after all.
inline constexpr int hold_grace_ms = 5;
// How long they may stand still while the judge finds that the filter still owes a peer what
// it could move without the holding peer; past it the judge's finding is the session's.
inline constexpr int standstill_bound_ms = 1000;
// How long the peers wait without any traffic before calling the session hung.
inline constexpr int hang_ms = 10000;
// The most plaintext a TLS server makes into records at a time: a record's worth.
inline constexpr size_t tls_chunk = 16384;

// Reports a broken invariant of the harness or a hung session; does not return.
using failure_handler = void (*)(const std::string&);

// A peer's ends of its link to the filter, non-blocking: one socket both ways, or two pipes:
// the read end of the one the filter writes and the write end of the one it reads.
struct link_ends {
    testlib::unique_fd socket;
    testlib::unique_fd from_filter;
    testlib::unique_fd to_filter;
};

class peer {
  public:
    // tls, when given, is the server's TLS session over the link's socket.
    peer(link_ends link, std::string_view to_send, timing t, failure_handler fail,
         tls_peer::server_end* tls = nullptr)
        : link_(std::move(link)),
          to_send_(to_send),
          timing_(t),
          fail_(fail),
          tls_(tls),
          holding_(t.holds_reading) {}

    std::string received;

    // The descriptors it reads and writes (-1 once closed).
    [[nodiscard]] int read_fd() const {
        return link_.socket ? link_.socket.get() : link_.from_filter.get();
    }
    [[nodiscard]] int write_fd() const {
        return link_.socket ? link_.socket.get() : link_.to_filter.get();
    }
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] bool holding() const { return holding_; }
    [[nodiscard]] bool hung_up() const { return hung_up_; }
    // Whether it has begun to end its stream (close_notify made, or its link's writing ended).
    [[nodiscard]] bool ending() const { return ending_; }
    // Whether it ended its stream before its input had ended.
    [[nodiscard]] bool ended_before_its_input() const { return ended_before_input_; }
    // Whether it began to end its stream only once the filter had read the other's.
    [[nodiscard]] bool ended_after_the_other_was_read() const { return ended_after_other_read_; }

    // Whether it reads now.
    [[nodiscard]] bool reading() const { return receiving_ && !holding_; }
    [[nodiscard]] bool done_sending() const {
        return send_failed_ || (to_send_.empty() && pending_records() == 0);
    }
    [[nodiscard]] bool wants_to_send() const {
        return started_ && !send_failed_ && (!to_send_.empty() || pending_records() > 0);
    }
    // Whether it has nothing more to do: it has sent what it will, and its input has ended.
    [[nodiscard]] bool finished() const { return !receiving_ && started_ && done_sending(); }
    // Whether it waits for something that no event of its socket announces.
    [[nodiscard]] bool polling() const {
        return !started_ || (!ended_ && done_sending()) || holding_ || ending_ != ended_;
    }

    // Whether the filter has read every byte this peer sent (or has closed its end, which
    // drops the rest), or this peer has hung up.
    [[nodiscard]] bool consumed() const {
        return hung_up_ || (started_ && done_sending() && all_read());
    }

    // Its state in a few words, for the report of a hung session.
    [[nodiscard]] std::string state() const {
        std::string text = started_ ? "started" : "not started";
        text += ", " + std::to_string(to_send_.size() + pending_records()) + " bytes to send";
        text += ending_ ? ended_ ? ", ended" : ", ending" : "";
        text += holding_ ? ", holding its reading" : "";
        text += receiving_ ? ", reading" : input_ended_ ? ", its input ended" : "";
        text += hung_up_ ? ", hung up" : "";
        return text + ", " + std::to_string(received.size()) + " bytes received";
    }

    // Stops holding its reading.
    void release() { holding_ = false; }

    // Whether it waits to start until the filter has read the other's stream.
    [[nodiscard]] bool waits_to_start() const {
        return !started_ && timing_.starts == moment::other_consumed;
    }
    // Starts without waiting for that any longer (at the next advance).
    void start_now() {
        if (waits_to_start()) {
            start_forced_ = true;
        }
    }

    // Starts sending, and ends, when the timing says it is due; true when something changed.
    bool advance(const peer& other) {
        bool changed = false;
        if (holding_ && other.consumed()) {
            holding_ = false;
            changed = true;
        }
        if (!started_ && (start_forced_ || due(timing_.starts, other))) {
            started_ = true;
            changed = true;
            if (tls_ != nullptr && timing_.asks_key_update) {
                tls_->request_key_update();
                check_tls();
            }
        }
        if (!ending_ && started_ && done_sending() && due(timing_.ends, other)) {
            ending_ = true;
            ended_before_input_ = !input_ended_;
            ended_after_other_read_ = other.consumed();
            changed = true;
            if (tls_ != nullptr && !timing_.ends_without_close_notify && !send_failed_) {
                tls_->close_notify();
                check_tls();
            }
        }
        // A pipe is closed only once the filter has read what is in it, so that what it has
        // read can still be told afterwards.
        if (ending_ && !ended_ && (pending_records() == 0 || send_failed_) &&
            (link_.socket || all_read())) {
            if (link_.socket) {
                (void)shutdown(link_.socket.get(), SHUT_WR);
            } else {
                link_.to_filter.reset();
            }
            ended_ = true;
            changed = true;
        }
        return hang_up_when_due() || changed;
    }

    // Sends what the socket takes now; stops sending when the filter has gone.
    void send_some() {
        if (tls_ != nullptr && tls_->pending().empty() && !to_send_.empty()) {
            const size_t n = std::min(to_send_.size(), tls_chunk);
            tls_->write(to_send_.substr(0, n));
            check_tls();
            to_send_.remove_prefix(n);
        }
        const std::string_view bytes =
            tls_ != nullptr ? std::string_view(tls_->pending()) : to_send_;
        const ssize_t n = link_.socket ? send(link_.socket.get(), bytes.data(), bytes.size(),
                                              MSG_NOSIGNAL | MSG_DONTWAIT)
                                       : write(link_.to_filter.get(), bytes.data(), bytes.size());
        if (n > 0) {
            if (tls_ != nullptr) {
                tls_->pending().erase(0, static_cast<size_t>(n));
            } else {
                to_send_.remove_prefix(static_cast<size_t>(n));
            }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            send_failed_ = true;
        }
    }

    // Takes what has arrived; stops at the end of the stream.
    void receive_some() {
        char buf[65536];
        const ssize_t n = read(read_fd(), buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (tls_ == nullptr) {
            if (n > 0) {
                received.append(buf, static_cast<size_t>(n));
            } else {
                input_ended();
            }
        } else {
            if (n > 0) {
                tls_->feed({buf, static_cast<size_t>(n)});
            } else {
                tls_->feed_end();
            }
            const tls_peer::input_state state = tls_->read(received);
            if (state == tls_peer::input_state::failed && n > 0) {
                // The socket is open and a record does not read: the filter sent garbage.
                check_tls();
            }
            if (state != tls_peer::input_state::open) {
                input_ended();
            }
        }
        if (n > 0) {
            (void)hang_up_when_due();
        }
    }

  private:
    // Whether the filter has read every byte sent so far, or has closed its end.
    [[nodiscard]] bool all_read() const {
        int unread = 0;
        if (link_.socket) {
            return ioctl(link_.socket.get(), SIOCOUTQ, &unread) == 0 && unread == 0;
        }
        if (!link_.to_filter) {
            return true;  // closed once everything was read
        }
        pollfd p{link_.to_filter.get(), 0, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0) {
            return true;  // no reader left
        }
        return ioctl(link_.to_filter.get(), FIONREAD, &unread) == 0 && unread == 0;
    }

    [[nodiscard]] size_t pending_records() const {
        return tls_ != nullptr ? tls_->pending().size() : 0;
    }

    [[nodiscard]] bool due(moment m, const peer& other) const {
        switch (m) {
            case moment::at_once:
                return true;
            case moment::other_consumed:
                return other.consumed();
            case moment::input_ended:
                return input_ended_;
        }
        return true;
    }

    void input_ended() {
        receiving_ = false;
        input_ended_ = true;
    }

    bool hang_up_when_due() {
        if (timing_.hangs_up && ended_ && receiving_ &&
            (!timing_.hangs_up_late || !received.empty())) {
            if (link_.socket) {
                (void)shutdown(link_.socket.get(), SHUT_RDWR);
            } else {
                link_.from_filter.reset();
                link_.to_filter.reset();
            }
            receiving_ = false;
            hung_up_ = true;
            return true;
        }
        return false;
    }

    void check_tls() const {
        if (!tls_->error().empty()) {
            fail_("the server's TLS end failed: " + tls_->error());
        }
    }

    link_ends link_;
    std::string_view to_send_;  // plain bytes; for TLS, the data not yet made into records
    timing timing_;
    failure_handler fail_;
    tls_peer::server_end* tls_;
    bool started_ = false;       // may send
    bool start_forced_ = false;  // starts without waiting any longer
    bool send_failed_ = false;   // the filter has gone
    bool ending_ = false;        // has begun to end its stream
    bool ended_ = false;         // has shut its socket down for writing
    bool ended_before_input_ = false;
    bool ended_after_other_read_ = false;
    bool receiving_ = true;
    bool input_ended_ = false;
    bool hung_up_ = false;
    bool holding_;  // not reading yet, as the timing asks
};

// Judges a standstill while a peer holds its reading: empty when the holding peer may read
// now, otherwise what the filter still owes the other peer.
using standstill_judge = std::function<std::string(const peer& client, const peer& server)>;

// Plays both peers at once until both have finished (the filter has closed its ends, or has
// ended theirs and they have sent everything); a hang fails. Returns the judge's finding when
// a standstill outlasted standstill_bound_ms, else an empty text.
inline std::string play(peer& client, peer& server, const standstill_judge& judge,
                        failure_handler fail) {
    peer* ends[2] = {&client, &server};
    using clock = std::chrono::steady_clock;
    clock::time_point last_change = clock::now();
    std::string finding;
    for (;;) {
        bool changed = client.advance(server);
        changed = server.advance(client) || changed;
        if (client.finished() && server.finished()) {
            return finding;
        }
        // A peer that waits for something no event announces looks again soon.
        const bool polling = std::ranges::any_of(ends, [](const peer* e) { return e->polling(); });
        // Each peer's reading and writing ends: one socket twice, or its two pipes.
        pollfd fds[4];
        for (size_t i = 0; i < 2; ++i) {
            fds[2 * i] = {ends[i]->reading() ? ends[i]->read_fd() : -1, POLLIN, 0};
            fds[2 * i + 1] = {ends[i]->wants_to_send() ? ends[i]->write_fd() : -1, POLLOUT, 0};
        }
        const int n = poll(fds, 4, polling ? 1 : hang_ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("poll() failed in the peers");
        }
        const clock::time_point now = clock::now();
        const bool holding = std::ranges::any_of(ends, [](const peer* e) { return e->holding(); });
        if (n > 0 || changed) {
            last_change = now;
        } else if (now - last_change > std::chrono::milliseconds(hang_ms)) {
            fail("the relay hung: no traffic for " + std::to_string(hang_ms / 1000) +
                 " s; the client " + client.state() + "; the server " + server.state());
        } else if (std::ranges::any_of(ends, [](const peer* e) { return e->waits_to_start(); }) &&
                   now - last_change > std::chrono::milliseconds(hold_grace_ms)) {
            // Nothing moves while a peer waits for the filter to read the other's stream: the
            // filter waits for room at a peer that holds its reading. The waiting peer starts
            // now, so that the filter has both directions to serve while one is held.
            client.start_now();
            server.start_now();
            last_change = now;
        } else if (holding && now - last_change > std::chrono::milliseconds(hold_grace_ms)) {
            // Nothing moves while a peer holds its reading: it reads now, unless the filter
            // still owes the other peer what it could move without it; then the peers wait
            // for the filter, within a bound.
            std::string owed = judge(client, server);
            const bool outlasted =
                now - last_change > std::chrono::milliseconds(standstill_bound_ms);
            if (owed.empty() || outlasted) {
                if (finding.empty()) {
                    finding = std::move(owed);
                }
                client.release();
                server.release();
                last_change = now;
            }
        }
        for (size_t i = 0; i < 2; ++i) {
            if (ends[i]->wants_to_send() &&
                (fds[2 * i + 1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                ends[i]->send_some();
            }
            if (ends[i]->reading() && (fds[2 * i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                ends[i]->receive_some();
            }
        }
    }
}

}  // namespace relay_peers
