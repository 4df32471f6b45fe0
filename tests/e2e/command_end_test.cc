// The rsh: command's process group is ended however the real program ends: at the end of the
// client's stream, at a fatal exit (a malformed client message, memory that cannot be had),
// on SIGTERM, SIGHUP or SIGINT, and on a SIGHUP to the filter's own process group, which the
// command is not in; as root and as an unprivileged user. And a process that is not the
// command's is never signalled, even when whoever starts the filter leaves SIGCHLD ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/reachable_copy.h"
#include "e2e/support/tcp_session.h"
#include "support/build_kind.h"
#include "support/filter_process.h"
#include "wire_model.h"

namespace e2e {
namespace {

using wire_model::frame_of;

const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});

// Two members of the command's group in the background, the second ignoring SIGTERM, their
// process IDs on standard error, and then cat as the shell itself. The second one names
// itself once its trap is set, so that no signal can reach it before.
const std::string command_with_members =
    "sleep 300 </dev/null >/dev/null 2>&1 & "
    "sh -c 'trap \"\" TERM; echo \"members $0 $$\" >&2; exec sleep 300 2>/dev/null' $! "
    "</dev/null >/dev/null & exec cat";

// The way a row ends the filter, once it relays.
enum class ending { client_stream, malformed_frame, memory, signal, signal_to_its_group };

struct end_case {
    const char* what;
    ending how;
    int signo;  // the signal sent, or 0
};

const end_case end_cases[] = {
    {"the end of the client's stream", ending::client_stream, 0},
    {"a malformed client frame", ending::malformed_frame, 0},
    {"SIGTERM", ending::signal, SIGTERM},
    {"SIGHUP", ending::signal, SIGHUP},
    {"SIGINT", ending::signal, SIGINT},
    {"SIGHUP to the filter's process group", ending::signal_to_its_group, SIGHUP},
};

const end_case memory_case = {"memory that cannot be had", ending::memory, 0};

// In the child: the filter leads a process group of its own (a session's, as under sshd),
// with at most 512 MiB of address space for the memory row, and runs as nobody for the
// unprivileged rows (only root can get there).
std::function<void()> prepare_child(const end_case& c, bool unprivileged) {
    return [how = c.how, unprivileged] {
        if (how == ending::memory) {
            const rlimit limit{512UL << 20, 512UL << 20};
            (void)setrlimit(RLIMIT_AS, &limit);
        }
        (void)setpgid(0, 0);
        if (unprivileged && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(98);
        }
    };
}

// A row's filter and what its command reported.
struct running_row {
    const end_case* c = nullptr;
    std::unique_ptr<filter_process> filter;
    std::vector<pid_t> members;  // the plain one, then the one that ignores SIGTERM
};

