#include "config.h"

#include "relay.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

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

iovec span_of(const void* data, size_t size) {
    return {const_cast<void*>(data), size};
}

iovec span_of(byte_span bytes) {
    return span_of(bytes.data(), bytes.size());
}

// Traces the entries of a payload under a side's label.
void trace_message(side from, byte_span bytes) {
    if (!verbose) {
        return;
    }
    payload_walk walk(bytes);
    payload_entry entry;
    while (walk.next(entry)) {
        trace_entry(label(from), entry.key, entry.value);
    }
}

class relay_session {
  public:
    relay_session(stream& client, stream& server, std::string_view user, relay_observer* observer,
                  size_t buffer_size)
        : streams_{&client, &server},
          readers_{{frame_reader(client, buffer_size), frame_reader(server, buffer_size)}},
          outputs_{{gathered_writes(client), gathered_writes(server)}},
          user_(user),
          observer_(observer) {}

    [[nodiscard]] relay_counts counts() const {
        relay_counts c = counts_;
        c.to_server = outputs_[server_side].written();
        c.to_client = outputs_[client_side].written();
        return c;
    }

    // Each wakeup reads what one side has into its buffer and handles every whole frame
    // there; what that relays to the other side leaves in one write before the next wait.
    void run() {
        for (;;) {
            std::optional<side> from = wait_for_input();
            if (!from) {
                return;
            }
            readers_[*from].fill();
            if (!handle_input(*from)) {
                return;
            }
            // What it held has been written: a large frame's payload is not kept while the
            // connection idles.
            readers_[*from].release_large_frame();
        }
    }

