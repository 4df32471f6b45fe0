// The system log as the audit records reach it: a datagram socket of the process's own,
// connected to /dev/log before the confinement, on which each record is sent without
// waiting. A log daemon that stops reading then costs records, never the relay.
#pragma once
#include "base/config.h"

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string_view>

#include "base/io.h"
#include "base/line_buffer.h"

// Room for a record's header and the longest record (see audit.h).
inline constexpr size_t syslog_datagram_capacity = 2047 + 64;

// The datagram of one record as syslog(3) writes it (RFC 3164, which journald and rsyslog
// read): "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE", the time the local time given, month
// names in English, the day padded with a space. Cut when the message does not fit.
line_buffer<syslog_datagram_capacity> syslog_datagram(int priority, const std::tm& local,
                                                      std::string_view ident, pid_t pid,
                                                      std::string_view message);

class syslog_socket {
  public:
    // Reads the time zone (which cannot be read once the process is confined) and connects
    // to /dev/log. A log that cannot be reached is said under --verbose, once; its records
    // are then dropped. ident is kept as it is given (a literal).
    syslog_socket(std::string_view ident, int facility);

    // Sends a record at the level (LOG_INFO, ...), stamped with the local time, or drops it
    // when it cannot be sent at once. Allocates nothing, so that a failed allocation can be
    // recorded.
    void send(int level, std::string_view message) const;

  private:
    unique_fd socket_;
    std::string_view ident_;
    int facility_;
    pid_t pid_;
};
