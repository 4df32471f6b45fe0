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

#include "codec.h"
#include "packet.h"
#include "pair.h"
#include "protocol.h"
#include "usercheck.h"

namespace {

// Whether fd is a socket.
bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A payload in readable form; a malformed one says why and shows its bytes.
std::string readable_payload(const unsigned char* data, size_t len) {
    payload_walk walk(data, len);
    std::vector<entry_view> entries;
    payload_entry e;
    while (walk.next(e)) {
        entries.push_back({e.key, e.value});
    }
    if (walk.fault() == payload_fault::none) {
        return readable_entries(entries);
    }
    std::string why = payload_fault_message(walk.fault());
    while (!why.empty() && why.back() == '\n') {
        why.pop_back();
    }
    std::string out = entries.empty() ? std::string() : readable_entries(entries) + " ";
    constexpr size_t shown = 64;
    std::string_view bytes(reinterpret_cast<const char*>(data), len < shown ? len : shown);
    out += "(malformed payload of " + std::to_string(len) + " bytes: " + why + "; " +
           to_hex(bytes) + (len > shown ? " ...)" : ")");
    return out;
}

std::string readable_packet(const packet& p) {
    return readable_payload(p.data.get(), p.len);
}

// Writes a whole line to fd (one write request).
void write_line(int fd, const std::string& line) {
    std::string text = line + "\n";
    (void)dowrite(fd, text.data(), text.size());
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
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        size_t left = bytes.size();
        while (left >= packet_header_len) {
            size_t len = read_p4_long(p + 1);
            if (len > left - packet_header_len) {
                break;
            }
            trace("-> " + readable_payload(p + packet_header_len, len));
            p += packet_header_len + len;
            left -= packet_header_len + len;
        }
        if (left > 0) {
            trace("-> " + std::to_string(left) + " raw bytes");
        }
    }

    // Reads one frame, tracing it.
    std::optional<packet> receive() {
        std::optional<packet> p = read_packet(stream_.in());
        trace(p ? "<- " + readable_packet(*p) : std::string("<- (end of stream)"));
        return p;
    }

    bool write_packet_traced(const packet& p) {
        trace("-> " + readable_packet(p));
        if (write_packet(stream_.out(), p) == 0) {
            return fail(std::string("write failed: ") + strerror(errno));
        }
        return true;
    }

    bool send(const script_step& step) {
        pair_list head;
        pair_list* tail = &head;
        for (const script_entry& e : step.entries) {
            *tail = new_pair(e.key, e.value);
            tail = &(*tail)->next;
        }
        return write_packet_traced(pair_to_packet(head.get()));
    }

    bool send_bytes(const std::string& bytes) {
        trace_bytes(bytes);
        if (dowrite(stream_.out(), bytes.data(), bytes.size()) < 0) {
            return fail(std::string("write failed: ") + strerror(errno));
        }
        return true;
    }

    bool expect(const script_step& step) {
        std::vector<entry_view> want = view_entries(step.entries);
        std::optional<packet> p = receive();
        if (!p) {
            return fail("end of stream instead of the message\n  expected: " +
                        readable_entries(want));
        }
        payload_walk walk(*p);
        std::vector<entry_view> got;
        payload_entry e;
        while (walk.next(e)) {
            got.push_back({e.key, e.value});
        }
        size_t differ = 0;
        while (differ < want.size() && differ < got.size() && want[differ].key == got[differ].key &&
               want[differ].value == got[differ].value) {
            ++differ;
        }
        if (walk.fault() == payload_fault::none && differ == want.size() && differ == got.size()) {
            return true;
        }
        std::string what = walk.fault() != payload_fault::none
                               ? "the message is malformed"
                               : "the message differs at entry " + std::to_string(differ + 1);
        return fail(what + "\n  expected: " + readable_entries(want) +
                    "\n  received: " + readable_packet(*p));
    }

    bool expect_raw(const std::string& want) {
        std::string got(want.size(), '\0');
        ssize_t n = doread(stream_.in(), got.data(), got.size());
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
        ssize_t n = doread(stream_.in(), &byte, 1);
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
        std::optional<packet> p = receive();
        if (!p) {
            write_line(report_.output_fd, "<- (end of stream)");
            return fail("end of stream instead of a message");
        }
        write_line(report_.output_fd, "<- " + readable_packet(*p));
        return true;
    }

    void dump() {
        while (std::optional<packet> p = receive()) {
            write_line(report_.output_fd, "<- " + readable_packet(*p));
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
            if (dowrite(file.get(), buf, static_cast<size_t>(n)) < 0) {
                return fail("cannot write " + path + ": " + strerror(errno));
            }
            total += static_cast<size_t>(n);
        }
        trace("<- " + std::to_string(total) + " bytes recorded in " + path);
        return true;
    }

    bool answer_releases() {
        while (std::optional<packet> p = receive()) {
            payload_walk walk(*p);
            payload_entry e;
            while (walk.next(e)) {
                if (e.key == "func") {
                    if (counts_as_release(e.value)) {
                        pair_list answer = new_pair("func", release2_key);
                        if (!write_packet_traced(pair_to_packet(answer.get()))) {
                            return false;
                        }
                    }
                    break;
                }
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
