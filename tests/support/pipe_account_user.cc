/*
 * Lets a test meet the kernel's per-user cap on pipe pages. run_in_own_account picks an ID and
 * forks a child that switches to it, while account_filler grows pipes until the kernel refuses
 * one. lowered_soft_limit changes the system-wide value instead: it starts a guardian holding the
 * read end of a pipe, then writes the limit. Its destructor and the guardian both restore the old
 * value only while the lowered one is in place.
 */
#include "support/pipe_account_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace pipe_support {

namespace {

constexpr const char* soft_path = "/proc/sys/fs/pipe-user-pages-soft";

bool write_soft_limit(size_t pages) {
    const int fd = open(soft_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const std::string text = std::to_string(pages) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression, so the descriptor is released even after a failed or
    // short write.
    return close(fd) == 0 && written;
}

// The guardian: waits until the test process has gone (its end of the link closed) or the
// bound has passed, then gives the value back if the lowered one is still there.
[[noreturn]] void guard(int link, size_t before, size_t pages, std::chrono::seconds bound) {
    pollfd p{link, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Worked out anew each round, so signals that interrupt poll cannot stretch the bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            break;
        }
    }
    if (soft_limit_pages() == pages) {
        (void)write_soft_limit(before);
    }
    // _exit skips the exit handlers and unflushed stdio buffers that fork copied from the test
    // process.
    _exit(0);
}

}  // namespace

size_t soft_limit_pages() {
    std::ifstream in(soft_path);
    size_t pages = 0;
    in >> pages;
    return in ? pages : 0;
}

uid_t unused_uid() {
    static std::atomic<uid_t> next{0};
    // Process 1000 starts at 0x6a000000 + 16000 and process 1001 sixteen higher, which keeps
    // concurrent test processes apart while each takes few IDs.
    uid_t candidate =
        next.load() != 0 ? next.load() : 0x6a000000U + static_cast<uid_t>(getpid()) * 16U;
    while (getpwuid(candidate) != nullptr) {
        ++candidate;
    }
    next = candidate + 1;
    return candidate;
}

bool become(uid_t uid) {
    // setuid comes last, because giving up root also gives up the right to change groups.
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 && setuid(uid) == 0;
}

account_filler::account_filler(size_t size, size_t max_pipes, int flags) {
    while (pipes_.size() < max_pipes) {
        int ends[2];
        if (pipe2(ends, flags) != 0) {
            return;
        }
        // Owned before the resize, so the early return below keeps the refused pipe open.
        pipes_.push_back({testlib::unique_fd(ends[0]), testlib::unique_fd(ends[1])});
        if (fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size)) < 0) {
            // The refused one is kept with the pages it got: the room left is less than the
            // growth it was refused.
            full_ = errno == EPERM;
            return;
        }
    }
}

// Newest first: after a refusal, release(1) closes the refused pipe and frees only the pages it
// was made with.
void account_filler::release(size_t count) {
    while (count > 0 && !pipes_.empty()) {
        pipes_.pop_back();
        --count;
    }
}

lowered_soft_limit::lowered_soft_limit(size_t pages, std::chrono::seconds bound)
    : before_(soft_limit_pages()), pages_(pages) {
    if (geteuid() != 0) {
        error_ = "lowering fs.pipe-user-pages-soft needs root";
        return;
    }
    if (before_ == 0) {
        error_ = "fs.pipe-user-pages-soft cannot be read, or is 0 (no limit)";
        return;
    }
    int link[2];
    if (pipe2(link, O_CLOEXEC) != 0) {
        error_ = "pipe2 failed";
        return;
    }
    // Forked before the limit is written, so the lowered value is never in place without a
    // guardian.
    const pid_t pid = fork();
    if (pid < 0) {
        (void)close(link[0]);
        (void)close(link[1]);
        error_ = "fork failed";
        return;
    }
    // The child must drop its copy of the write end, or the parent's death would cause no hangup
    // on the link.
    if (pid == 0) {
        (void)close(link[1]);
        // A process of its own group, so that a signal to the test's group leaves it be.
        (void)setsid();
        guard(link[0], before_, pages_, bound);
    }
    (void)close(link[0]);
    guardian_link_ = testlib::unique_fd(link[1]);
    guardian_ = pid;
    if (!write_soft_limit(pages_)) {
        error_ = "fs.pipe-user-pages-soft cannot be written";
    }
}

lowered_soft_limit::~lowered_soft_limit() {
    if (soft_limit_pages() == pages_ && before_ != 0) {
        (void)write_soft_limit(before_);
    }
    // Must precede waitpid: the hangup is what wakes the guardian before its bound.
    guardian_link_ = testlib::unique_fd();
    if (guardian_ > 0) {
        int status = 0;
        (void)waitpid(guardian_, &status, 0);
    }
}

}  // namespace pipe_support

namespace pipe_support {

size_t filler_size() {
    std::ifstream in("/proc/sys/fs/pipe-max-size");
    size_t size = 0;
    in >> size;
    if (!in || size < 4096) {
        return 0;
    }
    // Finds the largest power of two within the system's maximum, stopping at 1 MiB: 1000000 gives
    // 524288, 4194304 gives 1048576.
    size_t power = 4096;
    while (power * 2 <= size && power < (size_t{1} << 20)) {
        power *= 2;
    }
    return power;
}

}  // namespace pipe_support

#include <gtest/gtest.h>

#include "support/unit_io.h"

namespace pipe_support {

void run_in_own_account(const std::function<int()>& body) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the kernel refuses pipe pages only to an unprivileged account; "
                        "becoming one of the test's own needs root";
    }
    // Picked before the fork, since a counter advanced in the child would leave the parent handing
    // out the same ID again.
    const uid_t uid = unused_uid();
    unit_support::child_process child([&] {
        if (!become(uid)) {
            (void)std::fprintf(stderr, "cannot become user ID %u\n", uid);
            return skip_status;
        }
        return body();
    });
    const unit_support::child_outcome r = child.wait();
    if (r.exited && r.status == skip_status) {
        GTEST_SKIP() << r.err;
    }
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(0, r.status) << r.err;
}

}  // namespace pipe_support