  private:
    // Blocks until a side has input, the server first when both have; the server is not
    // watched once its stream has ended. A side's descriptor is also watched for room while
    // its stream has output of its own to send, which is then sent. Nothing when that fails
    // and ends the relay; a failed wait ends the process.
    std::optional<side> wait_for_input() {
        if (server_open_ && readers_[server_side].has_input_without_waiting(false)) {
            return server_side;
        }
        if (readers_[client_side].has_input_without_waiting(false)) {
            return client_side;
        }
        // End of stream and errors count as ready, so that a side that has ended is reported.
        constexpr short ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
        constexpr short writable = POLLOUT | POLLHUP | POLLERR | POLLNVAL;
        for (;;) {
            pollfd fds[2] = {watch(server_side), watch(client_side)};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fatal("poll() failed: %s\n", strerror(errno));
            }
            for (side s : {server_side, client_side}) {
                pollfd& p = fds[s == server_side ? 0 : 1];
                if ((p.events & POLLOUT) != 0 && (p.revents & writable) != 0 &&
                    !streams_[s]->send_pending_output() && !write_failed(s)) {
                    return std::nullopt;
                }
            }
            if (server_open_ && (fds[0].revents & ready) != 0 &&
                readers_[server_side].has_input_without_waiting(true)) {
                return server_side;
            }
            if ((fds[1].revents & ready) != 0 &&
                readers_[client_side].has_input_without_waiting(true)) {
                return client_side;
            }
        }
    }

    // What the wait watches on a side: its input (the server's only while it is open), and
    // room to write while the stream has output of its own waiting.
    [[nodiscard]] pollfd watch(side s) const {
        if (s == server_side && !server_open_) {
            return {-1, 0, 0};
        }
        const stream& st = *streams_[s];
        return {st.input_fd(), static_cast<short>(POLLIN | (st.has_pending_output() ? POLLOUT : 0)),
                0};
    }

    // Handles every whole frame the side's buffer holds, a frame too large for the buffer
    // read whole after what was gathered has been written, then writes what was gathered.
    // false when the relay is over.
    bool handle_input(side from) {
        frame_reader& reader = readers_[from];
        for (;;) {
            std::optional<incoming_frame> frame = reader.next_buffered();
            if (!frame && reader.large_frame_next()) {
                if (!write_gathered(other(from))) {
                    return false;
                }
                frame = reader.read_large_frame();
            }
            if (!frame) {
                break;
            }
            if (!(draining_ ? drain(from, *frame) : relay_frame(from, *frame))) {
                return false;
            }
            if (from == server_side && !server_open_) {
                return true;  // the server is no longer read: the rest of its buffer neither
            }
        }
        if (!write_gathered(other(from))) {
            return false;
        }
        if (!reader.ended()) {
            return true;
        }
        if (draining_ && from == server_side) {
            // The server's stream has ended: stop waiting on a side that would otherwise be
            // reported ready for ever, and wait for the client alone.
            server_open_ = false;
            return true;
        }
        return false;  // that side's stream has ended (a frame cut short is dropped)
    }

    // Reports a failed write to a side. false when it ends the relay; a failed write to the
    // server while draining only stops the relay watching the server.
    bool write_failed(side to) {
        if (errno == watched_stream_ended) {
            // The client's stream ended while the write waited for a server that takes
            // nothing: the relay ends as at the client's end. What of the frames had already
            // gone to the server cannot be taken back.
            return false;
        }
        errmsg("write() failed: %s\n", strerror(errno));
        if (draining_ && to == server_side) {
            server_open_ = false;
            return true;
        }
        return false;
    }

    // Writes what is gathered for a side; false when that failed and ended the relay.
    bool write_gathered(side to) { return outputs_[to].write() || write_failed(to); }

    // Writes one of the filter's own frames to a side at once, traced under that side's label.
    bool send_fixed(side to, const std::string& frame) {
        trace_message(other(to), bytes_of(frame).subspan(frame_header_size));
        return (outputs_[to].add({span_of(frame.data(), frame.size())}) && outputs_[to].write()) ||
               write_failed(to);
    }

    // A malformed message ends the process; what was relayed before it is written first, and
    // when that fails the relay ends as any failed write ends it.
    bool end_on_fault(payload_fault fault) {
        if (!write_gathered(client_side) || !write_gathered(server_side)) {
            return false;
        }
        fatal("%s\n", payload_fault_message(fault));
    }

    // Relaying: a client message is checked before anything of it goes anywhere; a server
    // message is never decoded. The frame is gathered for the other side with its check byte
    // set. false when the relay is over.
    bool relay_frame(side from, incoming_frame frame) {
        if (from == client_side) {
            const message_summary summary = summarize_message(frame.payload);
            if (summary.fault != payload_fault::none) {
                return end_on_fault(summary.fault);
            }
            const user_verdict verdict = check_user(summary, user_);
            if (verdict != user_verdict::no_user) {
                ++counts_.requests;
            }
            if (verdict == user_verdict::refused) {
                return write_gathered(server_side) && refuse(frame.payload, summary);
            }
        }
        frame.header[0] = check_byte(frame.header + 1);
        gathered_writes& out = outputs_[other(from)];
        // A frame of the buffer continues the one before it there: the run leaves as one span.
        return out.add({span_of(frame.header, frame_header_size), span_of(frame.payload)}) ||
               write_failed(other(from));
    }

    // The refusal: the request goes to the server as user-help (or not at all when it has no
    // func), the client is told, and the connection drains. A failed write to the server
    // does not stop the client's refusal.
    bool refuse(byte_span request, const message_summary& summary) {
        ++counts_.refusals;
        if (observer_ != nullptr) {
            observer_->first_refusal(*summary.user, summary.func);
        }
        errmsg("User authorization failed.  Ignoring original request.\n");
        draining_ = true;
        if (std::optional<rewritten_request> r = rewrite_refused_request(request, summary)) {
            const byte_span pieces[] = {
                r->before, {r->length_word, sizeof r->length_word}, r->value, r->after};
            size_t size = 0;
            for (byte_span piece : pieces) {
                size += piece.size();
            }
            if (verbose) {
                std::string written;
                for (byte_span piece : pieces) {
                    written.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                }
                trace_message(client_side, bytes_of(written));
            }
            // A longer func value may take the payload past what a length word announces:
            // then nothing of it is sent, as no frame is ever sent with a wrapped length.
            const frame_header header(size);
            gathered_writes& out = outputs_[server_side];
            if (size > max_payload_size) {
                errno = EMSGSIZE;
                (void)write_failed(server_side);
            } else if (!(out.add({span_of(header.bytes, sizeof header.bytes), span_of(pieces[0]),
                                  span_of(pieces[1]), span_of(pieces[2]), span_of(pieces[3])}) &&
                         out.write())) {
                (void)write_failed(server_side);
            }
        }
        return tell_client_refused();
    }

    bool tell_client_refused() {
        return send_fixed(client_side, refusal_error_frame()) &&
               send_fixed(client_side, refusal_release_frame());
    }

    // Draining: nothing either side sends is relayed. The server's releases are answered
    // with release2; a further client request is refused again; an empty client message ends
    // the drain as the end of its stream does. false when the drain is over.
    bool drain(side from, incoming_frame frame) {
        const message_summary summary = summarize_message(frame.payload);
        if (summary.fault != payload_fault::none) {
            return end_on_fault(summary.fault);
        }
        trace_message(from, frame.payload);
        if (from == server_side) {
            return !asks_for_release(summary) || send_fixed(server_side, release2_frame());
        }
        if (frame.payload.empty()) {
            return false;
        }
        // A message naming a user is a new request (a client goes on after a refused
        // preliminary one): answer it too, so that the client is not left waiting.
        if (!summary.user) {
            return true;
        }
        ++counts_.requests;
        ++counts_.refusals;
        return tell_client_refused();
    }

    std::array<stream*, 2> streams_;
    std::array<frame_reader, 2> readers_;
    std::array<gathered_writes, 2> outputs_;
    std::string_view user_;
    relay_observer* observer_;
    relay_counts counts_;
    bool draining_ = false;
    bool server_open_ = true;
};

}  // namespace

relay_counts relay(stream& client, stream& server, std::string_view user, relay_observer* observer,
                   size_t buffer_size) {
    relay_session c(client, server, user, observer, buffer_size);
    c.run();
    return c.counts();
}
