#include "base/config.h"

#include "pipes/pipe_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <vector>

#include "base/io.h"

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
    if (std::from_chars(text, end, value).ec != std::errc()) {
        return 0;
    }
    return value;
}

// The most scratch pipes one question makes: a limit that needs more is not asked.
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

room_answer ask_account_room(size_t pages, const pipe_limits& limits) {
    const size_t scratch_size = std::bit_floor(limits.max_size);
    const size_t per_pipe = limits.page_size == 0 ? 0 : scratch_size / limits.page_size;
    if (per_pipe == 0 || scratch_size > INT_MAX) {
        return room_answer::not_asked;
    }
    const size_t count = (pages + per_pipe - 1) / per_pipe;
    if (count > max_scratch_pipes) {
        return room_answer::not_asked;
    }
    std::vector<unique_fd> scratch;
    scratch.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return room_answer::not_asked;
        }
        scratch.emplace_back(ends[0]);
        scratch.emplace_back(ends[1]);
        if (fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(scratch_size)) < 0) {
            return errno == EPERM ? room_answer::refused : room_answer::not_asked;
        }
    }
    return room_answer::granted;
}

resize_result resize_pipe(int fd, size_t size) {
    if (size == 0 || size > INT_MAX) {
        return {};
    }
    const int got = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
    if (got > 0) {
        return {resize_outcome::resized, static_cast<size_t>(got)};
    }
    switch (errno) {
        case EBUSY:
            return {resize_outcome::busy, 0};
        case EPERM:
            return {resize_outcome::refused, 0};
        default:
            return {};
    }
}
