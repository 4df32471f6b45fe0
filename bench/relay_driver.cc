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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "relay_paths.h"
#include "relay_server.h"
#include "relay_sshd.h"
#include "relay_workloads.h"
#include "scratch_dir.h"
#include "tls_identity.h"

#ifndef TARNWICK_BINARY
// Only the default: the build can define another value, and --tarnwick replaces either one at run
// time.
#define TARNWICK_BINARY "tarnwick"
#endif

namespace {

// The position of a kind in this array is its index in the inner vectors of figures, cpu and
// server_cpu in main, and even rounds run the paths in this order.
constexpr path_kind all_paths[] = {
    path_kind::direct,    path_kind::socat,        path_kind::tarnwick,  path_kind::other,
    path_kind::socat_tls, path_kind::tarnwick_tls, path_kind::other_tls, path_kind::ssh_forward,
    path_kind::ssh_socat, path_kind::ssh_tarnwick, path_kind::ssh_other};
// Each constant is the position of its kind in all_paths, and the tables pick their columns and
// ratios by these numbers. Nothing checks that the two agree: a kind inserted or moved in the
// array without renumbering here would print one path's figures under another's heading.
constexpr size_t direct_i = 0, socat_i = 1, tarnwick_i = 2, other_i = 3, socat_tls_i = 4,
                 tarnwick_tls_i = 5, other_tls_i = 6, ssh_forward_i = 7, ssh_socat_i = 8,
                 ssh_tarnwick_i = 9, ssh_other_i = 10;
// Connections of the start-up workload through sshd, whose every connection is a whole ssh
// handshake (tens of milliseconds): at most this many.
constexpr uint64_t sshd_start_connections = 40;
// No single run may take longer than this; a hang ends the benchmark with a failure.
constexpr unsigned run_deadline_s = 300;

// The settings of one benchmark, filled by parse_options. A zero in rounds or strace_frames stands
// for "not given" and is replaced before the options are returned, so the rest of the program sees
// positive values.
struct options {
    bool quick = false;
    int rounds = 0;  // 0: the mode's default
    uint64_t strace_frames = 0;
    bool strace = true;
    bool samples = false;  // print every run's figure as it comes
    bool tcp = true;       // the paths to the plain server
    bool tls = true;       // the paths to the TLS server
    bool sshd = false;     // the paths through a private sshd instead
    bool bursts = false;   // the short bursts in place of the workloads
    std::string only;      // when not empty, only workloads whose name contains it
    path_setup setup;
};

// Help that was asked for (status 0) goes to stdout; a usage error goes to stderr, so it doesn't
// mix with redirected tables.
[[noreturn]] void usage_and_exit(int status) {
    (void)std::fprintf(
        status == 0 ? stdout : stderr,
        "usage: relay-bench [--quick] [--rounds N] [--tarnwick PATH] [--socat PATH]\n"
        "                   [--other PATH [--other-name NAME]]\n"
        "                   [--strace-frames N | --no-strace] [--only TEXT] [--samples]\n"
        "                   [--no-tls | --tls-only | --sshd] [--bursts]\n");
    std::exit(status);
}

// Reads the arguments from left to right, so a repeated option keeps its last value. The defaults
// that depend on --quick are filled in after the loop, which lets --quick stand before or after
// --rounds and --strace-frames.
options parse_options(int argc, char** argv) {
    options o;
    o.setup.tarnwick = TARNWICK_BINARY;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i onto it, so the loop's own ++i
        // then steps past it. An option at the end of the line without its value ends the program
        // with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_and_exit(2);
            }
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--rounds") {
            // Text that is not a number gives 0 here, which the check after the loop turns into
            // the mode's default.
            o.rounds = std::atoi(value().c_str());
        } else if (a == "--tarnwick") {
            o.setup.tarnwick = value();
        } else if (a == "--other") {
            o.setup.other = value();
        } else if (a == "--other-name") {
            o.setup.other_name = value();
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
        } else if (a == "--sshd") {
            o.sshd = true;
        } else if (a == "--bursts") {
            o.bursts = true;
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

// Runs as the SIGALRM handler, possibly in the middle of a stdio or allocator call, so it uses
// only write and _exit, which are async-signal-safe. Status 3 tells a hang from a failed run (1)
// and a usage error (2).
void on_deadline(int /*signal*/) {
    const char msg[] = "relay-bench: a run took too long (a relay or the server hangs)\n";
    // The -1 leaves out the string's terminating NUL.
    [[maybe_unused]] const ssize_t written = write(2, msg, sizeof msg - 1);
    _exit(3);
}

// Sorts its own copy: callers keep their vectors in round order, which format_ratio needs to pair
// the rounds. {3, 1, 2} gives 2 and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The vector must not be
// empty, since n = 0 would index before its start; both callers check first.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The two servers: plain TCP, and TLS with a key the trust file trusts.
struct servers {
    // References only: the servers belong to main and must outlive this struct.
    const bench_server& plain;
    const bench_server& tls;
    const bench_server& of(path_kind kind) const { return over_tls(kind) ? tls : plain; }
};

// Runs one workload over one path, ending the benchmark at a wrong byte or a failed relay.
sample run_or_die(const workload& w, path_kind kind, const path_setup& setup, const servers& to) {
    const bench_server& listener = to.of(kind);
    // The deadline is armed anew for each run and cancelled once the run returns, so it limits a
    // single run and not the whole benchmark.
    alarm(run_deadline_s);
    try {
        sample s = run_workload(w, kind, setup, listener);
        alarm(0);
        return s;
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "relay-bench: FAILED: %s via %s: %s\n", w.name.c_str(),
                           path_name(kind, setup).c_str(), e.what());
        std::exit(1);
    }
}

