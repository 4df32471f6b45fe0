// An account of a test's own for the pipe pages Linux charges to an account: a user ID no
// account of the system has, which a forked child takes (so that what it fills is nobody
// else's), pipes that fill that account to its soft limit, and the soft limit itself read, or
// lowered for a while (root only) and given back in every case.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "fd.h"

namespace pipe_support {

// fs.pipe-user-pages-soft now; 0 when it cannot be read (or is 0: no limit).
size_t soft_limit_pages();

// A user ID that no account of the system has and no other test of this process takes.
uid_t unused_uid();

// In a forked child: becomes uid (and the same group ID), without supplementary groups or
// capabilities. false when that is not allowed (not root).
bool become(uid_t uid);

// Pipes the calling process makes and grows to size bytes each until the system refuses one
// (which it keeps as it was made): the account then has less room than that growth. Closed
// with it.
class account_filler {
  public:
    // At most max_pipes pipes, made with these pipe2 flags (without O_CLOEXEC a program the
    // process runs holds them).
    account_filler(size_t size, size_t max_pipes, int flags = O_CLOEXEC);

    // Whether the system refused a pipe before max_pipes were made.
    [[nodiscard]] bool full() const { return full_; }
    // Closes count of the pipes (all when there are fewer), giving their pages back.
    void release(size_t count);

  private:
    std::vector<testlib::fd_pair> pipes_;
    bool full_ = false;
};

// fs.pipe-user-pages-soft set to a lower value while it lives. The value it found is given
// back by its destructor, and by a guardian process as well should this process end without
// it (killed at a timeout) or should the test outlast a bound: once this process has gone,
// or the bound has passed, the guardian writes the value back if the one set is still there.
class lowered_soft_limit {
  public:
    lowered_soft_limit(size_t pages, std::chrono::seconds bound);
    ~lowered_soft_limit();
    lowered_soft_limit(const lowered_soft_limit&) = delete;
    lowered_soft_limit& operator=(const lowered_soft_limit&) = delete;

    // Whether the limit was set (root, a writable /proc/sys); else why not.
    [[nodiscard]] bool set() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    size_t before_ = 0;
    size_t pages_ = 0;
    std::string error_;
    testlib::unique_fd guardian_link_;  // the guardian reads it; its end is this one's
    pid_t guardian_ = -1;
};

}  // namespace pipe_support

namespace pipe_support {

// The exit status of a child body that could not run as it needed (its reason on standard
// error): the test is skipped.
inline constexpr int skip_status = 77;

// The size of the pipes that fill an account in the tests: the system's pipe-max-size, at
// most 1 MiB; 0 when it cannot be read.
size_t filler_size();

}  // namespace pipe_support

#include <functional>

namespace pipe_support {

// Runs body in a forked child that has become a user ID of its own (unused_uid): it returns
// 0 when it passed, skip_status when it could not run as it needed, anything else when it
// failed, and says why on standard error, which the test shows. Skipped unless root.
void run_in_own_account(const std::function<int()>& body);

}  // namespace pipe_support

// In such a body: notes on standard error that a condition did not hold, and sets failed.
#define PIPE_CHILD_EXPECT(condition)                                                   \
    do {                                                                               \
        if (!(condition)) {                                                            \
            (void)std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            failed = true;                                                             \
        }                                                                              \
    } while (false)
