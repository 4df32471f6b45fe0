// The sandbox bites: a child that has confined itself can no longer open files, make
// sockets, start or trace programs, signal other processes or make memory executable, while
// the calls of the relay and of the shutdown go on working.
#include "filter/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>

#include "base/diag.h"
#include "support/build_kind.h"
#include "support/unit_io.h"

namespace {

using unit_support::child_outcome;
using unit_support::child_process;

// What a probe sees: 0 when its calls did what they were asked, else the errno of the first
// one that failed.
int outcome_of(bool ok) {
    // errno is read after the whole condition has been worked out. The probes chain their calls
    // with &&, which stops at the first failure, so no later call can overwrite the errno of the
    // one that failed.
    return ok ? 0 : errno;
}

// Descriptors and a child made before the confinement, as the server's stream and the rsh:
// command are. The command runs until its input ends.
struct before_confinement {
    // -1 is never an open descriptor, so it marks what was not made. Nothing here closes the
    // descriptors: they go when the test's child exits, and a probe may use them up because it has
    // that child to itself.
    int pipe_read = -1;
    int pipe_write = -1;
    int socket = -1;      // an unconnected datagram socket
    int tcp_socket = -1;  // a TCP socket, as the server's is
    int log_socket = -1;  // a connected, non-blocking one, as the audit log's is, and its peer
    int log_peer = -1;
    int stream_socket = -1;  // a connected stream socket, as a server's is, and its peer
    int stream_peer = -1;
    // The write end of the command's input. Closing it ends the command, as no other process holds
    // a copy.
    int to_command = -1;
    // Also the id of the command's process group, so -command addresses the group in kill().
    pid_t command = -1;
    int command_pidfd = -1;  // its process descriptor
};

// In the child of a test, before it confines itself; false when something cannot be had.
bool make_before_confinement(before_confinement& made) {
    int data[2];
    int command_input[2];
    if (pipe(data) != 0 || pipe(command_input) != 0) {
        return false;
    }
    made.pipe_read = data[0];
    made.pipe_write = data[1];
    made.to_command = command_input[1];
    // The results of the two socket calls are not looked at until the return at the end, where a
    // -1 makes the whole setup fail.
    made.socket = socket(AF_INET, SOCK_DGRAM, 0);
    made.tcp_socket = socket(AF_INET, SOCK_STREAM, 0);
    int log[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, log) != 0) {
        return false;
    }
    made.log_socket = log[0];
    made.log_peer = log[1];
    int stream[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, stream) != 0) {
        return false;
    }
    made.stream_socket = stream[0];
    made.stream_peer = stream[1];
    // Forked before the confinement, which denies fork, so the command itself runs unconfined.
    // Parent and child both call setpgid: whichever runs first makes the group, and it exists by
    // the time a probe signals it.
    made.command = fork();
    if (made.command == 0) {
        (void)setpgid(0, 0);  // a group of its own, as the rsh: command's
        (void)close(command_input[1]);
        // The close above matters: while the command held its own copy of the write end, its read
        // could never return 0 and it would outlive the closing of to_command.
        char byte = 0;
        while (read(command_input[0], &byte, 1) > 0) {
        }
        // _exit rather than exit, so that output buffered before the fork is not flushed a second
        // time from the copy.
        _exit(0);
    }
    (void)setpgid(made.command, made.command);
    (void)close(command_input[0]);
    made.command_pidfd = static_cast<int>(syscall(SYS_pidfd_open, made.command, 0));
    return made.socket >= 0 && made.tcp_socket >= 0 && made.command > 0 && made.command_pidfd >= 0;
}

// Termination signals handled by the probe, as the filter's handler sees them.
volatile sig_atomic_t signals_handled = 0;

// Runs inside a signal handler, so it does no more than store a sig_atomic_t. The read and the
// write are separate steps, which is enough because the probes raise one signal at a time.
void count_signal(int /*signo*/) {
    signals_handled = signals_handled + 1;
}

// A handler of the signal installed, then the signal sent to this process and returned from.
bool handled_when_raised(int signo) {
    // When sigaction is denied, && stops before the kill, so the signal's default action cannot
    // end the child and the denial comes back as an errno. A signal a process sends to itself,
    // when not blocked, is delivered before kill returns in a single thread, so the count can be
    // compared at once: 0 becomes 1 on the first call.
    struct sigaction handler {};
    handler.sa_handler = count_signal;
    sigemptyset(&handler.sa_mask);
    const sig_atomic_t before = signals_handled;
    return sigaction(signo, &handler, nullptr) == 0 && kill(getpid(), signo) == 0 &&
           signals_handled == before + 1;
}