// A file that cannot be opened reads as an empty string. parse_strace_summary makes an empty map
// of that, and count_system_calls then reports that there was no summary.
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
        // The fields are split at white space and then taken by position: the count is the fourth
        // from the left and the name is the last, so an optional errors column between them does
        // no harm. Both "45.00 0.001 2 500 read" and "45.00 0.001 2 500 7 read" add 500 to read.
        std::vector<std::string> f;
        std::string w;
        while (fields >> w) {
            f.push_back(w);
        }
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (f.size() < 5 || f[0][0] == '%' || f[0][0] == '-' || f.back() == "total") {
            // Skips the heading, the dashed rules, short lines and the total line. Were the total
            // kept, it would count as a system call and double the sum printed by
            // count_system_calls. The size test comes first, so f[0] exists when its first
            // character is read.
            continue;
        }
        calls[f.back()] += std::strtoul(f[3].c_str(), nullptr, 10);
    }
    return calls;
}

// Relays a workload through a tarnwick path under strace and prints the calls per message.
void count_system_calls(const options& o, const servers& to, path_kind kind, const workload& w,
                        uint64_t messages) {
    // strace may be missing, or tracing not allowed here (as in some containers).
    if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0) {
        (void)std::printf("\nsystem calls per message: strace cannot trace here; skipped\n");
        return;
    }
    // A writable array and not a pointer to a literal, because mkdtemp puts the generated name in
    // place of the X characters.
    char dir[] = "/tmp/relay-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        (void)std::printf("\nsystem calls per message: no temporary directory; skipped\n");
        return;
    }
    // A copy, so that only this run writes a trace and the caller's setup keeps its own
    // strace_output.
    path_setup traced = o.setup;
    traced.strace_output = std::string(dir) + "/strace.txt";
    (void)run_or_die(w, kind, traced, to);
    // The summary has to be read before the file is unlinked, and the file has to be gone before
    // rmdir, which removes only an empty directory.
    std::map<std::string, unsigned long> calls =
        parse_strace_summary(read_text(traced.strace_output));
    (void)unlink(traced.strace_output.c_str());
    (void)rmdir(dir);
    if (calls.empty()) {
        (void)std::printf(
            "\nsystem calls per message: strace gave no summary (ptrace not allowed?)\n");
        return;
    }
    // The divisor for every figure below. It must match the size the workload was built with; main
    // passes the same strace_frames to both.
    auto count = static_cast<double>(messages);
    (void)std::printf("\nsystem calls of %s per relayed message (strace -f -c, %s):\n",
                      path_name(kind, o.setup).c_str(), w.name.c_str());
    (void)std::printf("  %-16s %10s %12s\n", "system call", "calls", "per message");
    // The map is ordered by name; the copy in a vector can be sorted by count, with the most
    // frequent call first.
    std::vector<std::pair<std::string, unsigned long>> sorted(calls.begin(), calls.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    // The calls of the start and the end (fewer than one in a thousand messages) as one line.
    unsigned long total = 0;
    // Calls below the threshold are summed here instead of being printed. With 20000 messages, a
    // call made 19 times (0.00095 per message) goes into this sum, while one made 20 times (0.001)
    // gets its own line.
    unsigned long rare = 0;
    for (const auto& [name, n] : sorted) {
        // Added before the rare calls are split off, so the "all" line covers them too.
        total += n;
        if (static_cast<double>(n) / count < 0.001) {
            rare += n;
            continue;
        }
        (void)std::printf("  %-16s %10lu %12.4f\n", name.c_str(), n,
                          static_cast<double>(n) / count);
    }
    (void)std::printf("  %-16s %10lu %12.4f\n", "(all others)", rare,
                      static_cast<double>(rare) / count);
    (void)std::printf("  %-16s %10lu %12.4f\n", "all", total, static_cast<double>(total) / count);
}

