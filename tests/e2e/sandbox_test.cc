// The confinement of the real program: by the time it waits for the client's first byte it
// has no new privileges and a seccomp filter, over TCP and over rsh:, while the rsh: command
// itself runs unconfined; a filter stopped and continued while it waits goes on relaying; and
// without seccomp it does not run at all.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/proc_status.h"
#include "e2e/support/syslog_fixture.h"
#include "e2e/support/syslog_sink.h"
#include "e2e/support/tcp_session.h"
#include "support/build_kind.h"
#include "support/filter_process.h"
#include "support/fixtures.h"

namespace e2e {
namespace {

using wire_model::frame_of;
using wire_model::message;
using wire_model::refusal_bytes;
using wire_model::rewritten;

using wire_model::frame_of;
using wire_model::refusal_bytes;
using wire_model::rewritten;

const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});

// Why the filter's process cannot be looked at through /proc, if it cannot: under
// TARNWICK_WRAPPER the child is the wrapper's process (strace's, say), not the filter's.
constexpr const char* wrapped = "the filter runs under TARNWICK_WRAPPER";

// The filter with its server's stream open, either a loopback TCP server played by the test
// or "rsh:exec cat", which sends every frame back.
class session {
  public:
    explicit session(bool over_tcp) {
        if (over_tcp) {
            tcp_ = std::make_unique<tcp_session>("alice", std::vector<std::string>{});
        } else {
            spawn_options options;
            options.args = {"rsh:exec cat", "alice"};
            command_ = std::make_unique<filter_process>(std::move(options));
        }
    }

    [[nodiscard]] bool ready() const { return !tcp_ || static_cast<bool>(tcp_->server); }
    filter_process& filter() { return tcp_ ? tcp_->filter : *command_; }

    // Sends a request and expects it relayed: at the server, or back from cat.
    void expect_relayed() {
        ASSERT_TRUE(filter().write_stdin(request));
        if (tcp_) {
            EXPECT_EQ(request, tcp_->server.receive(request.size()));
        } else {
            EXPECT_EQ(request, filter().read_stdout(request.size()));
        }
    }

    // Ends the client's stream and expects the filter to end with status 0, silent: once the
    // TCP server, which the end is passed on to, has closed; once cat has.
    void expect_clean_end() {
        exit_report r = tcp_ ? tcp_->end() : (filter().close_stdin(), filter().wait());
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
    }

  private:
    std::unique_ptr<tcp_session> tcp_;
    std::unique_ptr<filter_process> command_;
};

class E2eSandboxTest : public ::testing::TestWithParam<bool> {};

// Once the server's stream is open, and before the client has sent anything, the filter
// is confined: one seccomp filter more than it was started with, no new privileges.
TEST_P(E2eSandboxTest, ConfinedBeforeTheFirstClientByte) {
    if (!sandbox_built_in) {
        GTEST_SKIP() << "built without the sandbox (TARNWICK_SANDBOX=OFF)";
    }
    if (filter_is_wrapped()) {
        GTEST_SKIP() << wrapped;
    }
    session s(GetParam());
    ASSERT_TRUE(s.ready());
    pid_t pid = s.filter().pid();
    ASSERT_TRUE(wait_until_blocked_in_poll(pid)) << "the filter never waited for input";
    EXPECT_EQ("2", status_field(pid, "Seccomp").value_or("none"));
    EXPECT_EQ("1", status_field(pid, "NoNewPrivs").value_or("none"));
    if (std::optional<std::string> ours = status_field("self", "Seccomp_filters")) {
        EXPECT_EQ(std::to_string(std::atoi(ours->c_str()) + 1),
                  status_field(pid, "Seccomp_filters").value_or("none"));
    }
    s.expect_relayed();
    s.expect_clean_end();
}

// A stop and continue while the filter waits in poll interrupts the wait; the kernel resumes
// it through restart_syscall, and the filter relays as before.
TEST_P(E2eSandboxTest, StoppedAndContinuedWhileWaiting) {
    if (filter_is_wrapped()) {
        GTEST_SKIP() << wrapped;
    }
    session s(GetParam());
    ASSERT_TRUE(s.ready());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(wait_until_blocked_in_poll(s.filter().pid()));
        ASSERT_TRUE(s.filter().stop());
        s.filter().resume();
        s.expect_relayed();
        if (HasFailure()) {
            return;
        }
    }
    s.expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(TcpAndCommand, E2eSandboxTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Tcp" : "Command";
                         });

