/*
 * Describes the benchmark's workloads as data (two frame templates, a conversation, a few flags)
 * and runs one of them over one path, giving its figure with the relay's peak memory and CPU time.
 * run_workload serves the conversation in a second thread while talk plays the client's half on
 * each connection in turn. Both sides take their counts from the same conversation object, so it
 * must not change during a run, and its flags must fit the way talk waits for answers. A failure
 * on either side comes out as one exception.
 */
#include "relay_workloads.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "relay_stream.h"

namespace {

constexpr size_t small_payload = 100;
// A listing's server message: one file's record of about 150 bytes.
constexpr size_t listing_payload = 150;
constexpr size_t bulk_payload = size_t{64} * 1024;
constexpr double mib = 1024.0 * 1024.0;

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// Sets what the workloads have in common; by default only the last frame is answered, with one
// small reply. The templates are on the heap, so the pointers in talk stay valid when the workload
// is moved into a vector. Fixed seeds give the same bytes in every run, and seed + 1 gives the
// replies data of their own.
workload base(std::string name, metric m, size_t request_payload, const std::string& user,
              uint64_t count, uint64_t seed) {
    workload w;
    w.name = std::move(name);
    w.measure = m;
    w.request = std::make_unique<frame_template>(make_frame_template(request_payload, user, seed));
    w.reply = std::make_unique<frame_template>(make_frame_template(small_payload, "", seed + 1));
    w.talk.request = w.request.get();
    w.talk.reply = w.reply.get();
    w.talk.count = count;
    return w;
}

// The client's side of one connection: sends the frames, checks every reply, ends its stream
// and checks that nothing more arrives. Returns when what is timed began: now, or once the
// warm-up round trip and the idle time after it are over.
steady::time_point talk(const workload& w, client_connection& c) {
    const conversation& t = w.talk;
    testlib::peer_stream io = testlib::peer_stream::borrowed(c.from_server(), c.to_server());
    // One verifier serves the whole connection: reply indexes run on from the warm-up into the
    // rest, and expect_end reports through it as well.
    stream_verifier replies(*t.reply, t.reply_frame_count());
    steady::time_point timed = steady::now();
    // The warm-up needs first_answered: without it the server would hold its answer until the last
    // frame, and the client would wait here forever.
    if (w.warm_up) {
        if (!send_frames(io, *t.request, 0, 1)) {
            throw std::runtime_error("client write failed");
        }
        if (!receive_frames(io, replies, t.reply_frames)) {
            throw std::runtime_error("client received " + replies.error());
        }
        std::this_thread::sleep_for(w.idle_before);
        timed = steady::now();
        if (!send_frames(io, *t.request, 1, t.count - 1)) {
            throw std::runtime_error("client write failed");
        }
        // What is left after the first answer. With 500001 frames, the first and the last are
        // answered, which makes two replies, so one is still due.
        if (!receive_frames(io, replies, t.reply_frame_count() - t.reply_frames)) {
            throw std::runtime_error("client received " + replies.error());
        }
    } else if (w.ping_pong) {
        for (uint64_t i = 0; i < t.count; ++i) {
            if (!send_frames(io, *t.request, i, 1)) {
                throw std::runtime_error("client write failed");
            }
            if (!receive_frames(io, replies, t.reply_frames)) {
                throw std::runtime_error("client received " + replies.error());
            }
        }
    } else {
        // All frames are written before any reply is read. That works because the server answers
        // only after the last one; replies sent along the way could fill the pipes and leave both
        // sides blocked in a write.
        if (!send_frames(io, *t.request, 0, t.count)) {
            throw std::runtime_error("client write failed");
        }
        if (!receive_frames(io, replies, t.reply_frame_count())) {
            throw std::runtime_error("client received " + replies.error());
        }
    }
    // This must come before expect_end: the server reads until the client's stream ends and closes
    // only then, so waiting first would never finish.
    c.close_sending();
    if (!expect_end(io, replies)) {
        throw std::runtime_error("client received " + replies.error());
    }
    return timed;
}

}  // namespace

const char* metric_unit(metric m) {
    switch (m) {
        case metric::mib_per_s:
            return "MiB/s";
        case metric::kframes_per_s:
            return "kframes/s";
        case metric::us_per_round_trip:
            return "us/round trip";
        case metric::ms_per_connection:
            return "ms/connection";
        case metric::peak_mib:
            return "MiB peak RSS";
    }
    return "?";
}