// The process IDs of the "members A B" line on standard error, once it has come.
std::vector<pid_t> members_reported(filter_process& filter) {
    const deadline until = deadline_after(milliseconds(filter_is_wrapped() ? 20000 : 5000));
    std::string err;
    while ((err = filter.stderr_so_far()).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::istringstream words(err);
    std::string word;
    std::vector<pid_t> pids;
    pid_t pid = 0;
    if (words >> word && word == "members") {
        while (pids.size() < 2 && words >> pid) {
            pids.push_back(pid);
        }
    }
    return pids;
}

void end_the_filter(running_row& row) {
    switch (row.c->how) {
        case ending::client_stream:
            row.filter->close_stdin();
            break;
        case ending::malformed_frame:
            (void)row.filter->write_stdin(wire_model::frame_with_payload(
                std::string("user\0", 5) + wire_model::length_bytes(3) + "abcX"));
            break;
        case ending::memory:
            // A length word of 1 GiB, more than the address space holds.
            (void)row.filter->write_stdin(std::string("\x40\x00\x00\x00\x40", 5) + "payload");
            break;
        case ending::signal:
            (void)kill(row.filter->pid(), row.c->signo);
            break;
        case ending::signal_to_its_group:
            (void)kill(-row.filter->pid(), row.c->signo);
            break;
    }
}

// Each test makes the test process the reaper of orphans below it: the members of a command
// whose shell has ended become our children, so that how each one ended can be seen.
class E2eCommandEndTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) {  // adopted orphans, if a check failed
        }
    }

    // Runs the rows at once: each filter started against the command, a request relayed,
    // then ended the row's way. By the time the filter has ended, within twice the command's
    // grace time (and some, for a loaded machine), both members of its group must have ended:
    // the plain one by SIGTERM, the one that ignores it by SIGKILL.
    static void expect_whole_group_ended(const std::vector<const end_case*>& cases) {
        const bool unprivileged = GetParam();
        std::optional<reachable_copy> copy;  // outlives the filters it runs
        if (unprivileged) {
            // nobody may be unable to enter the build tree: it runs a copy of the filter.
            copy.emplace(TARNWICK_BINARY);
            ASSERT_FALSE(copy->path().empty());
        }
        std::vector<running_row> rows;
        for (const end_case* c : cases) {
            spawn_options options;
            options.args = {"rsh:" + command_with_members, "alice"};
            if (copy) {
                options.program = copy->path();
            }
            options.in_child = prepare_child(*c, unprivileged);
            rows.push_back({c, std::make_unique<filter_process>(std::move(options)), {}});
        }
        for (running_row& row : rows) {
            SCOPED_TRACE(row.c->what);
            ASSERT_TRUE(row.filter->write_stdin(request));
            ASSERT_EQ(request, row.filter->read_stdout(request.size()));  // the filter relays
            row.members = members_reported(*row.filter);
            ASSERT_EQ(2U, row.members.size()) << row.filter->stderr_so_far();
        }
        for (running_row& row : rows) {
            end_the_filter(row);
        }
        const milliseconds bound(filter_is_wrapped() ? 20000 : 10000);
        for (running_row& row : rows) {
            SCOPED_TRACE(row.c->what);
            const exit_report r = row.filter->wait(bound);
            EXPECT_FALSE(r.timed_out);
            switch (row.c->how) {
                case ending::client_stream:
                    EXPECT_TRUE(r.exited && r.status == 0)
                        << testlib::describe_wait_status(r.wait_status);
                    break;
                case ending::malformed_frame:
                case ending::memory:
                    EXPECT_TRUE(r.exited && r.status == 1)
                        << testlib::describe_wait_status(r.wait_status);
                    break;
                case ending::signal:
                case ending::signal_to_its_group:
                    // Ended by the signal, as it would have been at once, but after the group.
                    EXPECT_EQ(row.c->signo, r.signal)
                        << testlib::describe_wait_status(r.wait_status);
                    break;
            }
            const int by[] = {SIGTERM, SIGKILL};
            for (size_t i = 0; i < row.members.size(); ++i) {
                // A signal is sent before the filter ends, but its target may take a moment
                // longer to die: a short wait, far below the members' 300 s of sleep.
                int status = 0;
                pid_t found = 0;
                const deadline dying = deadline_after(milliseconds(2000));
                while ((found = waitpid(row.members[i], &status, WNOHANG)) == 0 &&
                       std::chrono::steady_clock::now() < dying) {
                    std::this_thread::sleep_for(milliseconds(10));
                }
                EXPECT_EQ(row.members[i], found)
                    << "member " << i << " was still running after the filter had ended";
                if (found == row.members[i]) {
                    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == by[i])
                        << "member " << i << ": " << testlib::describe_wait_status(status);
                } else {
                    (void)kill(row.members[i], SIGKILL);
                    (void)waitpid(row.members[i], nullptr, 0);
                }
            }
        }
    }

    // Why the rows cannot run as this user, or nothing.
    static std::optional<std::string> cannot_run() {
        if (!GetParam()) {
            return std::nullopt;
        }
        if (geteuid() != 0) {
            return "only root can run the filter as nobody";
        }
        if (filter_is_wrapped()) {
            return "the wrapper's own files (valgrind's logs) are not for nobody to write";
        }
        return std::nullopt;
    }
};

TEST_P(E2eCommandEndTest, WholeGroupEndedHoweverTheFilterEnds) {
    if (const std::optional<std::string> why = cannot_run()) {
        GTEST_SKIP() << *why;
    }
    std::vector<const end_case*> cases;
    for (const end_case& c : end_cases) {
        cases.push_back(&c);
    }
    expect_whole_group_ended(cases);
}

