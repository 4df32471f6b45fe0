// The command form of the real program, "rsh:COMMAND": the command runs through /bin/sh with
// its standard input and output as the server's stream, and the filter waits for it at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/proc_status.h"
#include "e2e/support/without_pidfd.h"
#include "scratch_dir.h"
#include "support/filter_process.h"
#include "support/fixtures.h"

namespace e2e {
namespace {

using testlib::scratch_dir;
using wire_model::describe;
using wire_model::frame_of;
using wire_model::refusal_bytes;

namespace fs = std::filesystem;

// The text in single quotes for the shell.
std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

spawn_options filter_options(const std::string& command, const std::string& user = "alice",
                             std::vector<std::string> options = {}) {
    spawn_options spawn;
    spawn.args = std::move(options);
    spawn.args.push_back("rsh:" + command);
    spawn.args.push_back(user);
    return spawn;
}

const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});

TEST(E2eCommandTest, FramesGoBothWaysThroughTheCommand) {
    for (const char* command : {"cat", "exec cat", "cat | cat"}) {
        SCOPED_TRACE(command);
        filter_process filter(filter_options(command, "alice", {"--verbose"}));
        ASSERT_TRUE(filter.write_stdin(request));
        EXPECT_EQ(request, filter.read_stdout(request.size()));  // sent back by the command
        filter.close_stdin();
        exit_report r = filter.wait();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ("", r.out);
    }
}

// The project's scripted server behind the command form, inetd style: it checks what the
// filter relays and its answers reach the client; "ok" in a file says every step was met.
TEST(E2eCommandTest, ScriptedServerAsTheCommand) {
    scratch_dir dir;
    const std::string script =
        "expect func=user-info user=alice; send data=hi\\sthere func=client-Message; "
        "send func=release; expect func=release2; expect-eof";
    const std::string command = std::string(TARNWICK_PEER) + " server --stdio -e " +
                                quoted(script) + " && echo ok > " + dir.file("done");
    filter_process filter(filter_options(command));
    ASSERT_TRUE(filter.write_stdin(request));
    const std::string reply = frame_of({{"data", "hi there"}, {"func", "client-Message"}}) +
                              frame_of({{"func", "release"}});
    const std::string got = filter.read_stdout(reply.size());
    EXPECT_EQ(reply, got) << describe(got);
    ASSERT_TRUE(filter.write_stdin(frame_of({{"func", "release2"}})));
    filter.close_stdin();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);  // the peer reports a failed step here
    EXPECT_EQ("ok\n", dir.read("done"));
}

// Behind the command form, a refused user is answered as over TCP. The scripted server ends
// once it has its release2; the drain then waits for the client alone.
TEST(E2eCommandTest, RefusalThroughTheCommand) {
    scratch_dir dir;
    const std::string script =
        "expect func=user-help user=bob; send func=release; "
        "expect func=release2";
    const std::string command = std::string(TARNWICK_PEER) + " server --stdio -e " +
                                quoted(script) + " && echo ok > " + dir.file("done");
    filter_process filter(filter_options(command));
    ASSERT_TRUE(filter.write_stdin(frame_of({{"func", "user-info"}, {"user", "bob"}})));
    EXPECT_EQ(refusal_bytes(), filter.read_stdout(refusal_bytes().size()));
    EXPECT_TRUE(dir.wait_for("done"));
    EXPECT_TRUE(filter.still_running_after(milliseconds(100)));
    filter.close_stdin();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("ok\n", dir.read("done"));
}

// "rsh:" alone gives the shell an empty command: the server's stream ends at once, and so
// does the filter, although the client's stream is still open.
TEST(E2eCommandTest, EmptyCommandEndsAtOnce) {
    filter_process filter(filter_options("", "alice", {"--verbose"}));
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out);
}

