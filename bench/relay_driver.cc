// Side-by-side relay benchmark: the same workloads straight to the server, through socat and
// through tarnwick, in alternating order over several rounds; prints medians and ratios, then
// the system calls tarnwick makes per relayed message.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "relay_paths.h"
#include "relay_server.h"
#include "relay_workloads.h"

#ifndef TARNWICK_BINARY
#define TARNWICK_BINARY "tarnwick"
#endif

namespace {

constexpr path_kind all_paths[] = {path_kind::direct, path_kind::socat, path_kind::tarnwick};
// No single run may take longer than this; a hang ends the benchmark with a failure.
constexpr unsigned run_deadline_s = 300;

struct options {
    bool quick = false;
    int rounds = 0;  // 0: the mode's default
    uint64_t strace_frames = 0;
    bool strace = true;
    bool samples = false;  // print every run's figure as it comes
    std::string only;      // when not empty, only workloads whose name contains it
    path_setup setup;
};

[[noreturn]] void usage_and_exit(int status) {
    (void)std::fprintf(
        status == 0 ? stdout : stderr,
        "usage: relay-bench [--quick] [--rounds N] [--tarnwick PATH] [--socat PATH]\n"
        "                   [--strace-frames N | --no-strace] [--only TEXT] [--samples]\n");
    std::exit(status);
}

options parse_options(int argc, char** argv) {
    options o;
    o.setup.tarnwick = TARNWICK_BINARY;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_and_exit(2);
            }
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--rounds") {
            o.rounds = std::atoi(value().c_str());
        } else if (a == "--tarnwick") {
            o.setup.tarnwick = value();
        } else if (a == "--socat") {
            o.setup.socat = value();
        } else if (a == "--strace-frames") {
            o.strace_frames = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--only") {
            o.only = value();
        } else if (a == "--samples") {
            o.samples = true;
        } else if (a == "--no-strace") {
            o.strace = false;
        } else if (a == "--help") {
            usage_and_exit(0);
        } else {
            usage_and_exit(2);
        }
    }
    if (o.rounds <= 0) {
        o.rounds = o.quick ? 3 : 5;
    }
    if (o.strace_frames == 0) {
        o.strace_frames = o.quick ? 20000 : 200000;
    }
    return o;
}

void on_deadline(int /*signal*/) {
    const char msg[] = "relay-bench: a run took too long (a relay or the server hangs)\n";
    (void)write(2, msg, sizeof msg - 1);
    _exit(3);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs one workload over one path, ending the benchmark at a wrong byte or a failed relay.
sample run_or_die(const workload& w, path_kind kind, const path_setup& setup,
                  const bench_server& listener) {
    alarm(run_deadline_s);
    try {
        sample s = run_workload(w, kind, setup, listener);
        alarm(0);
        return s;
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "relay-bench: FAILED: %s via %s: %s\n", w.name.c_str(),
                           path_name(kind), e.what());
        std::exit(1);
    }
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The call counts of an `strace -c` summary, by system call name.
std::map<std::string, unsigned long> parse_strace_summary(const std::string& text) {
    std::map<std::string, unsigned long> calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string w;
        while (fields >> w) {
            f.push_back(w);
        }
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (f.size() < 5 || f[0][0] == '%' || f[0][0] == '-' || f.back() == "total") {
            continue;
        }
        calls[f.back()] += std::strtoul(f[3].c_str(), nullptr, 10);
    }
    return calls;
}

// Relays the small frames through tarnwick under strace and prints the calls per message.
void count_system_calls(const options& o, const bench_server& listener) {
    // strace may be missing, or tracing not allowed here (as in some containers).
    if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0) {
        (void)std::printf("\nsystem calls per message: strace cannot trace here; skipped\n");
        return;
    }
    char dir[] = "/tmp/relay-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        (void)std::printf("\nsystem calls per message: no temporary directory; skipped\n");
        return;
    }
    path_setup traced = o.setup;
    traced.strace_output = std::string(dir) + "/strace.txt";
    workload w = small_frames_workload(o.strace_frames, o.setup.user);
    (void)run_or_die(w, path_kind::tarnwick, traced, listener);
    std::map<std::string, unsigned long> calls =
        parse_strace_summary(read_text(traced.strace_output));
    (void)unlink(traced.strace_output.c_str());
    (void)rmdir(dir);
    if (calls.empty()) {
        (void)std::printf(
            "\nsystem calls per message: strace gave no summary (ptrace not allowed?)\n");
        return;
    }
    auto frames = static_cast<double>(o.strace_frames);
    (void)std::printf(
        "\nsystem calls of tarnwick per relayed message (strace -f -c, %llu client frames "
        "of 100 bytes, one reply):\n",
        static_cast<unsigned long long>(o.strace_frames));
    (void)std::printf("  %-16s %10s %12s\n", "system call", "calls", "per message");
    std::vector<std::pair<std::string, unsigned long>> sorted(calls.begin(), calls.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, n] : sorted) {
        (void)std::printf("  %-16s %10lu %12.4f\n", name.c_str(), n,
                          static_cast<double>(n) / frames);
    }
    (void)std::printf("  floor of the framing: poll 1, read 2 (header, payload), writev 1\n");
}

