// The pipe budget of one account: many filters of one unprivileged account at once, a few of
// them moving bulk and the rest idle, each on three pipes the account made (standard input,
// output and error, as sshd's session of a gateway account makes them). Once the filters have
// idled it reports the pipe pages the account holds and the size of a new pipe the account
// makes (Linux gives a new pipe 2 pages instead of 16 once the account is past its soft limit,
// fs.pipe-user-pages-soft); while the bulk flows, the busy filters' pipe sizes and the
// smallest new pipe of the account, made again and again as a canary would.
//
//   pipe-budget --user NAME [--filters N] [--busy K] [--seconds S] [--stagger MS]
//               [--tarnwick PATH]
//
// The busy filters begin their bulk MS milliseconds one after the other (default 100, as
// sessions that come independently do; 0: all at the same moment).
// Run as root: it drops to the account (which must hold no other pipes) before it makes a
// pipe. The filters relay to a sink of this program's on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "relay_frames.h"

#ifndef TARNWICK_BINARY
#define TARNWICK_BINARY "tarnwick"
#endif

namespace {

struct options {
    std::string user;
    std::string tarnwick = TARNWICK_BINARY;
    int filters = 2000;
    int busy = 4;
    double seconds = 5;
    int stagger_ms = 100;
};

[[noreturn]] void fail(const std::string& what) {
    (void)std::fprintf(stderr, "pipe-budget: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--user") {
            o.user = v;
        } else if (a == "--filters") {
            o.filters = std::atoi(v);
        } else if (a == "--busy") {
            o.busy = std::atoi(v);
        } else if (a == "--seconds") {
            o.seconds = std::atof(v);
        } else if (a == "--stagger") {
            o.stagger_ms = std::atoi(v);
        } else if (a == "--tarnwick") {
            o.tarnwick = v;
        } else {
            break;
        }
    }
    if (o.user.empty() || o.filters <= 0 || o.busy < 0 || o.busy > o.filters || o.stagger_ms < 0) {
        (void)std::fprintf(stderr,
                           "usage: pipe-budget --user NAME [--filters N] [--busy K] [--seconds S] "
                           "[--stagger MS] [--tarnwick PATH]\n");
        std::exit(2);
    }
    return o;
}

long read_number(const char* path) {
    FILE* f = std::fopen(path, "r");
    long value = -1;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld", &value) != 1) {
            value = -1;
        }
        (void)std::fclose(f);
    }
    return value;
}

int pipe_size(int fd) {
    return fcntl(fd, F_GETPIPE_SZ);
}

// One filter: the pipe ends the client holds, the server's end of its connection, its PID.
struct filter {
    int to_filter = -1;    // its standard input's write end
    int from_filter = -1;  // its standard output's read end
    int errors = -1;       // its standard error's read end
    int at_server = -1;
    pid_t pid = -1;
    size_t sent = 0;      // bytes of the client's bulk stream written so far
    size_t received = 0;  // bytes of it that reached the server
    size_t answered = 0;  // bytes of the server's bulk stream written so far
};

void set_nonblocking(int fd) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        fail("fcntl");
    }
}

pid_t start_filter(const options& o, uint16_t port, filter& f) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        (void)dup2(in[0], 0);
        (void)dup2(out[1], 1);
        (void)dup2(err[1], 2);  // written only under --verbose
        const std::string server = "127.0.0.1:" + std::to_string(port);
        execl(o.tarnwick.c_str(), o.tarnwick.c_str(), server.c_str(), "bench",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    (void)close(in[0]);
    (void)close(out[1]);
    (void)close(err[1]);
    f.to_filter = in[1];
    f.from_filter = out[0];
    f.errors = err[0];
    f.pid = pid;
    return pid;
}

// How many more pipes the account could make at the default size (up to a bound) before one
// comes out smaller: made, counted and closed.
int pipes_left_at_default(int bound) {
    std::vector<int> made;
    int left = 0;
    while (left < bound) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            break;
        }
        made.insert(made.end(), {ends[0], ends[1]});
        if (pipe_size(ends[0]) < 64 * 1024) {
            break;
        }
        ++left;
    }
    for (int fd : made) {
        (void)close(fd);
    }
    return left;
}

// The account's pipe pages: every pipe it holds is one of the filters' three.
long account_pages(const std::vector<filter>& all, long page) {
    long bytes = 0;
    for (const filter& f : all) {
        bytes += pipe_size(f.to_filter) + pipe_size(f.from_filter) + pipe_size(f.errors);
    }
    return bytes / page;
}

