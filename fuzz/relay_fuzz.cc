// Fuzzes the whole relay in-process: the input is split into what a client sends and what a
// server sends, both are fed through relay() over socket pairs or pipes (the server's stream
// as TLS when the input asks), and what each peer receives, and what the relay told its
// observer, is judged against an independent model of the relay (relay_oracle.h).
//
// Input layout: a four-byte little-endian word whose low 16 bits are a length N; then, when
// bit 21 says so, the configured user: a byte U and U bytes (up to the first zero byte, which
// a command line cannot hold); then N bytes of client stream (fewer when the input is
// shorter), then the server stream (the rest). Either stream may describe frames larger than
// the relay's buffer in a few bytes (compact_frames.h); they are expanded before the session.
// The word's top bits say how the session runs:
//   bit 31  the session runs under --verbose.
//   bit 30  the server hangs up once it has ended its stream: it stops reading and shuts its
//   bit 29  socket down both ways (or closes both pipes), so that the filter's writes to it
//           fail; bit 29 the same for the client (which has then gone).
//   bit 28  a peer that hangs up does so only once it has also received a byte, so that
//           writes fail later in the session.
//   bit 27  the server goes first: the client sends only once the filter has read every byte
//           of the server's stream. Without it the client goes first, and the server waits
//           for the filter to read the client's stream. A peer that waits so starts anyway
//           once the peers stand still (the filter waits for room at a peer that holds its
//           reading), so that the filter has both directions to serve.
//   bit 26  no order: both peers send at once and each ends its stream as soon as it has
//           sent it, so that the timing decides what the filter reads first.
//   bit 25  the server holds its reading: it reads nothing until the filter has read the
//           client's whole stream, or the peers stand still (then the filter must have moved
//           everything it could without the server: relay_oracle::judge_standstill), so that
//           the filter's writes to it block while the other direction goes on.
//   bit 24  the same for the client, until the filter has read the server's stream.
//   bit 23  small socket buffers: a few KiB fill them.
//   bit 22  (not used: it made the filter's ends non-blocking, which they now always are.)
//   bit 21  the configured user follows the word; without it the user is "alice".
//   bit 20  the server speaks TLS: the filter's stream to it is a tls_stream after a real
//           handshake, its end an in-process OpenSSL server (tls_peer.h).
//   bit 19  the server answers only once its input has ended: it sends its whole stream
//           after the filter has passed the client's end on, and the client sends and ends
//           its stream at once (bits 26 and 27 are then not looked at).
//   bit 18  (TLS) the server ends its stream with its socket's end alone, no close_notify.
//   bit 17  (TLS) the server asks the filter for a key update before it sends its stream;
//           without TLS, the server's link is two pipes, as an rsh: command's, which the
//           filter's stream owns: it passes the client's end on by closing its write end.
//   bit 16  the client's link is two pipes, as sshd gives a forced command: a client that
//           hangs up closes both, and the filter's writes find no reader.
// Without bits 26 and 19, the client ends its stream once the filter has read all of the
// server's, and the server ends its own once its input has ended (the filter passes the
// client's end on once it has written everything before it), as a server that answers until
// its client is done does (one that is to hang up ends once the filter has read the client's
// stream): so each input takes the same path on every run, and every frame either peer sends
// is read before the other's end can stop the relay.
//
// Standard error is taken in: without --verbose nothing may be written to it; with it, every
// line keeps the trace's rules, and a fatal end's last line is the diagnostic of a malformed
// payload.
#include "base/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "base/io.h"
#include "base/result.h"
#include "compact_frames.h"
#include "fd.h"
#include "filter/relay.h"
#include "filter/wire.h"
#include "relay_oracle.h"
#include "relay_peers.h"
#include "server/server_tls.h"
#include "tls_identity.h"
#include "tls_peer.h"
#include "trace_capture.h"
#include "wire_model.h"

