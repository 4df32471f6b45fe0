/*
 * Reads the pipe limits, measures pipes and grows them. grow_pipe acts on a request decided
 * elsewhere; when the request names free pages, it first has account_has_free_pages prove them
 * with scratch pipes, and touches the real pipe only if that succeeds. Failures come back as 0 or
 * false, never as an error to handle.
 */
#include "config.h"

#include "pipe_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <vector>

#include "io.h"

namespace {

// The number in a file of /proc/sys; 0 when it cannot be read.
size_t read_number(const char* path) {
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return 0;
    }
    char text[32];
    const ssize_t n = read(fd.get(), text, sizeof text);
    if (n <= 0) {
        return 0;
    }
    size_t value = 0;
    const char* end = text + n;
    // Parsing stops at the first byte that is not a digit, such as the newline, and is bounded by
    // end, so text needs no terminating zero.
    if (std::from_chars(text, end, value).ec != std::errc()) {
        return 0;
    }
    return value;
}

// The most scratch pipes one check makes: a limit that needs more is treated as no room.
constexpr size_t max_scratch_pipes = 64;

}  // namespace

pipe_limits read_pipe_limits() {
    pipe_limits limits;
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        limits.page_size = static_cast<size_t>(page);
    }
    limits.max_size = read_number("/proc/sys/fs/pipe-max-size");
    limits.soft_pages = read_number("/proc/sys/fs/pipe-user-pages-soft");
    return limits;
}

size_t pipe_size_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return 0;
    }
    const int size = fcntl(fd, F_GETPIPE_SZ);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

bool account_has_free_pages(size_t pages, const pipe_limits& limits) {
    // A power of two, so that the system does not round the size up past the maximum. With
    // 4096-byte pages and a maximum of 1048576, each scratch pipe holds 256 pages.
    const size_t scratch_size = std::bit_floor(limits.max_size);
    const size_t per_pipe = limits.page_size == 0 ? 0 : scratch_size / limits.page_size;
    if (per_pipe == 0) {
        return false;
    }
    // Rounded up: at 256 pages a pipe, 300 pages take 2 pipes.
    const size_t count = (pages + per_pipe - 1) / per_pipe;
    if (count > max_scratch_pipes) {
        return false;
    }
    // Holds every scratch pipe open until the function returns, so that their pages count
    // together; each return path closes them.
    std::vector<unique_fd> scratch;
    scratch.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        scratch.emplace_back(ends[0]);
        scratch.emplace_back(ends[1]);
        if (fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(scratch_size)) < 0) {
            return false;
        }
    }
    return true;
}

size_t grow_pipe(int fd, const pipe_request& request, const pipe_limits& limits) {
    if (request.size == 0 ||
        (request.free_pages > 0 && !account_has_free_pages(request.free_pages, limits))) {
        return 0;
    }
    const int size = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(request.size));
    return size > 0 ? static_cast<size_t>(size) : 0;
}
