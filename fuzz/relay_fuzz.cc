// Fuzzes the whole relay in-process: the input is split into what a client sends and what a
// server sends, both are fed through relay() over socket pairs, and what each peer receives,
// and what the relay told its observer, is judged against an independent model of the relay
// (relay_oracle.h).
//
// Input layout: a four-byte little-endian word whose low 20 bits are a length N; then, when
// bit 21 says so, the configured user: a byte U and U bytes (up to the first zero byte, which
// a command line cannot hold); then N bytes of client stream (fewer when the input is
// shorter), then the server stream (the rest). Either stream may describe frames larger than
// the relay's buffer in a few bytes (compact_frames.h); they are expanded before the session.
// The word's top bits say how the session runs:
//   bit 31  the session runs under --verbose.
//   bit 30  the server hangs up once it has ended its stream: it stops reading and shuts its
//   bit 29  socket down both ways, so that the filter's writes to it fail; bit 29 the same
//           for the client.
//   bit 28  a peer that hangs up does so only once it has also received a byte, so that
//           writes fail later in the session.
//   bit 27  the server goes first: the client sends only once the filter has read every byte
//           of the server's stream. Without it the client goes first, and the server waits
//           for the filter to read the client's stream.
//   bit 26  no order: both peers send at once and each ends its stream as soon as it has
//           sent it, so that the timing decides what the filter reads first.
//   bit 25  the server holds its reading: it reads nothing until the filter has read the
//           client's whole stream, or the session has stood still for a moment (the filter
//           is then blocked writing to it), so that the filter's writes to it block.
//   bit 24  the same for the client, until the filter has read the server's stream.
//   bit 23  small socket buffers: a few KiB fill them.
//   bit 22  the filter's ends are non-blocking, as the program makes its server socket, so
//           that its writes complete in part and wait for room; the waits for the server
//           watch the client, as the program's do.
//   bit 21  the configured user follows the word; without it the user is "alice".
//   (bit 20 is not used.)
// Without bit 26, a peer ends its stream only once the filter has read all of the other's
// (or the other has hung up): so each input takes the same path on every run, and the
// client's requests are read before the server's end can stop the relay. A stream that ends
// inside a frame ends at once, since the filter waits there for the rest or the end.
//
// Standard error is taken in: without --verbose nothing may be written to it; with it, every
// line keeps the trace's rules, and a fatal end's last line is the diagnostic of a malformed
// payload.
#include "config.h"

#include <dirent.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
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

#include "compact_frames.h"
#include "diag.h"
#include "io.h"
#include "relay.h"
#include "relay_oracle.h"
#include "trace_capture.h"
#include "wire.h"
#include "fd.h"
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

// How long a peer that holds its reading waits while nothing moves before it reads after all:
// the filter is then blocked writing to it.
constexpr int hold_grace_ms = 5;

// How long the peers wait without any traffic before calling the session hung.
constexpr int hang_ms = 10000;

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

// How a peer's stream and its end are timed against the other peer's.
struct peer_timing {
    bool waits_to_send = false;  // sends only once the other peer's bytes are consumed
    bool ends_at_once =
        true;               // ends once it has sent, else once the other's bytes are consumed too
    bool hangs_up = false;  // once it has ended, stop reading, shut down both ways
    bool hangs_up_late = false;  // ... and only once something has been received
    bool holds_reading = false;  // reads only once the other peer's bytes are consumed
};

// One peer's end of a socket pair: what it still has to send and what it has received.
struct peer_end {
    int fd;
    std::string_view to_send;
    peer_timing timing;
    std::string received;
    bool started = false;      // may send
    bool send_failed = false;  // the filter has gone
    bool ended = false;        // has half-closed
    bool receiving = true;
    bool hung_up = false;
    bool holding = timing.holds_reading;  // not reading yet, as the timing asks

    // Whether it reads now.
    [[nodiscard]] bool reading() const { return receiving && !holding; }

    [[nodiscard]] bool done_sending() const { return to_send.empty() || send_failed; }
    [[nodiscard]] bool wants_to_send() const { return started && !done_sending(); }

    // Whether the filter has read every byte this peer sent (or has closed its end, which
    // drops the rest), or this peer has hung up.
    [[nodiscard]] bool consumed() const {
        if (hung_up) {
            return true;
        }
        int unread = 0;
        if (!started || !done_sending() || ioctl(fd, SIOCOUTQ, &unread) < 0) {
            return false;
        }
        return unread == 0;
    }

    // Starts sending, and ends, when the timing says it is due; true when something changed.
    bool advance(const peer_end& other) {
        bool changed = false;
        if (holding && other.consumed()) {
            holding = false;
            changed = true;
        }
        if (!started && (!timing.waits_to_send || other.consumed())) {
            started = true;
            changed = true;
        }
        if (!ended && started && done_sending() && (timing.ends_at_once || other.consumed())) {
            (void)shutdown(fd, SHUT_WR);
            ended = true;
            changed = true;
        }
        return hang_up_when_due() || changed;
    }

    bool hang_up_when_due() {
        if (timing.hangs_up && ended && receiving && (!timing.hangs_up_late || !received.empty())) {
            (void)shutdown(fd, SHUT_RDWR);
            receiving = false;
            hung_up = true;
            return true;
        }
        return false;
    }

    // Sends what the socket takes now; stops sending when the filter has gone.
    void send_some() {
        ssize_t n = send(fd, to_send.data(), to_send.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            to_send.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            send_failed = true;
        }
    }

    // Takes what has arrived; stops at the end of the stream.
    void receive_some() {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            received.append(buf, static_cast<size_t>(n));
            (void)hang_up_when_due();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            receiving = false;
        }
    }
};