namespace {

// The configured user of an input that does not give one.
constexpr std::string_view default_user = "alice";

// Payloads announced beyond this are skipped: the filter allocates the announced length up
// front, which under AddressSanitizer costs seconds per input for no new coverage (the
// end-to-end tests cover huge length words). Every frame of a fuzz input this size is cut short.
constexpr uint64_t largest_announced = uint64_t{1} << 20;
// Inputs whose streams expand past this are skipped, for the same reason.
constexpr size_t largest_expanded_stream = size_t{4} << 20;

// The relay's read-ahead buffer in the fuzzer: the program's is larger (relay_buffer_size),
// but the path of a frame larger than the buffer is the same, and this size lets inputs of a
// few bytes reach it (compact_frames.h) without megabytes to copy per execution.
constexpr size_t fuzz_buffer_size = size_t{64} << 10;

// The size asked for each socket buffer when the input asks for small ones (the system
// doubles it): a few KiB, so that one large frame, or a run of small ones, fills them.
constexpr int small_buffer_size = 4096;

// Whether each session says how it went on the real standard error (RELAY_FUZZ_SHOW set and
// not empty): to see which path an input takes, replayed.
bool show_sessions = false;

// Thrown by the fatal handler, so that a fatal failure leaves relay() instead of the process.
struct fatal_exit {};

// The fatal handler of the fuzzer: leaves by an exception caught around relay().
[[noreturn]] void leave_by_exception() {
    throw fatal_exit{};
}

// Reports a broken invariant; libFuzzer saves the input that did it.
[[noreturn]] void fail(const std::string& what) {
    trace_capture::die("relay_fuzz: " + what);
}

// How many descriptors the process has open (the listing's own one left out).
size_t open_descriptors() {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) {
        fail("cannot list /proc/self/fd");
    }
    size_t n = 0;
    while (const dirent* e = readdir(dir.get())) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    return n - 1;
}

// Whether a stream has a frame that announces more than largest_announced.
bool announces_too_much(std::string_view stream) {
    return std::ranges::any_of(wire_model::split(stream), [](const wire_model::frame& f) {
        return f.announced > largest_announced;
    });
}

// One link between the filter and a peer: the filter's ends, non-blocking as the program
// makes its descriptors (one socket both ways, or the read end of one pipe and the write end
// of another), and the peer's, with small buffers when asked for.
struct link {
    testlib::unique_fd filter_reads;
    testlib::unique_fd filter_writes;  // none for a socket
    relay_peers::link_ends peer;
};

