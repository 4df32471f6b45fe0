// Fuzzes what the filter reads from one payload: the walk over its entries, summarize_message, the
// user check, the release rule, the rewrite of a refused request and the trace of an entry;
// then the relay with the payload as the client's one message. The input is the payload.
//
// Two readings written apart from the filter judge it: the entry grammar read here with plain
// offsets, which names the fault that stops it, and the wire model of testlib/. The walk must
// agree with them entry for entry and fault for fault; a malformed payload must end the relay
// through fatal with the fault's diagnostic and nothing sent, with nothing leaked.
#include "base/config.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diag.h"
#include "base/io.h"
#include "fd.h"
#include "filter/policy.h"
#include "filter/relay.h"
#include "filter/wire.h"
#include "trace_capture.h"
#include "wire_model.h"

namespace {

constexpr std::string_view configured_user = "alice";

struct left_by_fatal {};

[[noreturn]] void leave_by_exception() {
    throw left_by_fatal{};
}

void check(bool ok, std::string_view what) {
    if (!ok) {
        trace_capture::die(std::string("wire_fuzz: ") + std::string(what));
    }
}

struct reference_entry {
    size_t key_at, key_len, value_at, value_len;
};

// The grammar read with plain 64-bit offsets: key, 00, 4-byte little-endian length L,
// L value bytes, 00; the checks in their order for each entry.
payload_fault reference_read(const uint8_t* data, size_t size, std::vector<reference_entry>& out) {
    size_t at = 0;
    while (at < size) {
        size_t key_end = at;
        while (key_end < size && data[key_end] != 0) {
            ++key_end;
        }
        if (key_end == size) {
            return payload_fault::key_not_terminated;
        }
        const size_t length_at = key_end + 1;
        if (size - length_at < 4) {
            return payload_fault::no_room_for_length;
        }
        const uint64_t len = uint64_t{data[length_at]} | uint64_t{data[length_at + 1]} << 8 |
                             uint64_t{data[length_at + 2]} << 16 |
                             uint64_t{data[length_at + 3]} << 24;
        const size_t value_at = length_at + 4;
        if (value_at + len + 1 > size) {
            return payload_fault::data_does_not_fit;
        }
        if (data[value_at + len] != 0) {
            return payload_fault::data_not_terminated;
        }
        out.push_back({at, key_end - at, value_at, static_cast<size_t>(len)});
        at = value_at + static_cast<size_t>(len) + 1;
    }
    return payload_fault::none;
}

std::string_view view(const uint8_t* data, size_t at, size_t len) {
    return {reinterpret_cast<const char*>(data) + at, len};
}

// The first entry read with this key, as a view into the input; nothing when there is none.
std::optional<std::string_view> first_value(const uint8_t* data,
                                            const std::vector<reference_entry>& entries,
                                            std::string_view key) {
    for (const reference_entry& e : entries) {
        if (view(data, e.key_at, e.key_len) == key) {
            return view(data, e.value_at, e.value_len);
        }
    }
    return std::nullopt;
}

// The same view: the same bytes at the same place, or both absent.
bool same_view(std::optional<std::string_view> got, std::optional<std::string_view> want) {
    if (!got || !want) {
        return !got && !want;
    }
    return got->data() == want->data() && got->size() == want->size();
}

// The trace line of one entry: label, space, key, ": ", value, every byte below 0x20 and 0x7F
// of the key and the value as \xHH, then a newline. A line that would pass line_limit bytes
// ends before the first piece that would not fit: a byte, or a whole escape, which is never
// split.
std::string expected_trace_line(std::string_view label, std::string_view key,
                                std::string_view value) {
    std::string line;
    bool full = false;
    auto put = [&](std::string_view piece) {
        full = full || line.size() + piece.size() > trace_capture::line_limit - 1;
        if (!full) {
            line += piece;
        }
    };
    auto put_plain = [&](std::string_view text) {
        for (char c : text) {
            put(std::string_view(&c, 1));
        }
    };
    auto put_escaped = [&](std::string_view text) {
        for (char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                char escape[5];
                (void)std::snprintf(escape, sizeof escape, "\\x%02x", byte);
                put(escape);
            } else {
                put(std::string_view(&c, 1));
            }
        }
    };
    put_plain(label);
    put_plain(" ");
    put_escaped(key);
    put_plain(": ");
    put_escaped(value);
    return line + "\n";
}

// A peer held in memory. The client's stream is always ready (its bytes, then its end), so the
// relay reads it without waiting; the server says nothing until its input has been ended
// (end_output), and then ends its own output, as a server that has nothing to answer does. Until
// then its descriptor is the read end of a pipe that nothing is written to. Writes are taken
// whole; neither stream has an output descriptor to watch.
class memory_stream final : public stream {
  public:
    memory_stream(std::string_view input, int idle_fd) : input_(input), idle_fd_(idle_fd) {}

