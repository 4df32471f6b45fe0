/*
 * Runs a private sshd on a loopback port, builds the ssh command line that reaches it and reads
 * what its sessions cost in CPU time. The constructor's order matters: the keys come first,
 * because authorized_keys holds one of them and the configuration names the other; then sshd,
 * tried on one port after another until its log says it listens; then known_hosts, which needs the
 * port that worked. CPU time comes from sshd's own /proc entry, which counts a session only after
 * sshd has reaped it, so wait_for_sessions goes before the reading.
 */
#include "relay_sshd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

// An absolute path, because sshd executes itself again for new connections and refuses to start
// when called by a bare name.
constexpr const char* sshd_program = "/usr/sbin/sshd";

std::string own_login_name() {
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr) {
        throw std::runtime_error("no login name for this account");
    }
    // The returned string is a copy: getpwuid's record is static storage that a later call may
    // overwrite.
    return pw->pw_name;
}

void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// LogLevel INFO is needed by the constructor, which waits for the "Server listening" line logged
// at that level. StrictModes no lets sshd accept authorized_keys whatever the ownership and modes
// of the directories above it.
std::string config_for(const testlib::scratch_dir& dir, uint16_t port,
                       const std::vector<std::string>& more) {
    std::string lines;
    for (const std::string& line : more) {
        lines += line + "\n";
    }
    return lines + "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " +
           dir.file("host_key") + "\nPidFile " + dir.file("sshd.pid") + "\nAuthorizedKeysFile " +
           dir.file("authorized_keys") +
           "\nAuthenticationMethods publickey\nPubkeyAuthentication yes\n"
           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nUseDNS no\n"
           "PrintMotd no\nPrintLastLog no\nPermitTTY no\nAllowTcpForwarding yes\n"
           "AllowStreamLocalForwarding no\nX11Forwarding no\nLogLevel INFO\n";
}

// The children's CPU time of a process (its reaped children and theirs), from /proc.
double children_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // Skipping ") " makes the state the first word read, which is why the loop counts from 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state (3), ..., cutime (16), cstime (17).
    double cpu_ticks = 0;
    for (int i = 3; i <= 17 && fields >> field; ++i) {
        if (i == 16 || i == 17) {
            cpu_ticks += std::strtod(field.c_str(), nullptr);
        }
    }
    // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s.
    return cpu_ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

private_sshd::private_sshd(sshd_setup setup) : setup_(std::move(setup)) {
    // sshd reads authorized_keys with the rights of the login account. Mode 0711 lets another
    // account reach the file by name without listing the directory.
    if (setup_.login.empty()) {
        setup_.login = own_login_name();
    } else if (chmod(dir_.path().c_str(), 0711) != 0) {
        throw std::runtime_error("cannot open sshd's directory to " + setup_.login);
    }
    // Empty passphrases, since neither sshd nor a client in batch mode can be asked for one.
    run_or_throw("ssh-keygen -q -t ed25519 -N '' -C relay-bench-host -f " + dir_.file("host_key"));
    run_or_throw("ssh-keygen -q -t ed25519 -N '' -C relay-bench -f " + dir_.file("client_key"));
    std::string key = dir_.read("client_key.pub");
    (void)dir_.write("authorized_keys",
                     (setup_.key_options.empty() ? "" : setup_.key_options + " ") + key);
    (void)chmod(dir_.file("authorized_keys").c_str(), 0644);
    if (getuid() == 0 && access("/run/sshd", F_OK) != 0) {
        (void)mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
    }
    std::mt19937 random(std::random_device{}());
    // The port, from 20000 to 59999, is picked without knowing whether it is free. If it is taken,
    // sshd exits, try_reap ends the wait early and the next attempt draws another.
    for (int attempt = 0; attempt < 8 && port_ == 0; ++attempt) {
        const auto port = static_cast<uint16_t>(20000 + random() % 40000);
        (void)dir_.write("sshd_config", config_for(dir_, port, setup_.config));
        const std::string log = dir_.file("sshd.log");
        testlib::unique_fd log_fd(
            open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        testlib::launch how;
        // With -D sshd stays in the foreground, so the child's PID remains the daemon's, as the
        // /proc readings need; -e sends its log to stderr, here the file polled below.
        how.argv = {sshd_program, "-D", "-e", "-f", dir_.file("sshd_config")};
        how.stderr_fd = log_fd.get();
        sshd_ = testlib::child_process(how);
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && !sshd_.try_reap()) {
            if (dir_.read("sshd.log").find(listening) != std::string::npos) {
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (port_ == 0) {
            sshd_.kill_and_reap();
        }
    }
    if (port_ == 0) {
        throw std::runtime_error("sshd did not start: " + dir_.read("sshd.log"));
    }
    std::string host_key = dir_.read("host_key.pub");
    // Cuts the comment and the newline: "ssh-ed25519 KEY relay-bench-host" becomes "ssh-ed25519
    // KEY". This relies on the comment having no space.
    host_key = host_key.substr(0, host_key.rfind(' '));
    (void)dir_.write("known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_key + "\n");
}

private_sshd::~private_sshd() {
    if (sshd_.running()) {
        sshd_.kill(SIGTERM);
        (void)sshd_.wait(std::chrono::seconds(5));
    }
}

std::vector<std::string> private_sshd::ssh_options() const {
    return {"ssh",
            "-F",
            "none",
            "-o",
            "IdentityAgent=none",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "UserKnownHostsFile=" + dir_.file("known_hosts"),
            "-o",
            "StrictHostKeyChecking=yes",
            "-i",
            dir_.file("client_key"),
            "-p",
            std::to_string(port_),
            "-q",
            "-T",
            "-l",
            setup_.login};
}

std::string private_sshd::agreed() const {
    std::string command;
    for (const std::string& arg : ssh_options()) {
        // Verbose output replaces quiet here, so "-q" must stay an element of its own in
        // ssh_options.
        command += (arg == "-q" ? std::string("-v") : "'" + arg + "'") + " ";
    }
    command += "127.0.0.1 true 2>&1 </dev/null";
    std::string found;
    if (FILE* out = popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            const std::string text = line;
            for (const char* mark : {"kex: algorithm: ", "kex: server->client cipher: "}) {
                const size_t at = text.find(mark);
                if (at != std::string::npos) {
                    // Keeps the rest of the line after the mark, so the cipher's entry also
                    // carries whatever ssh prints behind it.
                    found += (found.empty() ? "" : ", ") +
                             text.substr(at + std::strlen(mark),
                                         text.find_first_of("\r\n") - at - std::strlen(mark));
                }
            }
        }
        (void)pclose(out);
    }
    return found.empty() ? "unknown" : found;
}

// A running total that includes the session agreed() opens; the cost of one run is the difference
// between readings before and after it.
double private_sshd::sessions_cpu_seconds() const {
    return children_cpu_seconds(sshd_.pid());
}

void private_sshd::wait_for_sessions() const {
    const std::string children = "/proc/" + std::to_string(sshd_.pid()) + "/task/" +
                                 std::to_string(sshd_.pid()) + "/children";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(children);
        std::string any;
        // A session that has exited stays listed until sshd reaps it, so an empty list means its
        // CPU time has been added. A file that cannot be read ends the wait too.
        if (!(in >> any)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
