#include "base/config.h"

#include "base/startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/diag.h"

namespace {

struct sigaction inherited_sigpipe;
bool sigpipe_changed = false;

// The client's descriptors and their flags before the filter made them non-blocking.
struct saved_flags {
    int fd = -1;
    int flags = 0;
};
saved_flags client_flags[2];

void out_of_memory() {
    fatal("operator new() failed: %s\n", strerror(ENOMEM));
}

}  // namespace

void install_out_of_memory_handler() {
    std::set_new_handler(out_of_memory);
}

void restore_client_flags() {
    for (const saved_flags& saved : client_flags) {
        if (saved.fd >= 0) {
            (void)fcntl(saved.fd, F_SETFL, saved.flags);
        }
    }
}

void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number is fd itself, since every lower one is open by now.
        int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) {
                (void)close(opened);
            }
            fatal("open(/dev/null) failed: %s\n", strerror(opened < 0 ? errno : EBADF));
        }
    }
}

void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, &inherited_sigpipe) == 0) {
        sigpipe_changed = true;
    }
}

void restore_inherited_broken_pipes() {
    if (sigpipe_changed) {
        (void)sigaction(SIGPIPE, &inherited_sigpipe, nullptr);
    }
}

void give_large_blocks_back_when_freed() {
    // A threshold set once is no longer raised by glibc as blocks above it are freed.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void make_client_nonblocking(const client_ends& client) {
    const int fds[2] = {client.input, client.output};
    for (size_t i = 0; i < 2; ++i) {
        const int flags = fcntl(fds[i], F_GETFL);
        if (flags < 0) {
            fatal("fcntl() failed: %s\n", strerror(errno));
        }
        if (i == 0 || fds[1] != fds[0]) {
            client_flags[i] = {fds[i], flags};
        }
    }
    if (std::atexit(restore_client_flags) != 0) {
        fatal("atexit() failed\n");
    }
    for (int fd : fds) {
        if (!make_nonblocking(fd)) {
            fatal("fcntl() failed: %s\n", strerror(errno));
        }
    }
}

void restore_default_child_exits() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    (void)sigaction(SIGCHLD, &default_action, nullptr);
}
