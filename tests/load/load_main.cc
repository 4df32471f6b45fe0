// The load test: many filter processes at once, each with its own client, against one server,
// over loopback. The driver plays every client (on each filter's standard input and output)
// and the server (one listening socket on 127.0.0.1) in a single poll loop, checks every byte
// as it arrives against the generated traffic, and at the end checks that every filter exited
// with status 0, that no child is left (running or zombie) and that no descriptor is left open.
//
// tarnwick_load --filter PATH [--sessions N] [--bytes B] [--refuse-every K] [--timeout S]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "load_frames.h"
#include "load_session.h"
#include "loopback.h"
#include "wire_model.h"

namespace load {
namespace {

// The settings of one run. A refuse_every of 0 means that no session is refused.
struct options {
    std::string filter;
    size_t sessions = 500;
    size_t bytes = 1 << 20;
    size_t refuse_every = 10;
    int timeout_seconds = 300;
};

// Does not return. Status 2 sets a wrong command line apart from the 1 of a failed run, and
// parse() relies on the exit before it reads the value after an option.
void usage_error(const char* why) {
    (void)std::fprintf(stderr,
                       "tarnwick_load: %s\nusage: tarnwick_load --filter PATH [--sessions N] "
                       "[--bytes B] [--refuse-every K] [--timeout S]\n",
                       why);
    std::exit(2);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            usage_error("an option lacks its value");
        }
        std::string value = argv[++i];
        if (arg == "--filter") {
            o.filter = value;
        } else if (arg == "--sessions") {
            o.sessions = std::stoul(value);
        } else if (arg == "--bytes") {
            o.bytes = std::stoul(value);
        } else if (arg == "--refuse-every") {
            o.refuse_every = std::stoul(value);
        } else if (arg == "--timeout") {
            o.timeout_seconds = std::stoi(value);
        } else {
            usage_error("unknown option");
        }
    }
    if (o.filter.empty()) {
        usage_error("--filter is required");
    }
    return o;
}

// The descriptors this process has open, with what each refers to.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> fds;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) {
        return fds;
    }
    // The listing itself holds a descriptor open and would show up in its own result, so that one
    // is left out.
    const int own = dirfd(dir.get());
    while (const dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) {
            continue;
        }
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink writes no terminating null, so the text is taken by its length. The target is
        // kept beside the number so that a number reused for another file shows as a difference
        // too.
        fds.push_back(std::string(e->d_name) + " -> " +
                      (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    // main() compares two of these lists as they are, and readdir promises no order.
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Raises the soft descriptor limit to the hard one; false when even that is too low.
bool raise_descriptor_limit(size_t needed) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return false;
    }
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= needed;
}

// A server connection whose hello frame (naming its session) has not come whole yet.
struct pending_connection {
    unique_fd fd;
    std::string received;
};

// What one run gives back. The byte totals and the count of failed sessions are filled in only
// after the loop, while faults gathers messages from every stage, and any entry makes the run
// fail.
struct result {
    size_t finished = 0;
    size_t failed = 0;
    size_t refused = 0;
    size_t peak_running = 0;
    size_t bytes_to_server = 0;
    size_t bytes_to_client = 0;
    bool timed_out = false;
    std::string filter_stderr;
    std::vector<std::string> faults;
};

// Runs all sessions from one thread. A session's index in sessions_ is also the number in its
// hello frame, its place in finished_ and the value stored in by_pid_, so sessions_ must not be
// reordered or shortened while the loop runs.
class driver {
  public:
    explicit driver(options o) : options_(std::move(o)) {}

    result run();

  private:
    void accept_connections();
    // Reads a pending connection; once its hello is whole, hands it to its session.
    bool read_pending(pending_connection& p);
    void read_stderr();
    void reap();

    options options_;
    std::unique_ptr<testlib::loopback_listener> listener_;
    unique_fd stderr_read_;
    std::vector<std::unique_ptr<session>> sessions_;
    std::vector<bool> finished_;
    std::map<pid_t, size_t> by_pid_;
    std::vector<pending_connection> pending_;
    size_t reaped_ = 0;
    result result_;
};

