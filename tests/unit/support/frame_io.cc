#include "unit/support/frame_io.h"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>

namespace unit_support {

namespace {

// Waits for a non-blocking stream's descriptor; false when that fails.
bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// Reads exactly count bytes unless the stream ends or fails first.
bool read_full(stream& from, unsigned char* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = from.read_some(buf + done, count - done);
        if (n < 0 && errno == EAGAIN && wait_for(from.input_fd(), POLLIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes every byte of the buffers (the array is used as scratch space).
bool write_full(stream& to, iovec* iov, int iovcnt) {
    while (iovcnt > 0) {
        const ssize_t n = to.write_some(iov, iovcnt);
        if (n < 0) {
            if (errno == EAGAIN && wait_for(to.output_fd(), POLLOUT)) {
                continue;
            }
            return false;
        }
        auto left = static_cast<size_t>(n);
        while (iovcnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --iovcnt;
        }
        if (iovcnt > 0) {
            iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

std::optional<payload> read_frame(stream& from) {
    unsigned char header[frame_header_size];
    if (!read_full(from, header, sizeof header)) {
        return std::nullopt;
    }
    payload p(decode_length(header + 1));
    if (!read_full(from, p.writable_bytes(), p.size())) {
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
    return write_full(to, iov, count) ? frame_header_size + size : 0;
}

}  // namespace unit_support
