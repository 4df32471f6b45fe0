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

class private_sshd {
  public:
    // Starts sshd and waits until it listens; throws std::runtime_error when it cannot.
    private_sshd();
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

  private:
    testlib::scratch_dir dir_;
    testlib::child_process sshd_;
    uint16_t port_ = 0;
};
