// The traffic of the gateway bench, made alike on both ends from the session's number, so that
// every byte that arrives is compared with the byte that was sent: a hello that names the
// session, the request and reply of an interactive command (a few hundred bytes, a couple of
// KiB back), and the two bulk streams of a transfer (64 KiB frames from one template each, told
// apart by their index). Laid out by the shared wire model (testlib), apart from the filter's
// code; every client frame names the bench's user, so the filter checks each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_frames.h"

namespace gateway {

// The user the forced command names and every client frame carries.
inline constexpr std::string_view bench_user = "bench";

// The session's first frame, and the server's answer to it.
std::string hello_request(uint32_t session);
std::string hello_reply(uint32_t session);
// The session a whole hello request names, from the first frame of a stream; nothing while
// the frame is not whole yet, and nothing when the bytes are anything else (bad is set).
std::optional<uint32_t> hello_session(std::string_view stream, size_t& frame_size, bool& bad);

// Request n of an interactive session, and the server's reply to it.
std::string interactive_request(uint32_t session, uint64_t n);
std::string interactive_reply(uint32_t session, uint64_t n);

// One direction of a transfer: 64 KiB frames, each the template with its index stamped in.
// The sender writes from a run of frames made once, whose indexes are stamped afresh each time
// the run has gone, so that sending copies nothing; the receiver compares with the template.
class bulk_stream {
  public:
    // The client's frames carry the user; the server's do not.
    explicit bulk_stream(bool from_client);

    // The bytes to send next (the rest of the run), and that n of them have been sent.
    [[nodiscard]] std::string_view unsent() const;
    void sent(size_t n);
    [[nodiscard]] uint64_t bytes_sent() const { return sent_; }
    // Whether what has been sent ends with a whole frame.
    [[nodiscard]] bool between_frames() const { return sent_ % template_.size() == 0; }

    // Compares bytes that arrived at this offset of the stream with what was sent there;
    // false at the first difference.
    [[nodiscard]] bool matches(uint64_t offset, std::string_view bytes) const;

  private:
    void stamp_run(uint64_t first_index);

    frame_template template_;
    std::vector<unsigned char> run_;  // frames of the template, back to back
    uint64_t sent_ = 0;
    size_t at_ = 0;  // in the run
};

}  // namespace gateway
