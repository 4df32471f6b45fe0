// Standard error taken in by an in-process fuzzer: the filter's diagnostics and trace are
// written to descriptor 2, which is pointed for a while at an in-memory file and read back,
// and the rules every line of the trace keeps.
#pragma once

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace trace_capture {

// The longest line the filter writes, its newline included.
inline constexpr size_t line_limit = 1023;

// The process's real standard error (sanitizer reports and broken invariants go there, also
// while descriptor 2 is taken in) and the in-memory file. Both are opened once, by setup(),
// before the first input, so that they never look like a descriptor a run left open.
inline int report_fd = 2;
inline int memory_fd = -1;

// Writes a line to the real standard error.
inline void say(std::string_view what) {
    const std::string line = std::string(what) + "\n";
    (void)!write(report_fd, line.data(), line.size());
}

[[noreturn]] inline void die(std::string_view what) {
    say(what);
    std::abort();
}

inline void setup() {
    report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (report_fd < 0) {
        report_fd = 2;
    }
    // The interface takes the descriptor number in a pointer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(report_fd)));
    memory_fd = memfd_create("fuzz-stderr", MFD_CLOEXEC);
    if (memory_fd < 0) {
        die("memfd_create() failed");
    }
}

// Points descriptor 2 at the emptied in-memory file while it lives; text() reads what has
// been written since.
class capture {
  public:
    capture() {
        if (ftruncate(fd_, 0) < 0 || lseek(fd_, 0, SEEK_SET) < 0 || dup2(fd_, 2) < 0) {
            die("cannot point standard error at the in-memory file");
        }
    }
    ~capture() { (void)dup2(report_fd, 2); }
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    [[nodiscard]] std::string text() const {
        struct stat st {};
        if (fstat(fd_, &st) < 0) {
            die("cannot read the in-memory file");
        }
        std::string out(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
            if (n <= 0) {
                die("cannot read the in-memory file");
            }
            done += static_cast<size_t>(n);
        }
        return out;
    }

  private:
    int fd_ = memory_fd;
};

// What is wrong with a trace, or an empty text: every line ends with a newline, is at most
// line_limit bytes with it, and has no byte below 0x20 before it, nor 0x7F.
inline std::string broken_line(std::string_view out) {
    for (size_t line = 1; !out.empty(); ++line) {
        const size_t newline = out.find('\n');
        const std::string which = "trace line " + std::to_string(line);
        if (newline == std::string_view::npos) {
            return which + " does not end with a newline";
        }
        if (newline + 1 > line_limit) {
            return which + " has " + std::to_string(newline + 1) + " bytes";
        }
        for (size_t i = 0; i < newline; ++i) {
            const auto byte = static_cast<unsigned char>(out[i]);
            if (byte < 0x20 || byte == 0x7F) {
                char hex[8];
                (void)std::snprintf(hex, sizeof hex, "0x%02x", byte);
                return which + " has the byte " + hex + " at " + std::to_string(i);
            }
        }
        out.remove_prefix(newline + 1);
    }
    return {};
}

// The last line of a trace, its newline included (empty for an empty trace).
inline std::string_view last_line(std::string_view out) {
    if (out.size() < 2) {
        return out;
    }
    const size_t before = out.find_last_of('\n', out.size() - 2);
    return before == std::string_view::npos ? out : out.substr(before + 1);
}

}  // namespace trace_capture
