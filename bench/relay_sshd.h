// A private sshd for the deployment path: started on a free port of 127.0.0.1 with its own
// configuration, host key and authorized key (the current account's login, as
// tests/ssh/run.sh does it), stopped by its PID when it goes. The ssh client's command line
// reaches it with no configuration file or agent of the machine's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

// Who the client logs in as and what its key runs; the defaults are relay-bench's.
struct sshd_setup {
    // The account the client logs in to; empty: this process's own. Another account must be
    // able to read the authorized key, so the directory is then open to everyone (its host
    // key is not).
    std::string login;
    // The options in front of the client's key in authorized_keys, such as
    // restrict,command="..."; empty: none, the client names its command.
    std::string key_options;
    // More lines of sshd_config, read before the others: sshd takes the first value of a
    // keyword it reads, so these override (no Match block).
    std::vector<std::string> config;
};

class private_sshd {
  public:
    // Starts sshd and waits until it listens; throws std::runtime_error when it cannot.
    explicit private_sshd(sshd_setup setup = {});
    // Stops sshd (SIGTERM) and reaps it.
    ~private_sshd();
    private_sshd(const private_sshd&) = delete;
    private_sshd& operator=(const private_sshd&) = delete;

    // The ssh client's options up to the host (the host is 127.0.0.1).
    [[nodiscard]] std::vector<std::string> ssh_options() const;
    // The cipher and key exchange the client and sshd agree on, as `ssh -v` reports them.
    [[nodiscard]] std::string agreed() const;
    // CPU time (user + system, seconds) of the sessions sshd has reaped so far: each session's
    // sshd processes and the command it ran.
    [[nodiscard]] double sessions_cpu_seconds() const;
    // Waits (up to a few seconds) until sshd has no session left, so that the CPU time of
    // the last one is counted.
    void wait_for_sessions() const;
    // sshd's process ID: each session's processes are its children and theirs.
    [[nodiscard]] pid_t pid() const { return sshd_.pid(); }
    // A path in sshd's directory, for a program the sessions run.
    [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }

  private:
    sshd_setup setup_;
    testlib::scratch_dir dir_;
    testlib::child_process sshd_;
    uint16_t port_ = 0;
};
