/*
 * Turns a launch into a running process by fork or posix_spawn and follows it by pid until wait4
 * collects its end. Final statuses pass through reaped(), which fills the report and makes
 * running() false; the methods check running() first, so a pid the system may have given to
 * another process is not signalled or waited for. piped_child joins such a child to the test by
 * pipes or one socket. It keeps reading output while it waits, because a child blocked on a full
 * pipe would not end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "loopback.h"

namespace testlib {

namespace {

// Both ends of a TCP connection on 127.0.0.1: ours (first) and the child's (second).
fd_pair make_tcp_connection() {
    loopback_listener listener;
    // The kernel completes the handshake for a listening socket before anyone accepts, so one
    // thread can connect first and accept afterwards.
    unique_fd ours = connect_loopback(listener.port());
    unique_fd theirs = listener.accept_fd();
    if (!ours || !theirs) {
        throw std::runtime_error("no TCP connection on 127.0.0.1");
    }
    (void)fcntl(theirs.get(), F_SETFD, FD_CLOEXEC);
    return {std::move(ours), std::move(theirs)};
}

// Our environment with the given entries applied: NAME=VALUE added (a same-named entry
// replaced), a bare NAME removed.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    // With A=0, B=2 and C=3 in our environment and {"A=1", "B"} as extra, the first loop keeps
    // only C=3 and the second appends A=1.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& x : extra) {
            // The '=' makes the comparison cover the whole name, so PATH does not match PATHS=x.
            // For a bare name find gives npos, and substr then takes all of it.
            const std::string name = x.substr(0, x.find('=')) + "=";
            if (entry.substr(0, name.size()) == name) {
                replaced = true;
            }
        }
        if (!replaced) {
            env.emplace_back(entry);
        }
    }
    for (const std::string& x : extra) {
        if (x.find('=') != std::string::npos) {
            env.push_back(x);
        }
    }
    return env;
}

// The pointers lead into the strings themselves, so texts must outlive the result and stay
// unchanged. The closing null is how exec finds the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> ptrs;
    ptrs.reserve(texts.size() + 1);
    for (std::string& t : texts) {
        ptrs.push_back(t.data());
    }
    ptrs.push_back(nullptr);
    return ptrs;
}

// The program's path: as given when it holds a slash, else the first match in PATH.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        // For the last directory find gives npos, which min cuts to the length: "/a:/b" yields
        // ends 2 and 5, then start becomes 6 and the loop stops.
        size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    // Without a match, exec gets the bare name and resolves it against the current directory. If
    // that fails, the forked child ends with status 127, while posix_spawn makes the constructor
    // throw.
    return name;
}

double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The signals whose disposition a test program, the load driver or the scripted peer may
// have changed: the child gets the default back.
constexpr int reset_signals[] = {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGCHLD};

// In the forked child: descriptors 0-2 in place, default dispositions, no signal blocked.
void prepare_child(const launch& how) {
    // Parent and child both make this call, since either may run first. The parent's attempt is
    // refused once the child has called exec, so the child must do it before.
    if (how.new_group) {
        (void)setpgid(0, 0);
    }
    int fds[3] = {how.stdin_fd, how.stdout_fd, how.stderr_fd};
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0) {
            inherit_as(fds[i], i);
        }
    }
    // Exec resets handlers but keeps ignored signals ignored, and a body runs without any exec, so
    // both cases need the defaults set here.
    for (int signo : reset_signals) {
        (void)signal(signo, SIG_DFL);
    }
    // The mask survives fork and exec. It is cleared after the dispositions are reset, so a signal
    // held back until now meets the default action and not a handler of the parent.
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// posix_spawn of the program with descriptors 0-2 in place.
pid_t spawn_program(const launch& how, char* const* argv, char* const* envp,
                    const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[3] = {how.stdin_fd, how.stdout_fd, how.stderr_fd};
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0) {
            // The copy made by dup2 has no close-on-exec flag. Unlike the forked path, this one
            // marks no other descriptors, so the program also inherits any that lack the flag.
            posix_spawn_file_actions_adddup2(&actions, fds[i], i);
        }
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signo : reset_signals) {
        sigaddset(&defaults, signo);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // The two signal sets take effect only because these flags name them.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The error comes back as the return value and not in errno, hence strerror(rc) below. Both
    // objects are destroyed before the throw.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
    }
    return pid;
}

}  // namespace

// dup2 onto the same number does nothing and would leave close-on-exec set, so that case clears
// the flag by hand; a real copy starts without it.
void inherit_as(int from, int to) {
    if (from == to) {
        (void)fcntl(to, F_SETFD, 0);
    } else {
        (void)dup2(from, to);
    }
}

// On Linux 256 reads as "exit status 1" and 9 as "killed by signal 9". The last line serves
// statuses that are no end, such as a stop.
std::string describe_wait_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return "exit status " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        return "killed by signal " + std::to_string(WTERMSIG(wait_status));
    }
    return "wait status " + std::to_string(wait_status);
}

child_process::child_process(const launch& how) : group_(how.new_group) {
    // Everything the child needs is made before the fork: it only calls what is safe there.
    std::vector<std::string> argv_texts = how.argv;
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<std::string> env_texts = environment_with(how.env);
    std::vector<char*> envp = pointers_to(env_texts);
    const std::string path = how.body || argv_texts.empty() ? "" : find_program(argv_texts[0]);
    if (!how.body && argv_texts.empty()) {
        throw std::logic_error("a launch needs a program or a body");
    }
    // Taken before the start, so wall_seconds includes the cost of fork or posix_spawn.
    started_ = std::chrono::steady_clock::now();
    if (how.spawn) {
        pid_ = spawn_program(how, argv.data(), envp.data(), path);
        return;
    }
    (void)std::fflush(nullptr);  // nothing buffered may be written twice
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        prepare_child(how);
        if (how.body) {
            // prepare_child has reset SIGALRM to its default, which is what lets this alarm end
            // the child.
            alarm(30);  // a backstop should the parent be gone
            // Without an exec, close-on-exec closes nothing here. A child still holding the test's
            // writing end of its own input pipe would never see that input end.
            for (int fd : how.close_in_child) {
                (void)close(fd);
            }
            int status = how.body();
            (void)std::fflush(nullptr);
            // _exit skips the exit handlers and static destructors copied from the parent, which
            // is why stdio is flushed by hand first.
            _exit(status);
        }
        // Marks the descriptors instead of closing them, so they still work until exec. Where the
        // call fails, the loop covers 3 to 4095.
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 4096; ++fd) {
                (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        // Must follow the marking: a descriptor that in_child places with inherit_as would
        // otherwise be marked too and lost at exec.
        if (how.in_child) {
            how.in_child();
        }
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve failed; 127 is the shell's status for a command not found.
        _exit(127);
    }
    if (how.new_group) {
        (void)setpgid(pid_, pid_);  // from this side too, so that it exists before any kill
    }
}

child_process::~child_process() {
    kill_and_reap();
}

// The source is left with pid -1, so its destructor finds nothing running and does not kill the
// child that moved here.
child_process::child_process(child_process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      reaped_(other.reaped_),
      started_(other.started_),
      report_(std::move(other.report_)) {}

child_process& child_process::operator=(child_process&& other) noexcept {
    if (this != &other) {
        // The child held so far must go before its pid is overwritten, or nothing could reap it
        // any more.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        group_ = other.group_;
        reaped_ = other.reaped_;
        started_ = other.started_;
        report_ = std::move(other.report_);
    }
    return *this;
}

// The one place that ends the running state. Without usage the CPU time and peak memory stay 0,
// and status stays -1 unless the child exited by itself.
void child_process::reaped(int wait_status, const ::rusage* usage) {
    reaped_ = true;
    report_.wait_status = wait_status;
    report_.exited = WIFEXITED(wait_status);
    report_.status = report_.exited ? WEXITSTATUS(wait_status) : -1;
    report_.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    // The clock stops when the end is noticed, so the polling interval of the caller is part of
    // the result.
    report_.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (usage != nullptr) {
        report_.cpu_seconds = seconds(usage->ru_utime) + seconds(usage->ru_stime);
        report_.peak_kib = usage->ru_maxrss;
    }
}

void child_process::ended(int wait_status) {
    if (running()) {
        reaped(wait_status, nullptr);
    }
}

// WNOHANG makes wait4 return 0 while the child runs, which leaves reaped_ false. A child that was
// never started gives false as well.
bool child_process::try_reap() {
    if (!running()) {
        return reaped_;
    }
    int status = 0;
    rusage usage{};
    pid_t r;
    do {
        r = wait4(pid_, &status, WNOHANG, &usage);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped(status, &usage);
    }
    return reaped_;
}

exit_report child_process::wait(milliseconds timeout) {
    if (!running()) {
        return report_;
    }
    int status = 0;
    rusage usage{};
    // A negative timeout blocks in wait4 with no deadline and no polling.
    if (timeout < milliseconds(0)) {
        pid_t r;
        while ((r = wait4(pid_, &status, 0, &usage)) < 0 && errno == EINTR) {
        }
        if (r == pid_) {
            reaped(status, &usage);
        }
        return report_;
    }
    const deadline until = deadline_after(timeout);
    // Reaping is tried before the clock is read, so a timeout of 0 still reports a child that has
    // already ended as it ended, without timed_out.
    while (!try_reap()) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(SIGKILL);
            while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            reaped(status, &usage);
            // Set even if the child ended by itself between the last check and the kill; the
            // status then shows that end.
            report_.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return report_;
}

bool child_process::still_running_after(milliseconds period, const std::function<void()>& on_tick) {
    const deadline until = deadline_after(period);
    while (std::chrono::steady_clock::now() < until) {
        if (try_reap()) {
            return false;
        }
        // on_tick replaces the sleep, so it has to take some time itself or this loop spins.
        if (on_tick) {
            on_tick();
        } else {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    // Catches an end during the last tick or sleep.
    return !try_reap();
}

bool child_process::stop(milliseconds timeout) {
    if (!running() || ::kill(pid_, SIGSTOP) != 0) {
        return false;
    }
    const deadline until = deadline_after(timeout);
    while (std::chrono::steady_clock::now() < until) {
        int status;
        rusage usage{};
        // WUNTRACED makes wait4 report a stop as well as an end. A stop must not go to reaped(),
        // because the child still exists and needs a later wait.
        pid_t r = wait4(pid_, &status, WNOHANG | WUNTRACED, &usage);
        if (r == pid_ && WIFSTOPPED(status)) {
            return true;
        }
        if (r == pid_) {  // it ended meanwhile
            reaped(status, &usage);
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

void child_process::resume() const {
    if (running()) {
        ::kill(pid_, SIGCONT);
    }
}

// The check matters: with pid_ at -1, ::kill would address every process we may signal. A negative
// pid means the whole group, so 500 becomes -500 for a group leader.
void child_process::kill(int signo) const {
    if (running()) {
        (void)::kill(group_ ? -pid_ : pid_, signo);
    }
}

// Leaves timed_out false, unlike the kill in wait(). Other members of the group are killed but not
// reaped here.
void child_process::kill_and_reap() {
    if (!running()) {
        return;
    }
    kill(SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    reaped(status, &usage);
}

// The child's ends belong to local pairs and close when the constructor returns. If the test kept
// them open, its reads would never reach the end of the output.
piped_child::piped_child(launch how, stdio_link link) {
    fd_pair err = make_pipe();
    how.stderr_fd = err.second.get();
    how.close_in_child.push_back(err.first.get());
    if (link != stdio_link::pipes) {
        // The child's end as its descriptors 0 and 1; ours read and written through two.
        fd_pair both = link == stdio_link::socket ? make_socketpair() : make_tcp_connection();
        how.stdin_fd = both.second.get();
        how.stdout_fd = both.second.get();
        how.close_in_child.push_back(both.first.get());
        child_ = child_process(how);
        // A second descriptor lets writing end while stdout_ goes on reading the same socket. If
        // this fails, the throw destroys child_, which kills the child.
        stdin_ = unique_fd(fcntl(both.first.get(), F_DUPFD_CLOEXEC, 0));
        if (!stdin_) {
            throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
        }
        stdout_ = peer_stream(std::move(both.first));
    } else {
        fd_pair in = make_pipe();
        fd_pair out = make_pipe();
        how.stdin_fd = in.first.get();
        how.stdout_fd = out.second.get();
        how.close_in_child.insert(how.close_in_child.end(), {in.second.get(), out.first.get()});
        child_ = child_process(how);
        stdin_ = std::move(in.second);
        stdout_ = peer_stream(std::move(out.first));
    }
    stderr_ = peer_stream(std::move(err.first));
}

void piped_child::close_stdin() {
    // Closing stdin_ alone would not end the child's input, since stdout_ keeps the socket open;
    // shutdown acts on the connection itself.
    if (stdin_ && is_socket(stdin_.get())) {
        (void)shutdown(stdin_.get(), SHUT_WR);
    }
    stdin_ = unique_fd();
}

bool piped_child::write_stdin(std::string_view bytes, milliseconds timeout) {
    return write_all(stdin_.get(), bytes, deadline_after(timeout));
}

std::string piped_child::read_stdout(size_t n, milliseconds timeout) {
    // Standard error is read along, so a child that fills that pipe cannot block before its n
    // bytes of output arrive.
    pump_until(
        {&stdout_, &stderr_}, [&] { return stdout_.buffered().size() >= n; },
        deadline_after(timeout));
    return stdout_.take(n);
}

std::string piped_child::stderr_so_far() {
    pump(milliseconds(0));
    return stderr_.buffered();
}

void piped_child::pump(milliseconds period) {
    pump_until(
        {&stdout_, &stderr_}, [] { return false; }, deadline_after(period));
}

bool piped_child::still_running_after(milliseconds period) {
    return child_.still_running_after(period, [this] { pump(milliseconds(5)); });
}

exit_report piped_child::wait(milliseconds timeout) {
    const deadline until = deadline_after(timeout);
    while (!child_.try_reap() && std::chrono::steady_clock::now() < until) {
        pump(milliseconds(5));
    }
    // Returns the report of a child reaped in the loop, or kills one that outlasted the deadline.
    exit_report report = child_.wait(milliseconds(0));
    // Its output ends when every holder of the pipes (a child of its own, too) has gone.
    pump_until(
        {&stdout_, &stderr_}, [&] { return (!stdout_ || stdout_.at_eof()) && stderr_.at_eof(); },
        deadline_after(milliseconds(3000)));
    report.out = stdout_.take(stdout_.buffered().size());
    report.err = stderr_.buffered();
    return report;
}

}  // namespace testlib
