// The gateway bench: N concurrent SSH sessions through a private sshd on 127.0.0.1 into one
// unprivileged gateway account, each session's forced command the filter (as tarnwick-keys
// writes it), most of them interactive (a request of a few hundred bytes, its reply of 2 KiB,
// a pause of about a second) and a few moving bulk both ways (64 KiB frames), against the
// bench's own server; every byte that arrives on either side is compared with what was sent.
// It prints how long the sessions took to open, the round trips' p50 and p99, the bulk
// sessions' throughput, the PSS and CPU time per session of sshd's processes and the filter,
// the pipe pages the account holds, and the size a new pipe of the account gets during the
// run.
//
//   gateway-bench --account NAME [--sessions N] [--bulk K] [--seconds S] [--pause-ms P]
//                 [--open-at-once M] [--threads T] [--tarnwick PATH] [--no-exec] [--timeout S]
//
// Run as root (sshd must be, to log in another account): bench/gateway.sh makes a throwaway
// account, sets the limits and runs it. Not in CI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway_processes.h"
#include "gateway_session.h"
#include "gateway_traffic.h"
#include "gateway_worker.h"
#include "relay_sshd.h"
#include "scratch_dir.h"

#ifndef TARNWICK_BINARY
#define TARNWICK_BINARY "tarnwick"
#endif

namespace gateway {
namespace {

struct options {
    std::string account;
    std::string tarnwick = TARNWICK_BINARY;
    size_t sessions = 200;
    size_t bulk = 4;
    double seconds = 30;
    double pause_ms = 1000;
    size_t open_at_once = 32;
    size_t workers = 4;
    bool exec = true;
    double timeout = 1800;
};

[[noreturn]] void usage(const char* why) {
    (void)std::fprintf(stderr,
                       "gateway-bench: %s\nusage: gateway-bench --account NAME [--sessions N] "
                       "[--bulk K] [--seconds S] [--pause-ms P]\n"
                       "                     [--open-at-once M] [--threads T] [--tarnwick PATH] "
                       "[--no-exec] [--timeout S]\n",
                       why);
    std::exit(2);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-exec") {
            o.exec = false;
            continue;
        }
        if (i + 1 >= argc) {
            usage("an option lacks its value");
        }
        const std::string v = argv[++i];
        if (a == "--account") {
            o.account = v;
        } else if (a == "--tarnwick") {
            o.tarnwick = v;
        } else if (a == "--sessions") {
            o.sessions = std::stoul(v);
        } else if (a == "--bulk") {
            o.bulk = std::stoul(v);
        } else if (a == "--seconds") {
            o.seconds = std::stod(v);
        } else if (a == "--pause-ms") {
            o.pause_ms = std::stod(v);
        } else if (a == "--open-at-once") {
            o.open_at_once = std::stoul(v);
        } else if (a == "--threads") {
            o.workers = std::stoul(v);
        } else if (a == "--timeout") {
            o.timeout = std::stod(v);
        } else {
            usage("unknown option");
        }
    }
    if (o.account.empty() || o.sessions == 0 || o.bulk > o.sessions || o.open_at_once == 0 ||
        o.workers == 0) {
        usage("--account is required, and --bulk at most --sessions");
    }
    return o;
}

// Ends the run: the bench goes, and with it sshd and every ssh client it started.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

long read_number(const char* path) {
    std::ifstream in(path);
    long value = -1;
    in >> value;
    return value;
}

