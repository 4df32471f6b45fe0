#include "base/config.h"

#include "filter/sandbox.h"

#ifdef TARNWICK_SANDBOX

#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/diag.h"

namespace {

// A system call the confined filter may make. Those with a higher rank are matched first:
// seccomp runs the filter on every call, so the relay's own calls come before the rest.
struct allowed_call {
    int number;
    uint8_t rank;
};

// Every call the filter makes once it is confined (accepted and refused sessions, the drain,
// the trace, TCP, TLS and rsh: servers, 4 GiB frames that cannot be had, peers that go away,
// the --syslog records), with why each one is there; the few that the end-to-end suite does
// not reach say so. Anything else fails with EPERM.
constexpr allowed_call allowed_calls[] = {
    // The relay and the drain: reads of a frame's header and payload, the readiness wait on
    // both sides, and the one write request per frame (writev), with which the trace and
    // the diagnostics also write to standard error. Per relayed frame: two reads, a poll and
    // a writev. TLS reads its records with read as well and sends them with sendto (below).
    // Nothing calls write(2).
    {SCMP_SYS(read), 255},
    {SCMP_SYS(poll), 254},
    {SCMP_SYS(writev), 253},
    // A poll interrupted by a stop (SIGSTOP, then SIGCONT) is resumed by the kernel through
    // restart_syscall, which the filter sees as a call of its own; it only ever resumes the
    // interrupted call. (Reached by stopping a filter that waits, which the suite does not.)
    {SCMP_SYS(restart_syscall), 2},
    // glibc's poll() on an architecture that has no poll call (ppoll serves it there).
    {SCMP_SYS(ppoll), 2},
    // malloc and free: the heap's end for small blocks, mappings of their own for a large
    // payload (up to 4 GiB) and their release. mmap is allowed below, without PROT_EXEC.
    {SCMP_SYS(brk), 1},
    {SCMP_SYS(munmap), 1},
    // The audit records' times (the connection's duration, each record's timestamp) come from
    // the clocks, which the C library reads without a system call where the clock source
    // allows it and with clock_gettime where it does not. Sending is sendto, below.
    {SCMP_SYS(clock_gettime), 1},
    // OpenSSL's random generator compares the process ID with its own each time it gives
    // random bytes, to notice a fork.
    {SCMP_SYS(getpid), 1},
    // OpenSSL's random generator, seeded during the handshake, takes fresh entropy from the
    // system when its counters or its clock say so (after an hour, for the generator at the
    // root); a TLS 1.2 connection whose records need random bytes then would fail without
    // it. getrandom only fills the caller's memory. (Not reached in the suite's sessions.)
    {SCMP_SYS(getrandom), 1},
    // The shutdown: the server's descriptors and the log socket closed, the rsh: command
    // looked for without a process descriptor (waitid, without reaping it) and reaped
    // (waitpid is wait4), and the process ended (exit and fatal alike end with exit_group).
    // Both wait only for the filter's own children.
    {SCMP_SYS(close), 1},
    {SCMP_SYS(waitid), 1},
    {SCMP_SYS(wait4), 1},
    {SCMP_SYS(exit_group), 1},
    // The return from the handler of SIGTERM, SIGHUP or SIGINT (command_group.h): a signal that
    // comes while the rsh: command's group is being ended returns to that end, and one that
    // has ended it returns only for its default action, raised again, to end the filter. It
    // restores the frame the kernel saved when the handler was entered, nothing else.
    {SCMP_SYS(rt_sigreturn), 1},
};
// Left out on purpose: the signal calls abort() makes (rt_sigprocmask, rt_sigaction of SIGABRT,
// gettid, tgkill, which could signal other processes of the account): an abort or a failed
// assertion of the C library still ends the process, by SIGSEGV rather than SIGABRT. And socket and
// connect: the audit log keeps the socket it connected before, so the records after a log
// daemon's restart are lost. Nor openat: whatever the C library reads from a file lazily must
// be read before (the audit log reads the time zone when it connects).

// Calls allowed only with their arguments so (every comparison of a rule holds); a call with
// more than one rule is allowed when one of them holds.
struct checked_call {
    int number;
    unsigned count;  // comparisons used
    scmp_arg_cmp arguments[2];
};

using filter_context = std::unique_ptr<void, decltype(&seccomp_release)>;

void check(int result, const char* what) {
    if (result < 0) {
        fatal("%s failed: %s\n", what, strerror(-result));
    }
}

constexpr checked_call checked_calls[] = {
    // An anonymous mapping for a large block, never executable, so that code brought in
    // through a flaw has no page to run from (mprotect, which could make one so, is not
    // allowed at all).
    {SCMP_SYS(mmap), 1, {{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0}}},  // prot
    // The audit log sends each record on the log socket it connected before the confinement,
    // without waiting, and TLS its records on the server's socket (send is sendto without an
    // address); a datagram to any other address is refused.
    {SCMP_SYS(sendto), 1, {{4, SCMP_CMP_EQ, 0, 0}}},  // dest_addr
    // TLS switches TCP_NODELAY on and off after a frame sent in several parts, so that its
    // last segment goes at once; no other socket option.
    {SCMP_SYS(setsockopt),
     2,
     {{1, SCMP_CMP_EQ, IPPROTO_TCP, 0}, {2, SCMP_CMP_EQ, TCP_NODELAY, 0}}},  // level, optname
    // pthread_once, which OpenSSL's cleanup at exit runs for a lock it makes then
    // (OPENSSL_cleanup, CONF_modules_unload), ends with a wake, and would wait were another
    // thread running the same initialisation (none is: the filter has one thread). Only the
    // private wait and wake, none of futex's other operations.
    {SCMP_SYS(futex), 1, {{1, SCMP_CMP_EQ, FUTEX_WAKE_PRIVATE, 0}}},  // futex_op
    {SCMP_SYS(futex), 1, {{1, SCMP_CMP_EQ, FUTEX_WAIT_PRIVATE, 0}}},
    // The pipes sized by their traffic (pipe_system.h): F_SETPIPE_SZ on the client's and the
    // command's pipes (grown, and given back while idle) and on the scratch pipes that ask
    // the system, once per connection, whether the account has room, which are made with
    // pipe2 and closed at once. No other fcntl.
    {SCMP_SYS(fcntl), 1, {{1, SCMP_CMP_EQ, F_SETPIPE_SZ, 0}}},  // cmd
    {SCMP_SYS(pipe2), 1, {{1, SCMP_CMP_EQ, O_CLOEXEC, 0}}},     // flags
    // At the exit, the client's standard input and output get back the flags they had before
    // the filter made them non-blocking (startup.h): F_SETFL on descriptors 0 and 1 alone.
    {SCMP_SYS(fcntl), 2, {{0, SCMP_CMP_EQ, 0, 0}, {1, SCMP_CMP_EQ, F_SETFL, 0}}},  // fd, cmd
    {SCMP_SYS(fcntl), 2, {{0, SCMP_CMP_EQ, 1, 0}, {1, SCMP_CMP_EQ, F_SETFL, 0}}},
    // The end of the client's input passed on to a TCP or TLS server: its socket shut down
    // for writing, the server's answers still read. No other shutdown.
    {SCMP_SYS(shutdown), 1, {{1, SCMP_CMP_EQ, SHUT_WR, 0}}},  // how
};

// Allows kill of these signals to pid alone (a process group when negative). The pid_t
// argument is compared in its 32 bits.
void allow_signals_to(scmp_filter_ctx filter, pid_t pid, std::initializer_list<int> signals) {
    const auto target = static_cast<scmp_datum_t>(static_cast<uint32_t>(pid));
    for (int signo : signals) {
        const scmp_arg_cmp arguments[] = {
            {0, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFU, target},           // pid
            {1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(signo), 0},  // sig
        };
        check(seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 2, arguments),
              "seccomp_rule_add_array()");
    }
}

