#include "base/config.h"

#include "filter/relay.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "base/diag.h"
#include "filter/message_gate.h"
#include "filter/output_queue.h"
#include "filter/policy.h"
#include "filter/relay_wait.h"
#include "filter/sides.h"
#include "filter/wire.h"

namespace {

const char* label(side s) {
    return s == client_side ? "Client" : "Server";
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

// How long the connection must stand still before the relay gives back the memory it holds
// only to move traffic.
constexpr std::chrono::milliseconds idle_after{1000};
constexpr int idle_after_ms = static_cast<int>(idle_after.count());

// The most bytes of the filter's own frames (refusals, release2) that wait for one side before
// the side whose messages they answer is read no more: a peer that floods requests and reads
// nothing is not answered without end.
constexpr size_t own_frames_limit = size_t{64} << 10;

// One side of the connection: its stream, the frames read from it, and what waits to go to
// it.
struct peer {
    peer(stream& s, size_t buffer_size) : io(&s), reader(s, buffer_size) {}

    stream* io;
    frame_reader reader;
    output_queue queued;  // bound for this side
    bool reading = true;  // its input is read
    bool writing = true;  // its output is written
};

class relay_session {
  public:
    relay_session(stream& client, stream& server, std::string_view user, relay_observer* observer,
                  size_t buffer_size)
        : peers_{{peer(client, buffer_size), peer(server, buffer_size)}}, gate_(user, observer) {}

    [[nodiscard]] relay_counts counts() const {
        relay_counts c = gate_.counts();
        c.to_server = peers_[server_side].queued.written();
        c.to_client = peers_[client_side].queued.written();
        return c;
    }

    // Each wakeup handles the frames that have come, the server's first, writes what that
    // gives each side as far as it takes it, and waits for the sides again: for input on a
    // side while nothing read from it waits to be written, for room on a side while something
    // waits for it. Neither direction waits for the other.
    void run() {
        for (;;) {
            // What a side's frames give goes out before the next side's frames are handled,
            // so that the server's frames reach the client ahead of what the client's give,
            // and a request the client sent before a refusal reaches the server before the
            // client is told.
            for (side s : {server_side, client_side}) {
                handle_frames(s);
                if (!write_queued(other(s)) || !write_queued(s)) {
                    return;
                }
            }
            if (over()) {
                return;
            }
            const relay_watch w = watch();
            const relay_ready ready =
                wait_for_sides({peer_at(client_side).io, peer_at(server_side).io}, w);
            // Once the client has gone, the relay goes on only as far as it can without
            // waiting: what the client sent and the server takes now still reaches it, and
            // the first write to the client ends the relay.
            client_gone_ = client_gone_ || ready.client_gone;
            if (client_gone_ && ready.input == std::array<bool, 2>{} &&
                ready.output == std::array<bool, 2>{}) {
                return;
            }
            idle_ = ready.timed_out && w.timeout_ms == idle_after_ms;
            if (idle_) {
                release_idle_memory();
            }
            for (side s : {server_side, client_side}) {
                peer& p = peer_at(s);
                if (!ready.output[s]) {
                    continue;
                }
                p.queued.writable();
                if ((p.io->has_pending_output() && !p.io->send_pending_output() &&
                     !write_failed(s)) ||
                    !write_queued(s)) {
                    return;
                }
            }
            for (side s : {server_side, client_side}) {
                peer& p = peer_at(s);
                if (takes_input(s) &&
                    (ready.input[s] || p.reader.has_input_without_waiting(false))) {
                    p.reader.fill();
                    if (p.reader.ended()) {
                        input_ended(s);  // the server's end: the client is not read after it
                    }
                }
            }
        }
    }

  private:
    peer& peer_at(side s) { return peers_[s]; }

    // Whether a side's input is read now: not once its stream has ended or the relay has
    // stopped reading it, nor while frames read from it wait to be written (the reader's
    // storage holds them), nor, while draining, while the filter's answers to it have no
    // room (the frames read are then left to handle).
    bool takes_input(side s) {
        peer& p = peer_at(s);
        return p.reading && !p.reader.ended() && peer_at(other(s)).queued.borrowed_bytes() == 0 &&
               answers_have_room(s);
    }

    // While draining, the filter's own answers to a side's messages (the refusals of the
    // client's requests, the release2 of the server's releases) go back to that side.
    bool answers_have_room(side from) {
        const output_queue& answers = peer_at(from).queued;
        return !gate_.draining() || answers.bytes() - answers.borrowed_bytes() < own_frames_limit;
    }

    relay_watch watch() {
        relay_watch w;
        bool held = false;
        for (side s : {client_side, server_side}) {
            peer& p = peer_at(s);
            w.input[s] = takes_input(s);
            held = held || (w.input[s] && p.reader.has_input_without_waiting(false));
            w.output[s] = (p.writing && p.queued.blocked() && !p.queued.empty()) ||
                          p.io->has_pending_output();
        }
        // Input a stream holds (records read ahead) is taken without waiting, and nothing is
        // waited for once the client has gone; an idle connection waits for ever once it has
        // given back what it held.
        w.timeout_ms = held || client_gone_ ? 0 : idle_ ? -1 : idle_after_ms;
        return w;
    }

    // Gives back the read-ahead buffers that hold nothing (and nothing of which waits to be
    // written), and what the streams hold only to move traffic.
    void release_idle_memory() {
        for (side s : {client_side, server_side}) {
            peer& p = peer_at(s);
            if (peer_at(other(s)).queued.borrowed_bytes() == 0) {
                p.reader.release_idle_buffer();
            }
            p.io->release_idle_memory(idle_after);
        }
    }

    // Handles the whole frames a side's reader holds, as far as the queues they go to take
    // them.
    void handle_frames(side from) {
        peer& p = peer_at(from);
        while (p.reading && !fault_ && answers_have_room(from)) {
            std::optional<incoming_frame> frame = p.reader.next();
            if (!frame) {
                break;
            }
            handle(from, *frame);
        }
        if (p.reading && p.reader.ended()) {
            p.reading = false;  // a frame cut short by the end of the stream is dropped
            input_ended(from);
        }
    }

    // Writes what waits for a side as far as it takes it; a large frame read from the other
    // side is freed once written. false when the relay is over.
    bool write_queued(side to) {
        peer& p = peer_at(to);
        if (!p.writing || p.queued.empty() || p.queued.blocked()) {
            return true;
        }
        if (!p.queued.write_to(*p.io) && !write_failed(to)) {
            return false;
        }
        if (p.queued.borrowed_bytes() == 0) {
            peer_at(other(to)).reader.release_large_frame();
        }
        return true;
    }

    // A side's input has ended (or, while draining, the client's empty message ended it).
    // While relaying, the server's end ends the relay once everything that waits for either
    // side has gone, the client read no more; while draining, the server is only no longer
    // read.
    void input_ended(side from) {
        if (from == client_side) {
            client_ended_ = true;
        } else if (!gate_.draining()) {
            peer_at(client_side).reading = false;
            server_ended_ = true;
        }
    }

    // Whether the relay is over, once every frame that has come has been handled and written
    // as far as the sides take them. A client whose input has ended has its end passed on to
    // the server, whose answers are relayed until its output ends.
    bool over() {
        peer& client = peer_at(client_side);
        peer& server = peer_at(server_side);
        // Written: nothing waits for the side, in its queue or in its stream (TLS records).
        const auto written = [](const peer& p) {
            return !p.writing || (p.queued.empty() && !p.io->has_pending_output());
        };
        const bool client_written = written(client);
        const bool server_written = written(server);
        if (fault_) {
            if (client_written && server_written) {
                fatal("%s\n", payload_fault_message(*fault_));
            }
            return false;
        }
        if (gate_.draining()) {
            return client_ended_ && client_written && server_written;
        }
        if (server_ended_) {
            // What was queued for the server still goes to it, so that no frame is cut short
            // there (a server may read on after its output has ended).
            return client_written && server_written;
        }
        if (client_ended_) {
            if (!gate_.client_spoke()) {
                // Nothing was delivered, so nothing is to be answered.
                return client_written;
            }
            if (server_written && server.writing) {
                (void)server.io->end_output();
                server.writing = false;
            }
        }
        return false;
    }

    // Reports a failed write to a side. false when it ends the relay: a client that cannot be
    // written to has gone. A server that cannot be written to is read no more, nor the
    // client, whose requests could not reach it, and the relay ends once what waits for the
    // client has gone; while draining, the server is only no longer watched.
    bool write_failed(side to) {
        errmsg("write() failed: %s\n", strerror(errno));
        if (to == client_side || fault_) {
            return false;
        }
        peer& server = peer_at(server_side);
        server.writing = false;
        server.reading = false;
        server.queued.clear();
        if (!gate_.draining()) {
            peer_at(client_side).reading = false;
            server_ended_ = true;
        }
        return true;
    }

    // Does what the gate says of one whole frame from a side: every frame is judged before
    // anything of it is queued.
    void handle(side from, incoming_frame frame) {
        const gate_verdict v = gate_.judge(from, frame.payload);
        if (v.passed) {
            pass_on(other(from), frame);
            return;
        }
        if (v.fault != payload_fault::none) {
            end_on_fault(v.fault);
            return;
        }
        if (v.traced) {
            trace_message(from, frame.payload);
        }
        if (v.rewritten) {
            send_rewritten_request();
        } else if (v.too_large) {
            // No frame is ever sent with a wrapped length: the server is not written to again.
            errno = EMSGSIZE;
            (void)write_failed(server_side);
        }
        if (v.refused) {
            send_own(client_side, refusal_error_frame());
            send_own(client_side, refusal_release_frame());
        }
        if (v.release2) {
            send_own(server_side, release2_frame());
        }
        if (v.ends_drain) {
            peer_at(client_side).reading = false;
            input_ended(client_side);
        }
    }

    // Queues a frame for a side as it came, its check byte set.
    void pass_on(side to, incoming_frame frame) {
        frame.header[0] = check_byte(frame.header + 1);
        peer& p = peer_at(to);
        if (!p.writing) {
            return;
        }
        // A frame of the buffer is one span, which continues the one before it there: the run
        // of a read is one span.
        if (frame.payload.data() == frame.header + frame_header_size) {
            p.queued.add({{frame.header, frame_header_size + frame.payload.size()}}, true);
        } else {
            p.queued.add({{frame.header, frame_header_size}, frame.payload}, true);
        }
    }

    // Queues the refused request's new frame for the server, traced, and writes it before
    // the client is told, so that a failed write is reported first; a failed write to the
    // server never ends a drain.
    void send_rewritten_request() {
        const auto pieces = gate_.rewritten()->pieces();
        if (verbose) {
            std::string frame;
            for (byte_span piece : pieces) {
                frame.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            }
            trace_message(client_side, bytes_of(frame).subspan(frame_header_size));
        }
        peer& server = peer_at(server_side);
        if (server.writing) {
            server.queued.add({pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]}, true);
            (void)write_queued(server_side);
        }
    }

    // Queues one of the filter's own frames for a side, traced under the other side's label.
    void send_own(side to, const std::string& frame) {
        trace_message(other(to), bytes_of(frame).subspan(frame_header_size));
        peer& p = peer_at(to);
        if (p.writing) {
            p.queued.add({bytes_of(frame)}, false);
        }
    }

    // A malformed message ends the process once what was relayed before it has been
    // written; nothing more is read.
    void end_on_fault(payload_fault fault) {
        fault_ = fault;
        for (peer& p : peers_) {
            p.reading = false;
        }
    }

    std::array<peer, 2> peers_;
    message_gate gate_;
    bool client_ended_ = false;
    bool server_ended_ = false;
    bool idle_ = false;         // the last wait timed out: what is held has been given back
    bool client_gone_ = false;  // nobody reads the client's output any more
    std::optional<payload_fault> fault_;
};

}  // namespace

relay_counts relay(stream& client, stream& server, std::string_view user, relay_observer* observer,
                   size_t buffer_size) {
    relay_session c(client, server, user, observer, buffer_size);
    c.run();
    return c.counts();
}