TEST_P(E2eCommandEndTest, WholeGroupEndedWhenMemoryCannotBeHad) {
    if (const std::optional<std::string> why = cannot_run()) {
        GTEST_SKIP() << *why;
    }
    if (built_with_asan) {
        GTEST_SKIP() << "an address-space limit cannot hold under AddressSanitizer";
    }
    expect_whole_group_ended({&memory_case});
}

INSTANTIATE_TEST_SUITE_P(RootAndNobody, E2eCommandEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Unprivileged" : "Root";
                         });

// A termination signal that whoever starts the filter ignores (nohup, a background job of a
// shell) stays ignored: the filter goes on relaying, and its command inherits the signal
// ignored, as before. The command shows its ignored signals (SigIgn, a mask with bit N-1 for
// signal N) on standard error.
TEST(E2eCommandEndSignalTest, InheritedIgnoredTerminationSignalStaysIgnored) {
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        spawn_options options;
        options.args = {"rsh:grep SigIgn /proc/self/status >&2; exec cat", "alice"};
        options.in_child = [signo] { (void)signal(signo, SIG_IGN); };
        filter_process filter(std::move(options));
        ASSERT_TRUE(filter.write_stdin(request));
        ASSERT_EQ(request, filter.read_stdout(request.size()));
        ASSERT_EQ(0, kill(filter.pid(), signo));
        ASSERT_TRUE(filter.write_stdin(request));
        EXPECT_EQ(request, filter.read_stdout(request.size()));  // still relaying
        filter.close_stdin();
        const exit_report r = filter.wait();
        EXPECT_TRUE(r.exited && r.status == 0) << testlib::describe_wait_status(r.wait_status);
        unsigned long long mask = 0;
        ASSERT_EQ(1, std::sscanf(r.err.c_str(), "SigIgn: %llx", &mask)) << r.err;
        EXPECT_NE(0U, (mask >> (signo - 1)) & 1U) << r.err;
    }
}

// Without a command, SIGTERM, SIGHUP and SIGINT end the confined filter by the signal, as they
// did before it handled them: its action set back to the default and the signal raised again
// are allowed by the sandbox (else it would end with status 128 + the signal's number).
TEST(E2eCommandEndSignalTest, SignalEndsAFilterWithoutCommandBySignal) {
    for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        tcp_session s("alice", {});
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.filter.write_stdin(request));
        ASSERT_EQ(request, s.server.receive(request.size()));  // relaying, confined
        ASSERT_EQ(0, kill(s.filter.pid(), signo));
        const exit_report r = s.filter.wait();
        EXPECT_EQ(signo, r.signal) << testlib::describe_wait_status(r.wait_status);
    }
}

// What the scenario in the PID namespace says, by its exit status.
constexpr int squatter_survived = 0;
constexpr int squatter_ended = 1;
constexpr int scenario_not_set_up = 2;

// Writes what a scenario in a child has to say for the test to show.
void say_on(int report, const std::string& text) {
    if (write(report, text.data(), text.size()) < 0) {
        _exit(scenario_not_set_up);
    }
}

