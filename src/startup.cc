/*
 * Sets up the process's standard descriptors and signal dispositions; the SIGPIPE action saved by
 * ignore_broken_pipes is what restore_inherited_broken_pipes puts back in a forked child, so the
 * saving must come before the fork.
 */
#include "config.h"

#include "startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "diag.h"

namespace {

struct sigaction inherited_sigpipe;
bool sigpipe_changed = false;

}  // namespace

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
            // After a successful open that gave another number, errno says nothing useful, so
            // EBADF is reported instead.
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
    // An ignored signal stays ignored across exec, so the child must undo it first; with nothing
    // saved, inherited_sigpipe holds only zeros and is not applied.
    if (sigpipe_changed) {
        (void)sigaction(SIGPIPE, &inherited_sigpipe, nullptr);
    }
}

void restore_default_child_exits() {
    // The zeroed sa_flags matter too: they clear SA_NOCLDWAIT, which discards exit statuses even
    // under SIG_DFL.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    (void)sigaction(SIGCHLD, &default_action, nullptr);
}
