#include "base/config.h"

#include "base/diag.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "base/line_buffer.h"

bool verbose = false;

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
    void write_out() const { (void)fd_write_all(2, buf, strlen(buf)); }
};

// Control bytes of a traced key or value, so that none can start a line of its own or reach a
// terminal as a control sequence.
byte_escape trace_escape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F ? byte_escape::hex : byte_escape::none;
}

}  // namespace

void errmsg(const char* msg, ...) {
    if (!verbose) {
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
    if (verbose || reporter != nullptr) {
        va_list args;
        va_start(args, msg);
        message_text text;
        text.format(msg, args);
        va_end(args);
        if (verbose) {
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

void trace_entry(std::string_view label, std::string_view key, std::string_view value) {
    if (!verbose) {
        return;
    }
    line_buffer<line_limit - 1> line;  // and the newline
    (void)(line.append(label) && line.append(" ") && line.append_escaped(key, trace_escape) &&
           line.append(": ") && line.append_escaped(value, trace_escape));
    const std::string_view text = line.text_and('\n');
    (void)fd_write_all(2, text.data(), text.size());
}