// The other metrics are times or memory, where less is better. A new rate has to be added here.
bool higher_is_better(metric m) {
    return m == metric::mib_per_s || m == metric::kframes_per_s;
}

workload_sizes full_sizes() {
    // The values are positional and must follow the order of the fields in workload_sizes.
    return {1ULL << 30, 1000000, 20000, 200, 300, 256ULL << 20};
}

workload_sizes quick_sizes() {
    return {128ULL << 20, 100000, 2000, 50, 40, 256ULL << 20};
}

std::vector<workload> make_workloads(const workload_sizes& sizes, const std::string& user) {
    std::vector<workload> all;
    // 1 GiB makes 16384 frames. The division drops a remainder, so a size that is not a multiple
    // of 64 KiB sends less than the name says.
    uint64_t bulk_frames = sizes.bulk_bytes / bulk_payload;
    all.push_back(base("bulk " + std::to_string(sizes.bulk_bytes >> 20) + " MiB, 64 KiB frames",
                       metric::mib_per_s, bulk_payload, user, bulk_frames, 11));
    all.push_back(small_frames_workload(sizes.small_frames, user));
    all.push_back(listing_workload(sizes.small_frames, user));
    workload ping = base("ping-pong, 100-byte frames", metric::us_per_round_trip, small_payload,
                         user, sizes.round_trips, 31);
    // These two settings belong together: the client waits for an answer after each frame, so the
    // server has to answer each one.
    ping.ping_pong = true;
    ping.talk.reply_every = 1;
    all.push_back(std::move(ping));
    // A request larger than one TLS record (16 KiB): a relay that writes it in parts must not
    // leave the last part waiting for the server's acknowledgement of the first (Nagle's rule
    // against the server's delayed ACK).
    workload large_ping = base("ping-pong, 20 KiB frames", metric::us_per_round_trip,
                               size_t{20} * 1024, user, sizes.large_round_trips, 35);
    large_ping.ping_pong = true;
    large_ping.talk.reply_every = 1;
    all.push_back(std::move(large_ping));
    workload start = base("start-up: spawn, 1 round trip, exit", metric::ms_per_connection,
                          small_payload, user, 1, 41);
    // Each connection starts a relay of its own and carries a single frame, which is answered
    // because it is the last.
    start.connections = sizes.start_connections;
    all.push_back(std::move(start));
    workload big = base("one " + std::to_string(sizes.big_frame_bytes >> 20) + " MiB frame",
                        metric::peak_mib, sizes.big_frame_bytes, user, 1, 51);
    big.relay_only = true;
    big.fresh_process = true;
    all.push_back(std::move(big));
    return all;
}

std::vector<workload> make_burst_workloads(const std::string& user) {
    std::vector<workload> all;
    constexpr uint64_t bulk_bytes = uint64_t{16} << 20;
    // From the first moment, timed as the other workloads are (from the server's accept):
    // through sshd the client has sent its first window of bytes by then.
    all.push_back(base("burst at the start: 500000 pipelined 100-byte frames",
                       metric::kframes_per_s, small_payload, user, 500000, 21));
    all.push_back(base("burst at the start: bulk 16 MiB, 64 KiB frames", metric::mib_per_s,
                       bulk_payload, user, bulk_bytes / bulk_payload, 11));
    for (std::chrono::milliseconds idle :
         {std::chrono::milliseconds(0), std::chrono::milliseconds(2500)}) {
        const std::string prefix =
            idle.count() == 0 ? "burst after a round trip: " : "burst after 2.5 s idle: ";
        // One frame more than the burst: the round trip before it.
        workload small = base(prefix + "500000 pipelined 100-byte frames", metric::kframes_per_s,
                              small_payload, user, 500001, 23);
        // 16 MiB is 256 frames; with the one for the round trip 257 are sent, and run_workload
        // counts 256 in the figure.
        workload bulk = base(prefix + "bulk 16 MiB, 64 KiB frames", metric::mib_per_s, bulk_payload,
                             user, bulk_bytes / bulk_payload + 1, 13);
        for (workload* w : {&small, &bulk}) {
            w->warm_up = true;
            w->idle_before = idle;
            w->talk.first_answered = true;
            all.push_back(std::move(*w));
        }
    }
    return all;
}

workload small_frames_workload(uint64_t frames, const std::string& user) {
    return base(std::to_string(frames) + " pipelined 100-byte frames", metric::kframes_per_s,
                small_payload, user, frames, 21);
}