// SIGTERM, SIGHUP and SIGINT end the filter by their default action once the rsh: command's
// group has ended (command_group.h): the handler sets the signal's action back to the default
// (rt_sigaction, of these three signals alone) and raises it again, to the filter itself
// alone (kill). The action given cannot be checked (it is behind a pointer), so the most a
// flaw could do with the call is to change what these three signals do to the filter.
void allow_ending_by_termination_signals(scmp_filter_ctx filter) {
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
        const scmp_arg_cmp signal_number[] = {
            {0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(signo), 0},  // signum
        };
        check(seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), 1,
                                     signal_number),
              "seccomp_rule_add_array()");
    }
    allow_signals_to(filter, getpid(), {SIGTERM, SIGHUP, SIGINT});
}

}  // namespace

void confine(pid_t command_group) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fatal("prctl(PR_SET_NO_NEW_PRIVS) failed: %s\n", strerror(errno));
    }
    filter_context filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)), seccomp_release);
    if (!filter) {
        fatal("seccomp_init() failed\n");
    }
    // A call made through another architecture's entry (int 0x80 on x86-64) fails the same.
    check(seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)),
          "seccomp_attr_set()");
    // A kernel's refusal is reported with the kernel's own error, not ECANCELED.
    check(seccomp_attr_set(filter.get(), SCMP_FLTATR_API_SYSRAWRC, 1), "seccomp_attr_set()");
    for (const allowed_call& call : allowed_calls) {
        if (call.number < 0) {
            continue;  // a call this architecture does not have
        }
        check(seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, call.number, 0, nullptr),
              "seccomp_rule_add_array()");
        check(seccomp_syscall_priority(filter.get(), call.number, call.rank),
              "seccomp_syscall_priority()");
    }
    for (const checked_call& call : checked_calls) {
        check(seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, call.number, call.count,
                                     call.arguments),
              "seccomp_rule_add_array()");
    }
    // The rsh: command's process group, asked to end and then killed at the shutdown, and
    // looked for in between (signal 0): kill is allowed for that group alone, so the confined
    // filter can signal no other process.
    if (command_group > 0) {
        allow_signals_to(filter.get(), -command_group, {SIGTERM, SIGKILL, 0});
    }
    allow_ending_by_termination_signals(filter.get());
    check(seccomp_load(filter.get()), "seccomp_load()");
}

#else

void confine(pid_t /*command_group*/) {}

#endif