// The rsh: command is started before the confinement and does not share it: it has the
// test's own seccomp filters and privileges, not the filter's.
TEST(E2eSandboxCommandTest, CommandIsNotConfined) {
    if (filter_is_wrapped()) {
        GTEST_SKIP() << wrapped;
    }
    session s(false);
    pid_t pid = s.filter().pid();
    ASSERT_TRUE(wait_until_blocked_in_poll(pid));
    std::vector<std::string> commands = children_of(pid);
    ASSERT_EQ(1U, commands.size());
    for (const char* field : {"Seccomp", "Seccomp_filters", "NoNewPrivs"}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(status_field("self", field), status_field(commands[0], field));
    }
    s.expect_relayed();
    s.expect_clean_end();
}

// The --syslog records under the sandbox, with the test's own log as /dev/log.
class E2eSandboxSyslogTest : public with_syslog_sink {};

// The records' timestamps are in the time zone that TZ names, although the C library reads
// the zone's file lazily and no file can be opened once the filter is confined.
TEST_F(E2eSandboxSyslogTest, RecordTimesInTheLocalZone) {
    const char* zone_file = "/usr/share/zoneinfo/Etc/GMT-14";  // UTC+14, no summer time
    if (access(zone_file, R_OK) != 0) {
        GTEST_SKIP() << zone_file << " is not installed (Debian: tzdata)";
    }
    spawn_options options;
    options.args = {"--syslog", "rsh:exec cat", "alice"};
    options.env = {"TZ=:Etc/GMT-14"};
    options.in_child = sink().in_child();
    const time_t before = time(nullptr);
    filter_process filter(std::move(options));
    filter.close_stdin();
    exit_report r = filter.wait();
    const time_t after = time(nullptr);
    EXPECT_EQ(0, r.status);
    // "Mmm dd hh:mm:ss" as syslog(3) writes it, for every second the filter ran.
    std::set<std::string> stamps;
    for (time_t t = before; t <= after; ++t) {
        const time_t there = t + time_t{14} * 3600;
        std::tm tm{};
        char stamp[32];
        (void)gmtime_r(&there, &tm);
        stamps.insert(std::string(stamp, std::strftime(stamp, sizeof stamp, "%b %e %T", &tm)));
    }
    std::vector<std::string> datagrams = sink().take();
    ASSERT_EQ(1U, datagrams.size());  // the end record
    const size_t start = datagrams[0].find('>') + 1;
    EXPECT_EQ(1U, stamps.count(datagrams[0].substr(start, 15))) << datagrams[0];
}

// A log daemon that restarts while the filter runs costs the records, never the connection:
// the audit log keeps the socket it connected before the confinement, and the relay and the
// refusal go on.
TEST_F(E2eSandboxSyslogTest, RestartedLogCostsOnlyRecords) {
    if (filter_is_wrapped()) {
        GTEST_SKIP() << wrapped;
    }
    tcp_session s("alice", {"--syslog"}, sink().in_child());
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(wait_until_blocked_in_poll(s.filter.pid()));
    sink().restart();
    const message refused = {{"func", "user-info"}, {"user", "bob"}};
    ASSERT_TRUE(s.filter.write_stdin(frame_of(refused)));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    EXPECT_EQ(frame_of(rewritten(refused)), s.server.receive(frame_of(rewritten(refused)).size()));
    s.filter.close_stdin();
    exit_report r = s.filter.wait();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(std::vector<std::string>{}, sink().take()) << "the filter reached the restarted log";
}

#if defined(__x86_64__)
// In the child, before the filter runs: a kernel without seccomp filters, as the filter sees
// it (the seccomp call unknown, prctl's PR_SET_SECCOMP refused). Raw BPF, set up in advance:
// only async-signal-safe calls in the child.
struct sock_filter no_seccomp_program[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

void without_seccomp() {
    struct sock_fprog program {
        static_cast<unsigned short>(std::size(no_seccomp_program)), no_seccomp_program
    };
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(126);
    }
}

// Where the sandbox cannot be had, the filter does not run unconfined: it ends with status
// 1 and relays nothing.
TEST(E2eSandboxFailureTest, NoSeccompMeansNoRelay) {
    if (!sandbox_built_in) {
        GTEST_SKIP() << "built without the sandbox (TARNWICK_SANDBOX=OFF)";
    }
    tcp_session s("alice", {"--verbose"}, without_seccomp);
    ASSERT_TRUE(s.server);
    (void)s.filter.write_stdin(request);
    s.filter.close_stdin();
    exit_report r = s.filter.wait();
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.err.starts_with("seccomp_load() failed: ")) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", s.server.receive_all());
}
#endif

}  // namespace
}  // namespace e2e
