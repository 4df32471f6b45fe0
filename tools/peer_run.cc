#include "config.h"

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

// Whether fd is a socket.
bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A payload in readable form; a malformed one shows its first bytes.
std::string readable_payload(std::string_view payload) {
    if (std::optional<wire_model::message> m = wire_model::decode(payload)) {
        std::vector<entry_view> entries;
        for (const wire_model::entry& e : *m) {
            entries.push_back({e.key, e.value});
        }
        return readable_entries(entries);
    }
    constexpr size_t shown = 64;
    return "(malformed payload of " + std::to_string(payload.size()) +
           " bytes: " + to_hex(payload.substr(0, shown)) + (payload.size() > shown ? " ...)" : ")");
}

// Reads exactly count bytes unless the stream ends first: count, fewer, or -1 on failure.
ssize_t read_exact(int fd, void* buf, size_t count) {
    auto* bytes = static_cast<char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Reads one whole frame's payload; nothing at end of stream, in a cut frame or on failure.
std::optional<std::string> read_payload(int fd) {
    std::string header(wire_model::header_len, '\0');
    if (read_exact(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        return std::nullopt;
    }
    std::string payload(static_cast<size_t>(wire_model::length_word(header, 1)), '\0');
    if (read_exact(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
        return std::nullopt;
    }
    return payload;
}

// Writes a whole line to fd (one write request).
void write_line(int fd, const std::string& line) {
    std::string text = line + "\n";
    (void)write_all(fd, text.data(), text.size());
}

// Carries out the steps of one run; each step returns false when it failed.
class script_runner {
  public:
    script_runner(peer_stream& stream, const peer_report& report, peer_child* child)
        : stream_(stream), report_(report), child_(child) {}

    bool run(const script_step& step) {
        step_ = &step;
        switch (step.kind) {
            case step_kind::send:
                return send(step);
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
                dump();
                return true;
            case step_kind::record:
                return record(step.path);
            case step_kind::answer_releases:
                return answer_releases();
            case step_kind::close: {
                std::string error;
                if (!stream_.close_out(error)) {
                    return fail(error);
                }
                trace("-> (end of stream)");
                return true;
            }
            case step_kind::sleep:
                sleep_ms(step.number);
                return true;
        }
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
        std::optional<std::string> p = read_payload(stream_.in());
        trace(p ? "<- " + readable_payload(*p) : std::string("<- (end of stream)"));
        return p;
    }

    bool send_message(const wire_model::message& m) {
        std::string payload = wire_model::encode(m);
        trace("-> " + readable_payload(payload));
        std::string frame = wire_model::frame_of(payload);
        if (!write_all(stream_.out(), frame.data(), frame.size())) {
            return fail(std::string("write failed: ") + strerror(errno));
        }
        return true;
    }

    bool send(const script_step& step) {
        wire_model::message m;
        for (const script_entry& e : step.entries) {
            m.push_back({e.key, e.value});
        }
        return send_message(m);
    }

    bool send_bytes(const std::string& bytes) {
        trace_bytes(bytes);
        if (!write_all(stream_.out(), bytes.data(), bytes.size())) {
            return fail(std::string("write failed: ") + strerror(errno));
        }
        return true;
    }

    bool expect(const script_step& step) {
        std::vector<entry_view> want = view_entries(step.entries);
        std::optional<std::string> p = receive();
        if (!p) {
            return fail("end of stream instead of the message\n  expected: " +
                        readable_entries(want));
        }
        std::optional<wire_model::message> m = wire_model::decode(*p);
        const wire_model::message none;
        std::vector<entry_view> got;  // views into *m, which outlives them
        for (const wire_model::entry& e : m ? *m : none) {
            got.push_back({e.key, e.value});
        }
        size_t differ = 0;
        while (differ < want.size() && differ < got.size() && want[differ].key == got[differ].key &&
               want[differ].value == got[differ].value) {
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
        std::string got(want.size(), '\0');
        ssize_t n = read_exact(stream_.in(), got.data(), got.size());
        if (n < 0) {
            return fail(std::string("read failed: ") + strerror(errno));
        }
        got.resize(static_cast<size_t>(n));
        trace("<- " + std::to_string(n) + " raw bytes: " + to_hex(got));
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
        unsigned char byte = 0;
        ssize_t n = read_exact(stream_.in(), &byte, 1);
        if (n < 0) {
            return fail(std::string("read failed: ") + strerror(errno));
        }
        if (n == 0) {
            trace("<- (end of stream)");
            return true;
        }
        return fail("more bytes instead of the end of stream (the first is " +
                    to_hex(std::string_view(reinterpret_cast<const char*>(&byte), 1)) + ")");
    }

    bool expect_exit(long want) {
        if (child_ == nullptr) {
            return fail("only a client --exec script has a command to wait for");
        }
        drain_child_output();
        int status = child_->wait();
        trace("command ended: " + describe_wait_status(status));
        if (WIFEXITED(status) && WEXITSTATUS(status) == want) {
            return true;
        }
        return fail("the command ended with " + describe_wait_status(status) +
                    ", not exit status " + std::to_string(want));
    }

    // Reads and drops the command's output until it ends (traced under -v).
    void drain_child_output() {
        char buf[65536];
        for (;;) {
            ssize_t n = read(stream_.in(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            trace("<- " + std::to_string(n) + " raw bytes dropped");
        }
    }

    bool print() {
        std::optional<std::string> p = receive();
        if (!p) {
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
        unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) {
            return fail("cannot open " + path + ": " + strerror(errno));
        }
        char buf[65536];
        size_t total = 0;
        for (;;) {
            ssize_t n = read(stream_.in(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return fail(std::string("read failed: ") + strerror(errno));
            }
            if (n == 0) {
                break;
            }
            if (!write_all(file.get(), buf, static_cast<size_t>(n))) {
                return fail("cannot write " + path + ": " + strerror(errno));
            }
            total += static_cast<size_t>(n);
        }
        trace("<- " + std::to_string(total) + " bytes recorded in " + path);
        return true;
    }

    bool answer_releases() {
        while (std::optional<std::string> p = receive()) {
            std::optional<wire_model::message> m = wire_model::decode(*p);
            const wire_model::entry* func = m ? wire_model::first(*m, "func") : nullptr;
            if (func != nullptr && wire_model::counts_as_release(func->value) &&
                !send_message({{"func", "release2"}})) {
                return false;
            }
        }
        return true;
    }

    static void sleep_ms(long ms) {
        timespec left{ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    peer_stream& stream_;
    const peer_report& report_;
    peer_child* child_;
    const script_step* step_ = nullptr;
};

}  // namespace

peer_stream::peer_stream(unique_fd socket)
    : own_in_(std::move(socket)), in_(own_in_.get()), out_(in_), socket_(true) {}

peer_stream::peer_stream(unique_fd in, unique_fd out)
    : own_in_(std::move(in)), own_out_(std::move(out)), in_(own_in_.get()), out_(own_out_.get()) {}

peer_stream::peer_stream(int in, int out) : in_(in), out_(out), socket_(is_socket(out)) {}

bool peer_stream::close_out(std::string& error) {
    if (out_closed_) {
        return true;
    }
    out_closed_ = true;
    if (socket_) {
        if (shutdown(out_, SHUT_WR) != 0) {
            error = std::string("shutdown() failed: ") + strerror(errno);
            return false;
        }
        return true;
    }
    if (own_out_) {
        own_out_ = unique_fd();
        return true;
    }
    if (close(out_) != 0) {
        error = std::string("close() failed: ") + strerror(errno);
        return false;
    }
    return true;
}

void peer_stream::finish(long linger_ms) {
    std::string ignored;
    (void)close_out(ignored);
    if (!socket_) {
        return;
    }
    timespec start{};
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    char buf[65536];
    for (;;) {
        timespec t{};
        (void)clock_gettime(CLOCK_MONOTONIC, &t);
        long spent = (t.tv_sec - start.tv_sec) * 1000 + (t.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= linger_ms) {
            return;
        }
        pollfd pfd{in_, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(linger_ms - spent));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return;
        }
        ssize_t n = read(in_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
    }
}

int run_script(const std::vector<script_step>& steps, peer_stream& stream,
               const peer_report& report, peer_child* child) {
    script_runner runner(stream, report, child);
    for (const script_step& step : steps) {
        if (!runner.run(step)) {
            return peer_failed;
        }
    }
    return peer_ok;
}
