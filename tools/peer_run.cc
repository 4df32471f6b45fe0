/*
 * Plays a parsed script against one stream, a step at a time, and turns the first failure into
 * peer_failed. run_script() makes a single script_runner for all steps, so each step goes on
 * reading where the previous one stopped. run() picks the step's method; the framed steps go
 * through receive() and send_message(), which also trace, while the raw steps use the stream's
 * bytes directly. No read or write has a time limit of its own here: all pass forever, and the
 * process-wide deadline is what ends a stalled run.
 */
#include "peer_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "wire_model.h"

namespace {

using testlib::forever;
using testlib::peer_stream;
using wire_model::readable_entries;
using wire_model::readable_payload;
using wire_model::to_hex;

// Reads one whole frame's payload; nothing at end of stream, in a cut frame or on failure.
std::optional<std::string> read_payload(peer_stream& stream) {
    // The fixed-size header comes first because it holds the payload's length. A short result for
    // either part means that the stream ended or the read failed, and callers get the same empty
    // optional for both.
    std::string header = stream.receive(wire_model::header_len, forever);
    if (header.size() != wire_model::header_len) {
        return std::nullopt;
    }
    auto len = static_cast<size_t>(wire_model::length_word(header, 1));
    std::string payload = stream.receive(len, forever);
    if (payload.size() != len) {
        return std::nullopt;
    }
    return payload;
}

// Writes a whole line to fd (one write request).
void write_line(int fd, const std::string& line) {
    std::string text = line + "\n";
    (void)testlib::write_all(fd, text, testlib::deadline_after(forever));
}

// Carries out the steps of one run; each step returns false when it failed.
class script_runner {
  public:
    script_runner(peer_stream& stream, const peer_report& report, peer_child* child)
        : stream_(stream), report_(report), child_(child) {}

    bool run(const script_step& step) {
        // Remembered so that fail() can name the step from any method below; fail() must not be
        // called before this is set.
        step_ = &step;
        switch (step.kind) {
            case step_kind::send:
                return send(step);
            // Both kinds send step.bytes. The path of a send-file step is not opened here, so its
            // contents must have been loaded into bytes before the run.
            case step_kind::send_raw:
            case step_kind::send_file:
                return send_bytes(step.bytes);
            case step_kind::expect:
                return expect(step);
            case step_kind::expect_raw:
                return expect_raw(step.bytes);
            case step_kind::expect_eof:
                return expect_eof();
            case step_kind::expect_exit:
                return expect_exit(step.number);
            case step_kind::print:
                return print();
            case step_kind::dump:
                // Reading to the end of the stream is what this step is for, so it cannot fail.
                dump();
                return true;
            case step_kind::record:
                return record(step.path);
            case step_kind::answer_releases:
                return answer_releases();
            case step_kind::close: {
                if (!stream_.shutdown_write()) {
                    return fail(std::string("ending the stream failed: ") + strerror(errno));
                }
                trace("-> (end of stream)");
                return true;
            }
            case step_kind::sleep:
                sleep_ms(step.number);
                return true;
        }
        // Each enumerator returns inside the switch. Leaving out a default lets the compiler warn
        // when a new kind is not handled.
        return true;
    }

  private:
    // Reports why the current step failed, on standard error; returns false.
    bool fail(const std::string& why) {
        std::string line = "tarnwick-peer: " + report_.tag + step_->where + ": " +
                           std::string(step_name(step_->kind)) + ": " + why;
        write_line(2, line);
        return false;
    }

    void trace(const std::string& text) {
        if (report_.trace) {
            write_line(2, report_.tag + text);
        }
    }

    // Traces raw bytes about to be written: each whole frame in them, then any rest.
    void trace_bytes(std::string_view bytes) {
        // Spares the splitting and formatting when nothing would be printed.
        if (!report_.trace) {
            return;
        }
        for (const wire_model::frame& f : wire_model::split(bytes)) {
            trace(f.whole ? "-> " + readable_payload(f.payload())
                          : "-> " + std::to_string(f.wire.size()) + " raw bytes");
        }
    }