long mem_available_kib() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key >> value >> unit) {
        if (key == "MemAvailable:") {
            return value;
        }
    }
    return -1;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double seconds_between(clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The value at share p of the sorted values (p in [0, 1]).
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// "st", "nd", "rd" or "th", for a number written in digits.
const char* ordinal_suffix(size_t n) {
    if (n % 100 >= 11 && n % 100 <= 13) {
        return "th";
    }
    switch (n % 10) {
        case 1:
            return "st";
        case 2:
            return "nd";
        case 3:
            return "rd";
        default:
            return "th";
    }
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) {
        sum += v;
    }
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The processes of one session at the end of the measured phase.
struct session_processes {
    pid_t monitor = 0;    // sshd's privileged process of the session (root)
    pid_t sshd_user = 0;  // sshd's process of the session that runs as the account
    pid_t shell = 0;      // the login shell, when the forced command does not exec
    pid_t tarnwick = 0;
};

// A kind of process of a session, and how to read its figures.
struct kind {
    const char* name;
    pid_t session_processes::*pid;
    bool with_children;  // its reaped children's time counts (the monitor's pre-auth child)
};
constexpr kind kinds[] = {
    {"sshd, the session's root process", &session_processes::monitor, true},
    {"sshd, the session's process as the account", &session_processes::sshd_user, false},
    {"sh, the login shell", &session_processes::shell, false},
    {"tarnwick", &session_processes::tarnwick, false},
};

class bench {
  public:
    explicit bench(options o) : o_(std::move(o)) {}
    int run();

  private:
    void listen_for_filters();
    void start_sshd();
    [[nodiscard]] session_options options_for(size_t index) const;
    // Starts the workers' threads; the bench's own thread probes and takes the figures.
    void start_workers();
    void stop_workers();
    // Sleeps until the time or until done says so, asking for a new pipe's size each second.
    void wait_until(clock::time_point until, const std::function<bool()>& done);
    void probe_pipes(clock::time_point now);
    void enter(phase p);
    // The sessions' first failure, once their workers can no longer touch them.
    [[nodiscard]] std::string first_failure() const;
    // sshd's own CPU time: accepting and forking each session.
    [[nodiscard]] double listener_cpu_seconds() const;
    void print_new_pipes(const std::string& phase) const;
    std::vector<session_processes> attribute(const std::map<pid_t, process_info>& processes);
    // What the run measured: the traffic and the pipes while the sessions are there, their
    // costs gathered then and shown once sshd has reaped them (the pre-authentication process's
    // time is known only then).
    void report_traffic(const std::vector<session_processes>& who) const;
    void collect_costs(const std::map<pid_t, process_info>& before,
                       const std::map<pid_t, process_info>& after,
                       const std::vector<session_processes>& who);
    void report_costs(double preauth_ms) const;
    void report_pipes(const pipe_pages& when_open, const pipe_pages& at_the_end) const;

    options o_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::unique_ptr<new_pipe_probe> probe_;
    testlib::scratch_dir programs_;  // the filter's copy, for the account to run
    std::unique_ptr<private_sshd> sshd_;
    testlib::unique_fd listener_;
    uint16_t port_ = 0;
    std::vector<std::string> ssh_;
    std::string forced_command_;

    shared_sessions shared_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::vector<std::thread> threads_;
    std::mutex trouble_mutex_;
    std::string trouble_;  // what ended a worker, if anything did

    // The new pipe's size, by phase: opening, measured, closing.
    std::map<std::string, std::vector<int>> new_pipe_sizes_;
    std::string phase_name_ = "opening";
    clock::time_point next_probe_;

    clock::time_point started_;
    clock::time_point all_open_;
    clock::time_point measured_from_;
    clock::time_point measured_to_;

    // A session's costs by kind of process (kinds[]): PSS of interactive, submitting and
    // syncing sessions, CPU time to open (interactive ones), CPU time a second while measured
    // (interactive, bulk).
    struct kind_costs {
        std::vector<double> pss[3];
        std::vector<double> open_ms;
        std::vector<double> busy_ms_per_s[2];
    };
    kind_costs costs_[std::size(kinds)];
    double monitors_own_ = 0;  // seconds, sshd's root processes' own time up to the end
    std::vector<double> client_pss_;
    size_t attributed_ = 0;
    long listener_pss_ = 0;
};

void bench::listen_for_filters() {
    listener_ = testlib::unique_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener_.get(), 4096) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        fail(std::string("the bench's server cannot listen: ") + std::strerror(errno));
    }
    port_ = ntohs(at.sin_port);
}