std::string format_figure(double v) {
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.3f", v);
    return buf;
}

// The median of the per-round ratios num[r] / den[r]: each pair ran within seconds of each
// other, so a machine that is busier in one round than in another moves both alike.
std::string format_ratio(const std::vector<double>& num, const std::vector<double>& den) {
    std::vector<double> ratios;
    for (size_t r = 0; r < num.size() && r < den.size(); ++r) {
        if (num[r] > 0 && den[r] > 0) {
            ratios.push_back(num[r] / den[r]);
        }
    }
    if (ratios.empty()) {
        return "-";
    }
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "%.2f", median(ratios));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    options o = parse_options(argc, argv);
    testlib::ignore_sigpipe();
    (void)std::signal(SIGALRM, on_deadline);

    bench_server listener;
    std::vector<workload> workloads =
        make_workloads(o.quick ? quick_sizes() : full_sizes(), o.setup.user);
    (void)std::printf("relay-bench%s: %d rounds, tarnwick %s, server 127.0.0.1:%u\n",
                      o.quick ? " --quick" : "", o.rounds, o.setup.tarnwick.c_str(),
                      listener.port());
    (void)std::fflush(stdout);

    // figures[workload][path] over the rounds; each round alternates the order of the paths.
    std::vector<std::vector<std::vector<double>>> figures(
        workloads.size(), std::vector<std::vector<double>>(std::size(all_paths)));
    auto cpu = figures;  // the relay's CPU time, same layout
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t wi = 0; wi < workloads.size(); ++wi) {
            for (size_t k = 0; k < std::size(all_paths); ++k) {
                size_t pi = round % 2 == 0 ? k : std::size(all_paths) - 1 - k;
                if ((workloads[wi].relay_only && all_paths[pi] == path_kind::direct) ||
                    workloads[wi].name.find(o.only) == std::string::npos) {
                    continue;
                }
                sample s = run_or_die(workloads[wi], all_paths[pi], o.setup, listener);
                figures[wi][pi].push_back(s.figure);
                cpu[wi][pi].push_back(s.cpu_ms);
                if (o.samples) {
                    (void)std::fprintf(stderr, "  %s via %s: %.3f %s\n", workloads[wi].name.c_str(),
                                       path_name(all_paths[pi]), s.figure,
                                       metric_unit(workloads[wi].measure));
                }
            }
        }
        (void)std::fprintf(stderr, "round %d of %d done\n", round + 1, o.rounds);
    }

    (void)std::printf(
        "\n| workload | unit | direct | socat | tarnwick | tarnwick/socat | "
        "tarnwick/direct |\n|---|---|---|---|---|---|---|\n");
    for (size_t wi = 0; wi < workloads.size(); ++wi) {
        const workload& w = workloads[wi];
        if (w.name.find(o.only) == std::string::npos) {
            continue;
        }
        double med[3] = {0, 0, 0};
        for (size_t pi = 0; pi < 3; ++pi) {
            med[pi] = figures[wi][pi].empty() ? 0 : median(figures[wi][pi]);
        }
        std::string unit = std::string(metric_unit(w.measure)) +
                           (higher_is_better(w.measure) ? " (higher is better)" : "");
        (void)std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", w.name.c_str(), unit.c_str(),
                          med[0] > 0 ? format_figure(med[0]).c_str() : "-",
                          format_figure(med[1]).c_str(), format_figure(med[2]).c_str(),
                          format_ratio(figures[wi][2], figures[wi][1]).c_str(),
                          format_ratio(figures[wi][2], figures[wi][0]).c_str());
    }
    (void)std::printf(
        "\nfigures: medians of %d rounds; ratios: medians of the rounds' own ratios; the "
        "one-frame row is the relay's peak resident set (wait4 ru_maxrss)\n",
        o.rounds);

    (void)std::printf(
        "\nCPU time of the relay process (user + system, wait4), ms per connection:\n\n"
        "| workload | socat | tarnwick | tarnwick/socat |\n|---|---|---|---|\n");
    for (size_t wi = 0; wi < workloads.size(); ++wi) {
        if (workloads[wi].name.find(o.only) != std::string::npos) {
            (void)std::printf("| %s | %s | %s | %s |\n", workloads[wi].name.c_str(),
                              format_figure(median(cpu[wi][1])).c_str(),
                              format_figure(median(cpu[wi][2])).c_str(),
                              format_ratio(cpu[wi][2], cpu[wi][1]).c_str());
        }
    }
    (void)std::fflush(stdout);

    if (o.strace) {
        count_system_calls(o, listener);
    }
    return 0;
}