// Plays both peers at once until the filter has closed its ends; aborts on a hang.
void play_peers(peer_end& client, peer_end& server) {
    peer_end* ends[2] = {&client, &server};
    using clock = std::chrono::steady_clock;
    clock::time_point last_change = clock::now();
    for (;;) {
        bool changed = client.advance(server);
        changed = server.advance(client) || changed;
        if (!client.receiving && !server.receiving) {
            return;
        }
        // A peer that waits for the filter to consume the other's bytes looks again soon:
        // nothing wakes it when that happens.
        const bool waiting = std::ranges::any_of(ends, [](const peer_end* e) {
            return !e->started || (!e->ended && e->done_sending()) || e->holding;
        });
        pollfd fds[2];
        for (size_t i = 0; i < 2; ++i) {
            short events = 0;
            events = static_cast<short>(events | (ends[i]->reading() ? POLLIN : 0));
            events = static_cast<short>(events | (ends[i]->wants_to_send() ? POLLOUT : 0));
            fds[i] = {events != 0 ? ends[i]->fd : -1, events, 0};
        }
        int n = poll(fds, 2, waiting ? 1 : hang_ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("poll() failed in the peers");
        }
        if (n > 0 || changed) {
            last_change = clock::now();
        } else if (clock::now() - last_change > std::chrono::milliseconds(hang_ms)) {
            fail("the relay hung: no traffic for " + std::to_string(hang_ms / 1000) + " s");
        } else if (clock::now() - last_change > std::chrono::milliseconds(hold_grace_ms)) {
            // Nothing moves: the filter waits to write to a peer that holds its reading.
            for (peer_end* e : ends) {
                e->holding = false;
            }
        }
        for (size_t i = 0; i < 2; ++i) {
            if (ends[i]->wants_to_send() && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                ends[i]->send_some();
            }
            if (ends[i]->reading() && (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                ends[i]->receive_some();
            }
        }
    }
}

// A connected pair of stream sockets: the filter's end (first) and the peer's end (second),
// with small buffers when asked for, the filter's end non-blocking when asked for.
testlib::fd_pair socket_pair(bool small_buffers, bool nonblocking) {
    testlib::fd_pair pair;
    try {
        pair = testlib::make_socketpair();
    } catch (const std::exception& e) {
        fail(e.what());
    }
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
    if (nonblocking) {
        testlib::set_nonblocking(pair.first.get());
    }
    return pair;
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
    bool nonblocking = false;
    bool complete = false;  // as relay_oracle::session says
    peer_timing client;
    peer_timing server;
};

// Whether a stream ends inside a frame: the filter then waits for the rest until the stream's
// end, so that this end cannot wait for the filter to read the other peer.
bool ends_cut_short(std::string_view stream) {
    const std::vector<wire_model::frame> frames = wire_model::split(stream);
    return !frames.empty() && !frames.back().whole;
}

session_plan plan_of(uint64_t word, std::string_view client_stream,
                     std::string_view server_stream) {
    session_plan plan;
    plan.traced = (word >> 31 & 1) != 0;
    plan.server.hangs_up = (word >> 30 & 1) != 0;
    plan.client.hangs_up = (word >> 29 & 1) != 0;
    plan.client.hangs_up_late = plan.server.hangs_up_late = (word >> 28 & 1) != 0;
    plan.server.holds_reading = (word >> 25 & 1) != 0;
    plan.client.holds_reading = (word >> 24 & 1) != 0;
    plan.small_buffers = (word >> 23 & 1) != 0;
    plan.nonblocking = (word >> 22 & 1) != 0;
    if ((word >> 26 & 1) != 0) {
        return plan;  // unordered: both send at once and end once they have sent
    }
    const bool server_first = (word >> 27 & 1) != 0;
    plan.client.waits_to_send = server_first;
    plan.server.waits_to_send = !server_first;
    plan.client.ends_at_once = ends_cut_short(client_stream);
    plan.server.ends_at_once = ends_cut_short(server_stream);
    plan.complete = !plan.client.hangs_up && !plan.server.hangs_up && !plan.client.ends_at_once &&
                    !plan.server.ends_at_once;
    return plan;
}

// Runs one session and returns what each peer received.
relay_oracle::session run_session(std::string_view client_stream, std::string_view server_stream,
                                  std::string_view user, const session_plan& plan) {
    testlib::fd_pair client = socket_pair(plan.small_buffers, true);
    testlib::fd_pair server = socket_pair(plan.small_buffers, true);
    peer_end client_peer{client.second.get(), client_stream, plan.client, {}};
    peer_end server_peer{server.second.get(), server_stream, plan.server, {}};
    std::thread peers(play_peers, std::ref(client_peer), std::ref(server_peer));

    fd_stream client_io(client.first.get(), client.first.get());
    fd_stream server_io(server.first.get(), server.first.get());
    recording_observer observer;
    relay_oracle::session got;
    got.server_waits_watch_client = true;
    got.complete = plan.complete;
    std::string err;
    relay_counts counts;
    {
        trace_capture::capture taken;
        verbose = plan.traced;
        try {
            counts = relay(client_io, server_io, user, &observer, fuzz_buffer_size);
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
    client.first.reset();
    server.first.reset();
    peers.join();
    got.server_hung_up = server_peer.hung_up;
    got.client_hung_up = client_peer.hung_up;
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
    const size_t client_len = std::min<uint64_t>(word & 0x000FFFFF, input.size());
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
    const session_plan plan = plan_of(word, client_stream, server_stream);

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
