// Many filters of one unprivileged account at once, each on three pipes the account made (as
// sshd's session makes them for a gateway account), under a soft limit of pipe pages
// (fs.pipe-user-pages-soft) lowered for the test so that the pipes as made would not fit in
// it: idle, the filters give their pipes back and a new pipe of the account gets the default
// size; while a few of them move bulk, their pipes grow and a canary process of the account
// that keeps making pipes never gets a small one.
//
// The limit is machine-wide: these cases run alone (RUN_SERIAL, label pipe-limit), each for a
// few seconds, and the value is given back in every case (see lowered_soft_limit). The account
// is a user ID of the test's own. Root only; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/reachable_copy.h"
#include "support/filter_process.h"
#include "support/pipe_account_user.h"
#include "wire_model.h"

namespace e2e {
namespace {

using steady = std::chrono::steady_clock;

constexpr size_t lowered_limit = 4096;  // pages: 100 filters' 300 pipes as made need 4,800
constexpr int filter_count = 100;
constexpr int default_pipe = 64 * 1024;
constexpr int idle_pipe = 8 * 1024;
constexpr int grown_pipe = 1024 * 1024;

int pipe_size(int fd) {
    return fcntl(fd, F_GETPIPE_SZ);
}

// The size of a pipe the account makes now.
int new_pipe_size() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    const int size = pipe_size(ends[0]);
    (void)close(ends[0]);
    (void)close(ends[1]);
    return size;
}

// One filter as the account's session runs it: the client's ends of its three pipes and the
// server's end of its connection.
struct session {
    unique_fd to_filter;    // its standard input's write end
    unique_fd from_filter;  // its standard output's read end
    unique_fd errors;       // its standard error's read end
    unique_fd at_server;
    pid_t pid = -1;
};

// A canary of the account: a process that makes pipes one after another until it is told to
// stop, and counts those that came out smaller than the default.
class canary {
  public:
    canary() {
        int stop[2];
        int report[2];
        if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            (void)close(stop[1]);
            (void)close(report[0]);
            long made = 0;
            long small = 0;
            pollfd p{stop[0], POLLIN, 0};
            while (poll(&p, 1, 0) == 0) {
                const int size = new_pipe_size();
                ++made;
                small += size < default_pipe ? 1 : 0;
            }
            const std::string counts = std::to_string(made) + " " + std::to_string(small);
            (void)!write(report[1], counts.data(), counts.size());
            _exit(0);
        }
        (void)close(stop[0]);
        (void)close(report[1]);
        stop_ = unique_fd(stop[1]);
        report_ = unique_fd(report[0]);
    }

    // Stops it: the pipes it made and how many of them were small.
    std::pair<long, long> stop() {
        stop_ = unique_fd();
        char text[64] = {};
        const ssize_t n = read(report_.get(), text, sizeof text - 1);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        long made = -1;
        long small = -1;
        if (n > 0) {
            (void)std::sscanf(text, "%ld %ld", &made, &small);
        }
        return {made, small};
    }

  private:
    pid_t pid_ = -1;
    unique_fd stop_;
    unique_fd report_;
};