void driver::accept_connections() {
    // Takes every connection that is waiting, since one poll event can stand for several.
    for (;;) {
        unique_fd fd = listener_->accept_fd(testlib::milliseconds(0), SOCK_NONBLOCK);
        if (!fd) {
            return;
        }
        pending_.push_back({std::move(fd), {}});
    }
}

// Returns true once the connection needs no more reading here, either handed to its session or
// closed with a fault, and false while its hello frame is incomplete.
bool driver::read_pending(pending_connection& p) {
    char buf[4096];
    ssize_t n = read(p.fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    if (n <= 0) {
        result_.faults.emplace_back("a server connection ended before its hello frame");
        p.fd.reset();
        return true;
    }
    p.received.append(buf, static_cast<size_t>(n));
    if (p.received.size() < wire_model::header_len) {
        return false;
    }
    const std::optional<size_t> len = wire_model::length_word(p.received, 1);
    // The length is judged as soon as the header is in, so a stream that starts with something
    // else is refused at once instead of being collected until its claimed length arrives.
    if (*len > 64) {
        result_.faults.emplace_back("a server connection did not start with a hello frame");
        p.fd.reset();
        return true;
    }
    // The header takes 5 bytes: with a length of 30, the hello frame is whole at 35 bytes.
    if (p.received.size() < 5 + *len) {
        return false;
    }
    std::optional<uint32_t> id = hello_session(std::string_view(p.received).substr(0, 5 + *len));
    // The number must be that of an existing session which has no server connection yet, so a
    // second connection naming the same session is a fault and does not replace the first.
    if (!id || *id >= sessions_.size() || sessions_[*id]->has_server()) {
        result_.faults.emplace_back("a server connection's hello frame names no waiting session");
        p.fd.reset();
        return true;
    }
    // One read can bring bytes from beyond the hello frame. They belong to the session's traffic
    // and go along with the descriptor, otherwise the session would miss the start of its stream.
    sessions_[*id]->attach_server(std::move(p.fd), std::string_view(p.received).substr(5 + *len));
    return true;
}

void driver::read_stderr() {
    char buf[4096];
    ssize_t n = read(stderr_read_.get(), buf, sizeof buf);
    if (n > 0) {
        result_.filter_stderr.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        stderr_read_.reset();
    }
}

void driver::reap() {
    int status = 0;
    pid_t pid;
    // Several filters may have exited since the last pass, so this goes on until waitpid has no
    // more to report: 0 when the remaining children still run, -1 when there are none.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto it = by_pid_.find(pid);
        if (it != by_pid_.end()) {
            sessions_[it->second]->on_exit(status);
            ++reaped_;
        }
    }
}

// What to do with one polled descriptor.
enum class target { listener, filter_stderr, pending, client_write, client_read, server };
// Tells what the entry at the same position in the poll list stands for. index counts in pending_
// or sessions_, depending on what, and is unused for the listener and standard error.
struct watch {
    target what;
    size_t index;
};

