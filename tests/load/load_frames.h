// The traffic of the load test: frames of mixed sizes drawn from a seeded generator, so that
// the sending side and the checking side of a session make the same frames independently and
// nothing has to be stored. Encoded by the shared wire model (testlib), apart from the filter's
// own codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pseudo_random.h"
#include "wire_model.h"

namespace load {

// A frame around a payload with its check byte right, or deliberately wrong.
std::string frame(std::string_view payload, bool wrong_check_byte = false);

// The first frame of a session's client: no user, and the session's number for the server.
std::string hello_frame(uint32_t session);
// The session number a hello frame names; none for any other frame.
std::optional<uint32_t> hello_session(std::string_view wire);

// Which way a stream of frames goes.
enum class direction { to_server, to_client };

// The frames of one direction of one session, until their payloads add up to the budget.
// Client frames carry the configured user (first), no user at all, or an empty payload;
// server frames are raw bytes, never decoded by the filter. About one frame in sixteen has a
// wrong check byte.
class frame_source {
  public:
    frame_source(uint32_t session, direction dir, size_t budget);

    // The next frame as sent and as it must arrive; false once the budget is spent.
    bool next(std::string& as_sent, std::string& as_relayed);
    [[nodiscard]] size_t payload_bytes() const { return produced_; }
    [[nodiscard]] size_t frames() const { return frames_; }

  private:
    std::string client_payload(size_t size);
    size_t draw_size();

    testlib::rng rng_;
    direction dir_;
    size_t budget_;
    size_t produced_ = 0;
    size_t frames_ = 0;
};

// Bytes checked as they come against a frame_source, until the source's last frame.
class frame_checker {
  public:
    frame_checker(uint32_t session, direction dir, size_t budget) : source_(session, dir, budget) {}

    // Checks arrived bytes and returns how many belonged to the source's frames (fewer than
    // given once its last frame is complete); sets fault() on the first difference.
    size_t feed(std::string_view bytes);
    // Whether every frame of the source has arrived whole.
    [[nodiscard]] bool complete();
    [[nodiscard]] const std::string& fault() const { return fault_; }
    [[nodiscard]] size_t bytes_checked() const { return checked_; }

  private:
    frame_source source_;
    std::string expected_;  // the rest of the frame now expected
    bool exhausted_ = false;
    std::string fault_;
    size_t checked_ = 0;
};

}  // namespace load
