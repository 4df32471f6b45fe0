// What the relay has read, checked and not yet written to one side: the spans of whole frames
// in order, which stay where they are until the side's stream has taken them.
#pragma once
#include "base/config.h"

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "base/io.h"

class output_queue {
  public:
    // At most this many spans go in one write request.
    static constexpr int max_spans = 64;

    // Appends the spans of one frame (empty ones are passed over). borrowed: they lie in a
    // frame reader's storage, which must not be read into again until they are written
    // (borrowed_bytes()); otherwise they are the filter's own frames, which never move. A span
    // that continues the last one of the same kind extends it.
    void add(std::initializer_list<std::span<const unsigned char>> frame, bool borrowed);
    // Gives the stream as much as it takes now. false when the stream failed (errno set); a
    // stream that takes nothing more now is not a failure: blocked() tells it.
    bool write_to(stream& to);
    // Drops what is left, for a side that is no longer written.
    void clear();

    [[nodiscard]] bool empty() const { return bytes_ == 0; }
    [[nodiscard]] size_t bytes() const { return bytes_; }
    [[nodiscard]] size_t borrowed_bytes() const { return borrowed_bytes_; }
    // Whether the last write left bytes: the stream takes more only once its descriptor is
    // writable again.
    [[nodiscard]] bool blocked() const { return blocked_; }
    void writable() { blocked_ = false; }
    // The bytes the stream has taken so far.
    [[nodiscard]] uint64_t written() const { return written_; }

  private:
    struct span {
        const unsigned char* data;
        size_t size;
        bool borrowed;
    };
    // Takes the first n bytes off the front.
    void taken(size_t n);

    std::vector<span> spans_;
    size_t head_ = 0;  // the first span not written in full
    size_t bytes_ = 0;
    size_t borrowed_bytes_ = 0;
    uint64_t written_ = 0;
    bool blocked_ = false;
};