result driver::run() {
    listener_ = std::make_unique<testlib::loopback_listener>(
        0, testlib::loopback::ipv4, static_cast<int>(std::max<size_t>(options_.sessions, 128)));
    if (!listener_->ok()) {
        result_.faults.push_back(listener_->error());
        return result_;
    }
    const uint16_t port = listener_->port();
    testlib::fd_pair err_pipe = testlib::make_pipe();
    stderr_read_ = std::move(err_pipe.first);
    testlib::set_nonblocking(stderr_read_.get());
    {
        // The driver's own write end lives only while the filters are started. If it stayed open,
        // the read end would never reach end of file and the loop would run until the deadline.
        unique_fd stderr_write = std::move(err_pipe.second);
        for (size_t i = 0; i < options_.sessions; ++i) {
            session_options so;
            so.filter = options_.filter;
            so.port = port;
            so.budget = options_.bytes;
            // With the default of 10, sessions 9, 19, 29 and so on are refused, 50 out of 500. The
            // test for 0 comes first because the remainder by 0 is undefined.
            so.refused = options_.refuse_every != 0 &&
                         i % options_.refuse_every == options_.refuse_every - 1;
            sessions_.push_back(
                std::make_unique<session>(static_cast<uint32_t>(i), so, stderr_write.get()));
            // reap() is first called inside the loop below, when every pid is already in the map,
            // so a filter that exits early is still matched to its session.
            by_pid_[sessions_.back()->pid()] = i;
            result_.refused += so.refused ? 1 : 0;
        }
    }
    finished_.assign(sessions_.size(), false);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options_.timeout_seconds);

    std::vector<pollfd> fds;
    std::vector<watch> watches;
    // Finished sessions alone do not end the loop: standard error must have reached its end too,
    // so that the last words of a filter are not lost.
    while (result_.finished < sessions_.size() || stderr_read_) {
        if (std::chrono::steady_clock::now() > deadline) {
            result_.timed_out = true;
            break;
        }
        result_.peak_running = std::max(result_.peak_running, sessions_.size() - reaped_);
        fds.clear();
        watches.clear();
        auto add = [&](int fd, short events, target what, size_t index) {
            // Negative descriptors stand for closed ends and are skipped. Both lists grow together
            // here and nowhere else, which keeps watches[k] the partner of fds[k].
            if (fd >= 0) {
                fds.push_back({fd, events, 0});
                watches.push_back({what, index});
            }
        };
        add(listener_ ? listener_->fd() : -1, POLLIN, target::listener, 0);
        add(stderr_read_.get(), POLLIN, target::filter_stderr, 0);
        for (size_t i = 0; i < pending_.size(); ++i) {
            add(pending_[i].fd.get(), POLLIN, target::pending, i);
        }
        for (size_t i = 0; i < sessions_.size(); ++i) {
            const session& s = *sessions_[i];
            add(s.client_write_fd(), POLLOUT, target::client_write, i);
            add(s.client_read_fd(), POLLIN, target::client_read, i);
            // Writability is asked for only when there is something to send. An idle socket is
            // nearly always writable, and poll would then return at once on every pass.
            add(s.server_fd(), static_cast<short>(POLLIN | (s.server_wants_write() ? POLLOUT : 0)),
                target::server, i);
        }
        // The exit of a filter is not an event on these descriptors, so the wait is limited to 100
        // ms to let reap() and the deadline have their turn.
        int n = poll(fds.data(), fds.size(), 100);
        if (n < 0 && errno != EINTR) {
            result_.faults.emplace_back(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        // After an interrupted poll n is -1 and revents means nothing, so the events are skipped
        // but the steps after them still run.
        for (size_t k = 0; n > 0 && k < fds.size(); ++k) {
            const short ev = fds[k].revents;
            if (ev == 0) {
                continue;
            }
            const watch w = watches[k];
            // Relies on the order of the enumerators: client_write and those after it index
            // sessions_, those before it do not.
            session* s = w.what >= target::client_write ? sessions_[w.index].get() : nullptr;
            switch (w.what) {
                case target::listener:
                    accept_connections();
                    break;
                case target::filter_stderr:
                    read_stderr();
                    break;
                case target::pending:
                    (void)read_pending(pending_[w.index]);
                    break;
                case target::client_write:
                    // An event handled earlier in this pass may have closed or changed this
                    // descriptor, so it is compared with the one that was polled before acting on
                    // it. The server case compares twice, since writing may close the socket
                    // before the read.
                    if (s->client_write_fd() == fds[k].fd) {
                        s->on_client_writable();
                    }
                    break;
                case target::client_read:
                    if (s->client_read_fd() == fds[k].fd) {
                        s->on_client_readable();
                    }
                    break;
                case target::server:
                    if (s->server_fd() == fds[k].fd && (ev & POLLOUT) != 0) {
                        s->on_server_writable();
                    }
                    // Hang-up and error are treated as readable, so that the read meets the end or
                    // the error and the session learns of it.
                    if (s->server_fd() == fds[k].fd && (ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
                        s->on_server_readable();
                    }
                    break;
            }
        }
        // Entries are dropped only after all events are handled, because the watches hold
        // positions in pending_ and an earlier removal would shift them.
        std::erase_if(pending_, [](const pending_connection& p) { return !p.fd; });
        reap();
        for (size_t i = 0; i < sessions_.size(); ++i) {
            // finished_ makes finish() run once for each session and keeps the count from passing
            // the number of sessions, which the loop condition depends on.
            if (!finished_[i] && sessions_[i]->done()) {
                sessions_[i]->finish();
                finished_[i] = true;
                ++result_.finished;
            }
        }
    }
    for (const auto& s : sessions_) {
        result_.bytes_to_server += s->bytes_to_server();
        result_.bytes_to_client += s->bytes_to_client();
        if (s->failed()) {
            ++result_.failed;
            result_.faults.emplace_back("session " + std::to_string(s->id()) + ": " + s->fault());
        } else if (result_.timed_out && !finished_[s->id()]) {
            result_.faults.emplace_back("timed out: " + s->state());
        }
    }
    if (!pending_.empty()) {
        result_.faults.emplace_back(std::to_string(pending_.size()) +
                                    " server connections never named their session");
    }
    sessions_.clear();  // kills and reaps whatever is still running
    pending_.clear();
    listener_->close();
    stderr_read_.reset();
    return result_;
}

}  // namespace
}  // namespace load

