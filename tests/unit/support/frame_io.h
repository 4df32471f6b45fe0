// One frame at a time over the filter's streams, waiting for them, for the unit tests that
// feed or read the filter's own code (the relay reads through frame_reader and writes
// through output_queue, never waiting; nothing of the product reads or writes a lone frame).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>

#include "base/io.h"
#include "filter/wire.h"

namespace unit_support {

// Reads one whole frame: exactly its 5 header bytes, then exactly the announced payload, never
// more. Nothing at end of stream, inside a frame, or on a read error. The check byte that came
// in is not looked at.
std::optional<payload> read_frame(stream& from);

// Writes one frame whose payload is the pieces (at most max_frame_pieces) laid end to end,
// header and payload in one write request (more only when the stream takes part of it): the
// bytes written, header included. 0 when the
// write failed, or when the payload is longer than a length word can announce (then nothing
// is written).
inline constexpr size_t max_frame_pieces = 4;
size_t write_frame(stream& to, std::initializer_list<byte_span> pieces);

}  // namespace unit_support