link make_link(bool pipes, bool small_buffers) {
    link l;
    try {
        if (!pipes) {
            testlib::fd_pair pair = testlib::make_socketpair();
            if (small_buffers) {
                for (int fd : {pair.first.get(), pair.second.get()}) {
                    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
                        if (setsockopt(fd, SOL_SOCKET, option, &small_buffer_size,
                                       sizeof small_buffer_size) < 0) {
                            fail("cannot make a socket's buffers small");
                        }
                    }
                }
            }
            l.filter_reads = std::move(pair.first);
            l.peer.socket = std::move(pair.second);
            testlib::set_nonblocking(l.filter_reads.get());
            testlib::set_nonblocking(l.peer.socket.get());
            return l;
        }
        testlib::fd_pair to_filter = testlib::make_pipe();
        testlib::fd_pair from_filter = testlib::make_pipe();
        if (small_buffers) {
            for (int fd : {to_filter.first.get(), from_filter.first.get()}) {
                if (fcntl(fd, F_SETPIPE_SZ, small_buffer_size) < 0) {
                    fail("cannot make a pipe small");
                }
            }
        }
        l.filter_reads = std::move(to_filter.first);
        l.filter_writes = std::move(from_filter.second);
        l.peer.to_filter = std::move(to_filter.second);
        l.peer.from_filter = std::move(from_filter.first);
        for (int fd : {l.filter_reads.get(), l.filter_writes.get(), l.peer.to_filter.get(),
                       l.peer.from_filter.get()}) {
            testlib::set_nonblocking(fd);
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return l;
}

// What the relay tells its observer, kept for the oracle.
class recording_observer final : public relay_observer {
  public:
    void first_refusal(std::string_view claimed, std::optional<std::string_view> func) override {
        told.push_back(
            {std::string(claimed), func ? std::optional<std::string>(*func) : std::nullopt});
    }

    std::vector<relay_oracle::observed_refusal> told;
};

// Whether a line is the diagnostic of a malformed payload, as the wire model words it.
bool is_fault_message(std::string_view line) {
    using wire_model::fault;
    constexpr fault faults[] = {fault::key_not_terminated, fault::no_room_for_length,
                                fault::data_does_not_fit, fault::data_not_terminated};
    return line.ends_with('\n') && std::ranges::any_of(faults, [line](fault f) {
               return line.substr(0, line.size() - 1) == wire_model::fault_message(f);
           });
}

// Checks what the session wrote to standard error.
void check_standard_error(std::string_view err, bool traced, bool fatal) {
    if (!traced) {
        if (!err.empty()) {
            fail("something was written to standard error without --verbose");
        }
        return;
    }
    std::string wrong = trace_capture::broken_line(err);
    if (!wrong.empty()) {
        fail(wrong);
    }
    if (fatal && !is_fault_message(trace_capture::last_line(err))) {
        fail("the fatal end's diagnostic is not that of a malformed payload");
    }
}

// How the input's length word asks the session to be run.
struct session_plan {
    bool traced = false;
    bool small_buffers = false;
    bool tls = false;
    bool client_pipes = false;
    bool server_pipes = false;
    relay_peers::timing client;
    relay_peers::timing server;
};

session_plan plan_of(uint64_t word) {
    using relay_peers::moment;
    session_plan plan;
    plan.traced = (word >> 31 & 1) != 0;
    plan.server.hangs_up = (word >> 30 & 1) != 0;
    plan.client.hangs_up = (word >> 29 & 1) != 0;
    plan.client.hangs_up_late = plan.server.hangs_up_late = (word >> 28 & 1) != 0;
    plan.server.holds_reading = (word >> 25 & 1) != 0;
    plan.client.holds_reading = (word >> 24 & 1) != 0;
    plan.small_buffers = (word >> 23 & 1) != 0;
    plan.tls = (word >> 20 & 1) != 0;
    plan.server.ends_without_close_notify = plan.tls && (word >> 18 & 1) != 0;
    plan.server.asks_key_update = plan.tls && (word >> 17 & 1) != 0;
    plan.server_pipes = !plan.tls && (word >> 17 & 1) != 0;
    plan.client_pipes = (word >> 16 & 1) != 0;
    if ((word >> 19 & 1) != 0) {
        // The server answers once its input has ended; the client sends and ends at once.
        plan.server.starts = moment::input_ended;
        return plan;
    }
    if ((word >> 26 & 1) != 0) {
        return plan;  // unordered: both send at once and end once they have sent
    }
    const bool server_first = (word >> 27 & 1) != 0;
    plan.client.starts = server_first ? moment::other_consumed : moment::at_once;
    plan.server.starts = server_first ? moment::at_once : moment::other_consumed;
    plan.client.ends = moment::other_consumed;
    // A server that is to hang up does so while the session goes on, once the filter has
    // read the client's stream, so that the filter's writes to it fail.
    plan.server.ends = plan.server.hangs_up ? moment::other_consumed : moment::input_ended;
    return plan;
}

// The key, certificate and context of the TLS servers, made once.
struct tls_server_setup {
    testlib::tls_identity identity;
    testlib::ssl_ctx_ptr context = testlib::server_context(identity);
};

tls_server_setup& tls_setup() {
    static tls_server_setup setup;
    return setup;
}

// The filter's TLS client handshake on filter_fd against the server end over server_fd, both
// driven here until each is complete: the filter's stream to the server.
std::unique_ptr<tls_stream> tls_handshake_with(int filter_fd, int server_fd,
                                               tls_peer::server_end& server) {
    result<tls_handshake> handshake = tls_handshake::begin(filter_fd, "");
    if (!handshake) {
        fail("the filter's TLS handshake did not begin: " + handshake.error());
    }
    bool filter_done = false;
    bool server_done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!filter_done || !server_done) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("the TLS handshake did not complete in 10 s");
        }
        if (!filter_done) {
            const result<short> step = handshake->step();
            if (!step) {
                fail("the filter's TLS handshake failed: " + step.error());
            }
            filter_done = *step == 0;
        }
        char buf[16384];
        const ssize_t n = recv(server_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            server.feed({buf, static_cast<size_t>(n)});
        }
        if (!server_done) {
            server_done = server.handshake();
            if (!server.error().empty()) {
                fail("the server's TLS handshake failed: " + server.error());
            }
        }
        // What the socket does not take now goes at the next turn, or with the server's
        // stream once the handshake is complete (its session tickets).
        std::string& out = server.pending();
        const ssize_t sent =
            out.empty() ? 0 : send(server_fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            out.erase(0, static_cast<size_t>(sent));
        } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            fail("the server's TLS handshake could not send");
        }
        if (n <= 0 && sent <= 0 && (!filter_done || !server_done)) {
            pollfd fds[2] = {{filter_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
            (void)poll(fds, 2, 1);
        }
    }
    return std::move(*handshake).into_stream();
}