std::string format_figure(double v) {
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.3f", v);
    return buf;
}

// Appends one cell of a Markdown table row to line, which ends with its bar.
void add_cell(std::string& line, std::string_view cell) {
    line += ' ';
    line += cell;
    line += " |";
}

// The median of the per-round ratios num[r] / den[r]: each pair ran within seconds of each
// other, so a machine that is busier in one round than in another moves both alike.
std::string format_ratio(const std::vector<double>& num, const std::vector<double>& den) {
    // For num {10, 30} and den {5, 10} the ratios are 2 and 3, so the result is "2.50"; dividing
    // the two medians, 20 / 7.5, would give 2.67 instead.
    std::vector<double> ratios;
    for (size_t r = 0; r < num.size() && r < den.size(); ++r) {
        // A round where either figure is not positive is left out, which also avoids a division by
        // zero. Both sides share the index r, so leaving one out does not shift the later pairs.
        if (num[r] > 0 && den[r] > 0) {
            ratios.push_back(num[r] / den[r]);
        }
    }
    if (ratios.empty()) {
        // No usable pair, as when one of the paths was not run: the cell shows a dash, and median
        // is not called with an empty vector.
        return "-";
    }
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "%.2f", median(ratios));
    return buf;
}

// Writes a trust file in dir that trusts the key for 127.0.0.1:port and names it by P4TRUST
// in this process's environment, and so in every relay's.
void trust_in(const testlib::scratch_dir& dir, const testlib::tls_identity& id, uint16_t port) {
    // Call this once the TLS server has its port and before the first relay starts, because child
    // processes inherit the environment as it is when they are started. The setenv call replaces a
    // P4TRUST that the caller's shell may have set, for this process and its children only.
    const std::string line =
        testlib::trust_line("127.0.0.1:" + std::to_string(port), id.fingerprint());
    (void)setenv("P4TRUST", dir.write("p4trust", line).c_str(), 1);
}

}  // namespace

