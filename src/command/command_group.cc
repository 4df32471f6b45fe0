#include "base/config.h"

#include "command/command_group.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/io.h"
#include "base/startup.h"

namespace {

using clock = std::chrono::steady_clock;

// The signals that end the filter and, with it, the command's group.
constexpr int termination_signals[] = {SIGTERM, SIGHUP, SIGINT};

// The watched command, written by the filter's own flow and read by a handler that may
// interrupt it anywhere.
std::atomic<pid_t> watched_group{0};
std::atomic<int> watched_process_fd{-1};
std::atomic<int> watched_input{-1};
std::atomic<int> watched_output{-1};
// Set while the group is being ended, so that a signal that comes meanwhile does not end it a
// second time (after the shell has been reaped, its ID may be another process's): the end
// goes on and then ends the filter by the first such signal.
std::atomic<bool> ending{false};
std::atomic<int> signal_while_ending{0};

// Lock-free, so that a handler may use them (pid_t is an int).
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// How often the shell (without a process descriptor) or what is left of its group is looked
// for while it is given time.
constexpr int look_interval_ms = 10;

// Whether the shell has ended by the deadline. It is not reaped, so that its process ID, and
// with it the group's, cannot be another's while the group is signalled; reaped is set when
// the system has no such child to reap (any more). A process descriptor that cannot be
// waited on leaves the look to waitid.
bool shell_ended_by(pid_t shell, int process_fd, clock::time_point deadline, bool& reaped) {
    while (process_fd >= 0) {
        pollfd ended{process_fd, POLLIN, 0};
        const int n = poll(&ended, 1, poll_timeout_until(deadline));
        if (n > 0) {
            if ((ended.revents & POLLIN) != 0) {
                return true;
            }
            process_fd = -1;
            continue;
        }
        if ((n < 0 && errno != EINTR) || clock::now() >= deadline) {
            return false;
        }
    }
    for (;;) {
        siginfo_t info{};
        const int found =
            waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT);
        if (found == 0 && info.si_pid == shell) {
            return true;
        }
        if (found < 0 && errno != EINTR) {
            reaped = true;  // not a child to wait for (any more): nothing to reap either
            return true;
        }
        if (clock::now() >= deadline) {
            return false;
        }
        (void)poll(nullptr, 0, look_interval_ms);
    }
}

// Reaps the shell (ended, or killed and about to end).
void reap(pid_t shell, bool& reaped) {
    while (!reaped) {
        reaped = waitpid(shell, nullptr, 0) >= 0 || errno != EINTR;
    }
}

// Whether the group has no process left by the deadline, once the shell has been reaped. A
// group with no process left is not there (ESRCH); one whose processes may not be signalled
// (EPERM) cannot be ended by the filter either.
bool group_gone_by(pid_t group, clock::time_point deadline) {
    while (kill(-group, 0) == 0) {
        if (clock::now() >= deadline) {
            return false;
        }
        (void)poll(nullptr, 0, look_interval_ms);
    }
    return true;
}

void close_watched(std::atomic<int>& fd) {
    const int open = fd.exchange(-1);
    if (open >= 0) {
        (void)close(open);
    }
}

// The steps of end_watched_command, with ending set. Async-signal-safe.
void end_group() {
    close_watched(watched_input);
    close_watched(watched_output);
    const pid_t group = watched_group.load();
    if (group <= 0) {
        return;
    }
    const int process_fd = watched_process_fd.load();
    bool reaped = false;
    const bool ended = shell_ended_by(group, process_fd, clock::now() + command_exit_grace, reaped);
    // The shell if it is still there, and whatever it has left running in its group, are
    // asked to end; the shell is not reaped yet, so the group's ID is still the command's.
    (void)kill(-group, SIGTERM);
    const clock::time_point last = clock::now() + command_exit_grace;
    bool gone = false;
    if (ended || shell_ended_by(group, process_fd, last, reaped)) {
        reap(group, reaped);
        // The group may still be there at the last look, its processes holding its ID.
        gone = group_gone_by(group, last);
    }
    if (!gone) {
        (void)kill(-group, SIGKILL);
        reap(group, reaped);
    }
    watched_process_fd.store(-1);
    watched_group.store(0);
}

// Ends the filter by the signal, with its default action. From a handler, which has the
// signal blocked, it is delivered as the handler returns; elsewhere before kill returns. When
// it cannot be (a system that refuses the calls), the filter ends with the status a shell
// reports for that signal.
void end_by_signal(int signo, bool from_handler) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    if (sigaction(signo, &default_action, nullptr) == 0 && kill(getpid(), signo) == 0 &&
        from_handler) {
        return;
    }
    _exit(128 + signo);
}

// SIGTERM, SIGHUP and SIGINT. With the end already under way, the signal waits for it;
// otherwise the handler ends the group itself, whatever the filter was doing, and never
// returns to it: the filter ends by the signal as the handler returns.
void on_termination_signal(int signo) {
    const int saved_errno = errno;
    if (ending.exchange(true)) {
        int none = 0;
        (void)signal_while_ending.compare_exchange_strong(none, signo);
    } else {
        end_group();
        restore_client_flags();
        end_by_signal(signo, true);
    }
    errno = saved_errno;
}

// exit(): a fatal exit does not unwind, and the command's owner is never destroyed.
void end_at_exit() {
    end_watched_command();
}

}  // namespace

void end_command_group_however_the_filter_ends() {
    struct sigaction handler {};
    handler.sa_handler = on_termination_signal;
    sigemptyset(&handler.sa_mask);
    for (int signo : termination_signals) {
        sigaddset(&handler.sa_mask, signo);
    }
    for (int signo : termination_signals) {
        // A signal that whoever started the filter ignores (nohup, a background job) stays
        // ignored, for the filter and for its command.
        struct sigaction inherited {};
        if (sigaction(signo, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
            (void)sigaction(signo, &handler, nullptr);
        }
    }
    (void)std::atexit(end_at_exit);
}

void watch_command(const watched_command& command) {
    watched_process_fd.store(command.process_fd);
    watched_input.store(command.to_command);
    watched_output.store(command.from_command);
    watched_group.store(command.group);
}

void forget_command_pipe(int fd) {
    for (std::atomic<int>* watched : {&watched_input, &watched_output}) {
        int expected = fd;
        (void)watched->compare_exchange_strong(expected, -1);
    }
}

void end_watched_command() {
    if (ending.exchange(true)) {
        return;
    }
    end_group();
    ending.store(false);
    const int signo = signal_while_ending.exchange(0);
    if (signo != 0) {
        end_by_signal(signo, false);
    }
}

termination_signals_held::termination_signals_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int signo : termination_signals) {
        sigaddset(&held, signo);
    }
    (void)sigprocmask(SIG_BLOCK, &held, &saved_);
}

termination_signals_held::~termination_signals_held() {
    (void)sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

void termination_signals_held::release_in_child() const {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signo : termination_signals) {
        struct sigaction current {};
        if (sigaction(signo, nullptr, &current) == 0 &&
            current.sa_handler == on_termination_signal) {
            (void)sigaction(signo, &default_action, nullptr);
        }
    }
    (void)sigprocmask(SIG_SETMASK, &saved_, nullptr);
}
