#include "base/config.h"

#include "filter/syslog_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/diag.h"

namespace {

constexpr char log_path[] = "/dev/log";

constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Two digits of a field of the time, the first a space when pad_with_space and it is zero.
template <size_t N>
void append_two_digits(line_buffer<N>& line, int value, bool pad_with_space) {
    const auto v = static_cast<unsigned>(value % 100);
    const char digits[2] = {v < 10 && pad_with_space ? ' ' : static_cast<char>('0' + v / 10),
                            static_cast<char>('0' + v % 10)};
    (void)line.append({digits, sizeof digits});
}

}  // namespace

line_buffer<syslog_datagram_capacity> syslog_datagram(int priority, const std::tm& local,
                                                      std::string_view ident, pid_t pid,
                                                      std::string_view message) {
    line_buffer<syslog_datagram_capacity> line;
    (void)line.append("<");
    (void)line.append_decimal(static_cast<uint64_t>(priority));
    (void)line.append(">");
    (void)line.append(month_names[static_cast<size_t>(local.tm_mon) % 12]);
    (void)line.append(" ");
    append_two_digits(line, local.tm_mday, true);
    (void)line.append(" ");
    append_two_digits(line, local.tm_hour, false);
    (void)line.append(":");
    append_two_digits(line, local.tm_min, false);
    (void)line.append(":");
    append_two_digits(line, local.tm_sec, false);
    (void)line.append(" ");
    (void)line.append(ident);
    (void)line.append("[");
    (void)line.append_decimal(static_cast<uint64_t>(pid));
    (void)line.append("]: ");
    (void)line.append(message);
    return line;
}

syslog_socket::syslog_socket(std::string_view ident, int facility)
    : ident_(ident), facility_(facility), pid_(getpid()) {
    // The C library reads the time zone's file the first time it needs it.
    tzset();
    socket_ = unique_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::memcpy(to.sun_path, log_path, sizeof log_path);
    if (!socket_ ||
        connect(socket_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        errmsg("syslog: cannot reach /dev/log: %s\n", strerror(errno));
        socket_ = unique_fd();
    }
}

void syslog_socket::send(int level, std::string_view message) const {
    if (!socket_) {
        return;
    }
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    (void)localtime_r(&now.tv_sec, &local);
    const line_buffer<syslog_datagram_capacity> datagram =
        syslog_datagram(facility_ | level, local, ident_, pid_, message);
    const std::string_view text = datagram.text();
    (void)::send(socket_.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}