    ssize_t read_some(void* buf, size_t count) override {
        if (idle_fd_ >= 0 && !output_ended_) {
            errno = EAGAIN;
            return -1;
        }
        const size_t n = std::min(count, input_.size());
        if (n > 0) {
            std::memcpy(buf, input_.data(), n);
            input_.remove_prefix(n);
        }
        return static_cast<ssize_t>(n);
    }
    ssize_t write_some(const iovec* iov, int iovcnt) override {
        if (output_ended_) {
            errno = EPIPE;
            return -1;
        }
        size_t taken = 0;
        for (int i = 0; i < iovcnt; ++i) {
            written.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
            taken += iov[i].iov_len;
        }
        return static_cast<ssize_t>(taken);
    }
    [[nodiscard]] int input_fd() const override { return output_ended_ ? -1 : idle_fd_; }
    [[nodiscard]] int output_fd() const override { return -1; }
    [[nodiscard]] bool has_input_without_waiting(bool descriptor_ready) override {
        return idle_fd_ < 0 || output_ended_ || descriptor_ready;
    }
    bool end_output() override {
        output_ended_ = true;
        return true;
    }

    std::string written;

  private:
    std::string_view input_;
    int idle_fd_;
    bool output_ended_ = false;
};

int silent_server_fd = -1;

struct relay_outcome {
    std::string to_server;
    std::string to_client;
    std::string trace;
    bool fatal = false;
};

