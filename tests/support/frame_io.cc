#include "support/frame_io.h"

#include <sys/uio.h>

namespace unit_support {

std::optional<payload> read_frame(stream& from) {
    unsigned char header[frame_header_size];
    if (read_full(from, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
        return std::nullopt;
    }
    payload p(decode_length(header + 1));
    if (read_full(from, p.writable_bytes(), p.size()) != static_cast<ssize_t>(p.size())) {
        return std::nullopt;
    }
    return p;
}

size_t write_frame(stream& to, std::initializer_list<byte_span> pieces) {
    if (pieces.size() > max_frame_pieces) {
        return 0;
    }
    size_t size = 0;
    for (byte_span piece : pieces) {
        size += piece.size();
    }
    // A payload the length word cannot announce would go out with a wrapped length, and the
    // peer would read the bytes past it as frames of their own: never send one.
    if (size > max_payload_size) {
        return 0;
    }
    frame_header header(size);
    iovec iov[1 + max_frame_pieces];
    int count = 0;
    iov[count++] = {header.bytes, sizeof header.bytes};
    for (byte_span piece : pieces) {
        if (!piece.empty()) {
            iov[count++] = {const_cast<unsigned char*>(piece.data()), piece.size()};
        }
    }
    return to.write_all(iov, count) ? frame_header_size + size : 0;
}

}  // namespace unit_support