// The account's filters: started against a listener of its own on 127.0.0.1, every
// connection accepted.
class account_sessions {
  public:
    explicit account_sessions(const std::string& program) {
        listener_ = unique_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            listen(listener_.get(), 1024) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
            error_ = "no listener";
            return;
        }
        const std::string server = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
        for (int i = 0; i < filter_count && error_.empty(); ++i) {
            start(program, server);
        }
    }

    ~account_sessions() {
        for (session& s : sessions_) {
            s.to_filter = unique_fd();
            s.from_filter = unique_fd();
            s.errors = unique_fd();
            s.at_server = unique_fd();
        }
        for (session& s : sessions_) {
            int status = 0;
            (void)waitpid(s.pid, &status, 0);
        }
    }
    account_sessions(const account_sessions&) = delete;
    account_sessions& operator=(const account_sessions&) = delete;

    [[nodiscard]] const std::string& error() const { return error_; }
    std::vector<session>& all() { return sessions_; }

    // Whether every filter's three pipes have been given back, within the bound.
    bool all_idle_within(std::chrono::milliseconds bound, int busy = 0) {
        const auto until = steady::now() + bound;
        for (;;) {
            int held = 0;
            for (auto i = static_cast<size_t>(busy); i < sessions_.size(); ++i) {
                const session& s = sessions_[i];
                held += pipe_size(s.to_filter.get()) > idle_pipe ? 1 : 0;
                held += pipe_size(s.from_filter.get()) > idle_pipe ? 1 : 0;
                held += pipe_size(s.errors.get()) > idle_pipe ? 1 : 0;
            }
            if (held == 0) {
                return true;
            }
            if (steady::now() >= until) {
                (void)std::fprintf(stderr, "%d pipes not given back\n", held);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The pages of every pipe the account's filters hold.
    long pages() {
        long bytes = 0;
        for (const session& s : sessions_) {
            for (int fd : {s.to_filter.get(), s.from_filter.get(), s.errors.get()}) {
                bytes += pipe_size(fd);
            }
        }
        return bytes / 4096;
    }

    // The first `busy` filters move bulk both ways for a while: 64 KiB client messages, the
    // server echoing what reaches it, the client draining the echo.
    void move_bulk(int busy, std::chrono::milliseconds how_long) {
        const std::string frame = wire_model::frame_of(
            {{"user", "alice"}, {"func", "bulk"}, {"data", std::string(size_t{64} * 1024, 'b')}});
        std::string stream;
        for (int i = 0; i < 16; ++i) {
            stream += frame;
        }
        std::vector<size_t> sent(static_cast<size_t>(busy));
        std::vector<std::string> echo(static_cast<size_t>(busy));
        for (int i = 0; i < busy; ++i) {
            session& s = sessions_[static_cast<size_t>(i)];
            for (int fd : {s.to_filter.get(), s.from_filter.get(), s.at_server.get()}) {
                (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            }
        }
        std::vector<char> sink(size_t{1} << 20);
        const auto until = steady::now() + how_long;
        std::vector<pollfd> fds;
        while (steady::now() < until) {
            fds.clear();
            for (int i = 0; i < busy; ++i) {
                const session& s = sessions_[static_cast<size_t>(i)];
                const auto pending = echo[static_cast<size_t>(i)].empty() ? 0 : POLLOUT;
                fds.push_back({s.to_filter.get(), POLLOUT, 0});
                fds.push_back({s.at_server.get(), static_cast<short>(POLLIN | pending), 0});
                fds.push_back({s.from_filter.get(), POLLIN, 0});
            }
            (void)poll(fds.data(), fds.size(), 100);
            for (int i = 0; i < busy; ++i) {
                session& s = sessions_[static_cast<size_t>(i)];
                size_t& at = sent[static_cast<size_t>(i)];
                std::string& owed = echo[static_cast<size_t>(i)];
                const size_t offset = at % stream.size();
                const ssize_t n =
                    write(s.to_filter.get(), stream.data() + offset, stream.size() - offset);
                at += n > 0 ? static_cast<size_t>(n) : 0;
                if (owed.size() < (size_t{4} << 20)) {
                    const ssize_t got = read(s.at_server.get(), sink.data(), sink.size());
                    if (got > 0) {
                        owed.append(sink.data(), static_cast<size_t>(got));
                    }
                }
                if (!owed.empty()) {
                    const ssize_t m = write(s.at_server.get(), owed.data(), owed.size());
                    if (m > 0) {
                        owed.erase(0, static_cast<size_t>(m));
                    }
                }
                while (read(s.from_filter.get(), sink.data(), sink.size()) > 0) {
                }
            }
        }
    }

  private:
    void start(const std::string& program, const std::string& server) {
        int in[2];
        int out[2];
        int err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            error_ = "pipe2 failed";
            return;
        }
        session s;
        s.pid = fork();
        if (s.pid == 0) {
            (void)dup2(in[0], 0);
            (void)dup2(out[1], 1);
            (void)dup2(err[1], 2);
            execl(program.c_str(), program.c_str(), server.c_str(), "alice",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        (void)close(in[0]);
        (void)close(out[1]);
        (void)close(err[1]);
        s.to_filter = unique_fd(in[1]);
        s.from_filter = unique_fd(out[0]);
        s.errors = unique_fd(err[0]);
        pollfd p{listener_.get(), POLLIN, 0};
        if (s.pid < 0 || poll(&p, 1, 10000) != 1) {
            error_ = "a filter did not connect";
        } else {
            s.at_server = unique_fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        sessions_.push_back(std::move(s));
    }

    unique_fd listener_;
    std::vector<session> sessions_;
    std::string error_;
};

// What a case needs before its body runs as the account: root, a copy of the filter the
// account can run, the soft limit lowered for the case (given back however it ends).
class E2ePipeLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "lowering fs.pipe-user-pages-soft and running the filters as an "
                            "account of the test's own need root";
        }
        if (filter_is_wrapped()) {
            GTEST_SKIP() << "100 filters under a wrapper (valgrind) outlast the lowered limit's "
                            "bound";
        }
        copy_ = std::make_unique<reachable_copy>(TARNWICK_BINARY);
        ASSERT_FALSE(copy_->path().empty());
        limit_ = std::make_unique<pipe_support::lowered_soft_limit>(lowered_limit,
                                                                    std::chrono::seconds(40));
        if (!limit_->set()) {
            GTEST_SKIP() << limit_->error();
        }
    }
    void TearDown() override { limit_.reset(); }

    std::unique_ptr<reachable_copy> copy_;
    std::unique_ptr<pipe_support::lowered_soft_limit> limit_;
};

// Raises the open-file limit to its hard limit: 100 filters' descriptors.
void room_for_descriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
}

TEST_F(E2ePipeLimitTest, IdleFiltersLeaveANewPipeItsDefaultSize) {
    const std::string program = copy_->path();
    pipe_support::run_in_own_account([&program] {
        room_for_descriptors();
        bool failed = false;
        account_sessions filters(program);
        if (!filters.error().empty()) {
            (void)std::fprintf(stderr, "%s\n", filters.error().c_str());
            return 1;
        }
        PIPE_CHILD_EXPECT(filters.all_idle_within(std::chrono::milliseconds(5000)));
        const long pages = filters.pages();
        PIPE_CHILD_EXPECT(pages <= long{filter_count} * 3 * 2);
        const int size = new_pipe_size();
        PIPE_CHILD_EXPECT(size == default_pipe);
        if (failed) {
            (void)std::fprintf(stderr, "the filters hold %ld pages; a new pipe gets %d bytes\n",
                               pages, size);
        }
        return failed ? 1 : 0;
    });
}

TEST_F(E2ePipeLimitTest, ACanarySeesNoSmallPipeWhileFiltersProbeAndGrow) {
    const std::string program = copy_->path();
    pipe_support::run_in_own_account([&program] {
        room_for_descriptors();
        bool failed = false;
        account_sessions filters(program);
        if (!filters.error().empty()) {
            (void)std::fprintf(stderr, "%s\n", filters.error().c_str());
            return 1;
        }
        PIPE_CHILD_EXPECT(filters.all_idle_within(std::chrono::milliseconds(5000)));
        constexpr int busy = 4;
        canary watching;
        filters.move_bulk(busy, std::chrono::milliseconds(2000));
        const auto [made, small] = watching.stop();
        PIPE_CHILD_EXPECT(made > 0);
        PIPE_CHILD_EXPECT(small == 0);
        for (int i = 0; i < busy; ++i) {
            const session& s = filters.all()[static_cast<size_t>(i)];
            PIPE_CHILD_EXPECT(pipe_size(s.to_filter.get()) == grown_pipe);
            PIPE_CHILD_EXPECT(pipe_size(s.from_filter.get()) == grown_pipe);
        }
        PIPE_CHILD_EXPECT(filters.all_idle_within(std::chrono::milliseconds(100), busy));
        const int size = new_pipe_size();
        PIPE_CHILD_EXPECT(size == default_pipe);
        if (failed) {
            (void)std::fprintf(stderr,
                               "the canary made %ld pipes, %ld of them small; the filters hold "
                               "%ld pages; a new pipe gets %d bytes\n",
                               made, small, filters.pages(), size);
        }
        return failed ? 1 : 0;
    });
}

}  // namespace
}  // namespace e2e