    // Reads one frame, tracing it.
    std::optional<std::string> receive() {
        std::optional<std::string> p = read_payload(stream_);
        trace(p ? "<- " + readable_payload(*p) : std::string("<- (end of stream)"));
        return p;
    }

    bool send_message(const wire_model::message& m) {
        std::string payload = wire_model::encode(m);
        // Traced before the write, so a message whose write fails still shows up in the trace.
        trace("-> " + readable_payload(payload));
        std::string frame = wire_model::frame_with_payload(payload);
        if (!stream_.send(frame, forever)) {
            return fail(std::string("write failed: ") + strerror(errno));
        }
        return true;
    }

    bool send(const script_step& step) { return send_message(step.entries); }

    bool send_bytes(const std::string& bytes) {
        trace_bytes(bytes);
        if (!stream_.send(bytes, forever)) {
            return fail(std::string("write failed: ") + strerror(errno));
        }
        return true;
    }

    // Matches the message entry by entry, in order and with nothing left over on either side. The
    // payload is received whole before it is compared, so a mismatch can print both versions in
    // full.
    bool expect(const script_step& step) {
        const wire_model::message& want = step.entries;
        std::optional<std::string> p = receive();
        if (!p) {
            return fail("end of stream instead of the message\n  expected: " +
                        readable_entries(want));
        }
        std::optional<wire_model::message> m = wire_model::decode(*p);
        // A malformed payload is compared as an empty message. That keeps the loop below valid,
        // but m itself must still be tested, or an expect step without entries would accept a
        // malformed payload.
        const wire_model::message got = m.value_or(wire_model::message{});
        size_t differ = 0;
        // Counts the equal leading entries. Expecting a=1 b=2 and getting a=1 b=3 stops at 1 and
        // is reported as entry 2; getting only a=1 stops at the same place, because the shorter
        // message ends the loop.
        while (differ < want.size() && differ < got.size() && want[differ] == got[differ]) {
            ++differ;
        }
        if (m && differ == want.size() && differ == got.size()) {
            return true;
        }
        std::string what = !m ? "the message is malformed"
                              : "the message differs at entry " + std::to_string(differ + 1);
        return fail(what + "\n  expected: " + readable_entries(want) +
                    "\n  received: " + readable_payload(*p));
    }

    bool expect_raw(const std::string& want) {
        // Asks for just as many bytes as expected, leaving what follows to the next step.
        std::string got = stream_.receive(want.size(), forever);
        // A short read has two causes: with an error set it is a failed read, otherwise the stream
        // ended early and is reported below with the count received.
        if (got.size() < want.size() && stream_.read_error() != 0) {
            return fail(std::string("read failed: ") + strerror(stream_.read_error()));
        }
        trace("<- " + std::to_string(got.size()) + " raw bytes: " + to_hex(got));
        if (got == want) {
            return true;
        }
        std::string what = got.size() < want.size()
                               ? "end of stream after " + std::to_string(got.size()) + " of " +
                                     std::to_string(want.size()) + " bytes"
                               : std::string("the bytes differ");
        return fail(what + "\n  expected: " + to_hex(want) + "\n  received: " + to_hex(got));
    }

    bool expect_eof() {
        // Asking for one byte is enough to tell the end of the stream from more data. An empty
        // result counts as the end only when no read error is set.
        std::string byte = stream_.receive(1, forever);
        if (byte.empty() && stream_.read_error() != 0) {
            return fail(std::string("read failed: ") + strerror(stream_.read_error()));
        }
        if (byte.empty()) {
            trace("<- (end of stream)");
            return true;
        }
        return fail("more bytes instead of the end of stream (the first is " + to_hex(byte) + ")");
    }

