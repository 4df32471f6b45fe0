// A listening TCP socket on 127.0.0.1 or on ::1 that stands for a server, and connections to
// one: the only network the tests, the load test, the benchmarks and the scripted peer use.
#pragma once

#include <cstdint>
#include <string>

#include "fd.h"
#include "stream.h"

namespace testlib {

// The loopback address to listen on: 127.0.0.1, ::1, or 127.0.0.2 (another IPv4 address of
// the loopback network, for a name given two addresses). A listener on ::1 takes IPv6
// connections only.
enum class loopback : uint8_t { ipv4, ipv6, ipv4_second };

class loopback_listener {
  public:
    // Listens on 127.0.0.1, on a port chosen by the system.
    loopback_listener() : loopback_listener(0) {}
    // Listens on the given port (0: chosen by the system); ok() is false, with error()
    // saying why, when it cannot be had.
    explicit loopback_listener(uint16_t port, loopback on = loopback::ipv4, int backlog = 128);

    [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::string& error() const { return error_; }

    // Whether a connection is waiting to be accepted within the period.
    bool connection_within(milliseconds period);

    // The next connection (SOCK_CLOEXEC and any further accept4 flags); an empty descriptor,
    // with errno set (ETIMEDOUT when none came), when none can be had within the timeout.
    unique_fd accept_fd(milliseconds timeout = default_timeout, int flags = 0);
    // The same as a stream; an empty stream when none arrives within the timeout.
    peer_stream accept(milliseconds timeout = default_timeout);

    // Stops listening: later connections are refused.
    void close() { fd_ = unique_fd(); }

  private:
    unique_fd fd_;
    uint16_t port_ = 0;
    std::string error_;
};

// A connection to a port on the loopback address; an empty descriptor, errno set, on failure.
unique_fd connect_loopback(uint16_t port, loopback on = loopback::ipv4);

// A port on 127.0.0.1 where nothing listens (one that was just bound and given up).
uint16_t closed_port();

// Why this machine gives no ::1 to listen on and connect to; empty when it does.
std::string ipv6_loopback_missing();

}  // namespace testlib