void bench::start_sshd() {
    // The filter in a directory the account may enter, as the package puts it in /usr/bin.
    const std::string copy = programs_.file("tarnwick");
    std::error_code failed;
    std::filesystem::copy_file(o_.tarnwick, copy, failed);
    if (failed || chmod(copy.c_str(), 0755) != 0 || chmod(programs_.path().c_str(), 0711) != 0) {
        fail("cannot copy " + o_.tarnwick + " where the account can run it");
    }
    // The line tarnwick-keys writes (with exec unless told otherwise).
    forced_command_ = std::string(o_.exec ? "exec " : "") + copy +
                      " 127.0.0.1:" + std::to_string(port_) + " " + std::string(bench_user);
    sshd_setup setup;
    setup.login = o_.account;
    setup.key_options = "restrict,command=\"" + forced_command_ + "\"";
    // Every session logs in at once: no unauthenticated connection is dropped, and each one
    // is a connection of its own (one session each, as one person's p4 command is).
    setup.config = {"MaxStartups " + std::to_string(o_.sessions + 100), "MaxSessions 10",
                    "LoginGraceTime 600", "AllowUsers " + o_.account, "PermitTTY no"};
    try {
        sshd_ = std::make_unique<private_sshd>(setup);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    ssh_ = sshd_->ssh_options();
    ssh_.insert(ssh_.begin() + 1, {"-o", "ConnectTimeout=120"});
    ssh_.emplace_back("127.0.0.1");
}

session_options bench::options_for(size_t index) const {
    // The bulk sessions are spread over the order in which the sessions open, alternately a
    // submit's transfer (client to server) and a sync's (server to client).
    session_options so;
    so.ssh = ssh_;
    for (size_t k = 0; k < o_.bulk; ++k) {
        if (index == (2 * k + 1) * o_.sessions / (2 * o_.bulk)) {
            so.bulk = k % 2 == 0 ? transfer::to_server : transfer::to_client;
        }
    }
    so.pause = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double, std::milli>(o_.pause_ms));
    return so;
}

void bench::start_workers() {
    shared_.sessions.resize(o_.sessions);
    shared_.options_for = [this](size_t index) { return options_for(index); };
    shared_.open_at_once = o_.open_at_once;
    shared_.give_up = clock::now() + std::chrono::duration_cast<clock::duration>(
                                         std::chrono::duration<double>(o_.timeout));

    for (size_t i = 0; i < o_.workers; ++i) {
        workers_.push_back(std::make_unique<worker>(
            i, o_.workers, shared_, i == 0 ? listener_.get() : -1,
            [this](uint32_t id, testlib::unique_fd connection, std::string after_hello) {
                workers_[id % workers_.size()]->hand_over(id, std::move(connection),
                                                          std::move(after_hello));
            }));
    }
    for (auto& w : workers_) {
        threads_.emplace_back([this, &w] {
            try {
                w->run();
            } catch (const std::exception& e) {
                const std::lock_guard<std::mutex> lock(trouble_mutex_);
                trouble_ = e.what();
                shared_.give_up = clock::now();
            }
        });
    }
}

void bench::stop_workers() {
    shared_.give_up = clock::now();
    for (auto& w : workers_) {
        w->wake();
    }
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
}

void bench::enter(phase p) {
    shared_.now.store(p);
    for (auto& w : workers_) {
        w->wake();
    }
}

