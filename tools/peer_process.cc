#include "peer_process.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>

namespace {

// The running command's process group, for the signal handlers (0: none).
volatile sig_atomic_t child_group = 0;

// Fixed once by start_deadline(). A forked child inherits the absolute time, so rearm_deadline()
// there counts towards the same end.
bool have_deadline = false;
timespec deadline_at{};

// Kills the running command's group and reaps its leader; safe in a signal handler.
void kill_child_group() {
    pid_t group = child_group;
    if (group > 0) {
        (void)kill(-group, SIGKILL);
        (void)waitpid(group, nullptr, 0);
        child_group = 0;
    }
}

void on_alarm(int /*signo*/) {
    static constexpr char message[] = "tarnwick-peer: timed out\n";
    (void)!write(2, message, sizeof message - 1);
    kill_child_group();
    // _exit() skips destructors and exit handlers, which must not run from a signal handler.
    _exit(peer_timed_out);
}

void on_terminate(int signo) {
    kill_child_group();
    (void)signal(signo, SIG_DFL);
    (void)raise(signo);
    _exit(128 + signo);
}

timespec now() {
    timespec t{};
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Arms the one-shot real-time timer for ms milliseconds (at least one).
void arm_timer(long ms) {
    itimerval it{};
    // A zero it_value would disarm the timer instead of firing at once.
    ms = ms < 1 ? 1 : ms;
    it.it_value.tv_sec = ms / 1000;
    it.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)setitimer(ITIMER_REAL, &it, nullptr);
}

}  // namespace

void install_peer_signals() {
    testlib::ignore_sigpipe();
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_alarm;
    (void)sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = on_terminate;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        (void)sigaction(signo, &sa, nullptr);
    }
}

void start_deadline(double seconds) {
    have_deadline = seconds > 0;
    if (!have_deadline) {
        return;
    }
    // Rounds up, so 0.0004 seconds becomes 1 ms and not 0.
    auto ms = static_cast<long>(std::ceil(seconds * 1000.0));
    deadline_at = now();
    deadline_at.tv_sec += ms / 1000;
    deadline_at.tv_nsec += (ms % 1000) * 1000000L;
    // Carries into the seconds to keep tv_nsec in range: 0.7 s on the clock plus 0.5 s gives 1 s
    // and 200000000 ns.
    if (deadline_at.tv_nsec >= 1000000000L) {
        deadline_at.tv_sec += 1;
        deadline_at.tv_nsec -= 1000000000L;
    }
    arm_timer(ms);
}

long deadline_left_ms() {
    if (!have_deadline) {
        return -1;
    }
    timespec t = now();
    // The nanosecond difference may be negative and the sum still holds: from 8.9 s to 10.1 s it
    // is 2000 - 800 = 1200 ms.
    long ms = (deadline_at.tv_sec - t.tv_sec) * 1000 + (deadline_at.tv_nsec - t.tv_nsec) / 1000000;
    return ms < 0 ? 0 : ms;
}

void rearm_deadline() {
    if (!have_deadline) {
        return;
    }
    long ms = deadline_left_ms();
    if (ms <= 0) {
        // Does not return, as the handler ends in _exit().
        on_alarm(SIGALRM);
    }
    arm_timer(ms);
}

bool peer_child::start(const std::string& cmd, std::string& error) {
    try {
        testlib::fd_pair to = testlib::make_pipe();
        testlib::fd_pair from = testlib::make_pipe();
        testlib::launch how;
        how.argv = {"/bin/sh", "-c", cmd};
        how.stdin_fd = to.first.get();
        how.stdout_fd = from.second.get();
        how.new_group = true;
        // Block the handled signals until the group is recorded, so none finds it half set;
        // the command gets the default dispositions and an empty mask.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        (void)sigprocmask(SIG_BLOCK, &all, &old);
        try {
            process_ = testlib::child_process(how);
        } catch (...) {
            (void)sigprocmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        child_group = process_.pid();
        (void)sigprocmask(SIG_SETMASK, &old, nullptr);
        to_child_ = std::move(to.second);
        from_child_ = std::move(from.first);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

int peer_child::wait() {
    int status = process_.wait().wait_status;
    // The process id may be reused once the command is reaped, so the handlers must forget it.
    child_group = 0;
    return status;
}

void peer_child::kill_and_reap() {
    process_.kill_and_reap();
    child_group = 0;
}