// Starts the servers, measures every wanted pair of workload and path in each round, and only then
// prints the tables and counts system calls. Returns 0 when all runs succeeded; a private sshd
// that fails to start gives 1, like a failed run.
int main(int argc, char** argv) {
    options o = parse_options(argc, argv);
    testlib::ignore_sigpipe();
    (void)std::signal(SIGALRM, on_deadline);

    // Holds a value only with --sshd. Later code dereferences it without a test wherever o.sshd or
    // through_sshd has already decided the case.
    std::optional<private_sshd> sshd;
    if (o.sshd) {
        try {
            sshd.emplace();
        } catch (const std::exception& e) {
            (void)std::fprintf(stderr, "relay-bench: FAILED: %s\n", e.what());
            return 1;
        }
        o.setup.ssh = sshd->ssh_options();
        o.strace = false;
    }
    // The TLS server is given a pointer to this identity, so the identity is declared first and,
    // as locals are destroyed in reverse order, outlives the server.
    testlib::tls_identity identity;
    bench_server plain;
    bench_server tls(&identity);
    // Must live as long as relays are started, since P4TRUST names a file in this directory.
    const testlib::scratch_dir trust_dir;
    trust_in(trust_dir, identity, tls.port());
    const servers to{plain, tls};
    workload_sizes sizes = o.quick ? quick_sizes() : full_sizes();
    if (o.sshd) {
        // Only lowers the count: a size already below the limit stays as it is.
        sizes.start_connections = std::min(sizes.start_connections, sshd_start_connections);
    }
    // The bursts do not take their sizes from the sizes variable, so neither --quick nor the limit
    // for sshd changes them.
    std::vector<workload> workloads =
        o.bursts ? make_burst_workloads(o.setup.user) : make_workloads(sizes, o.setup.user);
    (void)std::printf(
        "relay-bench%s: %d rounds, tarnwick %s%s%s, server 127.0.0.1:%u, TLS server "
        "127.0.0.1:%u\n",
        o.quick ? " --quick" : "", o.rounds, o.setup.tarnwick.c_str(),
        o.setup.other.empty() ? "" : (", " + o.setup.other_name + " ").c_str(),
        o.setup.other.c_str(), plain.port(), tls.port());
    (void)std::fflush(stdout);

    if (sshd) {
        (void)std::printf("through sshd on 127.0.0.1 (%s); socat is between plain pipes\n",
                          sshd->agreed().c_str());
    }
    // Through sshd: the workloads of a session's traffic (not the 20 KiB round trips nor the
    // memory of one frame), on the ssh paths and socat between pipes as the reference.
    auto sshd_wanted = [&](const workload& w, path_kind kind) {
        // The path for the other relay needs --other to have named a program. --no-tls and
        // --tls-only have no effect here, as o.tls and o.tcp are not consulted.
        return (through_sshd(kind) || kind == path_kind::socat) && !w.relay_only &&
               w.name.find("20 KiB") == std::string::npos &&
               (!runs_other(kind) || !o.setup.other.empty()) &&
               w.name.find(o.only) != std::string::npos;
    };
    auto wanted = [&](const workload& w, path_kind kind) {
        if (o.sshd) {
            return sshd_wanted(w, kind);
        }
        // A relay_only workload skips the direct path, where there is no relay to measure. The
        // last condition picks the switch by the kind of server: o.tls for TLS paths, o.tcp for
        // the rest.
        return !through_sshd(kind) && !(w.relay_only && kind == path_kind::direct) &&
               (!runs_other(kind) || !o.setup.other.empty()) &&
               w.name.find(o.only) != std::string::npos && (over_tls(kind) ? o.tls : o.tcp);
    };
    // figures[workload][path] over the rounds; each round alternates the order of the paths.
    std::vector<std::vector<std::vector<double>>> figures(
        workloads.size(), std::vector<std::vector<double>>(std::size(all_paths)));
    // Copied while figures still holds only empty vectors, so both copies start with the same
    // shape and no samples.
    auto cpu = figures;         // the relay's CPU time (the ssh client's), same layout
    auto server_cpu = figures;  // through sshd: the sessions' CPU time (sshd and the command)
    // The rounds are the outermost loop, so the runs of one path are spread over the whole
    // benchmark, and the paths of one workload run close together within a round.
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t wi = 0; wi < workloads.size(); ++wi) {
            for (size_t k = 0; k < std::size(all_paths); ++k) {
                // Odd rounds go through the array backwards: with 11 paths, k = 0 gives index 0 in
                // round 0 and index 10 in round 1. A path that gains or loses by running early
                // thus does so in only about half of the rounds.
                size_t pi = round % 2 == 0 ? k : std::size(all_paths) - 1 - k;
                if (!wanted(workloads[wi], all_paths[pi])) {
                    continue;
                }
                const bool sessions = through_sshd(all_paths[pi]);
                // sessions_cpu_seconds is a running total, so the cost of one run is the
                // difference between a reading before it and one after it.
                const double sessions_before = sessions ? sshd->sessions_cpu_seconds() : 0;
                sample s = run_or_die(workloads[wi], all_paths[pi], o.setup, to);
                // Each wanted path gets exactly one entry per round, as a failed run ends the
                // program. Entry r of two paths therefore comes from the same round, which the
                // ratios rely on.
                figures[wi][pi].push_back(s.figure);
                cpu[wi][pi].push_back(s.cpu_ms);
                if (sessions) {
                    // Wait before taking the second reading: the times of child processes are
                    // added to their parent's total only once they have ended and been waited for.
                    // Without this, part of a session's time could be charged to the next run.
                    sshd->wait_for_sessions();
                    // Seconds to milliseconds, then shared among the connections: 0.5 s over 40
                    // connections is 12.5 ms each.
                    server_cpu[wi][pi].push_back((sshd->sessions_cpu_seconds() - sessions_before) *
                                                 1e3 /
                                                 static_cast<double>(workloads[wi].connections));
                }
                // Samples and progress go to stderr, so stdout can be redirected to keep just the
                // report.
                if (o.samples) {
                    (void)std::fprintf(stderr, "  %s via %s: %.3f %s\n", workloads[wi].name.c_str(),
                                       path_name(all_paths[pi], o.setup).c_str(), s.figure,
                                       metric_unit(workloads[wi].measure));
                }
            }
        }
        (void)std::fprintf(stderr, "round %d of %d done\n", round + 1, o.rounds);
    }

    // A median of zero or less is printed as a dash, the same as a path without samples.
    auto shown = [](double v) { return v > 0 ? format_figure(v) : std::string("-"); };
    auto unit_of = [](const workload& w) {
        return std::string(metric_unit(w.measure)) +
               (higher_is_better(w.measure) ? " (higher is better)" : "");
    };
    const bool other = !o.setup.other.empty();
    const std::string other_name = o.setup.other_name;
    // A table: a figure column for each path, then the ratios of pairs of them.
    struct column {
        std::string name;
        // An index into all_paths, one of the *_i constants; so are num and den in ratio.
        size_t path;
    };
    struct ratio {
        std::string name;
        size_t num;
        size_t den;
    };
    // Prints one Markdown table from any data laid out as figures is. The heading and the rule
    // below it grow together, one cell for each column and ratio, and each row must add its cells
    // in that same order: unit, columns, ratios.
    auto table = [&](const std::vector<std::vector<std::vector<double>>>& data, bool with_unit,
                     const std::vector<column>& columns, const std::vector<ratio>& ratios) {
        std::string head = "| workload |";
        std::string rule = "|---|";
        if (with_unit) {
            head += " unit |";
            rule += "---|";
        }
        for (const column& c : columns) {
            head += " " + c.name + " |";
            rule += "---|";
        }
        for (const ratio& r : ratios) {
            head += " " + r.name + " |";
            rule += "---|";
        }
        (void)std::printf("\n%s\n%s\n", head.c_str(), rule.c_str());
        for (size_t wi = 0; wi < workloads.size(); ++wi) {
            const workload& w = workloads[wi];
            // A row appears if at least one of this table's columns has samples. A workload that
            // ran only on paths outside the table is left out instead of showing a row of dashes.
            const bool measured = std::any_of(columns.begin(), columns.end(), [&](const column& c) {
                return !data[wi][c.path].empty();
            });
            if (w.name.find(o.only) == std::string::npos || !measured) {
                continue;
            }
            std::string line = "| " + w.name + " |";
            if (with_unit) {
                add_cell(line, unit_of(w));
            }
            for (const column& c : columns) {
                // The test for empty comes before median, which needs at least one value.
                add_cell(line, data[wi][c.path].empty() ? std::string("-")
                                                        : shown(median(data[wi][c.path])));
            }
            for (const ratio& r : ratios) {
                add_cell(line, format_ratio(data[wi][r.num], data[wi][r.den]));
            }
            (void)std::printf("%s\n", line.c_str());
        }
    };
    // This branch prints the whole report for sshd and returns, so the tables for the plain and
    // TLS servers and the strace runs below belong to the other mode.
    if (o.sshd) {
        const std::string before = "ssh " + other_name;
        std::vector<column> columns = {
            {"socat (pipes)", socat_i}, {"ssh -W", ssh_forward_i}, {"ssh socat", ssh_socat_i}};
        if (other) {
            // Pushed before tarnwick's column, so the optional relay stands between the references
            // and tarnwick.
            columns.push_back({before, ssh_other_i});
        }
        columns.push_back({"ssh tarnwick", ssh_tarnwick_i});
        std::vector<ratio> ratios = {{"tarnwick/ssh -W", ssh_tarnwick_i, ssh_forward_i},
                                     {"tarnwick/ssh socat", ssh_tarnwick_i, ssh_socat_i}};
        if (other) {
            ratios.push_back({other_name + "/ssh -W", ssh_other_i, ssh_forward_i});
            ratios.push_back({"tarnwick/" + other_name, ssh_tarnwick_i, ssh_other_i});
        }
        ratios.push_back({"ssh -W/socat", ssh_forward_i, socat_i});
        ratios.push_back({"tarnwick/socat", ssh_tarnwick_i, socat_i});
        table(figures, true, columns, ratios);
        (void)std::printf(
            "\nfigures: medians of %d rounds; ratios: medians of the rounds' own ratios\n",
            o.rounds);
        // Drops the first column, socat between plain pipes, which involves neither an ssh client
        // nor a session. This depends on that column staying first in the list above.
        std::vector<column> cpu_columns(columns.begin() + 1, columns.end());
        (void)std::printf(
            "\nCPU time of the ssh client (user + system, wait4), ms per "
            "connection:\n");
        // No unit column, since the line printed above the table already gives ms per connection;
        // and no ratios.
        table(cpu, false, cpu_columns, {});
        (void)std::printf(
            "\nCPU time of the sessions on sshd's side (sshd's processes and the "
            "command, from sshd's children's times), ms per connection:\n");
        table(server_cpu, false, cpu_columns, {});
        return 0;
    }
    if (o.tcp) {
        std::vector<column> columns = {{"direct", direct_i}, {"socat", socat_i}};
        std::vector<ratio> ratios;
        if (other) {
            columns.push_back({other_name, other_i});
        }
        columns.push_back({"tarnwick", tarnwick_i});
        ratios.push_back({"tarnwick/socat", tarnwick_i, socat_i});
        if (other) {
            ratios.push_back({other_name + "/socat", other_i, socat_i});
            ratios.push_back({"tarnwick/" + other_name, tarnwick_i, other_i});
        }
        ratios.push_back({"tarnwick/direct", tarnwick_i, direct_i});
        table(figures, true, columns, ratios);
    }
    if (o.tls) {
        (void)std::printf(
            "\nTLS server (%s): `socat STDIO OPENSSL:127.0.0.1:PORT,verify=0` and `tarnwick "
            "ssl:127.0.0.1:PORT`\n",
            tls.agreed().c_str());
        // There is no direct path to the TLS server in all_paths, so this table has no direct
        // column and socat is its reference.
        std::vector<column> columns = {{"socat OPENSSL", socat_tls_i}};
        std::vector<ratio> ratios;
        if (other) {
            columns.push_back({other_name + " ssl:", other_tls_i});
        }
        columns.push_back({"tarnwick ssl:", tarnwick_tls_i});
        ratios.push_back({"tarnwick/socat", tarnwick_tls_i, socat_tls_i});
        if (other) {
            ratios.push_back({other_name + "/socat", other_tls_i, socat_tls_i});
            ratios.push_back({"tarnwick/" + other_name, tarnwick_tls_i, other_tls_i});
        }
        table(figures, true, columns, ratios);
    }
    (void)std::printf(
        "\nfigures: medians of %d rounds; ratios: medians of the rounds' own ratios; the "
        "one-frame row is the relay's peak resident set (wait4 ru_maxrss)\n",
        o.rounds);

    (void)std::printf(
        "\nCPU time of the relay process (user + system, wait4), ms per connection:\n");
    {
        std::vector<column> columns;
        std::vector<ratio> ratios;
        // Adds the columns and ratios for one kind of server, so that the plain and TLS paths
        // share a single table. The suffix keeps their headings apart, and a kind that was
        // switched off adds nothing.
        auto add = [&](bool on, size_t socat_path, size_t tarnwick_path, size_t other_path,
                       const std::string& suffix) {
            if (!on) {
                return;
            }
            columns.push_back({"socat" + suffix, socat_path});
            if (other) {
                columns.push_back({other_name + suffix, other_path});
            }
            columns.push_back({"tarnwick" + suffix, tarnwick_path});
            ratios.push_back({"tarnwick/socat" + suffix, tarnwick_path, socat_path});
            if (other) {
                ratios.push_back({"tarnwick/" + other_name + suffix, tarnwick_path, other_path});
            }
        };
        add(o.tcp, socat_i, tarnwick_i, other_i, "");
        add(o.tls, socat_tls_i, tarnwick_tls_i, other_tls_i, " (TLS)");
        table(cpu, false, columns, ratios);
    }
    (void)std::fflush(stdout);

    // Tracing slows a relay down considerably, so these runs come after all the timed rounds and
    // their samples are not stored in figures or cpu.
    if (o.strace) {
        const workload small = small_frames_workload(o.strace_frames, o.setup.user);
        const workload listing = listing_workload(o.strace_frames, o.setup.user);
        for (path_kind kind : {path_kind::tarnwick, path_kind::other, path_kind::tarnwick_tls,
                               path_kind::other_tls}) {
            // The same choice of servers and of the optional relay as in wanted, but --only does
            // not apply: these two workloads are built here and are not in the list it filters.
            if ((over_tls(kind) ? o.tls : o.tcp) && (!runs_other(kind) || other)) {
                count_system_calls(o, to, kind, small, o.strace_frames);
                count_system_calls(o, to, kind, listing, o.strace_frames);
            }
        }
    }
    return 0;
}
