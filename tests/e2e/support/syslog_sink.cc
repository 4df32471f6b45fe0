/*
 * Builds a directory that can stand in for /dev, with a bound datagram socket as its log, and
 * reads back what programs send there. The constructor only prepares files in the parent; the
 * mounts are made later, in a child, by the function in_child() returns. Parent and child see the
 * same directory, so a socket replaced or removed by the parent changes at once what a running
 * program finds at /dev/log. The availability check runs the same steps on a sink of its own in a
 * probe child.
 */
#include "e2e/support/syslog_sink.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "child_process.h"

namespace e2e {

using testlib::unique_fd;

namespace {

// The device nodes a program (or a wrapper such as valgrind) may open, and the links /dev has.
constexpr std::array<const char*, 5> device_nodes = {"null", "zero", "full", "random", "urandom"};
constexpr std::array<std::array<const char*, 2>, 4> device_links = {{
    {"fd", "/proc/self/fd"},
    {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"},
}};

// Reports errno, so it has to be called before another call can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

// The whole datagram must match, so trailing bytes or a newline give nothing. "<86>Dec 21 01:02:03
// tarnwick[1]: end user=bob" gives priority 86, ident "tarnwick", pid 1 and message "end
// user=bob".
std::optional<syslog_datagram> parse_syslog_datagram(std::string_view datagram) {
    static const std::regex form(
        R"(<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} )"
        R"(([^ \[]+)\[([0-9]+)\]: ([^\n]*))");
    std::cmatch m;
    if (!std::regex_match(datagram.data(), datagram.data() + datagram.size(), m, form)) {
        return std::nullopt;
    }
    syslog_datagram d;
    d.priority = std::stoi(m[1].str());
    d.ident = m[2].str();
    d.pid = static_cast<pid_t>(std::stol(m[3].str()));
    d.message = m[4].str();
    return d;
}

syslog_sink::syslog_sink() {
    char dir[] = "/tmp/tarnwick-syslog-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fail("mkdtemp");
    }
    dir_ = dir;
    for (const char* name : device_nodes) {
        std::string node = std::string("/dev/") + name;
        // A device missing here gets no placeholder either, which keeps nodes_ and placeholders_
        // matched index by index for enter().
        if (access(node.c_str(), F_OK) != 0) {
            continue;
        }
        std::string placeholder = dir_ + "/" + name;
        // A bind mount needs an existing target, and for a device node a plain empty file will do.
        unique_fd fd(open(placeholder.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) {
            fail("open " + placeholder);
        }
        nodes_.push_back(node);
        placeholders_.push_back(placeholder);
    }
    for (const auto& [name, target] : device_links) {
        std::string link = dir_ + "/" + name;
        if (symlink(target, link.c_str()) != 0) {
            fail("symlink " + link);
        }
        links_.push_back(link);
    }
    socket_path_ = dir_ + "/log";
    bind_socket();
}

void syslog_sink::restart() {
    socket_ = unique_fd();
    // Closing a Unix socket leaves its name in the file system, and bind fails with EADDRINUSE
    // while that name exists.
    if (unlink(socket_path_.c_str()) != 0) {
        fail("unlink " + socket_path_);
    }
    bind_socket();
}

void syslog_sink::fill() {
    filler_ = unique_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    if (!filler_ ||
        connect(filler_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fail("connect " + socket_path_);
    }
    // The socket is non-blocking, so a full queue ends the loop with EAGAIN where a blocking
    // sender would hang.
    while (send(filler_.get(), "filler", 6, 0) == 6) {
    }
    if (errno != EAGAIN) {
        fail("send filler");
    }
}

void syslog_sink::open_to_every_account() {
    // mkdtemp makes the directory with mode 0700, and sending to the socket needs write permission
    // on it. The mode belongs to this socket file: after restart() the new one needs this call
    // again.
    if (chmod(dir_.c_str(), 0755) != 0 || chmod(socket_path_.c_str(), 0666) != 0) {
        fail("chmod " + socket_path_);
    }
}

void syslog_sink::remove() {
    socket_ = unique_fd();
    if (unlink(socket_path_.c_str()) != 0) {
        fail("unlink " + socket_path_);
    }
}

void syslog_sink::bind_socket() {
    socket_ = unique_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) {
        fail("socket");
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, as the terminating zero needs a byte. The usual path has 27 + 4
    // = 31 characters, so 32 bytes are copied.
    if (socket_path_.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("socket path too long: " + socket_path_);
    }
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    if (bind(socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fail("bind " + socket_path_);
    }
}

syslog_sink::~syslog_sink() {
    // Contents go before the directory, since rmdir takes only an empty one. Failures are ignored:
    // after remove() the socket's name is already gone.
    socket_ = unique_fd();
    (void)unlink(socket_path_.c_str());
    for (const std::string& path : placeholders_) {
        (void)unlink(path.c_str());
    }
    for (const std::string& path : links_) {
        (void)unlink(path.c_str());
    }
    (void)rmdir(dir_.c_str());
}

int syslog_sink::enter() const {
    if (unshare(CLONE_NEWNS) != 0) {
        return errno;
    }
    // Nothing mounted from here on is seen outside this namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errno;
    }
    // The devices must be bound before the directory covers /dev, as their real paths are hidden
    // from then on.
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (mount(nodes_[i].c_str(), placeholders_[i].c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return errno;
        }
    }
    // MS_REC carries the device mounts along; without it /dev/null would be the empty placeholder
    // file.
    if (mount(dir_.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return errno;
    }
    return 0;
}

std::function<void()> syslog_sink::in_child() const {
    // Captures the sink by pointer, so the sink must outlive the child's start.
    return [this] {
        if (enter() != 0) {
            _exit(126);
        }
    };
}

std::string syslog_sink::unavailable_reason() {
    // A static's initializer runs once, so later calls return the first result without another
    // child.
    static const std::string reason = [] {
        try {
            syslog_sink probe;
            testlib::launch how;
            how.body = [&probe] {
                int error = probe.enter();
                // The child must see the socket as /dev/log, and /dev/null as a device.
                struct stat st {};
                if (error == 0 && (stat("/dev/log", &st) != 0 || !S_ISSOCK(st.st_mode) ||
                                   stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode))) {
                    error = ENOENT;
                }
                // An exit status holds 8 bits: an errno from 1 to 255 passes unchanged for
                // strerror in the parent, and other failures become 255.
                return error > 0 && error < 256 ? error : (error == 0 ? 0 : 255);
            };
            const int status = testlib::child_process(how).wait().wait_status;
            if (!WIFEXITED(status)) {
                return std::string("the probe child did not exit");
            }
            if (WEXITSTATUS(status) != 0) {
                return std::string(
                           "a private mount namespace with /dev/log bound is not "
                           "allowed here: ") +
                       strerror(WEXITSTATUS(status));
            }
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }();
    return reason;
}

std::vector<std::string> syslog_sink::take() {
    std::vector<std::string> datagrams;
    char buf[65536];
    for (;;) {
        // The socket does not block, so an empty queue ends the loop; an interrupted call is tried
        // again.
        ssize_t n = recv(socket_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        datagrams.emplace_back(buf, static_cast<size_t>(n));
    }
    return datagrams;
}

}  // namespace e2e