// Reads from fd until the text holds end, or the deadline.
bool read_until(int fd, std::string& text, std::string_view end, deadline until) {
    while (text.find(end) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The first process of a PID namespace of its own: starts the filter with SIGCHLD ignored,
// against a shell that prints its process ID and leaves a cat of its input in a session of its
// own, so that the relay goes on after the shell has ended; then tries for two seconds to make
// a process with the shell's ID (the next ID a fork gets is set through ns_last_pid) that leads
// a group of that ID; ends the filter by the end of its client's stream, and says whether such
// a process was made and survived.
int take_the_group_id_while_the_filter_runs(int report) {
    auto say = [report](const std::string& text) { say_on(report, text); };
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        say("pipe2 failed");
        return scenario_not_set_up;
    }
    const std::string server = "rsh:echo $$ >&2; exec 3<&0; setsid cat <&3 3<&- & exit 0";
    const pid_t filter = fork();
    if (filter == 0) {
        (void)signal(SIGCHLD, SIG_IGN);  // as whoever starts the filter may leave it
        (void)dup2(in[0], 0);
        (void)dup2(out[1], 1);
        (void)dup2(err[1], 2);
        execl(TARNWICK_BINARY, TARNWICK_BINARY, server.c_str(), "alice",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    (void)close(in[0]);
    (void)close(out[1]);
    (void)close(err[1]);
    const deadline setup = deadline_after(milliseconds(10000));
    std::string echoed;
    std::string shell_line;
    if (write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !read_until(out[0], echoed, request, setup) ||
        !read_until(err[0], shell_line, "\n", setup)) {
        say("the filter did not relay through the command");
        return scenario_not_set_up;
    }
    const pid_t shell = std::atoi(shell_line.c_str());
    pid_t squatter = -1;
    const deadline tries = deadline_after(milliseconds(2000));
    while (squatter != shell && std::chrono::steady_clock::now() < tries) {
        const int last_pid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        const std::string before = std::to_string(shell - 1);
        const bool set = last_pid >= 0 && write(last_pid, before.data(), before.size()) ==
                                              static_cast<ssize_t>(before.size());
        if (last_pid >= 0) {
            (void)close(last_pid);
        }
        if (!set) {
            say(std::string("ns_last_pid cannot be set: ") + std::strerror(errno));
            return scenario_not_set_up;
        }
        squatter = fork();
        if (squatter == 0) {
            // Holds nothing of the filter's: the end of its client's stream is the test's.
            for (int fd : {in[1], out[0], err[0], report}) {
                (void)close(fd);
            }
            (void)setpgid(0, 0);
            for (;;) {
                (void)pause();
            }
        }
        if (squatter != shell) {
            (void)kill(squatter, SIGKILL);
            (void)waitpid(squatter, nullptr, 0);
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    (void)close(in[1]);  // the client's stream ends: so does the filter
    int status = 0;
    const deadline until = deadline_after(milliseconds(10000));
    while (waitpid(filter, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    if (squatter != shell) {
        say("no process could take the group's ID while the filter ran");
        return squatter_survived;
    }
    const pid_t found = waitpid(squatter, &status, WNOHANG);
    if (found == squatter) {
        say("the process that took the group's ID was ended: " +
            testlib::describe_wait_status(status));
        return squatter_ended;
    }
    (void)kill(squatter, SIGKILL);
    (void)waitpid(squatter, nullptr, 0);
    say("the process that took the group's ID survived");
    return squatter_survived;
}

// SIGCHLD left ignored by whoever starts the filter would have the system reap the command's
// shell as soon as it ends; its ID, and the group's, would be free for another process while
// the filter still signals the group at its end. The filter sets SIGCHLD back to its default:
// the shell is kept until the filter has signalled the group and reaped it. Shown in a PID
// namespace of the test's own, where the next process ID can be chosen.
TEST(E2eCommandEndPidTest, ProcessThatTakesTheGroupIdAfterTheShellSurvives) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a PID namespace of its own needs root";
    }
    testlib::fd_pair report = testlib::make_pipe();
    const int report_write = report.second.get();
    testlib::launch how;
    how.body = [report_write]() -> int {
        if (unshare(CLONE_NEWPID) != 0) {
            const std::string why =
                std::string("unshare(CLONE_NEWPID) failed: ") + std::strerror(errno);
            say_on(report_write, why);
            return 77;
        }
        const pid_t first = fork();
        if (first == 0) {
            _exit(take_the_group_id_while_the_filter_runs(report_write));
        }
        int status = 0;
        (void)waitpid(first, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : scenario_not_set_up;
    };
    testlib::child_process scenario(how);
    report.second = unique_fd();
    const exit_report r = scenario.wait(milliseconds(30000));
    std::string said;
    (void)read_until(report.first.get(), said, std::string_view("\x01", 1),
                     deadline_after(milliseconds(100)));
    if (r.exited && (r.status == 77 || r.status == scenario_not_set_up)) {
        GTEST_SKIP() << said;
    }
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited && r.status == squatter_survived) << said;
}

}  // namespace
}  // namespace e2e
