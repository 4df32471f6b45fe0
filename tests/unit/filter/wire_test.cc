// The wire format: length words and check bytes, frame headers, reading exactly one frame and
// nothing past it, writing one frame in one write request (and never one whose length word
// would wrap), the payload walk and its faults, and encoded frames, checked against byte
// examples, the independent wire model and the real client captures.
#include "filter/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "support/build_kind.h"
#include "support/fixtures.h"
#include "support/unit_io.h"
#include "unit/support/frame_io.h"
#include "unit/support/guarded_bytes.h"
#include "unit/support/unit_expect.h"

namespace {

using namespace std::string_literals;
using unit_support::fd_pair;
using unit_support::make_pipe;
using unit_support::make_socketpair;
using unit_support::read_frame;
using unit_support::write_frame;
using wire_model::entry;
using wire_model::hex;
using wire_model::to_hex;

std::string string_of(byte_span b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string filler(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 13 + 5);
    return s;
}

// A stream that hands out its bytes in reads of at most piece bytes, then ends (or fails, with
// EIO), and keeps every write request it is given. It records each read's count, so that a
// test sees exactly what was asked of it.
class scripted_stream final : public stream {
  public:
    explicit scripted_stream(std::string input = {}, size_t piece = SIZE_MAX,
                             bool fails_at_end = false)
        : input_(std::move(input)), piece_(piece), fails_at_end_(fails_at_end) {}

