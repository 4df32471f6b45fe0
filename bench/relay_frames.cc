/*
 * Builds a benchmark frame once and stamps copies of it. The data entry is sized so that the
 * payload hits the requested length, and the offset of the sequence value is kept with the bytes.
 * Appending a frame is then one copy plus eight overwritten bytes.
 */
#include "relay_frames.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "pseudo_random.h"
#include "wire_model.h"

namespace {

// Templates this large are left out of forked children, so that a relay started by fork does
// not count the benchmark's own memory as its own.
constexpr size_t dontfork_min = 16U << 20;

void keep_from_children(std::vector<unsigned char>& bytes) {
    auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<uintptr_t>(bytes.data());
    // madvise needs a page-aligned start; rounding the length down leaves a last page shared with
    // other heap data in the child. With 4096-byte pages and start % page == 16, skip is 4080.
    size_t skip = (page - start % page) % page;
    size_t len = (bytes.size() - skip) / page * page;
    // size() - skip wraps when the buffer ends before the first page boundary, so the size is
    // tested as well as len.
    if (bytes.size() > skip && len > 0) {
        (void)madvise(bytes.data() + skip, len, MADV_DONTFORK);
    }
}

}  // namespace

size_t min_payload_len(std::string_view user) {
    wire_model::message m;
    if (!user.empty()) {
        m.push_back({"user", std::string(user)});
    }
    m.push_back({"seq", std::string(frame_seq_len, '\0')});
    m.push_back({"data", ""});
    return wire_model::encode(m).size();
}

frame_template make_frame_template(size_t payload_len, std::string_view user, uint64_t seed) {
    size_t fixed = min_payload_len(user);
    if (payload_len < fixed || payload_len > 0xFFFFFFFFU) {
        throw std::invalid_argument("payload length out of range for a benchmark frame");
    }
    std::string data(payload_len - fixed, '\0');
    testlib::rng random(seed);
    testlib::fill_random(random, reinterpret_cast<unsigned char*>(data.data()), data.size());
    wire_model::message m;
    if (!user.empty()) {
        m.push_back({"user", std::string(user)});
    }
    m.push_back({"seq", std::string(frame_seq_len, '\0')});
    // Measured while seq is still the last entry, so this is where data will start in the frame:
    // if it were 40, seq would fill bytes 31 to 38.
    const size_t before_data = wire_model::header_len + wire_model::encode(m).size();
    m.push_back({"data", std::move(data)});
    const std::string wire = wire_model::frame_of(m);
    frame_template t;
    t.bytes.assign(wire.begin(), wire.end());
    // The seq value ends one zero byte before the data entry starts.
    t.seq_offset = before_data - 1 - frame_seq_len;
    if (t.size() >= dontfork_min) {
        keep_from_children(t.bytes);
    }
    return t;
}

void encode_seq(uint64_t index, unsigned char out[frame_seq_len]) {
    for (size_t i = 0; i < frame_seq_len; ++i) {
        // The cast keeps the low eight bits: 0x0102 gives 02, 01, then six zeros.
        out[i] = static_cast<unsigned char>(index >> (8 * i));
    }
}

void append_frame(const frame_template& t, uint64_t index, std::vector<unsigned char>& out) {
    // Taken before the insert; out.data() is read after it, since growth can move the buffer.
    size_t at = out.size();
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    encode_seq(index, out.data() + at + t.seq_offset);
}
