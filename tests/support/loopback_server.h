// A listening TCP socket on 127.0.0.1 or on ::1 that stands for the server: the test accepts
// the filter's connection and then reads and writes it as the server would, under deadlines.
#pragma once

#include <cstdint>
#include <string>

#include "support/peer_stream.h"

namespace e2e {

// The loopback address to listen on. A listener on ::1 takes IPv6 connections only.
enum class loopback : uint8_t { ipv4, ipv6 };

class loopback_listener {
  public:
    // Listens on a port chosen by the system.
    loopback_listener() : loopback_listener(0) {}
    // Listens on the given port (0: chosen by the system); ok() is false when it cannot be
    // had.
    explicit loopback_listener(uint16_t port, loopback on = loopback::ipv4);

    [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }
    [[nodiscard]] uint16_t port() const { return port_; }

    // The next connection; an empty stream when none arrives within the timeout.
    peer_stream accept(milliseconds timeout = default_timeout);

    // Whether a connection is waiting to be accepted within the period.
    bool connection_within(milliseconds period);

    // Stops listening: later connections are refused.
    void close() { fd_ = unique_fd(); }

  private:
    unique_fd fd_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (one that was just bound and given up).
uint16_t closed_port();

// Why this machine gives no ::1 to listen on and connect to; empty when it does.
std::string ipv6_loopback_missing();

}  // namespace e2e
