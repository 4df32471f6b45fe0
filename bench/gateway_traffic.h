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
class bulk_stream {
  public:
    // The client's frames carry the user; the server's do not.
    explicit bulk_stream(bool from_client);

    // Appends the next frames to out, about a MiB of them.
    void append_next(std::string& out);
    [[nodiscard]] uint64_t frames_made() const { return next_; }
    [[nodiscard]] size_t frame_size() const { return template_.size(); }

    // Compares bytes that arrived at this offset of the stream with what was sent there;
    // false at the first difference.
    [[nodiscard]] bool matches(uint64_t offset, std::string_view bytes) const;

  private:
    frame_template template_;
    uint64_t next_ = 0;
};

}  // namespace gateway
