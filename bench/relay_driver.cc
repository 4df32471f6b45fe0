// Side-by-side relay benchmark: the same workloads straight to the server, through socat and
// through tarnwick, and to a TLS server through socat and through tarnwick, in alternating
// order over several rounds; prints medians and ratios, then the system calls tarnwick makes
// per relayed message.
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
#include "relay_tls.h"
#include "relay_workloads.h"

#ifndef TARNWICK_BINARY
#define TARNWICK_BINARY "tarnwick"
#endif

namespace {

constexpr path_kind all_paths[] = {path_kind::direct, path_kind::socat, path_kind::tarnwick,
                                   path_kind::socat_tls, path_kind::tarnwick_tls};
constexpr size_t direct_i = 0, socat_i = 1, tarnwick_i = 2, socat_tls_i = 3, tarnwick_tls_i = 4;
// No single run may take longer than this; a hang ends the benchmark with a failure.
constexpr unsigned run_deadline_s = 300;

struct options {
    bool quick = false;
    int rounds = 0;  // 0: the mode's default
    uint64_t strace_frames = 0;
    bool strace = true;
    bool samples = false;  // print every run's figure as it comes
    bool tcp = true;       // the paths to the plain server
    bool tls = true;       // the paths to the TLS server
    std::string only;      // when not empty, only workloads whose name contains it
    path_setup setup;
};

[[noreturn]] void usage_and_exit(int status) {
    (void)std::fprintf(
        status == 0 ? stdout : stderr,
        "usage: relay-bench [--quick] [--rounds N] [--tarnwick PATH] [--socat PATH]\n"
        "                   [--strace-frames N | --no-strace] [--only TEXT] [--samples]\n"
        "                   [--no-tls | --tls-only]\n");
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
        } else if (a == "--no-tls") {
            o.tls = false;
        } else if (a == "--tls-only") {
            o.tcp = false;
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
    [[maybe_unused]] const ssize_t written = write(2, msg, sizeof msg - 1);
    _exit(3);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The two servers: plain TCP, and TLS with a key the trust file trusts.
struct servers {
    const bench_server& plain;
    const bench_server& tls;
    const bench_server& of(path_kind kind) const { return over_tls(kind) ? tls : plain; }
};

// Runs one workload over one path, ending the benchmark at a wrong byte or a failed relay.
sample run_or_die(const workload& w, path_kind kind, const path_setup& setup, const servers& to) {
    const bench_server& listener = to.of(kind);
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
void count_system_calls(const options& o, const servers& to, path_kind kind) {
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
    (void)run_or_die(w, kind, traced, to);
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
        "\nsystem calls of %s per relayed message (strace -f -c, %llu client frames "
        "of 100 bytes, one reply):\n",
        path_name(kind), static_cast<unsigned long long>(o.strace_frames));
    (void)std::printf("  %-16s %10s %12s\n", "system call", "calls", "per message");
    std::vector<std::pair<std::string, unsigned long>> sorted(calls.begin(), calls.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, n] : sorted) {
        (void)std::printf("  %-16s %10lu %12.4f\n", name.c_str(), n,
                          static_cast<double>(n) / frames);
    }
    if (kind == path_kind::tarnwick) {
        (void)std::printf("  floor of the framing: poll 1, read 2 (header, payload), writev 1\n");
    } else {
        (void)std::printf(
            "  floor over TLS: poll 1, read 2 (header, payload), sendto 1 (one record)\n");
    }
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

    testlib::tls_identity identity;
    bench_server plain;
    bench_server tls(&identity);
    trust_file trust(identity, tls.port());
    const servers to{plain, tls};
    std::vector<workload> workloads =
        make_workloads(o.quick ? quick_sizes() : full_sizes(), o.setup.user);
    (void)std::printf(
        "relay-bench%s: %d rounds, tarnwick %s, server 127.0.0.1:%u, TLS server "
        "127.0.0.1:%u\n",
        o.quick ? " --quick" : "", o.rounds, o.setup.tarnwick.c_str(), plain.port(), tls.port());
    (void)std::fflush(stdout);

    auto wanted = [&](const workload& w, path_kind kind) {
        return !(w.relay_only && kind == path_kind::direct) &&
               w.name.find(o.only) != std::string::npos && (over_tls(kind) ? o.tls : o.tcp);
    };
    // figures[workload][path] over the rounds; each round alternates the order of the paths.
    std::vector<std::vector<std::vector<double>>> figures(
        workloads.size(), std::vector<std::vector<double>>(std::size(all_paths)));
    auto cpu = figures;  // the relay's CPU time, same layout
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t wi = 0; wi < workloads.size(); ++wi) {
            for (size_t k = 0; k < std::size(all_paths); ++k) {
                size_t pi = round % 2 == 0 ? k : std::size(all_paths) - 1 - k;
                if (!wanted(workloads[wi], all_paths[pi])) {
                    continue;
                }
                sample s = run_or_die(workloads[wi], all_paths[pi], o.setup, to);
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

    auto med = [&](size_t wi, size_t pi) {
        return figures[wi][pi].empty() ? 0 : median(figures[wi][pi]);
    };
    auto shown = [](double v) { return v > 0 ? format_figure(v) : std::string("-"); };
    auto unit_of = [](const workload& w) {
        return std::string(metric_unit(w.measure)) +
               (higher_is_better(w.measure) ? " (higher is better)" : "");
    };
    if (o.tcp) {
        (void)std::printf(
            "\n| workload | unit | direct | socat | tarnwick | tarnwick/socat | "
            "tarnwick/direct |\n|---|---|---|---|---|---|---|\n");
        for (size_t wi = 0; wi < workloads.size(); ++wi) {
            const workload& w = workloads[wi];
            if (w.name.find(o.only) == std::string::npos) {
                continue;
            }
            (void)std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", w.name.c_str(),
                              unit_of(w).c_str(), shown(med(wi, direct_i)).c_str(),
                              shown(med(wi, socat_i)).c_str(), shown(med(wi, tarnwick_i)).c_str(),
                              format_ratio(figures[wi][tarnwick_i], figures[wi][socat_i]).c_str(),
                              format_ratio(figures[wi][tarnwick_i], figures[wi][direct_i]).c_str());
        }
    }
    if (o.tls) {
        (void)std::printf(
            "\nTLS server (%s): `socat STDIO OPENSSL:127.0.0.1:PORT,verify=0` and `tarnwick "
            "ssl:127.0.0.1:PORT`\n\n| workload | unit | socat OPENSSL | tarnwick ssl: | "
            "tarnwick/socat |\n|---|---|---|---|---|\n",
            tls.agreed().c_str());
        for (size_t wi = 0; wi < workloads.size(); ++wi) {
            const workload& w = workloads[wi];
            if (w.name.find(o.only) == std::string::npos) {
                continue;
            }
            (void)std::printf(
                "| %s | %s | %s | %s | %s |\n", w.name.c_str(), unit_of(w).c_str(),
                shown(med(wi, socat_tls_i)).c_str(), shown(med(wi, tarnwick_tls_i)).c_str(),
                format_ratio(figures[wi][tarnwick_tls_i], figures[wi][socat_tls_i]).c_str());
        }
    }
    (void)std::printf(
        "\nfigures: medians of %d rounds; ratios: medians of the rounds' own ratios; the "
        "one-frame row is the relay's peak resident set (wait4 ru_maxrss)\n",
        o.rounds);

    (void)std::printf(
        "\nCPU time of the relay process (user + system, wait4), ms per connection:\n\n"
        "| workload | socat | tarnwick | tarnwick/socat | socat OPENSSL | tarnwick ssl: | "
        "tarnwick/socat |\n|---|---|---|---|---|---|---|\n");
    auto cpu_med = [&](size_t wi, size_t pi) {
        return cpu[wi][pi].empty() ? std::string("-") : format_figure(median(cpu[wi][pi]));
    };
    for (size_t wi = 0; wi < workloads.size(); ++wi) {
        if (workloads[wi].name.find(o.only) != std::string::npos) {
            (void)std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", workloads[wi].name.c_str(),
                              cpu_med(wi, socat_i).c_str(), cpu_med(wi, tarnwick_i).c_str(),
                              format_ratio(cpu[wi][tarnwick_i], cpu[wi][socat_i]).c_str(),
                              cpu_med(wi, socat_tls_i).c_str(), cpu_med(wi, tarnwick_tls_i).c_str(),
                              format_ratio(cpu[wi][tarnwick_tls_i], cpu[wi][socat_tls_i]).c_str());
        }
    }
    (void)std::fflush(stdout);

    if (o.strace) {
        if (o.tcp) {
            count_system_calls(o, to, path_kind::tarnwick);
        }
        if (o.tls) {
            count_system_calls(o, to, path_kind::tarnwick_tls);
        }
    }
    return 0;
}
