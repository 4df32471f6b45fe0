// A hosts file of the test's own, put over /etc/hosts in a child's private mount namespace, so
// that what a name resolves to does not depend on the machine's own file. It holds Debian's
// stock lines for localhost (127.0.0.1 and ::1, which an IPv4 lookup of localhost reads as
// 127.0.0.1 twice), both.test on both loopback addresses, and twice.test named twice on
// 127.0.0.1 and once on ::1.
#pragma once

#include <functional>
#include <string>

namespace e2e {

// The name the private hosts file gives both loopback addresses.
inline constexpr const char* both_families = "both.test";
// The name it gives 127.0.0.1 twice (and ::1 once).
inline constexpr const char* named_twice = "twice.test";

class private_hosts {
  public:
    // Writes the file (in TMPDIR, else /tmp); unusable() says when that failed.
    private_hosts();
    ~private_hosts();
    private_hosts(const private_hosts&) = delete;
    private_hosts& operator=(const private_hosts&) = delete;

    // For spawn_options::in_child: the private namespace with the file over /etc/hosts; exit
    // status 125 when it cannot be had.
    [[nodiscard]] std::function<void()> in_child() const;

    // Why both.test does not resolve to exactly 127.0.0.1 and ::1 under the file (getent asks
    // as the filter does, without AI_ADDRCONFIG), the namespace not allowed included; empty
    // when it does.
    [[nodiscard]] std::string unusable() const;

  private:
    std::string path_;
};

}  // namespace e2e
