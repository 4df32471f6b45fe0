/*
 * Keeps byte spans in order and hands them to a stream in gathered writes, holding pointers and
 * not copies. add appends at the back, write_to offers the front, and taken moves the front on by
 * what the stream accepted. After a short or refused write, blocked_ keeps write_to from trying
 * again until writable() is called.
 */
#include "base/config.h"

#include "filter/output_queue.h"

#include <cerrno>

void output_queue::add(std::initializer_list<std::span<const unsigned char>> frame, bool borrowed) {
    for (std::span<const unsigned char> piece : frame) {
        if (piece.empty()) {
            continue;
        }
        // Spans before head_ are already written, so only a last span that is still pending may be
        // extended.
        span* last = spans_.size() > head_ ? &spans_.back() : nullptr;
        if (last != nullptr && last->borrowed == borrowed &&
            last->data + last->size == piece.data()) {
            last->size += piece.size();
        } else {
            spans_.push_back({piece.data(), piece.size(), borrowed});
        }
        bytes_ += piece.size();
        if (borrowed) {
            borrowed_bytes_ += piece.size();
        }
    }
}

bool output_queue::write_to(stream& to) {
    while (bytes_ > 0 && !blocked_) {
        iovec iov[max_spans];
        int count = 0;
        size_t asked = 0;
        for (size_t i = head_; i < spans_.size() && count < max_spans; ++i, ++count) {
            iov[count] = {const_cast<unsigned char*>(spans_[i].data), spans_[i].size};
            asked += spans_[i].size;
        }
        const ssize_t n = to.write_some(iov, count);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                blocked_ = true;
                return true;
            }
            return false;
        }
        const auto took = static_cast<size_t>(n);
        taken(took);
        // A stream that took part of a request is full: it is asked again once writable.
        blocked_ = took < asked;
    }
    return true;
}

void output_queue::taken(size_t n) {
    written_ += n;
    bytes_ -= n;
    while (n > 0) {
        span& s = spans_[head_];
        // With spans of 10 and 5 bytes and n = 12, the first pass finishes the 10 and the second
        // leaves 3 bytes pending.
        const size_t part = n < s.size ? n : s.size;
        if (s.borrowed) {
            borrowed_bytes_ -= part;
        }
        s.data += part;
        s.size -= part;
        n -= part;
        if (s.size == 0) {
            ++head_;
        }
    }
    if (head_ == spans_.size()) {
        spans_.clear();
        head_ = 0;
    }
}

// written_ keeps its total, since it counts bytes already taken, and blocked_ is left as it was.
void output_queue::clear() {
    spans_.clear();
    head_ = 0;
    bytes_ = 0;
    borrowed_bytes_ = 0;
}