// Only the first colon splits: "rsh:a:b" runs the command "a:b", found on the PATH here.
TEST(E2eCommandTest, ColonsBelongToTheCommand) {
    scratch_dir dir;
    dir.write("a:b", "#!/bin/sh\nprintf 'a:b' > " + dir.file("ran") + "\n", true);
    dir.write("a", "#!/bin/sh\nprintf 'a' > " + dir.file("ran") + "\n", true);
    dir.write("b", "#!/bin/sh\nprintf 'b' > " + dir.file("ran") + "\n", true);
    spawn_options options = filter_options("a:b");
    options.env = {"PATH=" + dir.file("") + ":/usr/bin:/bin"};
    filter_process filter(std::move(options));
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("a:b", dir.read("ran"));
}

struct shell_case {
    std::string command;  // OUT stands for a file of the scratch directory
    std::string out;      // what the file holds afterwards
};

// Quoting, pipes, redirections and variables are the shell's; the text goes to it unchanged.
TEST(E2eCommandTest, ShellSyntaxIsTheShells) {
    const shell_case cases[] = {
        {"printf '%s' 'two  blanks; semicolon' > OUT", "two  blanks; semicolon"},
        {R"(printf "%s|" "a b" c > OUT)", "a b|c|"},
        {"echo one | tr o O > OUT", "One\n"},
        {"echo \"$0\" > OUT", "sh\n"},
        {"X=a:b:c; echo ${X#a:} > OUT", "b:c\n"},
        {"false || echo fallback > OUT", "fallback\n"},
        {"{ echo out; echo err >&2; } 2>OUT >/dev/null", "err\n"},
        {"cat > OUT", request},  // the client's frame, through a redirection
    };
    for (const shell_case& c : cases) {
        SCOPED_TRACE(c.command);
        scratch_dir dir;
        std::string command = c.command;
        command.replace(command.find("OUT"), 3, dir.file("out"));
        filter_process filter(filter_options(command));
        if (c.out == request) {
            // Only a command that reads its input gets a frame: writing to one that has ended
            // would end the filter by SIGPIPE.
            ASSERT_TRUE(filter.write_stdin(request));
        }
        filter.close_stdin();
        exit_report r = filter.wait();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.out, dir.read("out"));
    }
}

// A command that ends, at once or after sending, ends the relay: the filter ends with status
// 0 while the client's stream is still open, whatever the command's own exit status.
TEST(E2eCommandTest, CommandThatEndsEndsTheRelay) {
    scratch_dir dir;
    const std::string reply = frame_of({{"func", "client-Message"}, {"data", "bye"}});
    dir.write("reply", reply);
    const std::vector<std::string> commands = {
        "true", "exit 7", "exit 127", "kill -9 $$", "/nonexistent/command 2>/dev/null",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        filter_process filter(filter_options(command));
        exit_report r = filter.wait();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out);
    }
    filter_process filter(filter_options("cat " + dir.file("reply") + "; exit 3"));
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(reply, r.out);
}

// The program ignores SIGPIPE itself, but its command gets the disposition the program was
// started with: a command that relies on the default action (a pipeline of its own, say) is
// ended by the signal as it would be without the program in between. The command shows its
// ignored signals (SigIgn, a mask with bit N-1 for signal N) on standard error.
TEST(E2eCommandTest, CommandGetsTheInheritedSigpipeDisposition) {
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE inherited ignored" : "SIGPIPE inherited at default");
        spawn_options options = filter_options("grep SigIgn /proc/self/status >&2");
        options.in_child = [ignored] { (void)signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL); };
        filter_process filter(std::move(options));
        exit_report r = filter.wait();
        EXPECT_EQ(0, r.status);
        unsigned long long mask = 0;
        ASSERT_EQ(1, std::sscanf(r.err.c_str(), "SigIgn: %llx", &mask)) << r.err;
        EXPECT_EQ(ignored, ((mask >> (SIGPIPE - 1)) & 1U) != 0) << r.err;
    }
}

// Each test here makes the test process the reaper of orphans below it: a command that the
// filter left without waiting for would become our child, so waitpid would find it.
class E2eCommandReapTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) {  // adopted orphans, if a check failed
        }
    }

    // Expects the process to be gone: reaped by its parent, not left to us.
    static void expect_reaped(pid_t pid) {
        ASSERT_GT(pid, 0);
        int status;
        EXPECT_EQ(-1, waitpid(pid, &status, WNOHANG)) << "the command was left behind";
        EXPECT_EQ(ECHILD, errno);
        EXPECT_EQ(-1, kill(pid, 0));
        EXPECT_EQ(ESRCH, errno);
    }
};