// What a standstill shows, for the oracle.
relay_oracle::standstill standstill_of(const relay_peers::peer& client,
                                       const relay_peers::peer& server, const session_plan& plan) {
    relay_oracle::standstill s;
    s.client_holds = client.holding();
    s.server_holds = server.holding();
    s.client_started = client.started();
    s.server_started = server.started();
    s.server_ending = server.ending();
    s.hang_ups = plan.client.hangs_up || plan.server.hangs_up;
    s.to_server = server.received;
    s.to_client = client.received;
    return s;
}

// Runs one session and returns what each peer received.
relay_oracle::session run_session(std::string_view client_stream, std::string_view server_stream,
                                  std::string_view user, const session_plan& plan) {
    link client = make_link(plan.client_pipes, plan.small_buffers);
    link server = make_link(plan.server_pipes, plan.small_buffers);
    std::optional<tls_peer::server_end> tls_server;
    std::unique_ptr<stream> server_io;
    if (plan.tls) {
        tls_server.emplace(tls_setup().context.get());
        if (!tls_server->ok()) {
            fail("cannot make the TLS server's session");
        }
        server_io =
            tls_handshake_with(server.filter_reads.get(), server.peer.socket.get(), *tls_server);
    } else if (plan.server_pipes) {
        // As an rsh: command's pipes, which the stream owns and closes.
        server_io = std::make_unique<fd_stream>(::unique_fd(server.filter_reads.release()),
                                                ::unique_fd(server.filter_writes.release()));
    } else {
        server_io =
            std::make_unique<fd_stream>(server.filter_reads.get(), server.filter_reads.get());
    }
    const int client_writes =
        plan.client_pipes ? client.filter_writes.get() : client.filter_reads.get();
    relay_peers::peer client_peer(std::move(client.peer), client_stream, plan.client, fail);
    relay_peers::peer server_peer(std::move(server.peer), server_stream, plan.server, fail,
                                  tls_server ? &*tls_server : nullptr);
    std::string standstill;
    const relay_peers::standstill_judge judge = [&](const relay_peers::peer& c,
                                                    const relay_peers::peer& s) {
        return relay_oracle::judge_standstill(client_stream, server_stream, user,
                                              standstill_of(c, s, plan));
    };
    std::thread peers(
        [&] { standstill = relay_peers::play(client_peer, server_peer, judge, fail); });

    fd_stream client_io(client.filter_reads.get(), client_writes);
    recording_observer observer;
    relay_oracle::session got;
    std::string err;
    relay_counts counts;
    {
        trace_capture::capture taken;
        verbose = plan.traced;
        try {
            counts = relay(client_io, *server_io, user, &observer, fuzz_buffer_size);
        } catch (const fatal_exit&) {
            got.fatal = true;
        }
        verbose = false;
        err = taken.text();
    }
    check_standard_error(err, plan.traced, got.fatal);
    if (show_sessions) {
        trace_capture::say("relay_fuzz: session " + (got.fatal ? std::string("fatal") : "ended") +
                           ", requests " + std::to_string(counts.requests) + ", refusals " +
                           std::to_string(counts.refusals));
    }
    // The TLS stream's close_notify, when it has not gone, goes as the program's does.
    server_io.reset();
    client.filter_reads.reset();
    client.filter_writes.reset();
    server.filter_reads.reset();
    peers.join();
    got.server_hung_up = server_peer.hung_up();
    got.client_hung_up = client_peer.hung_up();
    got.server_ended_first = server_peer.ended_before_its_input();
    // Over TLS the filter's stream takes records off the socket ahead of what the relay
    // reads of them, so that what the socket shows read may not have reached the relay.
    got.client_ended_last = !plan.tls && client_peer.ended_after_the_other_was_read();
    got.standstill = std::move(standstill);
    got.to_server = std::move(server_peer.received);
    got.to_client = std::move(client_peer.received);
    got.observed = std::move(observer.told);
    return got;
}