int main(int argc, char** argv) {
    const load::options o = load::parse(argc, argv);
    // A filter that has gone must show as a failed write, not end the driver.
    testlib::ignore_sigpipe();
    // Each session can have three descriptors polled at once: the filter's input, its output and
    // the server connection. With 500 sessions the driver asks for 1564.
    if (!load::raise_descriptor_limit(3 * o.sessions + 64)) {
        (void)std::fprintf(stderr, "tarnwick_load: the descriptor limit is below %zu\n",
                           3 * o.sessions + 64);
        return 1;
    }
    const std::vector<std::string> before = load::open_descriptors();
    const auto started = std::chrono::steady_clock::now();
    load::result r;
    try {
        // The driver is a temporary and is destroyed at the end of this statement, or while an
        // exception unwinds, so whatever it owns is released before the descriptors are listed
        // again.
        r = load::driver(o).run();
    } catch (const std::exception& e) {
        // An exception becomes a fault like the others, so the checks for leftover descriptors and
        // children still run and are reported.
        r.faults.emplace_back(e.what());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::vector<std::string> after = load::open_descriptors();

    bool ok = r.faults.empty() && !r.timed_out;
    if (!r.filter_stderr.empty()) {
        r.faults.emplace_back("the filters wrote to standard error: " +
                              r.filter_stderr.substr(0, 200));
        ok = false;
    }
    if (before != after) {
        r.faults.emplace_back("descriptors open before: " + std::to_string(before.size()) +
                              ", after: " + std::to_string(after.size()));
        ok = false;
    }
    // Cleared first, because an earlier waitpid may have left ECHILD behind. Only -1 with ECHILD
    // proves that no child is left: 0 means one still runs, and a pid means one had exited without
    // being reaped.
    errno = 0;
    if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) {
        r.faults.emplace_back("a child process (running or zombie) is left");
        ok = false;
    }
    size_t shown = 0;
    for (const std::string& f : r.faults) {
        // At most 20 faults are printed. With 25, the 21st turn prints "5 more" and stops.
        if (++shown > 20) {
            (void)std::fprintf(stderr, "tarnwick_load: ... %zu more\n", r.faults.size() - 20);
            break;
        }
        (void)std::fprintf(stderr, "tarnwick_load: %s\n", f.c_str());
    }
    std::printf(
        "tarnwick_load: %zu filters (%zu refused), at most %zu running at once; "
        "%zu bytes to the server, %zu to the clients, checked; %.1f s; %s\n",
        o.sessions, r.refused, r.peak_running, r.bytes_to_server, r.bytes_to_client, seconds,
        ok ? "every filter exited 0, no child and no descriptor left" : "FAILED");
    return ok ? 0 : 1;
}
