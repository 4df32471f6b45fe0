#include "config.h"

#include "diag.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "io.h"

int verbose = 0;

namespace {

fatal_handler current_fatal_handler = nullptr;
fatal_reporter current_fatal_reporter = nullptr;

// The longest line a message or a trace line may have, its newline included.
constexpr size_t line_limit = 1023;

// A message formatted into a fixed buffer, cut at line_limit characters.
struct message_text {
    char buf[line_limit + 1];

    void format(const char* msg, va_list args) {
        (void)vsnprintf(buf, sizeof buf, msg, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    }
    void write_out() const { (void)write_all(2, buf, strlen(buf)); }
};

void out_of_memory() {
    fatal("operator new() failed: %s\n", strerror(ENOMEM));
}

// A line being built in a fixed buffer that keeps room for its newline.
class trace_line {
  public:
    // Appends bytes as they are, as many as fit; false once the line is full.
    bool add(std::string_view text) {
        size_t n = std::min(text.size(), line_limit - 1 - len_);
        std::memcpy(buf_ + len_, text.data(), n);
        len_ += n;
        return n == text.size();
    }

    // Appends bytes with control bytes escaped; an escape is never split.
    bool add_escaped(std::string_view text) {
        static constexpr char digits[] = "0123456789abcdef";
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                const char escape[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xF]};
                if (!put(escape, sizeof escape)) {
                    return false;
                }
            } else if (!put(&c, 1)) {
                return false;
            }
        }
        return true;
    }

    void write_out() {
        buf_[len_++] = '\n';
        (void)write_all(2, buf_, len_);
    }

  private:
    bool put(const char* bytes, size_t n) {
        if (len_ + n > line_limit - 1) {
            return false;
        }
        std::memcpy(buf_ + len_, bytes, n);
        len_ += n;
        return true;
    }

    char buf_[line_limit];
    size_t len_ = 0;
};

}  // namespace

void errmsg(const char* msg, ...) {
    if (verbose == 0) {
        return;
    }
    va_list args;
    va_start(args, msg);
    message_text text;
    text.format(msg, args);
    va_end(args);
    text.write_out();
}

void fatal(const char* msg, ...) {
    // The reporter is taken before it runs, so that a fatal exit inside it cannot call it again.
    fatal_reporter reporter = current_fatal_reporter;
    current_fatal_reporter = nullptr;
    if (verbose != 0 || reporter != nullptr) {
        va_list args;
        va_start(args, msg);
        message_text text;
        text.format(msg, args);
        va_end(args);
        if (verbose != 0) {
            text.write_out();
        }
        if (reporter != nullptr) {
            std::string_view message(text.buf);
            if (!message.empty() && message.back() == '\n') {
                message.remove_suffix(1);
            }
            reporter(message);
        }
    }
    if (current_fatal_handler != nullptr) {
        current_fatal_handler();
    }
    exit(1);
}

void set_fatal_handler(fatal_handler handler) {
    current_fatal_handler = handler;
}

void set_fatal_reporter(fatal_reporter reporter) {
    current_fatal_reporter = reporter;
}

void install_out_of_memory_handler() {
    std::set_new_handler(out_of_memory);
}

void trace_entry(std::string_view label, std::string_view key, std::string_view value) {
    if (verbose == 0) {
        return;
    }
    trace_line line;
    (void)(line.add(label) && line.add(" ") && line.add_escaped(key) && line.add(": ") &&
           line.add_escaped(value));
    line.write_out();
}
