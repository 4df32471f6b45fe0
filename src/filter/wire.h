// The wire format. Every message travels as a frame: a check byte, a four-byte unsigned
// little-endian length word, then that many payload bytes. A payload is a run of entries,
// each a key, a zero byte, a length word, the value (any bytes), and a zero byte.
#pragma once
#include "base/config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"

using byte_span = std::span<const unsigned char>;

// The bytes of a text.
inline byte_span bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Size of a frame header: the check byte and the length word.
inline constexpr size_t frame_header_size = 5;
// Largest payload a length word can announce.
inline constexpr size_t max_payload_size = 0xFFFFFFFFU;

uint32_t decode_length(const unsigned char* word);
void encode_length(unsigned char* word, uint32_t value);
// The check byte of a frame header: the XOR of the four bytes of its length word.
unsigned char check_byte(const unsigned char* word);

// The header of a frame whose payload has payload_size bytes (at most max_payload_size).
struct frame_header {
    unsigned char bytes[frame_header_size]{};
    explicit frame_header(size_t payload_size);
};

// One received payload, in a buffer of exactly its size.
class payload {
  public:
    // An unfilled payload of size bytes; memory that cannot be had ends the process.
    explicit payload(size_t size);

    [[nodiscard]] unsigned char* writable_bytes() { return data_.get(); }
    [[nodiscard]] byte_span bytes() const { return {data_.get(), size_}; }
    [[nodiscard]] size_t size() const { return size_; }

  private:
    struct free_deleter {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char[], free_deleter> data_;
    size_t size_;
};

// A whole frame as a frame_reader hands it out. The header's bytes may be changed in place
// (its check byte set); header and payload stay valid until the reader reads again.
struct incoming_frame {
    unsigned char* header;  // frame_header_size bytes
    byte_span payload;      // right after the header when the frame is in the reader's buffer
};

// Reads the frames of a stream through a buffer of its own, without waiting, a frame too large
// for the buffer into a payload of its own; both are given back once no longer needed (see
// docs/design.md, "The relay").
class frame_reader {
  public:
    frame_reader(stream& from, size_t buffer_size);

    // Reads what the stream has now (more while the stream says more can be had without
    // waiting and there is room): into the buffer, or into the payload of the large frame
    // being read (after a large frame, only a header's worth at first). What the reader has
    // handed out must no longer be needed: the buffer may move. The end of the stream or a
    // failure makes ended() true.
    void fill();
    // The next whole frame: from the buffer, or the large frame once all of it has come.
    std::optional<incoming_frame> next();
    // Whether the stream has ended or failed: what is left is a frame cut short.
    [[nodiscard]] bool ended() const { return ended_; }
    // Whether next() or fill() would now return without waiting (fill() once the buffer
    // starts with a frame too large for it, whose payload it then makes).
    [[nodiscard]] bool has_input_without_waiting(bool descriptor_ready);
    // The bytes read from the stream so far.
    [[nodiscard]] uint64_t bytes_read() const { return bytes_read_; }
    // Frees the payload of the large frame handed out last, once it is no longer needed.
    void release_large_frame();
    // Frees the buffer when it holds nothing, for a connection that idles; fill() makes it
    // anew.
    void release_idle_buffer();

  private:
    [[nodiscard]] size_t buffered() const { return end_ - start_; }
    [[nodiscard]] bool whole_frame_buffered() const;
    [[nodiscard]] bool large_frame_whole() const {
        return large_ && !large_handed_out_ && large_filled_ == large_->size();
    }
    // Whether the buffer starts with the header of a frame too large for it.
    [[nodiscard]] bool large_frame_at_front() const;
    // Moves the start of the large frame at the front of the buffer into its own payload.
    void begin_large_frame();
    // Reads into the large frame's payload; into the buffer up to limit.
    void fill_large_frame();
    void fill_buffer(size_t limit);
    // Takes the outcome of a read of the stream: false when nothing more is to be read now.
    bool took(ssize_t n, size_t& filled);

    stream& from_;
    std::unique_ptr<unsigned char[]> buffer_;
    size_t size_;
    size_t start_ = 0;  // the first byte not yet handed out
    size_t end_ = 0;    // one past the last byte read
    bool ended_ = false;
    uint64_t bytes_read_ = 0;
    // After a frame too large for the buffer, the next read takes only a header, so that a
    // run of large frames is read straight into their payloads without a copy of their start.
    bool header_first_ = false;
    unsigned char large_header_[frame_header_size]{};
    std::optional<payload> large_;
    size_t large_filled_ = 0;
    bool large_handed_out_ = false;
};

// Why a payload is malformed, in the order the checks run for each entry.
enum class payload_fault {
    none,
    key_not_terminated,   // no zero byte ends the key before the payload's end
    no_room_for_length,   // fewer than 4 bytes after the key's zero byte
    data_does_not_fit,    // the value and its terminator overrun the payload
    data_not_terminated,  // the byte after the value is not zero
};

// The diagnostic for a fault ("packet_to_pair(): ...", without its newline); nullptr for none.
const char* payload_fault_message(payload_fault fault);

// One entry, as views into the payload it was read from.
struct payload_entry {
    std::string_view key;
    std::string_view value;
};

// Walks a payload entry by entry without copying or allocating, stopping at the first fault.
class payload_walk {
  public:
    explicit payload_walk(byte_span bytes)
        : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Yields the next entry; false at the payload's end or at a fault (see fault()).
    bool next(payload_entry& entry);
    [[nodiscard]] payload_fault fault() const { return fault_; }

  private:
    const unsigned char* pos_;
    const unsigned char* end_;
    payload_fault fault_ = payload_fault::none;
};

// The whole frame (header included) of a message made of these entries, in order.
std::string encode_frame(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