using wire_model::to_hex;

// Bytes in hex for a failure message: the start of a long stream, and its size.
std::string shown(std::string_view bytes) {
    constexpr size_t most = 512;
    if (bytes.size() <= most) {
        return to_hex(bytes);
    }
    return to_hex(bytes.substr(0, most)) + " ... (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    set_fatal_handler(leave_by_exception);
    // Sanitizer reports and broken invariants go to the real standard error, also while a
    // session's standard error is taken in.
    trace_capture::setup();
    const char* show = std::getenv("RELAY_FUZZ_SHOW");
    show_sessions = show != nullptr && *show != '\0';
    // A peer that has gone must show as a failed write, not end the fuzzer, as the program
    // ignores SIGPIPE.
    (void)signal(SIGPIPE, SIG_IGN);
    if (!tls_setup().identity.ok() || !tls_setup().context) {
        fail("cannot make the TLS servers' key and certificate");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() < 4) {
        return -1;
    }
    const uint64_t word = wire_model::length_word(input, 0);
    input.remove_prefix(4);
    std::string_view user = default_user;
    if ((word >> 21 & 1) != 0 && !input.empty()) {
        user = input.substr(1, static_cast<unsigned char>(input[0]));
        input.remove_prefix(1 + user.size());
        user = user.substr(0, user.find('\0'));
    }
    const size_t client_len = std::min<uint64_t>(word & 0xFFFF, input.size());
    const std::optional<std::string> expanded_client =
        compact_frames::expand(input.substr(0, client_len), largest_expanded_stream);
    const std::optional<std::string> expanded_server =
        compact_frames::expand(input.substr(client_len), largest_expanded_stream);
    if (!expanded_client || !expanded_server) {
        return -1;
    }
    const std::string_view client_stream = *expanded_client;
    const std::string_view server_stream = *expanded_server;
    if (announces_too_much(client_stream) || announces_too_much(server_stream)) {
        return -1;
    }
    const session_plan plan = plan_of(word);

    size_t open_before = open_descriptors();
    relay_oracle::session got = run_session(client_stream, server_stream, user, plan);
    if (open_descriptors() != open_before) {
        fail("a descriptor was left open");
    }
    std::string wrong = relay_oracle::judge(client_stream, server_stream, user, got);
    if (!wrong.empty()) {
        fail(wrong + "\n  user          " + to_hex(user) + "\n  client sent   " +
             shown(client_stream) + "\n  server sent   " + shown(server_stream) +
             "\n  server got    " + shown(got.to_server) + "\n  client got    " +
             shown(got.to_client) + "\n  fatal " + (got.fatal ? "yes" : "no") +
             (got.server_hung_up ? ", the server hung up" : "") +
             (got.client_hung_up ? ", the client hung up" : "") + ", the observer told " +
             std::to_string(got.observed.size()) + " time(s)");
    }
    return 0;
}
