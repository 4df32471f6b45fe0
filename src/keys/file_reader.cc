#include "base/config.h"

#include "keys/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/io.h"

namespace {

// Descriptors of files already read, closed together: a close_range for each run of
// consecutive numbers among them instead of a close each. Every number of a run is one added
// here and still open, so no run holds a descriptor of anyone else.
class closing_batch {
  public:
    closing_batch() = default;
    closing_batch(const closing_batch&) = delete;
    closing_batch& operator=(const closing_batch&) = delete;
    ~closing_batch() { flush(); }

    void add(unique_fd fd) {
        held_[count_++] = fd.release();
        if (count_ == held_.size()) {
            flush();
        }
    }

  private:
    void flush() {
        std::sort(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count_));
        for (size_t i = 0; i < count_;) {
            size_t j = i + 1;
            while (j < count_ && held_[j] == held_[j - 1] + 1) {
                ++j;
            }
            const int first = held_[i];
            const int last = held_[j - 1];
            if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) != 0) {
                for (int fd = first; fd <= last; ++fd) {
                    (void)close(fd);
                }
            }
            i = j;
        }
        count_ = 0;
    }

    // Well below any limit on open descriptors, for each thread.
    std::array<int, 32> held_{};
    size_t count_ = 0;
};

// The files at least one thread takes on, and the most threads.
constexpr size_t files_per_thread = 256;
constexpr size_t most_threads = 8;

struct shared_work {
    int dir_fd;
    const std::vector<const std::string*>& names;
    size_t limit;
    std::string_view wanted;
    std::vector<file_read>& out;
    std::atomic<size_t> next{0};
};

// Reads one file into buffer (limit + 1 bytes). A regular file gives less than a read asks
// only at its end (no signal handler can cut a read short here), so a short read ends the file
// without another read to see the end. A file changed while it is read is read as any file
// being rewritten is, in part either way.
void read_one(const shared_work& work, const std::string& name, char* buffer,
              closing_batch& closing, file_read& out) {
    unique_fd fd(openat(work.dir_fd, name.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        out.error = errno;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        out.not_regular = true;
        return;
    }
    out.owner = st.st_uid;
    out.mode = st.st_mode;
    const size_t size = work.limit + 1;
    size_t have = 0;
    while (have < size) {
        const size_t room = size - have;
        const ssize_t n = fd_read_some(fd.get(), buffer + have, room);
        if (n < 0) {
            out.error = errno;
            return;
        }
        have += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < room) {
            break;
        }
    }
    closing.add(std::move(fd));
    const std::string_view text(buffer, have);
    out.too_large = have > work.limit;
    out.held = work.wanted.empty() || text.find(work.wanted) != std::string_view::npos;
    if (out.held && !out.too_large) {
        out.text = text;
    }
}

// Takes files off the shared list until none is left.
void read_until_done(shared_work& work) {
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(work.limit + 1);
    closing_batch closing;
    for (size_t i = work.next++; i < work.names.size(); i = work.next++) {
        read_one(work, *work.names[i], buffer.get(), closing, work.out[i]);
    }
}

}  // namespace

std::vector<file_read> read_files(int dir_fd, const std::vector<const std::string*>& names,
                                  size_t limit, std::string_view wanted) {
    std::vector<file_read> out(names.size());
    shared_work work{dir_fd, names, limit, wanted, out};
    const size_t helpers = std::min({most_threads, names.size() / files_per_thread,
                                     size_t{std::max(1U, std::thread::hardware_concurrency())}});
    {
        std::vector<std::jthread> threads;
        try {
            for (size_t i = 1; i < helpers; ++i) {
                threads.emplace_back(read_until_done, std::ref(work));
            }
        } catch (const std::system_error&) {
            // No more threads: those started and this one do the work.
        }
        read_until_done(work);
    }
    return out;
}