// One row is one test, run in a child of its own. What probe returns becomes the child's exit
// status, so it has to fit in 0 to 255, as errno values do.
struct probe_case {
    const char* name;
    int expected;  // 0: allowed; EPERM: denied
    std::function<int(const before_confinement&)> probe;
};

const probe_case probe_cases[] = {
    // Denied.
    {"openat", EPERM,
     [](const before_confinement&) {
         // Made by number, because the C library's open() may use either of two system calls and
         // each needs its own row. The file can normally be opened, so a call let through would
         // give 0 and fail the row.
         return outcome_of(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY) >= 0);
     }},
#ifdef SYS_open
    {"open", EPERM,
     [](const before_confinement&) {
         // Some architectures have no such call, hence the #ifdef.
         return outcome_of(syscall(SYS_open, "/dev/null", O_RDONLY) >= 0);
     }},
#endif
    {"socket", EPERM,
     [](const before_confinement&) { return outcome_of(socket(AF_INET, SOCK_STREAM, 0) >= 0); }},
    {"connect on a socket made before", EPERM,
     [](const before_confinement& made) {
         // Connecting a datagram socket sends nothing and needs no listener, so without the
         // confinement this would succeed.
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(9);
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         return outcome_of(
             connect(made.socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0);
     }},
    {"sendto an address", EPERM,
     [](const before_confinement& made) {
         // The address is what counts here: the send on the log socket further down names none and
         // is allowed.
         sockaddr_in to{};
         to.sin_family = AF_INET;
         to.sin_port = htons(9);
         to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         return outcome_of(sendto(made.socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to),
                                  sizeof to) == 1);
     }},
    {"a socket option other than TCP_NODELAY", EPERM,
     [](const before_confinement& made) {
         int on = 1;
         return outcome_of(setsockopt(made.tcp_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) ==
                           0);
     }},
    // TCP_NODELAY alone of the options of the TCP level: not one that holds data back or
    // changes when the connection is given up.
    {"TCP_CORK", EPERM,
     [](const before_confinement& made) {
         // The same socket, level and value as in the TCP_NODELAY probe below; only the option
         // differs.
         int on = 1;
         return outcome_of(setsockopt(made.tcp_socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0);
     }},
    {"TCP_USER_TIMEOUT", EPERM,
     [](const before_confinement& made) {
         unsigned int ms = 1000;
         return outcome_of(
             setsockopt(made.tcp_socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0);
     }},
    {"futex other than a private wait or wake", EPERM,
     [](const before_confinement&) {
         // Nobody waits on word, so a wake let through would return 0 at once. The allowed probe
         // below differs only in the private flag.
         int word = 0;
         return outcome_of(syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0) >= 0);
     }},
    {"execve", EPERM,
     [](const before_confinement&) {
         char* const argv[] = {const_cast<char*>("true"), nullptr};
         (void)execve("/bin/true", argv, environ);
         // execve returns only on failure, so errno needs no test. If it were let through, the new
         // program would take the child's place and its exit status of 0 would not match EPERM.
         return errno;
     }},
    {"fork", EPERM,
     [](const before_confinement&) {
         pid_t pid = fork();
         if (pid == 0) {
             // Were the fork allowed, the new process must end here and not go on to return
             // through the test's code.
             _exit(0);
         }
         return outcome_of(pid > 0);
     }},
    {"ptrace", EPERM,
     [](const before_confinement&) { return outcome_of(ptrace(PTRACE_TRACEME, 0, 0, 0) == 0); }},
    {"kill another process", EPERM,
     [](const before_confinement& made) { return outcome_of(kill(made.command, 0) == 0); }},
    {"a process descriptor opened after", EPERM,
     [](const before_confinement& made) {
         // The same call on the same process succeeded in make_before_confinement, so a refusal
         // now comes from the confinement.
         return outcome_of(syscall(SYS_pidfd_open, made.command, 0) >= 0);
     }},
    {"a signal other than SIGTERM or SIGKILL through the command's process descriptor", EPERM,
     [](const before_confinement& made) {
         return outcome_of(
             syscall(SYS_pidfd_send_signal, made.command_pidfd, SIGUSR1, nullptr, 0) == 0);
     }},
    {"SIGTERM through the command's process descriptor", EPERM,
     [](const before_confinement& made) {
         // The same signal sent with kill() to the command's group is allowed below; the
         // descriptor serves there for poll alone.
         return outcome_of(
             syscall(SYS_pidfd_send_signal, made.command_pidfd, SIGTERM, nullptr, 0) == 0);
     }},
    {"a signal other than SIGTERM, SIGKILL or 0 to the command's group", EPERM,
     [](const before_confinement& made) { return outcome_of(kill(-made.command, SIGUSR1) == 0); }},
    {"a look for another process group", EPERM,
     [](const before_confinement&) { return outcome_of(kill(-getpgrp(), 0) == 0); }},
    {"the action of a signal other than SIGTERM, SIGHUP or SIGINT", EPERM,
     [](const before_confinement&) { return outcome_of(handled_when_raised(SIGUSR1)); }},
    {"a signal to itself other than SIGTERM, SIGHUP or SIGINT", EPERM,
     [](const before_confinement&) { return outcome_of(kill(getpid(), SIGUSR1) == 0); }},
    {"fcntl other than F_SETPIPE_SZ, or F_SETFL on standard input and output", EPERM,
     [](const before_confinement& made) {
         // With ||, either call getting through gives 0 and fails the row. When both fail, the
         // errno reported is that of the second.
         return outcome_of(fcntl(made.pipe_read, F_SETFL, O_NONBLOCK) == 0 ||
                           fcntl(0, F_GETFL) >= 0);
     }},
    {"shutdown other than for writing", EPERM,
     [](const before_confinement& made) {
         return outcome_of(shutdown(made.stream_socket, SHUT_RD) == 0 ||
                           shutdown(made.stream_socket, SHUT_RDWR) == 0);
     }},
    {"pipe2 without O_CLOEXEC", EPERM,
     [](const before_confinement&) {
         int ends[2];
         return outcome_of(pipe2(ends, 0) == 0);
     }},
    {"mmap executable", EPERM,
     [](const before_confinement&) {
         void* p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return outcome_of(p != MAP_FAILED);
     }},
    {"mprotect to executable", EPERM,
     [](const before_confinement&) {
         // A mapping that is only readable and writable is let through, so the denial is met at
         // mprotect.
         void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return outcome_of(p != MAP_FAILED && mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0);
     }},

    // Allowed: the relay's reads, waits and writes, memory, and the shutdown.
    {"writev, poll and read on a pipe", 0,
     [](const before_confinement& made) {
         // The byte is written first, so poll finds it waiting and returns 1 without using up its
         // 1000 ms.
         char byte = 'x';
         iovec iov{&byte, 1};
         pollfd pfd{made.pipe_read, POLLIN, 0};
         char got = 0;
         return outcome_of(writev(made.pipe_write, &iov, 1) == 1 && poll(&pfd, 1, 1000) == 1 &&
                           read(made.pipe_read, &got, 1) == 1 && got == 'x');
     }},
    {"a busy pipe grown, and a scratch pipe made, grown and closed", 0,
     [](const before_confinement& made) {
         int ends[2];
         // F_SETPIPE_SZ returns the capacity actually set, which the kernel may round up. 1 << 20
         // is 1048576 bytes, already a power of two, so exactly that number comes back.
         const bool scratch = pipe2(ends, O_CLOEXEC) == 0 &&
                              fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) == 1 << 20 &&
                              close(ends[0]) == 0 && close(ends[1]) == 0;
         return outcome_of(scratch && fcntl(made.pipe_write, F_SETPIPE_SZ, 1 << 20) == 1 << 20);
     }},
    {"a server's socket shut down for writing, the client's end passed on", 0,
     [](const before_confinement& made) {
         // Nothing was ever written to this pair, so read can only return 0, the end of the
         // stream, once the shutdown has reached the peer. If the shutdown fails, && skips the
         // read, which would otherwise block.
         char got = 'x';
         return outcome_of(shutdown(made.stream_socket, SHUT_WR) == 0 &&
                           read(made.stream_peer, &got, 1) == 0);
     }},
    {"the flags of standard input and output put back at the exit", 0,
     [](const before_confinement&) {
         return outcome_of(fcntl(0, F_SETFL, 0) == 0 && fcntl(1, F_SETFL, 0) == 0);
     }},
    {"send on the log socket without waiting, as the audit log does", 0,
     [](const before_confinement& made) {
         // The datagram is queued at the peer before send returns, so the read finds it although
         // that end is non-blocking too.
         char got = 0;
         return outcome_of(send(made.log_socket, "r", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 &&
                           read(made.log_peer, &got, 1) == 1 && got == 'r');
     }},
    {"getpid and clock_gettime as system calls", 0,
     [](const before_confinement&) {
         // The C library usually answers clock_gettime without entering the kernel, where a filter
         // would not see it; syscall() forces the real call.
         timespec now{};
         return outcome_of(syscall(SYS_getpid) == getpid() &&
                           syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) == 0 && now.tv_sec > 0);
     }},
    {"TCP_NODELAY, a private futex wake, getrandom", 0,
     [](const before_confinement& made) {
         int on = 1;
         // With no waiter on word the wake returns 0, the number of threads woken.
         int word = 0;
         unsigned char random[16];
         return outcome_of(
             setsockopt(made.tcp_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
             syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) == 0 &&
             getrandom(random, sizeof random, 0) == static_cast<ssize_t>(sizeof random));
     }},
    {"malloc and free, small and large", 0,
     [](const before_confinement&) {
         void* small = std::malloc(100);
         // 64 << 20 is 67108864 bytes, beyond the size up to which the allocator uses its heap, so
         // this exercises mapping and unmapping.
         void* large = std::malloc(size_t{64} << 20);  // a mapping of its own
         bool ok = small != nullptr && large != nullptr;
         if (ok) {
             std::memset(large, 1, size_t{64} << 20);
         }
         std::free(small);
         std::free(large);
         return outcome_of(ok);
     }},
    {"SIGTERM, a look and SIGKILL to the command's group, found ended unreaped, then reaped", 0,
     [](const before_confinement& made) {
         // The order carries this probe. SIGTERM ends the command and its descriptor becomes
         // readable; until it is reaped its group still exists, so the look and SIGKILL succeed.
         // SIGKILL changes nothing for a process already ended, so the status still says SIGTERM.
         // WNOWAIT leaves the command for waitpid to reap.
         pollfd pfd{made.command_pidfd, POLLIN, 0};
         // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid is
         // what tells the two apart.
         siginfo_t info{};
         int status = 0;
         return outcome_of(kill(-made.command, SIGTERM) == 0 && poll(&pfd, 1, 5000) == 1 &&
                           kill(-made.command, 0) == 0 && kill(-made.command, SIGKILL) == 0 &&
                           waitid(P_PID, static_cast<id_t>(made.command), &info,
                                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
                           info.si_pid == made.command &&
                           waitpid(made.command, &status, 0) == made.command &&
                           WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
     }},
    {"SIGTERM, SIGHUP and SIGINT: their actions set, each raised to itself and its handler "
     "returned from",
     0,
     [](const before_confinement&) {
         return outcome_of(handled_when_raised(SIGTERM) && handled_when_raised(SIGHUP) &&
                           handled_when_raised(SIGINT));
     }},
    {"close and reap the command", 0,
     [](const before_confinement& made) {
         // Closing the last write end makes the command's read return 0, and it leaves by
         // _exit(0). Hence a normal exit is expected here, not an end by signal as above.
         int status = 0;
         return outcome_of(close(made.to_command) == 0 &&
                           waitpid(made.command, &status, 0) == made.command && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0);
     }},
};

// Found by GoogleTest through the parameter's type; without it a failure would show the raw bytes
// of the row.
void PrintTo(const probe_case& c, std::ostream* os) {
    *os << c.name;
}

class SandboxTest : public ::testing::TestWithParam<probe_case> {};

// In a child: makes what the filter has before its confinement, confines, and runs the probe.
// Under verbose, a confinement that fails shows its message on standard error.
TEST_P(SandboxTest, CallAllowedOrDenied) {
    // Skipped, not run: with nothing confined, the rows that expect EPERM would fail.
    if (!sandbox_built_in) {
        GTEST_SKIP() << "built without the sandbox (TARNWICK_SANDBOX=OFF)";
    }
    const probe_case& c = GetParam();
    child_process child([&c] {
        before_confinement made;
        if (!make_before_confinement(made)) {
            // Neither 0 nor EPERM, so a failed setup matches no row and cannot pass for a result.
            return 200;
        }
        verbose = true;
        // After the setup, which uses calls that are denied from here on, and given the command's
        // pid, which exists only after the fork.
        confine(made.command);
        return c.probe(made);
    });
    child_outcome out = child.wait();
    EXPECT_FALSE(out.timed_out);
    // A denial has to come back as an errno; a child killed for its call is caught here.
    EXPECT_TRUE(out.exited) << "ended by signal " << out.signal;
    // Holds for denied rows as well: neither the confinement nor the probe may print anything.
    EXPECT_EQ("", out.err);
    EXPECT_EQ(c.expected, out.status) << "errno " << out.status << ": " << strerror(out.status);
}

INSTANTIATE_TEST_SUITE_P(Calls, SandboxTest, ::testing::ValuesIn(probe_cases),
                         [](const ::testing::TestParamInfo<probe_case>& param) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so "mmap executable" becomes "mmap_executable". The results
                             // must stay distinct: two rows that differ only in punctuation would
                             // clash.
                             std::string name;
                             for (const char* p = param.param.name; *p != '\0'; ++p) {
                                 name +=
                                     std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
                             }
                             return name;
                         });

}  // namespace