TEST_F(E2eCommandReapTest, CommandIsReapedWhenItEndsFirst) {
    scratch_dir dir;
    filter_process filter(filter_options("echo $$ > " + dir.file("pid")));
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    expect_reaped(std::atoi(dir.read("pid").c_str()));
}

TEST_F(E2eCommandReapTest, CommandIsReapedWhenTheClientEndsFirst) {
    scratch_dir dir;
    filter_process filter(filter_options("echo $$ > " + dir.file("pid") + "; exec cat"));
    ASSERT_TRUE(filter.write_stdin(request));
    EXPECT_EQ(request, filter.read_stdout(request.size()));
    filter.close_stdin();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    expect_reaped(std::atoi(dir.read("pid").c_str()));
}

// A command that does not read its input goes on after the filter has closed it: the filter
// waits for it (a second, before it ends it: below) and ends only after it. The command here
// waits for the test, reading a pipe it inherits as descriptor 5 (it also ends if the test
// goes away).
TEST_F(E2eCommandReapTest, FilterWaitsForACommandThatIgnoresTheEndOfItsInput) {
    scratch_dir dir;
    testlib::fd_pair release = testlib::make_pipe();
    unique_fd release_read = std::move(release.first);
    unique_fd release_write = std::move(release.second);
    spawn_options options = filter_options("echo $$ > " + dir.file("pid") + "; read x <&5");
    const int read_end = release_read.get();
    options.in_child = [read_end] { inherit_as(read_end, 5); };
    filter_process filter(std::move(options));
    release_read = unique_fd();
    ASSERT_TRUE(filter.write_stdin(request));
    filter.close_stdin();
    ASSERT_TRUE(dir.wait_for("pid"));  // the command has started (slowly under a wrapper)
    EXPECT_TRUE(filter.still_running_after(milliseconds(500)));
    const pid_t command = std::atoi(dir.read("pid").c_str());
    EXPECT_EQ(0, kill(command, 0));  // still there, waited for
    release_write = unique_fd();     // the command's read ends: so does the command
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    expect_reaped(command);
}

// The two ways the filter has of finding that the command has ended: through a process
// descriptor, or, where the system gives none, by looking for it at short intervals.
struct ending_path {
    const char* name;
    bool without_process_descriptors;
};
const ending_path ending_paths[] = {
    {"with a process descriptor", false},
    {"without process descriptors", true},
};

spawn_options on_path(spawn_options options, const ending_path& path) {
    if (path.without_process_descriptors) {
        options.in_child = [] {
            if (!refuse_process_descriptors()) {
                _exit(125);
            }
        };
    }
    return options;
}

