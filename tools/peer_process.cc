#include "config.h"

#include "peer_process.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <csignal>
#include <cstring>

namespace {

// The running command's process group, for the signal handlers (0: none).
volatile sig_atomic_t child_group = 0;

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
    ms = ms < 1 ? 1 : ms;
    it.it_value.tv_sec = ms / 1000;
    it.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)setitimer(ITIMER_REAL, &it, nullptr);
}

}  // namespace

void install_peer_signals() {
    (void)signal(SIGPIPE, SIG_IGN);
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
    auto ms = static_cast<long>(std::ceil(seconds * 1000.0));
    deadline_at = now();
    deadline_at.tv_sec += ms / 1000;
    deadline_at.tv_nsec += (ms % 1000) * 1000000L;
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
    long ms = (deadline_at.tv_sec - t.tv_sec) * 1000 + (deadline_at.tv_nsec - t.tv_nsec) / 1000000;
    return ms < 0 ? 0 : ms;
}

void rearm_deadline() {
    if (!have_deadline) {
        return;
    }
    long ms = deadline_left_ms();
    if (ms <= 0) {
        on_alarm(SIGALRM);
    }
    arm_timer(ms);
}

peer_child::~peer_child() {
    if (running()) {
        kill_and_reap();
    }
}

bool peer_child::start(const std::string& cmd, std::string& error) {
    int to[2];
    int from[2];
    if (pipe2(to, O_CLOEXEC) != 0) {
        error = std::string("pipe() failed: ") + strerror(errno);
        return false;
    }
    unique_fd to_read(to[0]);
    to_child_ = unique_fd(to[1]);
    if (pipe2(from, O_CLOEXEC) != 0) {
        error = std::string("pipe() failed: ") + strerror(errno);
        return false;
    }
    from_child_ = unique_fd(from[0]);
    unique_fd from_write(from[1]);

    // Block the handled signals until the group is recorded, so none finds it half set.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        // The command gets the dispositions and mask it would have had without the peer.
        (void)setpgid(0, 0);
        for (int signo : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP}) {
            (void)signal(signo, SIG_DFL);
        }
        (void)sigprocmask(SIG_SETMASK, &old, nullptr);
        if (dup2(to_read.get(), 0) < 0 || dup2(from_write.get(), 1) < 0) {
            _exit(127);
        }
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        error = std::string("fork() failed: ") + strerror(errno);
        (void)sigprocmask(SIG_SETMASK, &old, nullptr);
        return false;
    }
    // Set the group from this side as well, so that it exists before any kill of it.
    (void)setpgid(pid, pid);
    pid_ = pid;
    child_group = pid;
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    return true;
}

int peer_child::wait() {
    if (pid_ <= 0 || reaped_) {
        return status_;
    }
    for (;;) {
        pid_t r = waitpid(pid_, &status_, 0);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            break;
        }
    }
    reaped_ = true;
    child_group = 0;
    return status_;
}

void peer_child::kill_and_reap() {
    if (!running()) {
        return;
    }
    (void)kill(-pid_, SIGKILL);
    (void)wait();
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "wait status " + std::to_string(status);
}
