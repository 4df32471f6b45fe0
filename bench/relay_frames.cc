#include "relay_frames.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

constexpr size_t header_len = 5;

// Size of one entry: key, its zero byte, the length word, the value, its zero byte.
size_t entry_len(std::string_view key, size_t value_len) {
    return key.size() + 1 + 4 + value_len + 1;
}

void put_u32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Writes an entry's key and length word at out; returns where the value goes.
unsigned char* put_entry_head(unsigned char* out, std::string_view key, size_t value_len) {
    std::memcpy(out, key.data(), key.size());
    out += key.size();
    *out++ = 0;
    put_u32(out, static_cast<uint32_t>(value_len));
    return out + 4;
}

// Fills n bytes with xorshift64 output.
void fill_random(unsigned char* out, size_t n, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    size_t i = 0;
    while (i < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (int b = 0; b < 8 && i < n; ++b, ++i) {
            out[i] = static_cast<unsigned char>(x >> (8 * b));
        }
    }
}

// Templates this large are left out of forked children, so that a relay started by fork does
// not count the benchmark's own memory as its own.
constexpr size_t dontfork_min = 16U << 20;

void keep_from_children(std::vector<unsigned char>& bytes) {
    auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<uintptr_t>(bytes.data());
    size_t skip = (page - start % page) % page;
    size_t len = (bytes.size() - skip) / page * page;
    if (bytes.size() > skip && len > 0) {
        (void)madvise(bytes.data() + skip, len, MADV_DONTFORK);
    }
}

}  // namespace

size_t min_payload_len(std::string_view user) {
    return (user.empty() ? 0 : entry_len("user", user.size())) + entry_len("seq", frame_seq_len) +
           entry_len("data", 0);
}

frame_template make_frame_template(size_t payload_len, std::string_view user, uint64_t seed) {
    size_t fixed = min_payload_len(user);
    if (payload_len < fixed || payload_len > 0xFFFFFFFFU) {
        throw std::invalid_argument("payload length out of range for a benchmark frame");
    }
    frame_template t;
    t.bytes.resize(header_len + payload_len);
    unsigned char* out = t.bytes.data();
    put_u32(out + 1, static_cast<uint32_t>(payload_len));
    out[0] = static_cast<unsigned char>(out[1] ^ out[2] ^ out[3] ^ out[4]);
    out += header_len;
    if (!user.empty()) {
        out = put_entry_head(out, "user", user.size());
        std::memcpy(out, user.data(), user.size());
        out += user.size();
        *out++ = 0;
    }
    out = put_entry_head(out, "seq", frame_seq_len);
    t.seq_offset = static_cast<size_t>(out - t.bytes.data());
    std::memset(out, 0, frame_seq_len);
    out += frame_seq_len;
    *out++ = 0;
    size_t data_len = payload_len - fixed;
    out = put_entry_head(out, "data", data_len);
    fill_random(out, data_len, seed);
    out[data_len] = 0;
    if (t.size() >= dontfork_min) {
        keep_from_children(t.bytes);
    }
    return t;
}

void encode_seq(uint64_t index, unsigned char out[frame_seq_len]) {
    for (size_t i = 0; i < frame_seq_len; ++i) {
        out[i] = static_cast<unsigned char>(index >> (8 * i));
    }
}

void append_frame(const frame_template& t, uint64_t index, std::vector<unsigned char>& out) {
    size_t at = out.size();
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    encode_seq(index, out.data() + at + t.seq_offset);
}