// A command that has not ended a second after the filter's end (here the client's going) is
// asked to end (SIGTERM), and killed a second later if it has not: a command that never ends
// cannot keep the filter alive, whichever way the filter finds its end. Each writes its
// process ID first; one still there at the end is killed by it.
TEST_F(E2eCommandReapTest, CommandThatNeverEndsIsEnded) {
    struct never_ending {
        const char* what;
        const char* command;  // after the line that writes the process ID
        int signal;           // that ended it
    };
    const never_ending cases[] = {
        {"sleeps", "exec sleep 3600", SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; exec sleep 3600", SIGKILL},
    };
    for (const ending_path& path : ending_paths) {
        for (const never_ending& c : cases) {
            SCOPED_TRACE(std::string(path.name) + ": " + c.what);
            scratch_dir dir;
            filter_process filter(on_path(
                filter_options("exec 2>/dev/null; echo $$ > " + dir.file("pid") + "; " + c.command),
                path));
            ASSERT_TRUE(dir.wait_for("pid"));
            const pid_t command = std::atoi(dir.read("pid").c_str());
            ASSERT_TRUE(filter.write_stdin(request));
            filter.hang_up();
            exit_report r = filter.wait(milliseconds(filter_is_wrapped() ? 20000 : 10000));
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(0, r.status);
            EXPECT_GE(r.wall_seconds, c.signal == SIGTERM ? 1.0 : 2.0) << "ended before its time";
            if (r.timed_out && kill(command, 0) == 0) {
                (void)kill(command, SIGKILL);
            }
            expect_reaped(command);
        }
    }
}

// What became of a process of the command once the filter has ended: the signal that ended
// it when it is ours to reap (an orphan, adopted by the test), -1 when it is gone without
// that, 0 when it is still running after a while (long enough for a loaded machine).
int what_ended(pid_t pid) {
    const deadline until = deadline_after(milliseconds(5000));
    for (;;) {
        int status = 0;
        const pid_t found = waitpid(pid, &status, WNOHANG);
        if (found == pid) {
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        }
        if (found < 0 && kill(pid, 0) < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > until) {
            return 0;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// The command runs in a process group of its own, and the whole group is ended with it: the
// rest of a compound command, what the command left running in the background, and what
// ignores SIGTERM, in the time the command is given; not a process that left the group on
// purpose. The child writes its own process ID in "child", once it ignores SIGTERM or has left
// the group, so that the signal never comes before it is ready for it. The filter ends at the
// client's going (a command that holds its output open would otherwise be relayed for as long
// as the client reads).
TEST_F(E2eCommandReapTest, WholeGroupOfTheCommandIsEnded) {
    struct group_case {
        const char* what;
        const char* command;  // CHILD stands for the file the child's process ID goes to
        int ended_by;         // the signal that ended the child; 0: still running
        double at_least;      // seconds the filter takes at least
    };
    const group_case cases[] = {
        {"the rest of a compound command", "sh -c 'echo $$ > CHILD; exec sleep 300'; echo x",
         SIGTERM, 1.0},
        {"a compound command that ignores SIGTERM",
         "trap '' TERM; sh -c 'echo $$ > CHILD; exec sleep 300'; echo x", SIGKILL, 2.0},
        {"a background child of a shell that has ended",
         "sh -c 'echo $$ > CHILD; exec sleep 300' </dev/null >/dev/null 2>&1 & exec cat", SIGTERM,
         0},
        {"a background child that ignores SIGTERM",
         "sh -c 'trap \"\" TERM; echo $$ > CHILD; exec sleep 300' </dev/null >/dev/null 2>&1 & "
         "exec cat",
         SIGKILL, 1.0},
        {"a child that left the group",
         "setsid sh -c 'echo $$ > CHILD; exec sleep 300' </dev/null >/dev/null 2>&1 & exec cat", 0,
         0},
    };
    for (const ending_path& path : ending_paths) {
        for (const group_case& c : cases) {
            SCOPED_TRACE(std::string(path.name) + ": " + c.what);
            scratch_dir dir;
            std::string command = std::string("exec 2>/dev/null; ") + c.command;
            command.replace(command.find("CHILD"), 5, dir.file("child"));
            filter_process filter(on_path(filter_options(command), path));
            ASSERT_TRUE(dir.wait_for("child"));
            const pid_t child = std::atoi(dir.read("child").c_str());
            ASSERT_GT(child, 0);
            if (!filter_is_wrapped()) {
                // Once the filter waits for the client, it holds what it watches the command by.
                ASSERT_TRUE(wait_until_blocked_in_poll(filter.pid()));
                EXPECT_EQ(!path.without_process_descriptors,
                          holds_process_descriptor(filter.pid()));
            }
            ASSERT_TRUE(filter.write_stdin(request));
            filter.hang_up();
            exit_report r = filter.wait(milliseconds(filter_is_wrapped() ? 20000 : 10000));
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(0, r.status);
            EXPECT_GE(r.wall_seconds, c.at_least) << "ended before its time";
            const int ended = what_ended(child);
            if (c.ended_by == 0) {
                EXPECT_EQ(0, ended) << "a process outside the group was ended";
            } else {
                EXPECT_TRUE(ended == c.ended_by || ended == -1) << "ended by " << ended;
            }
            if (ended == 0) {
                (void)kill(child, SIGKILL);
                (void)waitpid(child, nullptr, 0);
            }
        }
    }
}

}  // namespace
}  // namespace e2e
