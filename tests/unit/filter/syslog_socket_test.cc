// The datagram of a record as syslog(3) writes it, which journald and rsyslog read: the
// priority, the local time in the fixed English form, the ident and process ID, the message.
#include "filter/syslog_socket.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

namespace {

std::tm at(int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(SyslogSocketTest, DatagramTable) {
    struct datagram_case {
        int priority;
        pid_t pid;
        std::tm local;
        std::string message;
        std::string datagram;
    };
    const datagram_case cases[] = {
        {LOG_AUTHPRIV | LOG_INFO, 4242, at(11, 21, 7, 5, 9), "end user=alice",
         "<86>Dec 21 07:05:09 tarnwick[4242]: end user=alice"},
        {LOG_AUTHPRIV | LOG_WARNING, 1, at(0, 1, 0, 0, 0), "refused",
         "<84>Jan  1 00:00:00 tarnwick[1]: refused"},  // the day padded with a space
        {LOG_AUTHPRIV | LOG_ERR, 2147483647, at(8, 30, 23, 59, 60), "",
         "<83>Sep 30 23:59:60 tarnwick[2147483647]: "},
        {LOG_KERN | LOG_EMERG, 7, at(4, 9, 12, 0, 1), "x", "<0>May  9 12:00:01 tarnwick[7]: x"},
    };
    for (const datagram_case& c : cases) {
        SCOPED_TRACE(c.datagram);
        EXPECT_EQ(c.datagram,
                  syslog_datagram(c.priority, c.local, "tarnwick", c.pid, c.message).text());
    }
}

// A message longer than a datagram holds is cut, never written past the buffer.
TEST(SyslogSocketTest, LongMessageIsCut) {
    const std::string message(syslog_datagram_capacity, 'm');
    const std::string datagram(
        syslog_datagram(LOG_AUTHPRIV | LOG_INFO, at(1, 2, 3, 4, 5), "tarnwick", 9, message).text());
    const std::string header = "<86>Feb  2 03:04:05 tarnwick[9]: ";
    EXPECT_EQ(syslog_datagram_capacity, datagram.size());
    EXPECT_EQ(header + message.substr(0, syslog_datagram_capacity - header.size()), datagram);
}

}  // namespace