void bench::wait_until(clock::time_point until, const std::function<bool()>& done) {
    while (!done() && clock::now() < until && clock::now() < shared_.give_up.load()) {
        probe_pipes(clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string bench::first_failure() const {
    for (const auto& s : shared_.sessions) {
        if (!s) {
            return "a session was never started";
        }
        if (s->failed()) {
            return "session " + std::to_string(s->id()) + ": " + s->fault();
        }
    }
    return "";
}

double bench::listener_cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(sshd_->pid()) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::strtod(field.c_str(), nullptr);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void bench::probe_pipes(clock::time_point now) {
    if (now < next_probe_) {
        return;
    }
    next_probe_ = now + std::chrono::seconds(1);
    if (const std::optional<int> size = probe_->size_now()) {
        new_pipe_sizes_[phase_name_].push_back(*size);
    }
}

std::vector<session_processes> bench::attribute(const std::map<pid_t, process_info>& processes) {
    // The filter of a session is the process that holds the socket whose local port the
    // bench's server sees as its peer's.
    std::map<std::string, pid_t> holder;
    for (const auto& [pid, p] : processes) {
        if (p.name == "tarnwick") {
            for (const auto& [fd, target] : descriptor_targets(pid)) {
                if (target.rfind("socket:[", 0) == 0) {
                    holder[target] = pid;
                }
            }
        }
    }
    const std::map<uint16_t, uint64_t> inodes = tcp_socket_inodes(port_);
    auto parent_of = [&processes](pid_t pid) -> const process_info* {
        const auto it = processes.find(pid);
        if (it == processes.end()) {
            return nullptr;
        }
        const auto up = processes.find(it->second.ppid);
        return up == processes.end() ? nullptr : &up->second;
    };
    std::vector<session_processes> who(shared_.sessions.size());
    for (size_t i = 0; i < shared_.sessions.size(); ++i) {
        const auto inode = inodes.find(shared_.sessions[i]->filter_port());
        if (inode == inodes.end()) {
            continue;
        }
        const auto found = holder.find("socket:[" + std::to_string(inode->second) + "]");
        if (found == holder.end()) {
            continue;
        }
        session_processes& w = who[i];
        w.tarnwick = found->second;
        const process_info* up = parent_of(w.tarnwick);
        if (up != nullptr && up->name == "sh") {
            w.shell = up->pid;
            up = parent_of(up->pid);
        }
        if (up != nullptr && up->name == "sshd") {
            w.sshd_user = up->pid;
            up = parent_of(up->pid);
        }
        if (up != nullptr && up->name == "sshd") {
            w.monitor = up->pid;
        }
    }
    return who;
}

void bench::report_traffic(const std::vector<session_processes>& who) const {
    const double measured = seconds_between(measured_from_, measured_to_);
    std::vector<double> open_ms;
    std::vector<double> rtt_ms;
    for (const auto& s : shared_.sessions) {
        open_ms.push_back(s->open_ms());
        for (double us : s->rtt_us()) {
            rtt_ms.push_back(us / 1000);
        }
    }
    (void)std::printf(
        "\nopen: %zu sessions open in %.1f s (at most %zu opening at once); a "
        "session's open time, ssh started to the hello's reply: p50 %.0f ms, p90 "
        "%.0f, p99 %.0f, max %.0f\n",
        shared_.sessions.size(), seconds_between(started_, all_open_), o_.open_at_once,
        percentile(open_ms, 0.5), percentile(open_ms, 0.9), percentile(open_ms, 0.99),
        percentile(open_ms, 1));
    (void)std::printf(
        "round trips: %zu in %.1f s (%.0f a second), request written to reply read "
        "at the client: p50 %.2f ms, p90 %.2f, p99 %.2f, max %.1f\n",
        rtt_ms.size(), measured, static_cast<double>(rtt_ms.size()) / measured,
        percentile(rtt_ms, 0.5), percentile(rtt_ms, 0.9), percentile(rtt_ms, 0.99),
        percentile(rtt_ms, 1));
    for (size_t i = 0; i < shared_.sessions.size(); ++i) {
        const session& s = *shared_.sessions[i];
        if (!s.bulk()) {
            continue;
        }
        const bool up = s.direction() == transfer::to_server;
        const pid_t filter = who[i].tarnwick;
        (void)std::printf(
            "bulk: the session opened %zu%s, %s: %.0f MiB/s; the filter's pipes: standard input "
            "%d, output %d bytes\n",
            i + 1, ordinal_suffix(i + 1), up ? "client to server" : "server to client",
            static_cast<double>(s.measured_bytes()) / measured / (1 << 20),
            filter > 0 ? pipe_size(filter, 0) : -1, filter > 0 ? pipe_size(filter, 1) : -1);
    }
}

namespace {

double cpu_of(const std::map<pid_t, process_info>& at, pid_t pid) {
    const auto it = at.find(pid);
    return it == at.end() ? 0.0 : it->second.cpu_seconds;
}

}  // namespace

void bench::collect_costs(const std::map<pid_t, process_info>& before,
                          const std::map<pid_t, process_info>& after,
                          const std::vector<session_processes>& who) {
    const double measured = seconds_between(measured_from_, measured_to_);
    for (size_t k = 0; k < std::size(kinds); ++k) {
        for (size_t i = 0; i < shared_.sessions.size(); ++i) {
            const pid_t pid = who[i].*kinds[k].pid;
            if (pid <= 0) {
                continue;
            }
            const session& s = *shared_.sessions[i];
            const size_t sort = !s.bulk() ? 0 : s.direction() == transfer::to_server ? 1 : 2;
            kind_costs& c = costs_[k];
            c.pss[sort].push_back(static_cast<double>(pss_kib(pid)));
            c.busy_ms_per_s[s.bulk() ? 1 : 0].push_back((cpu_of(after, pid) - cpu_of(before, pid)) *
                                                        1000 / measured);
            if (!s.bulk()) {
                c.open_ms.push_back(cpu_of(before, pid) * 1000);
            }
            if (kinds[k].pid == &session_processes::monitor) {
                monitors_own_ += cpu_of(after, pid);
            }
        }
    }
    for (const auto& s : shared_.sessions) {
        client_pss_.push_back(static_cast<double>(pss_kib(s->ssh_pid())));
    }
    attributed_ = 0;
    for (const session_processes& w : who) {
        attributed_ += w.tarnwick > 0 ? 1 : 0;
    }
    listener_pss_ = pss_kib(sshd_->pid());
}

void bench::report_costs(double preauth_ms) const {
    (void)std::printf(
        "\nper session, the mean of each sort (CPU: time on a CPU; to open: up to "
        "the measured phase):\n");
    (void)std::printf("  %-46s %9s %9s %9s %9s %10s %9s\n", "", "PSS KiB", "PSS KiB", "PSS KiB",
                      "CPU ms", "CPU ms/s", "CPU ms/s");
    (void)std::printf("  %-46s %9s %9s %9s %9s %10s %9s\n", "process", "interact.", "submit",
                      "sync", "to open", "interact.", "bulk");
    double total_pss[3] = {};
    double total_open = 0;
    double total_busy[2] = {};
    auto row = [](const char* name, const double pss[3], double open, const double busy[2]) {
        (void)std::printf("  %-46s %9.0f %9.0f %9.0f %9.2f %10.3f %9.0f\n", name, pss[0], pss[1],
                          pss[2], open, busy[0], busy[1]);
    };
    {
        const double none[3] = {};
        const double idle[2] = {};
        row("sshd, the pre-authentication process (ended)", none, preauth_ms, idle);
        total_open += preauth_ms;
    }
    for (size_t k = 0; k < std::size(kinds); ++k) {
        const kind_costs& c = costs_[k];
        if (c.pss[0].empty() && c.pss[1].empty() && c.pss[2].empty()) {
            continue;
        }
        const double pss[3] = {mean(c.pss[0]), mean(c.pss[1]), mean(c.pss[2])};
        const double busy[2] = {mean(c.busy_ms_per_s[0]), mean(c.busy_ms_per_s[1])};
        row(kinds[k].name, pss, mean(c.open_ms), busy);
        for (size_t sort = 0; sort < 3; ++sort) {
            total_pss[sort] += pss[sort];
        }
        total_open += mean(c.open_ms);
        total_busy[0] += busy[0];
        total_busy[1] += busy[1];
    }
    row("all of a session's", total_pss, total_open, total_busy);
    (void)std::printf(
        "  (%zu of %zu sessions' processes found; sshd's listener: %.2f s of CPU, "
        "PSS %ld KiB; the bench's ssh client, on the client's side: PSS %.0f "
        "KiB)\n",
        attributed_, shared_.sessions.size(), listener_cpu_seconds(), listener_pss_,
        mean(client_pss_));
}

void bench::report_pipes(const pipe_pages& when_open, const pipe_pages& at_the_end) const {
    (void)std::printf(
        "\npipes of the account: %ld pages in %ld pipes when all were open (%.1f "
        "pages a session), %ld pages in %ld pipes at the end of the measured "
        "phase\n",
        when_open.pages, when_open.pipes,
        static_cast<double>(when_open.pages) / static_cast<double>(shared_.sessions.size()),
        at_the_end.pages, at_the_end.pipes);
}

void bench::print_new_pipes(const std::string& phase) const {
    const auto found = new_pipe_sizes_.find(phase);
    if (found == new_pipe_sizes_.end() || found->second.empty()) {
        return;
    }
    const std::vector<int>& sizes = found->second;
    const auto [low, high] = std::minmax_element(sizes.begin(), sizes.end());
    const auto small =
        std::count_if(sizes.begin(), sizes.end(), [](int size) { return size < 65536; });
    (void)std::printf(
        "a new pipe of the account, once a second while %s: %d to %d bytes (%ld of "
        "%zu below 64 KiB)\n",
        phase.c_str(), *low, *high, static_cast<long>(small), sizes.size());
}

int bench::run() {
    const passwd* pw = getpwnam(o_.account.c_str());
    if (pw == nullptr) {
        fail("no account " + o_.account);
    }
    if (geteuid() != 0) {
        fail("run as root: sshd must be, to log in " + o_.account);
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // Each session holds four descriptors here (ssh's three pipes and its process), the
    // server's end of its connection one more; sshd inherits the limit.
    const rlim_t files = 8 * o_.sessions + 1024;
    const rlimit limit{files, files};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        fail(std::string("setrlimit(RLIMIT_NOFILE): ") + std::strerror(errno));
    }
    probe_ = std::make_unique<new_pipe_probe>(uid_, gid_);  // forked while the bench is small
    listen_for_filters();
    start_sshd();

    (void)std::printf(
        "gateway-bench: %zu sessions (%zu bulk, the rest a round trip every %.0f ms or so), "
        "account %s, forced command \"%s\", %zu worker threads\n",
        o_.sessions, o_.bulk, o_.pause_ms, o_.account.c_str(), forced_command_.c_str(), o_.workers);
    (void)std::printf(
        "fs.pipe-user-pages-soft %ld, fs.pipe-max-size %ld, open files %lu, load "
        "average %s, memory available %ld MiB\n",
        read_number("/proc/sys/fs/pipe-user-pages-soft"), read_number("/proc/sys/fs/pipe-max-size"),
        static_cast<unsigned long>(files), load_average().c_str(), mem_available_kib() / 1024);
    (void)std::fflush(stdout);
    started_ = clock::now();
    next_probe_ = started_;
    start_workers();
    // Whatever ends the run, the workers' threads are joined before the sessions go.
    struct joined {
        bench& b;
        ~joined() { b.stop_workers(); }
    } join_workers{*this};

    wait_until(clock::time_point::max(), [this] {
        return shared_.opened.load() == o_.sessions || shared_.failed.load() > 0;
    });
    all_open_ = clock::now();
    if (shared_.opened.load() < o_.sessions) {
        stop_workers();
        fail(trouble_.empty() ? first_failure() : trouble_);
    }
    (void)std::fprintf(stderr, "gateway-bench: %zu sessions open in %.1f s\n", o_.sessions,
                       seconds_between(started_, all_open_));

    // The measured phase: interactive round trips timed, the bulk sessions streaming.
    const std::map<pid_t, process_info> before = processes_below(sshd_->pid());
    const pipe_pages pipes_before = pipes_held_by(uid_, before);
    phase_name_ = "measured";
    rusage own_before{};
    (void)getrusage(RUSAGE_SELF, &own_before);
    measured_from_ = clock::now();
    enter(phase::measuring);
    wait_until(measured_from_ + std::chrono::duration_cast<clock::duration>(
                                    std::chrono::duration<double>(o_.seconds)),
               [this] { return shared_.failed.load() > 0; });
    enter(phase::measured);
    wait_until(clock::time_point::max(),
               [this] { return shared_.acknowledged.load() == workers_.size(); });
    measured_to_ = clock::now();
    rusage own_after{};
    (void)getrusage(RUSAGE_SELF, &own_after);
    if (shared_.failed.load() > 0 || shared_.acknowledged.load() < workers_.size()) {
        stop_workers();
        fail(trouble_.empty() ? first_failure() : trouble_);
    }
    const std::map<pid_t, process_info> after = processes_below(sshd_->pid());
    const pipe_pages pipes_after = pipes_held_by(uid_, after);
    const std::vector<session_processes> who = attribute(after);
    // The figures are read while every session is still there (the transfers still moving).
    report_traffic(who);
    auto cpu_seconds = [](const rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    (void)std::printf(
        "the bench itself (both ends of every session, every byte compared, %zu "
        "threads): %.0f %% of a CPU while measured\n",
        o_.workers,
        (cpu_seconds(own_after) - cpu_seconds(own_before)) * 100 /
            seconds_between(measured_from_, measured_to_));
    collect_costs(before, after, who);

    // The end: every client's stream ends once what it had under way has come back.
    phase_name_ = "closing";
    const clock::time_point closing = clock::now();
    enter(phase::closing);
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
    const double closed_in = seconds_between(closing, clock::now());
    probe_pipes(clock::now() + std::chrono::seconds(1));
    // sshd reaps each session's root process, which has reaped its pre-authentication process
    // (the key exchange's): their times, less the root processes' own, are the latter's. (The
    // session's process as the account is not waited for by the root process, so its time
    // never reaches sshd.)
    sshd_->wait_for_sessions();
    const double preauth_ms =
        (sshd_->sessions_cpu_seconds() - monitors_own_) * 1000 / static_cast<double>(o_.sessions);
    report_costs(preauth_ms);
    report_pipes(pipes_before, pipes_after);
    for (const char* phase : {"opening", "measured", "closing"}) {
        print_new_pipes(phase);
    }
    uint64_t checked = 0;
    size_t failed = 0;
    for (const auto& s : shared_.sessions) {
        checked += s->bytes_checked();
        if (s->failed() || !s->done()) {
            if (++failed <= 10) {
                (void)std::fprintf(stderr, "gateway-bench: session %u: %s\n", s->id(),
                                   s->done() ? s->fault().c_str() : "did not end in time");
            }
        }
    }
    (void)std::printf(
        "\nclose: every client's stream ended; %zu sessions ended in %.1f s; %.0f "
        "MiB checked on arrival, both ways; %s\n",
        o_.sessions - failed, closed_in, static_cast<double>(checked) / (1 << 20),
        failed == 0 ? "every session ended cleanly (ssh exit status 0)" : "FAILED");
    return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace gateway

int main(int argc, char** argv) {
    const gateway::options o = gateway::parse(argc, argv);
    (void)std::signal(SIGPIPE, SIG_IGN);
    try {
        return gateway::bench(o).run();
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "gateway-bench: FAILED: %s\n", e.what());
        return 1;
    }
}