// Waits (at most 30 s) until every idle filter's pipes have been given back to 2 pages;
// returns the seconds it took, or -1.
double wait_until_given_back(const std::vector<filter>& all, size_t from, long page) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool held = false;
        for (size_t i = from; i < all.size() && !held; ++i) {
            const filter& f = all[i];
            held = pipe_size(f.to_filter) > 2 * page || pipe_size(f.from_filter) > 2 * page ||
                   pipe_size(f.errors) > 2 * page;
        }
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!held) {
            return waited;
        }
        if (waited > 30) {
            return -1;
        }
        (void)poll(nullptr, 0, 50);
    }
}

// The size of a pipe the account makes now.
int new_pipe_size() {
    int probe[2];
    if (pipe2(probe, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    const int size = pipe_size(probe[0]);
    (void)close(probe[0]);
    (void)close(probe[1]);
    return size;
}

int run(const options& o) {
    const long page = sysconf(_SC_PAGESIZE);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        fail("listen");
    }
    const uint16_t port = ntohs(at.sin_port);
    std::vector<filter> all(static_cast<size_t>(o.filters));
    for (filter& f : all) {
        start_filter(o, port, f);
        f.at_server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (f.at_server < 0) {
            fail("accept");
        }
    }
    const long started_pages = account_pages(all, page);
    const int new_pipe_started = new_pipe_size();
    const double given_back_after = wait_until_given_back(all, 0, page);
    const long idle_pages = account_pages(all, page);
    const int new_pipe_idle = new_pipe_size();
    constexpr int left_bound = 2000;
    const int left_idle = pipes_left_at_default(left_bound);

    // The busy ones: 64 KiB frames, written without waiting while the sink drains them.
    const frame_template frame = make_frame_template(size_t{64} * 1024, "bench", 7);
    std::vector<unsigned char> stream;
    for (uint64_t i = 0; i < 16; ++i) {
        append_frame(frame, i, stream);
    }
    std::vector<pollfd> fds;
    for (int i = 0; i < o.busy; ++i) {
        set_nonblocking(all[static_cast<size_t>(i)].to_filter);
        set_nonblocking(all[static_cast<size_t>(i)].from_filter);
    }
    std::vector<unsigned char> sink(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(o.seconds);
    uint64_t moved = 0;
    int smallest_new_pipe = new_pipe_size();
    long new_pipes = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The canary: a new pipe of the account at every turn.
        smallest_new_pipe = std::min(smallest_new_pipe, new_pipe_size());
        ++new_pipes;
        fds.clear();
        for (int i = 0; i < o.busy; ++i) {
            const filter& f = all[static_cast<size_t>(i)];
            fds.push_back({f.to_filter, POLLOUT, 0});
            fds.push_back({f.at_server,
                           static_cast<short>(POLLIN | (f.answered < f.received ? POLLOUT : 0)),
                           0});
            fds.push_back({f.from_filter, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            fail("poll");
        }
        for (int i = 0; i < o.busy; ++i) {
            filter& f = all[static_cast<size_t>(i)];
            // Whole frames only: the stream is a run of them, written from where it stopped.
            // Each busy filter begins in its turn.
            const bool begun = std::chrono::steady_clock::now() >=
                               start + std::chrono::milliseconds(o.stagger_ms) * i;
            const size_t at_byte = f.sent % stream.size();
            const ssize_t n =
                begun ? write(f.to_filter, stream.data() + at_byte, stream.size() - at_byte) : 0;
            if (n > 0) {
                f.sent += static_cast<size_t>(n);
            }
            ssize_t got = 0;
            while ((got = read(f.at_server, sink.data(), sink.size())) > 0) {
                moved += static_cast<uint64_t>(got);
                f.received += static_cast<size_t>(got);
            }
            // The server answers with a bulk stream of its own as large as what has reached
            // it (a relay serves the server first: an answer that never paused would keep
            // the client's stream waiting), which the client drains.
            const size_t answer_at = f.answered % stream.size();
            const size_t owed =
                std::min(f.received - std::min(f.received, f.answered), stream.size() - answer_at);
            const ssize_t m = owed == 0 ? 0 : write(f.at_server, stream.data() + answer_at, owed);
            if (m > 0) {
                f.answered += static_cast<size_t>(m);
            }
            while ((got = read(f.from_filter, sink.data(), sink.size())) > 0) {
                moved += static_cast<uint64_t>(got);
            }
        }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long busy_pages = account_pages(all, page);
    const int new_pipe_busy = new_pipe_size();
    const int left_busy = pipes_left_at_default(left_bound);

    (void)std::printf(
        "filters %d (%d busy, %d ms apart), soft limit %ld pages, pipe-max-size %ld\n", o.filters,
        o.busy, o.stagger_ms, read_number("/proc/sys/fs/pipe-user-pages-soft"),
        read_number("/proc/sys/fs/pipe-max-size"));
    (void)std::printf("started:    the account holds %ld pipe pages; a new pipe gets %d bytes\n",
                      started_pages, new_pipe_started);
    (void)std::printf("given back: %s%.1f s after the last filter started\n",
                      given_back_after < 0 ? "not all within 30 s, " : "",
                      given_back_after < 0 ? 30.0 : given_back_after);
    (void)std::printf(
        "all idle:   the account holds %ld pipe pages; a new pipe gets %d bytes (%s%d more at the "
        "default)\n",
        idle_pages, new_pipe_idle, left_idle >= left_bound ? ">= " : "", left_idle);
    (void)std::printf(
        "under bulk: the account holds %ld pipe pages; a new pipe gets %d bytes (%s%d more at the "
        "default)\n",
        busy_pages, new_pipe_busy, left_busy >= left_bound ? ">= " : "", left_busy);
    for (int i = 0; i < o.busy; ++i) {
        const filter& f = all[static_cast<size_t>(i)];
        (void)std::printf("  busy filter %d: stdin pipe %d bytes, stdout pipe %d bytes\n", i,
                          pipe_size(f.to_filter), pipe_size(f.from_filter));
    }
    (void)std::printf("  the smallest of %ld new pipes made during the bulk: %d bytes\n", new_pipes,
                      smallest_new_pipe);
    (void)std::printf(
        "bulk: %.0f MiB relayed in %.1f s, both ways (%.0f MiB/s, all busy filters)\n",
        static_cast<double>(moved) / (1 << 20), elapsed,
        static_cast<double>(moved) / (1 << 20) / elapsed);

    // Once the bulk has stopped (what is on its way drained at both ends), the busy filters
    // give their pipes back too.
    const auto drained = std::chrono::steady_clock::now();
    for (auto quiet_since = drained;
         std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(300);) {
        (void)poll(nullptr, 0, 10);
        for (int i = 0; i < o.busy; ++i) {
            const filter& f = all[static_cast<size_t>(i)];
            for (int fd : {f.at_server, f.from_filter}) {
                while (read(fd, sink.data(), sink.size()) > 0) {
                    quiet_since = std::chrono::steady_clock::now();
                }
            }
        }
    }
    const double busy_given_back_after = wait_until_given_back(all, 0, page);
    (void)std::printf(
        "bulk over:  every pipe given back %s%.1f s after the last byte was drained; the account "
        "holds %ld pipe pages; a new pipe gets %d bytes\n",
        busy_given_back_after < 0 ? "(not all within 30 s) " : "",
        busy_given_back_after < 0 ? 30.0 : busy_given_back_after, account_pages(all, page),
        new_pipe_size());

    // The end: the client and the server of every filter go away; each filter is reaped.
    for (filter& f : all) {
        (void)close(f.to_filter);
        (void)close(f.from_filter);
        (void)close(f.errors);
        (void)close(f.at_server);
    }
    int failed = 0;
    for (filter& f : all) {
        int status = 0;
        if (waitpid(f.pid, &status, 0) != f.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    if (failed > 0) {
        (void)std::fprintf(stderr, "pipe-budget: %d filters did not end with status 0\n", failed);
        return 1;
    }
    return new_pipe_busy == new_pipe_idle && smallest_new_pipe == new_pipe_idle ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    const passwd* pw = getpwnam(o.user.c_str());
    if (pw == nullptr) {
        (void)std::fprintf(stderr, "pipe-budget: no account %s\n", o.user.c_str());
        return 2;
    }
    // Room for four descriptors a filter, raised while root.
    const rlimit files{16384, 16384};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
        fail("setrlimit");
    }
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
        fail("dropping to " + o.user);
    }
    return run(o);
}