    ssize_t read_some(void* buf, size_t count) override {
        asked.push_back(count);
        if (at_ == input_.size()) {
            if (fails_at_end_) {
                errno = EIO;
                return -1;
            }
            return 0;
        }
        size_t n = std::min({count, piece_, input_.size() - at_});
        std::memcpy(buf, input_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write_some(const iovec* iov, int iovcnt) override {
        std::string request;
        for (int i = 0; i < iovcnt; ++i)
            request.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        const auto n = static_cast<ssize_t>(request.size());
        requests.push_back(std::move(request));
        return n;
    }

    [[nodiscard]] int input_fd() const override { return -1; }
    [[nodiscard]] int output_fd() const override { return -1; }
    bool end_output() override { return true; }

    // How many input bytes have been taken.
    [[nodiscard]] size_t taken() const { return at_; }

    std::vector<size_t> asked;          // the count of every read
    std::vector<std::string> requests;  // every write request, its buffers joined

  private:
    std::string input_;
    size_t piece_;
    bool fails_at_end_;
    size_t at_ = 0;
};

// A stream that takes note of write requests without touching their bytes beyond the first
// buffer (the header), for payloads that only exist as reserved address space.
class measuring_stream final : public stream {
  public:
    ssize_t read_some(void* /*buf*/, size_t /*count*/) override { return 0; }
    ssize_t write_some(const iovec* iov, int iovcnt) override {
        ++requests;
        header.assign(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
        total = 0;
        for (int i = 0; i < iovcnt; ++i)
            total += iov[i].iov_len;
        return static_cast<ssize_t>(total);
    }
    [[nodiscard]] int input_fd() const override { return -1; }
    [[nodiscard]] int output_fd() const override { return -1; }
    bool end_output() override { return true; }

    int requests = 0;
    std::string header;
    size_t total = 0;
};

// Writes bytes into a new pipe and ends its stream; the read end is returned.
unique_fd stream_of(const std::string& bytes) {
    fd_pair p = make_pipe();
    EXPECT_TRUE(fd_write_all(p.second.get(), bytes.data(), bytes.size()));
    return unique_fd(p.first.release());
}

std::optional<payload> read_frame_from(int fd) {
    fd_stream in(fd, -1);
    return read_frame(in);
}

// ---- The frame reader ----

// Reads every frame a non-blocking descriptor brings until its end, as the relay does: a wait
// for input, then fill, then every whole frame; each frame's header and payload, joined.
std::vector<std::string> frames_until_the_end(frame_reader& reader, int fd) {
    std::vector<std::string> frames;
    for (;;) {
        while (std::optional<incoming_frame> f = reader.next()) {
            frames.push_back(string_of({f->header, frame_header_size}) + string_of(f->payload));
            reader.release_large_frame();
        }
        if (reader.ended()) {
            return frames;
        }
        if (!unit_support::readable_within(fd, 5000)) {
            ADD_FAILURE() << "no input for 5 s";
            return frames;
        }
        reader.fill();
    }
}

// Frames that arrive in pieces of any size, a frame larger than the reader's buffer among
// them, over a pipe and a socket: each is handed out whole, in order, read without waiting.
TEST(FrameReaderTest, CollectsFramesThatArriveInManySmallPieces) {
    constexpr size_t buffer = 4096;
    const std::vector<std::string> sent = {
        wire_model::frame_of({{"func", "small"}}),
        wire_model::frame_with_payload(filler(size_t{256} << 10)),  // larger than the buffer
        wire_model::frame_with_payload(filler(buffer - frame_header_size)),  // fills it exactly
        wire_model::frame_with_payload(""),
    };
    std::string stream;
    for (const std::string& f : sent) {
        stream += f;
    }
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        fd_pair p = socket ? make_socketpair() : make_pipe();
        ASSERT_EQ(0, fcntl(p.first.get(), F_SETFL, O_NONBLOCK));
        std::thread writer([&] {
            for (size_t at = 0; at < stream.size(); at += 1000) {
                const size_t n = std::min<size_t>(1000, stream.size() - at);
                EXPECT_TRUE(fd_write_all(p.second.get(), stream.data() + at, n));
            }
            p.second.reset();
        });
        fd_stream in(p.first.get(), -1);
        frame_reader reader(in, buffer);
        const std::vector<std::string> got = frames_until_the_end(reader, p.first.get());
        writer.join();
        ASSERT_EQ(sent.size(), got.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_TRUE(got[i] == sent[i]) << "frame " << i;
        }
        EXPECT_EQ(stream.size(), reader.bytes_read());
    }
}

// A stream that ends inside a frame, in its header, right after it or inside its payload, in
// the buffer or inside a frame too large for it: the whole frames before come out, the one
// cut short never does, and the reader has ended.
TEST(FrameReaderTest, AFrameCutShortByTheEndIsNeverHandedOut) {
    constexpr size_t buffer = 64;
    const std::string whole = wire_model::frame_of({{"func", "whole"}});
    const std::string fits = wire_model::frame_with_payload(filler(20));
    const std::string large = wire_model::frame_with_payload(filler(500));
    for (const std::string* cut : {&fits, &large}) {
        for (size_t at : {size_t{1}, size_t{4}, frame_header_size, cut->size() - 1}) {
            SCOPED_TRACE((cut == &fits ? "in the buffer, cut after " : "larger, cut after ") +
                         std::to_string(at));
            fd_pair p = make_pipe();
            ASSERT_EQ(0, fcntl(p.first.get(), F_SETFL, O_NONBLOCK));
            const std::string bytes = whole + cut->substr(0, at);
            ASSERT_TRUE(fd_write_all(p.second.get(), bytes.data(), bytes.size()));
            p.second.reset();
            fd_stream in(p.first.get(), -1);
            frame_reader reader(in, buffer);
            EXPECT_EQ(std::vector<std::string>{whole}, frames_until_the_end(reader, p.first.get()));
            EXPECT_TRUE(reader.ended());
            EXPECT_FALSE(reader.next().has_value());
        }
    }
}

// A read that finds nothing (EAGAIN) is no end; input the stream holds counts as ready; a
// whole frame held counts as input without waiting.
TEST(FrameReaderTest, NothingToReadIsNoEnd) {
    fd_pair p = make_pipe();
    ASSERT_EQ(0, fcntl(p.first.get(), F_SETFL, O_NONBLOCK));
    fd_stream in(p.first.get(), -1);
    frame_reader reader(in, 64);
    reader.fill();
    EXPECT_FALSE(reader.ended());
    EXPECT_FALSE(reader.has_input_without_waiting(false));
    const std::string f = wire_model::frame_of({{"func", "x"}});
    ASSERT_TRUE(fd_write_all(p.second.get(), f.data(), f.size()));
    reader.fill();
    EXPECT_TRUE(reader.has_input_without_waiting(false));
    EXPECT_TRUE(reader.next().has_value());
    EXPECT_FALSE(reader.has_input_without_waiting(false));
}

// ---- Length words, check bytes and headers ----

TEST(LengthWordTest, LittleEndianWithAnXorCheckByte) {
    struct length_word_case {
        const char* bytes;
        uint32_t value;
        unsigned char check;
    };
    const length_word_case cases[] = {
        {"00 00 00 00", 0, 0x00},           {"11 00 00 00", 17, 0x11},
        {"2C 01 00 00", 300, 0x2D},         {"70 11 01 00", 70000, 0x60},
        {"04 03 02 01", 0x01020304U, 0x04}, {"00 00 00 80", 0x80000000U, 0x80},
        {"FF FF FF FF", 0xFFFFFFFFU, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string bytes = hex(c.bytes);
        const auto* word = reinterpret_cast<const unsigned char*>(bytes.data());
        unsigned char buf[4];
        encode_length(buf, c.value);
        EXPECT_EQ(to_hex(bytes), to_hex(std::string(reinterpret_cast<char*>(buf), 4)));
        EXPECT_EQ(c.value, decode_length(word));
        EXPECT_EQ(c.check, check_byte(word));
        EXPECT_EQ(wire_model::length_bytes(c.value), bytes);
    }
}

TEST(FrameHeaderTest, CheckByteThenLengthWord) {
    struct header_case {
        size_t payload_size;
        const char* header;
    };
    const header_case cases[] = {
        {0, "00 00 00 00 00"},          {17, "11 11 00 00 00"},  {18, "12 12 00 00 00"},
        {94, "5E 5E 00 00 00"},         {300, "2D 2C 01 00 00"}, {70000, "60 70 11 01 00"},
        {0xFFFFFFFF, "00 FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload_size);
        frame_header h(c.payload_size);
        EXPECT_EQ(to_hex(hex(c.header)),
                  to_hex(std::string(reinterpret_cast<char*>(h.bytes), sizeof h.bytes)));
    }
}

// ---- Payload buffers ----

TEST(PayloadTest, HasItsSizeAndAnUnfilledBuffer) {
    payload empty(0);
    EXPECT_EQ(0U, empty.size());
    EXPECT_TRUE(empty.bytes().empty());
    payload p(300);
    EXPECT_EQ(300U, p.size());
    ASSERT_NE(nullptr, p.writable_bytes());
    std::memset(p.writable_bytes(), 0xAB, 300);  // the whole buffer is there to fill
    EXPECT_EQ(p.writable_bytes(), p.bytes().data());
    EXPECT_EQ(300U, p.bytes().size());
}

TEST(PayloadDeathTest, MemoryThatCannotBeHadEndsTheProcess) {
    if (built_with_asan)
        GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The address space capped at 256 MiB: a payload of the largest size cannot be had.
    const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
    for (int verbose_on : {1, 0}) {
        SCOPED_TRACE(verbose_on);
        EXPECT_EXIT(
            {
                (void)setrlimit(RLIMIT_AS, &limit);
                verbose = verbose_on;
                payload p(max_payload_size);
            },
            testing::ExitedWithCode(1),
            unit_support::exactly(verbose_on != 0 ? "malloc() failed: Cannot allocate memory\n"
                                                  : ""));
    }
}

// ---- Reading frames ----

TEST(ReadFrameTest, TakesTheLengthWordAndIgnoresTheCheckByte) {
    struct read_case {
        const char* header;
        size_t payload_size;
    };
    const read_case cases[] = {
        {"00 00 00 00 00", 0},   {"11 11 00 00 00", 17}, {"2D 2C 01 00 00", 300},
        {"00 2C 01 00 00", 300}, {"FF 00 00 00 00", 0},  {"00 11 00 00 00", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string payload_bytes = filler(c.payload_size);
        unique_fd in = stream_of(hex(c.header) + payload_bytes);
        std::optional<payload> p = read_frame_from(in.get());
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(c.payload_size, p->size());
        EXPECT_TRUE(string_of(p->bytes()) == payload_bytes);
    }
}

TEST(ReadFrameTest, AsksForExactlyTheHeaderThenExactlyThePayload) {
    // Another frame follows, so a read that asked for more would get it.
    for (size_t n : {0U, 1U, 17U, 300U, 70000U}) {
        SCOPED_TRACE(n);
        const std::string first = wire_model::frame_with_payload(filler(n));
        scripted_stream in(first + wire_model::frame_with_payload("next"));
        std::optional<payload> p = read_frame(in);
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(string_of(p->bytes()) == first.substr(5));
        EXPECT_EQ(first.size(), in.taken());
        const std::vector<size_t> expected =
            n == 0 ? std::vector<size_t>{5} : std::vector<size_t>{5, n};
        EXPECT_EQ(expected, in.asked);
    }
}

TEST(ReadFrameTest, AFrameThatArrivesAByteAtATimeIsWhole) {
    const std::string first = wire_model::frame_with_payload(filler(300));
    const std::string second = wire_model::frame_with_payload("");
    scripted_stream in(first + second, 1);
    std::optional<payload> a = read_frame(in);
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(string_of(a->bytes()) == first.substr(5));
    EXPECT_EQ(first.size(), in.taken());
    std::optional<payload> b = read_frame(in);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(0U, b->size());
    EXPECT_FALSE(read_frame(in).has_value());
}

TEST(ReadFrameTest, TheNextFrameStaysInTheDescriptor) {
    // Two frames (and the start of a third) arrive in one write; nothing is read ahead.
    const std::string first =
        wire_model::frame_with_payload(wire_model::encode({{"func", "release"}}));
    const std::string second = wire_model::frame_with_payload(filler(300));
    const std::string third_start = hex("00 00");
    for (bool use_socket : {false, true}) {
        SCOPED_TRACE(use_socket ? "socketpair" : "pipe");
        fd_pair p = use_socket ? make_socketpair() : make_pipe();
        const int in = p.first.get();
        std::string all = first;
        all += second;
        all += third_start;
        ASSERT_EQ(static_cast<ssize_t>(all.size()), write(p.second.get(), all.data(), all.size()));

        std::optional<payload> a = read_frame_from(in);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(17U, a->size());
        EXPECT_EQ(static_cast<int>(second.size() + third_start.size()),
                  unit_support::bytes_waiting(in));

        std::optional<payload> b = read_frame_from(in);
        ASSERT_TRUE(b.has_value());
        EXPECT_TRUE(string_of(b->bytes()) == second.substr(5));
        EXPECT_EQ(2, unit_support::bytes_waiting(in));
    }
}

TEST(ReadFrameTest, AnEmptyPayloadIsTheHeaderAlone) {
    fd_pair p = make_pipe();
    const std::string bytes = hex("00 00 00 00 00 AA");
    ASSERT_EQ(6, write(p.second.get(), bytes.data(), bytes.size()));
    std::optional<payload> frame = read_frame_from(p.first.get());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(0U, frame->size());
    EXPECT_EQ(1, unit_support::bytes_waiting(p.first.get()));
}

TEST(ReadFrameTest, AStreamEndingOrFailingInsideAFrameGivesNothing) {
    const std::string whole = hex("2D 2C 01 00 00") + filler(300);
    for (size_t cut : {0U, 1U, 2U, 3U, 4U, 5U, 6U, 299U, 304U}) {
        SCOPED_TRACE(cut);
        unique_fd in = stream_of(whole.substr(0, cut));
        EXPECT_FALSE(read_frame_from(in.get()).has_value());
        for (bool fails : {false, true}) {
            scripted_stream s(whole.substr(0, cut), 7, fails);
            EXPECT_FALSE(read_frame(s).has_value());
        }
    }
    // A length word that announces far more than ever comes.
    scripted_stream s(hex("00 00 00 10 00") + filler(10));
    EXPECT_FALSE(read_frame(s).has_value());

    unique_fd whole_stream = stream_of(whole);
    EXPECT_TRUE(read_frame_from(whole_stream.get()).has_value());
    EXPECT_FALSE(read_frame_from(-1).has_value());
}

// ---- Writing frames ----

TEST(WriteFrameTest, HeaderAndPayloadInOneWriteRequest) {
    struct write_case {
        size_t payload_size;
        const char* header;
    };
    const write_case cases[] = {
        {0, "00 00 00 00 00"},
        {17, "11 11 00 00 00"},
        {300, "2D 2C 01 00 00"},
        {70000, "60 70 11 01 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload_size);
        const std::string payload_bytes = filler(c.payload_size);
        scripted_stream out;
        ASSERT_TRUE(write_frame(out, {bytes_of(payload_bytes)}));
        ASSERT_EQ(1U, out.requests.size());
        EXPECT_EQ(to_hex(hex(c.header) + payload_bytes), to_hex(out.requests[0]));
    }
}

TEST(WriteFrameTest, ThePiecesAreLaidEndToEnd) {
    const std::string a = "abc";
    const std::string b = filler(300);
    const std::string c = "z";
    scripted_stream out;
    ASSERT_TRUE(write_frame(out, {bytes_of(a), byte_span(), bytes_of(b), bytes_of(c)}));
    ASSERT_TRUE(write_frame(out, {}));
    ASSERT_TRUE(write_frame(out, {byte_span(), byte_span()}));
    ASSERT_EQ(3U, out.requests.size());
    EXPECT_EQ(to_hex(wire_model::frame_with_payload(a + b + c)), to_hex(out.requests[0]));
    EXPECT_EQ(to_hex(hex("00 00 00 00 00")), to_hex(out.requests[1]));
    EXPECT_EQ(to_hex(hex("00 00 00 00 00")), to_hex(out.requests[2]));

    // More pieces than a frame takes: nothing is written.
    EXPECT_FALSE(
        write_frame(out, {bytes_of(a), bytes_of(a), bytes_of(a), bytes_of(a), bytes_of(a)}));
    EXPECT_EQ(3U, out.requests.size());
}

TEST(WriteFrameTest, AWrongCheckByteIsMendedWhenTheFrameIsWrittenAgain) {
    const std::string payload_bytes = filler(300);
    unique_fd in = stream_of(hex("00 2C 01 00 00") + payload_bytes);
    std::optional<payload> p = read_frame_from(in.get());
    ASSERT_TRUE(p.has_value());
    scripted_stream out;
    ASSERT_TRUE(write_frame(out, {p->bytes()}));
    ASSERT_EQ(1U, out.requests.size());
    EXPECT_EQ(to_hex(hex("2D 2C 01 00 00") + payload_bytes), to_hex(out.requests[0]));
}

TEST(WriteFrameTest, EachFrameIsOneRecordOnASocketThatKeepsThem) {
    // A socket that keeps record boundaries shows each write request as one record.
    for (size_t len : {0U, 17U, 300U, 100000U}) {
        SCOPED_TRACE(len);
        fd_pair s = make_socketpair(SOCK_SEQPACKET);
        fd_stream out(-1, s.first.get());
        const std::string payload_bytes = filler(len);
        const byte_span all = bytes_of(payload_bytes);
        ASSERT_TRUE(write_frame(out, {all.first(len / 2), all.subspan(len / 2)}));
        std::string got(len + 64, '\0');
        ssize_t n = recv(s.second.get(), got.data(), got.size(), MSG_DONTWAIT);
        ASSERT_EQ(static_cast<ssize_t>(len + 5), n);
        got.resize(len + 5);
        EXPECT_TRUE(got == wire_model::frame_with_payload(payload_bytes));
        EXPECT_EQ(-1, recv(s.second.get(), got.data(), got.size(), MSG_DONTWAIT));
    }
}

TEST(WriteFrameTest, AFailedWriteIsReported) {
    const std::string payload_bytes = filler(17);
    fd_stream bad(-1, -1);
    EXPECT_FALSE(write_frame(bad, {bytes_of(payload_bytes)}));

    unit_support::signal_guard no_sigpipe(SIGPIPE, unit_support::ignore_action());
    fd_pair gone = make_pipe();
    gone.first.reset();
    fd_stream out(-1, gone.second.get());
    errno = 0;
    EXPECT_FALSE(write_frame(out, {bytes_of(payload_bytes)}));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_FALSE(write_frame(out, {}));
}

// A payload longer than a length word can announce (a refused request grows by up to 9 bytes
// when it is rewritten) must not leave with a wrapped length word: the peer would take the
// bytes past the wrapped length for frames of their own. The payloads are reserved address
// space that may not even be read: only the header of an accepted one is looked at.
TEST(WriteFrameTest, APayloadBeyondTheLengthWordIsNotWritten) {
    const size_t reserved = max_payload_size + 10;
    void* mem =
        mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    const byte_span all(static_cast<const unsigned char*>(mem), reserved);
    const size_t half = size_t{1} << 31;

    measuring_stream out;
    EXPECT_FALSE(write_frame(out, {all}));
    EXPECT_FALSE(write_frame(out, {all.first(max_payload_size + 1)}));
    EXPECT_FALSE(write_frame(out, {all.first(half), all.subspan(half, half)}));
    EXPECT_FALSE(write_frame(out, {all.first(max_payload_size), all.subspan(0, 1)}));
    EXPECT_EQ(0, out.requests);

    // The largest payload a length word announces still goes, as one request.
    EXPECT_TRUE(write_frame(out, {all.first(half), all.subspan(half, half - 1)}));
    EXPECT_EQ(1, out.requests);
    EXPECT_EQ(to_hex(hex("00 FF FF FF FF")), to_hex(out.header));
    EXPECT_EQ(5 + max_payload_size, out.total);
    (void)munmap(mem, reserved);
}

// ---- The payload walk ----

// The entries a walk yields before it stops, and why it stopped.
struct walk_result {
    std::vector<entry> entries;
    payload_fault fault = payload_fault::none;
};

// The payload is walked where reading past its end crashes.
walk_result walk_all(std::string_view bytes) {
    const unit_support::guarded_bytes guarded(bytes);
    const std::string_view in = guarded.view();
    walk_result out;
    payload_walk walk(guarded.span());
    payload_entry e;
    while (walk.next(e)) {
        // Views into the payload itself: nothing is copied.
        EXPECT_TRUE(e.key.data() >= in.data() &&
                    e.key.data() + e.key.size() <= in.data() + in.size());
        EXPECT_TRUE(e.value.data() >= in.data() &&
                    e.value.data() + e.value.size() <= in.data() + in.size());
        out.entries.push_back({std::string(e.key), std::string(e.value)});
    }
    out.fault = walk.fault();
    // A walk that has stopped stays stopped, with the same fault.
    EXPECT_FALSE(walk.next(e));
    EXPECT_EQ(out.fault, walk.fault());
    return out;
}

// The same entries as the independent model reads them; none when it finds the payload
// malformed.
std::optional<std::vector<entry>> model_entries(std::string_view bytes) {
    std::optional<wire_model::message> m = wire_model::decode(bytes);
    if (!m)
        return std::nullopt;
    std::vector<entry> out;
    for (const wire_model::entry& e : *m)
        out.push_back({e.key, e.value});
    return out;
}

// encode_frame takes its entries as a braced list: the case's entries are passed as one.
std::string encode_frame_of(const std::vector<entry>& e) {
    switch (e.size()) {
        case 0:
            return encode_frame({});
        case 1:
            return encode_frame({{e[0].key, e[0].value}});
        case 2:
            return encode_frame({{e[0].key, e[0].value}, {e[1].key, e[1].value}});
        case 3:
            return encode_frame(
                {{e[0].key, e[0].value}, {e[1].key, e[1].value}, {e[2].key, e[2].value}});
        default:
            throw std::invalid_argument("too many entries for encode_frame_of");
    }
}

struct byte_example {
    const char* name;
    std::vector<entry> entries;
    const char* payload;
};

std::vector<byte_example> byte_examples() {
    return {
        {"no entries", {}, ""},
        {"func release",
         {{"func", "release"}},
         "66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00"},
        {"empty key", {{"", "ab"}}, "00 02 00 00 00 61 62 00"},
        {"empty value", {{"k", ""}}, "6B 00 00 00 00 00 00"},
        {"empty key and value", {{"", ""}}, "00 00 00 00 00 00"},
        {"zero bytes in the value", {{"v", "a\0b\0"s}}, "76 00 04 00 00 00 61 00 62 00 00"},
        {"bytes above 0x7F", {{"k\xFF", "\x80\xFE"}}, "6B FF 00 02 00 00 00 80 FE 00"},
        {"duplicate keys in order",
         {{"prog", "p4"}, {"prog", "p5"}},
         "70 72 6F 67 00 02 00 00 00 70 34 00 70 72 6F 67 00 02 00 00 00 70 35 00"},
        {"three entries",
         {{"user", "bob"}, {"", ""}, {"func", "x"}},
         "75 73 65 72 00 03 00 00 00 62 6F 62 00 00 00 00 00 00 00 "
         "66 75 6E 63 00 01 00 00 00 78 00"},
    };
}

TEST(PayloadWalkTest, TheByteExamplesWalkAndEncode) {
    for (const auto& c : byte_examples()) {
        SCOPED_TRACE(c.name);
        const std::string payload_bytes = hex(c.payload);
        walk_result r = walk_all(payload_bytes);
        EXPECT_EQ(payload_fault::none, r.fault);
        EXPECT_EQ(c.entries, r.entries);
        EXPECT_EQ(c.entries, model_entries(payload_bytes));
        EXPECT_EQ(to_hex(wire_model::frame_with_payload(payload_bytes)),
                  to_hex(encode_frame_of(c.entries)));
    }
}

TEST(EncodeFrameTest, TheFramedReleaseIsTheTwentyTwoBytes) {
    EXPECT_EQ(to_hex(hex("11 11 00 00 00 66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00")),
              to_hex(encode_frame({{"func", "release"}})));
}

TEST(EncodeFrameTest, LongValuesCarryTheirLengthWord) {
    for (size_t len : {255U, 256U, 65536U, 1U << 20}) {
        SCOPED_TRACE(len);
        const std::string value(len, 'x');
        const std::string f = encode_frame({{"d", value}});
        ASSERT_EQ(5 + len + 7, f.size());
        EXPECT_EQ(len + 7, wire_model::length_word(f, 1));
        EXPECT_EQ(len, wire_model::length_word(f, 7));
        EXPECT_EQ('\0', f.back());
        walk_result r = walk_all(std::string_view(f).substr(5));
        ASSERT_EQ(1U, r.entries.size());
        EXPECT_TRUE(r.entries[0].value == value);
    }
}

struct fault_case {
    const char* name;
    std::string payload;
    size_t entries_before;
    payload_fault fault;
};

std::vector<fault_case> fault_cases() {
    const std::string sound = hex("61 00 01 00 00 00 78 00");  // a = "x"
    return {
        {"key to the end", hex("61 62 63"), 0, payload_fault::key_not_terminated},
        {"key to the end after a sound entry", sound + hex("61 62"), 1,
         payload_fault::key_not_terminated},
        {"empty key, nothing after", hex("00"), 0, payload_fault::no_room_for_length},
        {"abc and its null", hex("61 62 63 00"), 0, payload_fault::no_room_for_length},
        {"three bytes of length", hex("61 62 63 00 01 00 00"), 0,
         payload_fault::no_room_for_length},
        {"length 0 without a terminator", hex("61 00 00 00 00 00"), 0,
         payload_fault::data_does_not_fit},
        {"value reaching exactly the end", hex("61 00 01 00 00 00 78"), 0,
         payload_fault::data_does_not_fit},
        {"value longer than the rest", hex("61 00 05 00 00 00 78 00"), 0,
         payload_fault::data_does_not_fit},
        {"too long and not terminated: does not fit comes first", hex("61 00 05 00 00 00 78 79 7A"),
         0, payload_fault::data_does_not_fit},
        {"FF FF FF FF", hex("61 00 FF FF FF FF") + std::string(64, '\0'), 0,
         payload_fault::data_does_not_fit},
        {"length 2^31", hex("61 00 00 00 00 80") + std::string(64, '\0'), 0,
         payload_fault::data_does_not_fit},
        {"value not followed by null", hex("61 00 01 00 00 00 78 79"), 0,
         payload_fault::data_not_terminated},
        {"second entry not followed by null", sound + hex("62 00 00 00 00 00 01"), 1,
         payload_fault::data_not_terminated},
        {"second entry overruns", sound + hex("62 00 02 00 00 00 79 00"), 1,
         payload_fault::data_does_not_fit},
        {"second entry has no length", sound + hex("62 00 00"), 1,
         payload_fault::no_room_for_length},
        {"a fault after two sound entries", sound + sound + hex("63"), 2,
         payload_fault::key_not_terminated},
    };
}

TEST(PayloadWalkTest, TheWalkStopsAtTheFirstFaultInCheckOrder) {
    for (const auto& c : fault_cases()) {
        SCOPED_TRACE(c.name);
        walk_result r = walk_all(c.payload);
        EXPECT_EQ(c.fault, r.fault);
        EXPECT_EQ(c.entries_before, r.entries.size());
        EXPECT_FALSE(model_entries(c.payload).has_value());
    }
}

TEST(PayloadWalkTest, EachFaultHasItsMessage) {
    using model_fault = wire_model::fault;
    struct message_case {
        payload_fault fault;
        model_fault same;
    };
    const message_case cases[] = {
        {payload_fault::key_not_terminated, model_fault::key_not_terminated},
        {payload_fault::no_room_for_length, model_fault::no_room_for_length},
        {payload_fault::data_does_not_fit, model_fault::data_does_not_fit},
        {payload_fault::data_not_terminated, model_fault::data_not_terminated},
    };
    EXPECT_EQ(nullptr, payload_fault_message(payload_fault::none));
    for (const auto& c : cases) {
        const std::string_view message = wire_model::fault_message(c.same);
        SCOPED_TRACE(message);
        ASSERT_NE(nullptr, payload_fault_message(c.fault));
        EXPECT_EQ(message, payload_fault_message(c.fault));
    }
}

TEST(PayloadWalkTest, CapturePayloadsWalkWholeAndEncodeBackByteForByte) {
    const std::vector<std::string> payloads = fixtures::capture_payloads();
    ASSERT_EQ(10U, payloads.size());
    for (const std::string& p : payloads) {
        walk_result r = walk_all(p);
        EXPECT_EQ(payload_fault::none, r.fault);
        EXPECT_EQ(model_entries(p), r.entries);
        EXPECT_EQ(to_hex(p), to_hex(wire_model::encode(r.entries)));
    }
}

TEST(PayloadWalkTest, CaptureDuplicatesAndEmptyKeysStayInOrder) {
    const std::vector<std::string> payloads = fixtures::capture_payloads();
    // The user-discover request of p4 info carries prog twice.
    std::vector<entry> discover = walk_all(payloads.at(1)).entries;
    ASSERT_GE(discover.size(), 3U);
    EXPECT_EQ((entry{"prog", "p4"}), discover[0]);
    EXPECT_EQ((entry{"prog", "p4"}), discover[1]);
    EXPECT_EQ((entry{"func", "user-discover"}), discover.back());
    // The user-files request of x-run carries its arguments under empty keys.
    std::vector<entry> files = walk_all(payloads.at(8)).entries;
    ASSERT_GE(files.size(), 3U);
    EXPECT_EQ((entry{"", "//depot/a/..."}), files[1]);
    EXPECT_EQ((entry{"", "//depot/b/..."}), files[2]);
    EXPECT_EQ((entry{"func", "user-files"}), files.back());
}

}  // namespace
