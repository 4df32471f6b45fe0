#include "base/config.h"

#include "filter/wire.h"

#include <cerrno>
#include <cstring>

#include "base/diag.h"

uint32_t decode_length(const unsigned char* word) {
    return static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
           static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
}

void encode_length(unsigned char* word, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        word[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

unsigned char check_byte(const unsigned char* word) {
    return static_cast<unsigned char>(word[0] ^ word[1] ^ word[2] ^ word[3]);
}

frame_header::frame_header(size_t payload_size) {
    encode_length(bytes + 1, static_cast<uint32_t>(payload_size));
    bytes[0] = check_byte(bytes + 1);
}

payload::payload(size_t size) : size_(size) {
    if (size > 0) {
        data_.reset(static_cast<unsigned char*>(std::malloc(size)));
        if (!data_) {
            fatal("malloc() failed: %s\n", strerror(errno != 0 ? errno : ENOMEM));
        }
    }
}

frame_reader::frame_reader(stream& from, size_t buffer_size) : from_(from), size_(buffer_size) {}

bool frame_reader::took(ssize_t n, size_t& filled) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false;
    }
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    filled += static_cast<size_t>(n);
    bytes_read_ += static_cast<uint64_t>(n);
    return true;
}

void frame_reader::fill() {
    if (ended_ || large_frame_whole()) {
        return;
    }
    if (large_ && large_handed_out_) {
        release_large_frame();
    }
    // Its payload is had only now, once everything read before it has been written: a frame
    // whose memory cannot be had ends the process after them.
    if (!large_ && large_frame_at_front()) {
        begin_large_frame();
    }
    if (large_) {
        fill_large_frame();
        return;
    }
    const size_t limit =
        header_first_ && buffered() < frame_header_size ? frame_header_size : size_;
    header_first_ = false;
    fill_buffer(limit);
}

void frame_reader::fill_large_frame() {
    unsigned char* bytes = large_->writable_bytes();
    const size_t size = large_->size();
    do {
        if (!took(from_.read_some(bytes + large_filled_, size - large_filled_), large_filled_)) {
            return;
        }
    } while (large_filled_ < size && from_.has_input_without_waiting(false));
}

void frame_reader::fill_buffer(size_t limit) {
    if (!buffer_) {
        buffer_ = std::make_unique_for_overwrite<unsigned char[]>(size_);
    }
    if (start_ > 0) {
        // What is left is the start of a frame that fits: move it to the front, so that the
        // rest of it has room.
        std::memmove(buffer_.get(), buffer_.get() + start_, buffered());
        end_ -= start_;
        start_ = 0;
    }
    do {
        if (!took(from_.read_some(buffer_.get() + end_, limit - end_), end_)) {
            return;
        }
    } while (end_ < limit && from_.has_input_without_waiting(false));
}

bool frame_reader::whole_frame_buffered() const {
    return buffered() >= frame_header_size &&
           decode_length(buffer_.get() + start_ + 1) <= buffered() - frame_header_size;
}

void frame_reader::begin_large_frame() {
    std::memcpy(large_header_, buffer_.get() + start_, frame_header_size);
    start_ += frame_header_size;
    large_.emplace(decode_length(large_header_ + 1));
    // The start of the payload is in the buffer (all the buffer holds, as the frame is larger).
    large_filled_ = buffered();
    if (large_filled_ > 0) {
        std::memcpy(large_->writable_bytes(), buffer_.get() + start_, large_filled_);
    }
    start_ = end_ = 0;
    large_handed_out_ = false;
}

bool frame_reader::large_frame_at_front() const {
    return buffered() >= frame_header_size &&
           decode_length(buffer_.get() + start_ + 1) > size_ - frame_header_size;
}

std::optional<incoming_frame> frame_reader::next() {
    if (large_) {
        if (!large_frame_whole()) {
            return std::nullopt;
        }
        large_handed_out_ = true;
        header_first_ = true;
        return incoming_frame{large_header_, large_->bytes()};
    }
    if (!whole_frame_buffered()) {
        return std::nullopt;
    }
    unsigned char* header = buffer_.get() + start_;
    const size_t size = decode_length(header + 1);
    start_ += frame_header_size + size;
    return incoming_frame{header, {header + frame_header_size, size}};
}

bool frame_reader::has_input_without_waiting(bool descriptor_ready) {
    if (ended_ || large_frame_whole() ||
        (!large_ && (whole_frame_buffered() || large_frame_at_front()))) {
        return true;
    }
    return from_.has_input_without_waiting(descriptor_ready);
}

void frame_reader::release_large_frame() {
    if (large_handed_out_) {
        large_.reset();
        large_handed_out_ = false;
    }
}

void frame_reader::release_idle_buffer() {
    if (buffered() == 0) {
        buffer_.reset();
        start_ = end_ = 0;
    }
}

const char* payload_fault_message(payload_fault fault) {
    switch (fault) {
        case payload_fault::none:
            return nullptr;
        case payload_fault::key_not_terminated:
            return "packet_to_pair(): Packet ended before key was read";
        case payload_fault::no_room_for_length:
            return "packet_to_pair(): No room for data after key";
        case payload_fault::data_does_not_fit:
            return "packet_to_pair(): Data doesn't fit in packet";
        case payload_fault::data_not_terminated:
            return "packet_to_pair(): Data isn't followed by null";
    }
    return nullptr;
}

bool payload_walk::next(payload_entry& entry) {
    if (fault_ != payload_fault::none || pos_ == end_) {
        return false;
    }
    auto left = static_cast<size_t>(end_ - pos_);
    const auto* key_end = static_cast<const unsigned char*>(std::memchr(pos_, 0, left));
    if (key_end == nullptr) {
        fault_ = payload_fault::key_not_terminated;
        return false;
    }
    const unsigned char* length_word = key_end + 1;
    if (static_cast<size_t>(end_ - length_word) < 4) {
        fault_ = payload_fault::no_room_for_length;
        return false;
    }
    const unsigned char* value = length_word + 4;
    // The value and its terminator need len + 1 bytes; compare without adding, so that a
    // length word near 2^32 cannot overflow past the test.
    size_t len = decode_length(length_word);
    if (len >= static_cast<size_t>(end_ - value)) {
        fault_ = payload_fault::data_does_not_fit;
        return false;
    }
    if (value[len] != 0) {
        fault_ = payload_fault::data_not_terminated;
        return false;
    }
    entry.key = {reinterpret_cast<const char*>(pos_), static_cast<size_t>(key_end - pos_)};
    entry.value = {reinterpret_cast<const char*>(value), len};
    pos_ = value + len + 1;
    return true;
}

std::string encode_frame(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    std::string body;
    for (const auto& [key, value] : entries) {
        unsigned char word[4];
        encode_length(word, static_cast<uint32_t>(value.size()));
        body.append(key).append(1, '\0');
        body.append(reinterpret_cast<const char*>(word), sizeof word);
        body.append(value).append(1, '\0');
    }
    frame_header header(body.size());
    return std::string(reinterpret_cast<const char*>(header.bytes), sizeof header.bytes) + body;
}