    bool expect_exit(long want) {
        if (child_ == nullptr) {
            return fail("only a client --exec script has a command to wait for");
        }
        // The output must be drained before waiting: a command blocked on a full pipe would never
        // exit, and wait() would hang until the deadline.
        drain_child_output();
        int status = child_->wait();
        trace("command ended: " + describe_wait_status(status));
        // WEXITSTATUS means something only after a normal exit, so a command killed by a signal
        // fails whatever status was wanted.
        if (WIFEXITED(status) && WEXITSTATUS(status) == want) {
            return true;
        }
        return fail("the command ended with " + describe_wait_status(status) +
                    ", not exit status " + std::to_string(want));
    }

    // Reads and drops the command's output until it ends (traced under -v).
    void drain_child_output() {
        for (;;) {
            std::string dropped = stream_.receive_some(forever);
            // Empty stands for the end of the stream and for a read error alike; either way the
            // command's status decides the step.
            if (dropped.empty()) {
                return;
            }
            trace("<- " + std::to_string(dropped.size()) + " raw bytes dropped");
        }
    }

    bool print() {
        std::optional<std::string> p = receive();
        if (!p) {
            // The end is written to the readable output as well as reported as a failure, whereas
            // dump() takes it as its normal finish.
            write_line(report_.output_fd, "<- (end of stream)");
            return fail("end of stream instead of a message");
        }
        write_line(report_.output_fd, "<- " + readable_payload(*p));
        return true;
    }

    void dump() {
        while (std::optional<std::string> p = receive()) {
            write_line(report_.output_fd, "<- " + readable_payload(*p));
        }
    }

    bool record(const std::string& path) {
        // Opening comes before the first read, so the file is created or emptied even when the
        // stream carries nothing. O_CLOEXEC keeps the descriptor out of programs started by exec.
        testlib::unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) {
            return fail("cannot open " + path + ": " + strerror(errno));
        }
        size_t total = 0;
        for (;;) {
            std::string bytes = stream_.receive_some(forever);
            // Must come before the plain empty test, or a failed read would pass for a complete
            // recording.
            if (bytes.empty() && stream_.read_error() != 0) {
                return fail(std::string("read failed: ") + strerror(stream_.read_error()));
            }
            if (bytes.empty()) {
                break;
            }
            if (!testlib::write_all(file.get(), bytes, testlib::deadline_after(forever))) {
                return fail("cannot write " + path + ": " + strerror(errno));
            }
            total += bytes.size();
        }
        trace("<- " + std::to_string(total) + " bytes recorded in " + path);
        return true;
    }

    bool answer_releases() {
        while (std::optional<std::string> p = receive()) {
            std::optional<wire_model::message> m = wire_model::decode(*p);
            // A message that cannot be decoded, or that has no func entry, leaves this null and is
            // passed over without a reply.
            const wire_model::entry* func = m ? wire_model::first(*m, "func") : nullptr;
            // The order of the tests matters: the reply is sent only for a release, and a false
            // result then means that the write failed, which send_message() has already reported.
            if (func != nullptr && wire_model::counts_as_release(func->value) &&
                !send_message({{"func", "release2"}})) {
                return false;
            }
        }
        return true;
    }

    static void sleep_ms(long ms) {
        // Splits the milliseconds, so 1500 becomes 1 s and 500000000 ns; tv_nsec has to stay below
        // one second.
        timespec left{ms / 1000, (ms % 1000) * 1000000L};
        // nanosleep() stores the unslept time in left, so an interrupted sleep goes on with the
        // remainder and does not start over.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    // The stream, report, child and current step are borrowed, so the caller's objects must
    // outlive the runner.
    peer_stream& stream_;
    const peer_report& report_;
    peer_child* child_;
    const script_step* step_ = nullptr;
};

}  // namespace

int run_script(const std::vector<script_step>& steps, peer_stream& stream,
               const peer_report& report, peer_child* child) {
    script_runner runner(stream, report, child);
    for (const script_step& step : steps) {
        // Later steps are not tried after a failure, since they would read from an unexpected
        // place in the stream.
        if (!runner.run(step)) {
            return peer_failed;
        }
    }
    return peer_ok;
}