workload listing_workload(uint64_t messages, const std::string& user) {
    workload w =
        base("listing: 1 request, " + std::to_string(messages) + " server messages of 150 bytes",
             metric::kframes_per_s, small_payload, user, 1, 25);
    // The assignment destroys the reply template made by base, so talk.reply has to be pointed at
    // the new one.
    w.reply = std::make_unique<frame_template>(make_frame_template(listing_payload, "", 26));
    w.talk.reply = w.reply.get();
    // The single request gets one answer made of this many frames, so the client expects 1 *
    // messages replies.
    w.talk.reply_frames = messages;
    return w;
}

sample run_workload(const workload& w, path_kind kind, const path_setup& setup,
                    const bench_server& listener) {
    // The thread uses w and listener by reference. Leaving this function by any route waits for
    // it, since the destructor of a future from std::async blocks until the task ends.
    std::future<std::string> server =
        std::async(std::launch::async, [&] { return listener.serve(w.talk, w.connections); });
    sample s;
    double elapsed = 0;
    try {
        steady::time_point start_all = steady::now();
        for (uint64_t i = 0; i < w.connections; ++i) {
            path_setup how = setup;
            how.fresh_process = w.fresh_process;
            client_connection c(kind, how, listener.port());
            // Taken once the connection exists, so starting the relay is not in a single
            // connection's time; start_all does include it.
            steady::time_point start = steady::now();
            const steady::time_point timed = talk(w, c);
            if (w.warm_up) {
                elapsed = seconds_since(timed);  // the burst alone
            } else if (w.connections == 1) {
                // The transfer alone, not the relay's exit; through sshd, from the moment the
                // path reached the server, not the ssh handshake before (start-up times that).
                elapsed = seconds_since(
                    through_sshd(kind) ? std::max(start, listener.last_accepted()) : start);
            }
            // talk has ended the stream, so the relay can exit. The peak is the highest of all
            // connections, the CPU time their mean: 200 relays using 3 ms each add up to 3 ms.
            client_connection::usage used = c.finish();
            s.peak_kib = std::max(s.peak_kib, used.peak_kib);
            s.cpu_ms += used.cpu_seconds * 1e3 / static_cast<double>(w.connections);
        }
        // Several connections are timed as a whole, from the first relay's start to the last one's
        // exit.
        if (w.connections > 1) {
            elapsed = seconds_since(start_all);
        }
    } catch (const std::exception& e) {
        // The server's account of a wrong byte comes first: the client only saw the result.
        std::string server_error =
            server.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? server.get()
                                                                                   : std::string();
        // Unwinding has already destroyed the connection and so ended its stream, which lets the
        // server finish with its own verdict. If it has none within ten seconds, the client's
        // error is used.
        throw std::runtime_error(server_error.empty() ? e.what() : server_error);
    }
    // A client without errors is not enough: the server's verdict on the bytes it received and on
    // the end of stream arrives only here.
    std::string server_error = server.get();
    if (!server_error.empty()) {
        throw std::runtime_error(server_error);
    }
    const conversation& t = w.talk;
    // The frames timed: all, or those after the warm-up's round trip.
    const uint64_t timed_count = w.warm_up ? t.count - 1 : t.count;
    const uint64_t timed_replies =
        w.warm_up ? t.reply_frame_count() - t.reply_frames : t.reply_frame_count();
    switch (w.measure) {
        case metric::mib_per_s:
            s.figure = static_cast<double>(timed_count * (t.request->size() - 5)) / mib / elapsed;
            break;
        // In the listing the replies win: one request and 1000000 messages in 2 s give 500
        // kframes/s. In the pipelined workloads the requests do.
        case metric::kframes_per_s:
            // Messages of the direction that carries the most of them.
            s.figure = static_cast<double>(std::max(timed_count, timed_replies)) / 1000.0 / elapsed;
            break;
        case metric::us_per_round_trip:
            // 20000 round trips in 1 s are 50 us each.
            s.figure = elapsed * 1e6 / static_cast<double>(t.count);
            break;
        case metric::ms_per_connection:
            // 300 connections in 1.5 s are 5 ms each, with the relay's start and exit included.
            s.figure = elapsed * 1e3 / static_cast<double>(w.connections);
            break;
        case metric::peak_mib:
            // The time plays no part here; the peak comes from the relay's usage and is 0 for a
            // direct connection.
            s.figure = static_cast<double>(s.peak_kib) / 1024.0;
            break;
    }
    return s;
}