// Relays the payload as the one message of a client whose stream then ends, under --verbose.
relay_outcome relay_one_message(std::string_view payload) {
    const std::string frame = wire_model::frame_with_payload(payload);
    memory_stream client(frame, -1);
    memory_stream server({}, silent_server_fd);
    relay_outcome out;
    {
        trace_capture::capture err;
        verbose = true;
        try {
            relay(client, server, configured_user);
        } catch (const left_by_fatal&) {
            out.fatal = true;
        }
        verbose = false;
        out.trace = err.text();
    }
    out.to_server = std::move(server.written);
    out.to_client = std::move(client.written);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    trace_capture::setup();
    set_fatal_handler(leave_by_exception);
    try {
        // The write end stays open (given up here), so the pipe never ends.
        testlib::fd_pair silent = testlib::make_pipe();
        silent_server_fd = silent.first.release();
        (void)silent.second.release();
    } catch (const std::exception&) {
        trace_capture::die("wire_fuzz: pipe() failed");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    verbose = false;
    const byte_span bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<reference_entry> expected;
    const payload_fault expected_fault = reference_read(data, size, expected);

    // The diagnostic of the fault, as the wire model words it (none for none).
    const char* message = payload_fault_message(expected_fault);
    const std::string_view want_message = wire_model::fault_message(wire_model::first_fault(text));
    check(message == nullptr ? want_message.empty() : message == want_message,
          "the fault's diagnostic");

    // The walk yields the same entries, as views into the input, and stops at the same fault.
    payload_walk walk(bytes);
    payload_entry entry;
    size_t n = 0;
    while (walk.next(entry)) {
        check(n < expected.size(), "the walk yields an entry too many");
        const reference_entry& e = expected[n];
        check(entry.key.data() == reinterpret_cast<const char*>(data) + e.key_at &&
                  entry.key.size() == e.key_len,
              "the walk's key");
        check(entry.value.data() == reinterpret_cast<const char*>(data) + e.value_at &&
                  entry.value.size() == e.value_len,
              "the walk's value");
        ++n;
    }
    check(n == expected.size(), "the walk stops early");
    check(walk.fault() == expected_fault, "the walk's fault");
    check(!walk.next(entry) && walk.fault() == expected_fault, "the walk goes on after its end");

    // The wire model reads the same entries, or finds the payload malformed too; the entries
    // laid out again are the payload.
    const std::optional<wire_model::message> decoded = wire_model::decode(text);
    check(decoded.has_value() == (expected_fault == payload_fault::none),
          "the wire model disagrees on whether the payload is malformed");
    if (decoded) {
        check(decoded->size() == expected.size(), "the wire model's entry count");
        for (size_t i = 0; i < expected.size(); ++i) {
            const reference_entry& e = expected[i];
            check((*decoded)[i].key == view(data, e.key_at, e.key_len) &&
                      (*decoded)[i].value == view(data, e.value_at, e.value_len),
                  "the wire model's entry");
        }
        check(wire_model::encode(*decoded) == text, "the entries do not lay out the payload");
    }

    // The facts: the first user and func among the entries before any fault, in place.
    const message_summary facts = summarize_message(bytes);
    check(facts.fault == expected_fault, "summarize_message' fault");
    const std::optional<std::string_view> user = first_value(data, expected, "user");
    const std::optional<std::string_view> func = first_value(data, expected, "func");
    check(same_view(facts.user, user), "summarize_message' user");
    check(same_view(facts.func, func), "summarize_message' func");

    // The user check: exactly the first user's value is accepted, nothing else is.
    std::vector<std::string> names = {std::string(configured_user), std::string()};
    if (user) {
        names.emplace_back(*user);
        names.push_back(std::string(*user) + '\0');
        names.push_back(std::string(*user) + 'x');
        if (!user->empty()) {
            names.emplace_back(user->substr(0, user->size() - 1));
        }
    }
    for (const std::string& name : names) {
        const user_verdict want = !user           ? user_verdict::no_user
                                  : *user == name ? user_verdict::accepted
                                                  : user_verdict::refused;
        check(check_user(facts, name) == want, "check_user");
    }

    // The release rule, on every value and on the message's first func.
    for (const reference_entry& e : expected) {
        const std::string_view value = view(data, e.value_at, e.value_len);
        check(counts_as_release(value) == wire_model::counts_as_release(value),
              "counts_as_release");
    }
    check(asks_for_release(facts) == (func && wire_model::counts_as_release(*func)),
          "asks_for_release");

    // The rewrite: three spans, two of them in the payload itself, that lay out the payload
    // with its first func value replaced by user-help; nothing without a func.
    if (decoded) {
        const std::optional<rewritten_request> r = rewrite_refused_request(bytes, facts);
        check(r.has_value() == func.has_value(), "a rewrite without a func, or none with one");
        if (r) {
            check(r->before.data() == data, "the rewrite's first span is not the payload's start");
            check(r->after.data() + r->after.size() == data + size,
                  "the rewrite's last span is not the payload's end");
            const wire_model::message m = wire_model::rewritten(*decoded);
            std::string got(reinterpret_cast<const char*>(r->before.data()), r->before.size());
            got.append(reinterpret_cast<const char*>(r->length_word), sizeof r->length_word);
            got.append(reinterpret_cast<const char*>(r->value.data()), r->value.size());
            got.append(reinterpret_cast<const char*>(r->after.data()), r->after.size());
            check(got == wire_model::encode(m), "the rewritten request");
        }
    }

    // The trace of each entry read: one line, control bytes escaped, cut to fit.
    for (const reference_entry& e : expected) {
        const std::string_view key = view(data, e.key_at, e.key_len);
        const std::string_view value = view(data, e.value_at, e.value_len);
        std::string line;
        {
            trace_capture::capture err;
            verbose = true;
            trace_entry("Client", key, value);
            verbose = false;
            line = err.text();
        }
        check(line == expected_trace_line("Client", key, value), "trace_entry's line");
    }

    // The relay with this payload as the client's one message.
    const relay_outcome got = relay_one_message(text);
    const std::string wrong_line = trace_capture::broken_line(got.trace);
    check(wrong_line.empty(), wrong_line);
    if (!decoded) {
        check(got.fatal, "a malformed client message did not end the relay through fatal");
        check(got.to_server.empty() && got.to_client.empty(),
              "something was sent for a malformed client message");
        check(got.trace == std::string(want_message) + '\n',
              "the fatal diagnostic is not the fault's alone");
        return 0;
    }
    check(!got.fatal, "a well-formed client message ended the relay through fatal");
    if (!user || *user == configured_user) {
        check(got.to_server == wire_model::frame_with_payload(text),
              "the accepted message did not reach the server as it came");
        check(got.to_client.empty(), "the client got something for an accepted message");
        check(got.trace.empty(), "an accepted message was traced");
        return 0;
    }
    const wire_model::message m = wire_model::rewritten(*decoded);
    std::string rewritten;
    if (wire_model::first(m, "func") != nullptr) {
        rewritten = wire_model::frame_of(m);
    }
    check(got.to_server == rewritten,
          "the server did not get the refused request as user-help, or nothing without a func");
    check(got.to_client == wire_model::refusal_error_frame() + wire_model::refusal_release_frame(),
          "the client did not get the refusal messages");
    // The trace: the refusal, the request as the server gets it (when it gets it), then what
    // the filter tells the client, under the server's label.
    std::string trace = "User authorization failed.  Ignoring original request.\n";
    if (!rewritten.empty()) {
        for (const wire_model::entry& e : m) {
            trace += expected_trace_line("Client", e.key, e.value);
        }
    }
    trace += expected_trace_line("Server", "data",
                                 "You are not authorized to access Perforce as this user.\n");
    trace += expected_trace_line("Server", "func", "client-OutputError");
    trace += expected_trace_line("Server", "func", "release");
    check(got.trace == trace, "the trace of the refusal");
    return 0;
}
