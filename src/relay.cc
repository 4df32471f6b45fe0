#include "config.h"

#include "relay.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "diag.h"
#include "policy.h"
#include "wire.h"

namespace {

enum side : size_t { client_side = 0, server_side = 1 };

constexpr side other(side s) {
    return s == client_side ? server_side : client_side;
}

const char* label(side s) {
    return s == client_side ? "Client" : "Server";
}

// Traces the entries of a payload under a side's label, the first "func" value shown as
// replacement when one is given.
void trace_message(side from, byte_span bytes,
                   std::optional<std::string_view> replacement = std::nullopt) {
    if (!verbose) {
        return;
    }
    payload_walk walk(bytes);
    payload_entry entry;
    bool func_seen = false;
    while (walk.next(entry)) {
        if (replacement && !func_seen && entry.key == "func") {
            func_seen = true;
            entry.value = *replacement;
        }
        trace_entry(label(from), entry.key, entry.value);
    }
}

class connection {
  public:
    connection(stream& client, stream& server, std::string_view user, relay_observer* observer)
        : sides_{&client, &server}, user_(user), observer_(observer) {}

    [[nodiscard]] const relay_counts& counts() const { return counts_; }

    void run() {
        for (;;) {
            side from = wait_for_input();
            std::optional<payload> message = read_frame(*sides_[from]);
            if (!message) {
                if (draining_ && from == server_side) {
                    // The server's stream has ended: stop waiting on a side that would
                    // otherwise be reported ready for ever, and wait for the client alone.
                    server_open_ = false;
                    continue;
                }
                return;  // that side's stream has ended (a frame cut short is dropped)
            }
            if (!(draining_ ? drain(from, *message) : pass(from, *message))) {
                return;
            }
        }
    }

  private:
    // Blocks until a side has input, the server first when both are ready; the server is
    // not watched once its stream has ended. A failed wait ends the process.
    side wait_for_input() {
        if (server_open_ && sides_[server_side]->holds_input() &&
            sides_[server_side]->ready_after_wait()) {
            return server_side;
        }
        if (sides_[client_side]->holds_input() && sides_[client_side]->ready_after_wait()) {
            return client_side;
        }
        // End of stream and errors count as ready, so that a side that has ended is reported.
        constexpr short ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        for (;;) {
            pollfd fds[2] = {{sides_[server_side]->input_fd(), POLLIN, 0},
                             {sides_[client_side]->input_fd(), POLLIN, 0}};
            pollfd* watched = server_open_ ? fds : fds + 1;
            int n = poll(watched, server_open_ ? 2 : 1, -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fatal("poll() failed: %s\n", strerror(errno));
            }
            if (server_open_ && (fds[0].revents & ready) != 0 &&
                sides_[server_side]->ready_after_wait()) {
                return server_side;
            }
            if ((fds[1].revents & ready) != 0 && sides_[client_side]->ready_after_wait()) {
                return client_side;
            }
        }
    }

    // Counts the frame bytes written to a side, or reports the failed write.
    bool sent(side to, bool ok, size_t frame_size) {
        if (!ok) {
            errmsg("write() failed: %s\n", strerror(errno));
            return false;
        }
        (to == server_side ? counts_.to_server : counts_.to_client) += frame_size;
        return true;
    }

    bool send_fixed(side to, const std::string& frame) {
        // What the filter says for one side is traced under that side's label.
        trace_message(other(to), bytes_of(frame).subspan(frame_header_size));
        iovec iov{const_cast<char*>(frame.data()), frame.size()};
        return sent(to, sides_[to]->write_all(&iov, 1), frame.size());
    }

    // Relaying: a client message is checked before it goes anywhere; a server message is
    // never decoded. false when the relay is over.
    bool pass(side from, const payload& message) {
        if (from == client_side) {
            message_facts facts = read_facts(message.bytes());
            if (facts.fault != payload_fault::none) {
                fatal("%s", payload_fault_message(facts.fault));
            }
            user_verdict verdict = check_user(facts, user_);
            if (verdict != user_verdict::no_user) {
                ++counts_.requests;
            }
            if (verdict == user_verdict::refused) {
                return refuse(message.bytes(), facts);
            }
        }
        return sent(other(from), write_frame(*sides_[other(from)], {message.bytes()}),
                    frame_header_size + message.size());
    }

    // The refusal: the request goes to the server as user-help (or not at all when it has no
    // func), the client is told, and the connection drains. A failed write to the server
    // does not stop the client's refusal.
    bool refuse(byte_span request, const message_facts& facts) {
        ++counts_.refusals;
        if (observer_ != nullptr) {
            observer_->first_refusal(*facts.user, facts.func);
        }
        errmsg("User authorization failed.  Ignoring original request.\n");
        if (std::optional<rewritten_request> r = rewrite_refused_request(request, facts)) {
            trace_message(client_side, request, "user-help");
            byte_span word{r->length_word, sizeof r->length_word};
            size_t size = frame_header_size + r->before.size() + word.size() + r->value.size() +
                          r->after.size();
            if (!sent(server_side,
                      write_frame(*sides_[server_side], {r->before, word, r->value, r->after}),
                      size)) {
                server_open_ = false;
            }
        }
        draining_ = true;
        return tell_client_refused();
    }

    bool tell_client_refused() {
        return send_fixed(client_side, refusal_error_frame()) &&
               send_fixed(client_side, refusal_release_frame());
    }

    // Draining: nothing either side sends is relayed. The server's releases are answered
    // with release2; a further client request is refused again; an empty client message ends
    // the drain as the end of its stream does. false when the drain is over.
    bool drain(side from, const payload& message) {
        message_facts facts = read_facts(message.bytes());
        if (facts.fault != payload_fault::none) {
            fatal("%s", payload_fault_message(facts.fault));
        }
        trace_message(from, message.bytes());
        if (from == server_side) {
            if (asks_for_release(facts) && !send_fixed(server_side, release2_frame())) {
                server_open_ = false;  // the server's stream is broken: wait for the client
            }
            return true;
        }
        if (message.size() == 0) {
            return false;
        }
        // A message naming a user is a new request (a client goes on after a refused
        // preliminary one): answer it too, so that the client is not left waiting.
        if (!facts.user) {
            return true;
        }
        ++counts_.requests;
        ++counts_.refusals;
        return tell_client_refused();
    }

    std::array<stream*, 2> sides_;
    std::string_view user_;
    relay_observer* observer_;
    relay_counts counts_;
    bool draining_ = false;
    bool server_open_ = true;
};

}  // namespace

relay_counts relay(stream& client, stream& server, std::string_view user,
                   relay_observer* observer) {
    connection c(client, server, user, observer);
    c.run();
    return c.counts();
}
