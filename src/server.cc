#include "config.h"

#include "server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "diag.h"
#include "process.h"
#include "tls.h"
#include "trust.h"

namespace {

// The addresses to try, in order, and whether they came from a name (whose every failure is
// reported before the summary) rather than a numeric address.
struct candidates {
    std::vector<endpoint> addresses;
    bool named = false;
};

endpoint ipv4_endpoint(in_addr_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    endpoint e;
    std::memcpy(&e.address, &sa, sizeof sa);
    e.length = sizeof sa;
    return e;
}

endpoint ipv6_loopback_endpoint(uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    endpoint e;
    std::memcpy(&e.address, &sa, sizeof sa);
    e.length = sizeof sa;
    return e;
}

// A resolver's address with the port put in.
endpoint resolved_endpoint(const addrinfo& ai, uint16_t port) {
    endpoint e;
    std::memcpy(&e.address, ai.ai_addr, ai.ai_addrlen);
    e.length = ai.ai_addrlen;
    if (ai.ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&e.address)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&e.address)->sin_port = htons(port);
    }
    return e;
}

// The legacy lookup: a numeric host's address as the parser read it, else the IPv4
// addresses gethostbyname gives for the name.
candidates legacy_candidates(const server_address& address) {
    const uint16_t port = address.port;
    if (address.host_type == host_kind::numeric) {
        return {{ipv4_endpoint(address.legacy_ipv4, port)}, false};
    }
    const hostent* he = gethostbyname(address.host.c_str());
    if (he == nullptr) {
        fatal("gethostbyname() failed: %s\n", hstrerror(h_errno));
    }
    if (he->h_addrtype != AF_INET) {
        fatal("Specified host doesn't have an IPv4 address\n");
    }
    if (he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
        fatal("Specified host has no addresses\n");
    }
    candidates found{{}, true};
    for (char** ia = he->h_addr_list; *ia != nullptr; ++ia) {
        in_addr_t addr;
        std::memcpy(&addr, *ia, sizeof addr);
        found.addresses.push_back(ipv4_endpoint(addr, port));
    }
    return found;
}

// The address families of an order, first to last.
std::vector<int> families_of(family_order order) {
    switch (order) {
        case family_order::ipv4:
            return {AF_INET};
        case family_order::ipv6:
            return {AF_INET6};
        case family_order::ipv4_then_ipv6:
            return {AF_INET, AF_INET6};
        case family_order::ipv6_then_ipv4:
            return {AF_INET6, AF_INET};
        case family_order::ipv4_legacy_lookup:
            break;
    }
    return {};
}

// The loopback address of each family of the order.
candidates loopback_candidates(family_order order, uint16_t port) {
    candidates found;
    for (int family : families_of(order)) {
        found.addresses.push_back(family == AF_INET ? ipv4_endpoint(htonl(INADDR_LOOPBACK), port)
                                                    : ipv6_loopback_endpoint(port));
    }
    return found;
}

struct addrinfo_deleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The host's addresses from getaddrinfo, all of the order's first family, then all of its
// second, each family in the resolver's order. No AI_ADDRCONFIG: a machine with only
// loopback addresses still gets ::1.
candidates resolved_candidates(const server_address& address) {
    const std::vector<int> families = families_of(address.families);
    addrinfo hints{};
    hints.ai_family = families.size() == 1 ? families.front() : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = address.host_type == host_kind::numeric ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(address.host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        fatal("getaddrinfo() failed: %s\n", gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, addrinfo_deleter> owned(list);
    candidates found{{}, address.host_type == host_kind::name};
    for (int family : families) {
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == family) {
                found.addresses.push_back(resolved_endpoint(*ai, address.port));
            }
        }
    }
    return found;
}

candidates candidates_for(const server_address& address) {
    if (address.families == family_order::ipv4_legacy_lookup) {
        return legacy_candidates(address);
    }
    if (address.host_type == host_kind::loopback) {
        return loopback_candidates(address.families, address.port);
    }
    return resolved_candidates(address);
}

// Asks the system to probe a connection that has gone quiet, so that a server host that
// vanishes ends it instead of holding it for ever.
void keep_alive(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
        fatal("setsockopt(SO_KEEPALIVE) failed: %s\n", strerror(errno));
    }
}

// Connects fd to the address. An interrupted connect goes on in the background, so its
// outcome is waited for rather than asked again.
bool connect_to(int fd, const endpoint& to) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    for (;;) {
        pollfd pfd{fd, POLLOUT, 0};
        int n = poll(&pfd, 1, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
            return false;
        }
        errno = error;
        return error == 0;
    }
}

// What makes a connected socket the server's stream: for plain TCP the socket itself; for
// the ssl forms the TLS handshake and the check of the server's key. nullptr, with the whole
// message in why, when this address will not do.
using stream_maker =
    std::function<std::unique_ptr<stream>(int fd, const endpoint& peer, std::string& why)>;

std::unique_ptr<stream> plain_stream(int fd, const endpoint& /*peer*/, std::string& /*why*/) {
    return std::make_unique<fd_stream>(fd, fd);
}

// The message that refuses a server key, or empty when the trust file trusts it.
std::string untrusted_key(const std::string& address, const std::string& fingerprint) {
    const std::string seen =
        "TLS server " + address + " is not trusted: key fingerprint " + fingerprint + " ";
    std::string path = trust_file_path(std::getenv("P4TRUST"), std::getenv("HOME"));
    if (path.empty()) {
        return seen + "cannot be checked: no trust file (P4TRUST and HOME are unset or empty)\n";
    }
    result<std::string> contents = read_trust_file(path);
    if (!contents) {
        return seen + "cannot be checked: " + contents.error() + "\n";
    }
    switch (judge_fingerprint(find_trust_entries(*contents, address), fingerprint)) {
        case trust_verdict::trusted:
            return {};
        case trust_verdict::not_listed:
            return seen + "is not in the trust file " + path + "\n";
        case trust_verdict::changed:
            break;
    }
    return seen + "differs from the one trusted for it in " + path +
           " (the server's key has changed)\n";
}

// The TLS handshake on a connected socket, then the check of the server's key against the
// trust file under the address connected. server_name, when not empty, goes in the server
// name indication.
std::unique_ptr<stream> tls_over(int fd, const endpoint& peer, const std::string& server_name,
                                 std::string& why) {
    const std::string address =
        trust_file_address(reinterpret_cast<const sockaddr*>(&peer.address));
    std::string reason;
    std::unique_ptr<tls_stream> tls = tls_stream::handshake(fd, server_name, reason);
    if (tls) {
        const std::string fingerprint = tls->fingerprint();
        if (!fingerprint.empty()) {
            why = untrusted_key(address, fingerprint);
            if (why.empty()) {
                return tls;
            }
            return nullptr;
        }
        reason = "the server presented no certificate";
    }
    why = "TLS handshake with " + address + " failed: " + reason + "\n";
    return nullptr;
}

// The host to name in the TLS server name indication: a host given as a name, not as a
// numeric address.
std::string server_name_of(const server_address& address) {
    return address.host_type == host_kind::name ? address.host : std::string();
}

struct tcp_connection {
    unique_fd fd;
    endpoint peer;
    std::unique_ptr<stream> io;
};

// Connects to the first address that accepts and that make takes. A lone numeric address
// fails at once, as a dotted host always did; otherwise each failure is reported and the
// next address tried, and the process ends once none is left. An address of a family the
// system lacks counts as a failed one; any other failure to get a socket ends the process.
tcp_connection connect_first(const candidates& to, const stream_maker& make) {
    const bool lone_numeric = !to.named && to.addresses.size() == 1;
    for (const endpoint& e : to.addresses) {
        unique_fd fd(socket(e.address.ss_family, SOCK_STREAM, 0));
        if (!fd) {
            if (errno != EAFNOSUPPORT || lone_numeric) {
                fatal("socket() failed: %s\n", strerror(errno));
            }
            errmsg("socket() failed: %s\n", strerror(errno));
            continue;
        }
        keep_alive(fd.get());
        std::string why;
        if (!connect_to(fd.get(), e)) {
            why = std::string("connect() failed: ") + strerror(errno) + "\n";
        } else if (std::unique_ptr<stream> io = make(fd.get(), e, why)) {
            return {std::move(fd), e, std::move(io)};
        }
        if (lone_numeric) {
            fatal("%s", why.c_str());
        }
        errmsg("%s", why.c_str());
    }
    fatal("All addresses for specified host failed\n");
}

}  // namespace

server_connection::server_connection(const char* argument) {
    result<server_address> parsed = parse_server_address(argument);
    if (!parsed) {
        fatal("%s", parsed.error().c_str());
    }
    const server_address& address = *parsed;
    if (address.kind == transport::command) {
        open_command(address.command.c_str());
    } else {
        open_tcp(address);
    }
}

void server_connection::open_tcp(const server_address& address) {
    stream_maker make = plain_stream;
    if (address.tls_after_connect) {
        make = [name = server_name_of(address)](int fd, const endpoint& peer, std::string& why) {
            return tls_over(fd, peer, name, why);
        };
    }
    tcp_connection connection = connect_first(candidates_for(address), make);
    to_server_ = std::move(connection.fd);
    peer_ = connection.peer;
    stream_ = std::move(connection.io);
}

void server_connection::open_command(const char* command) {
    int to_command[2];
    int from_command[2];
    if (pipe(to_command) < 0) {
        fatal("pipe(in_fd) failed: %s\n", strerror(errno));
    }
    if (pipe(from_command) < 0) {
        fatal("pipe(out_fd) failed: %s\n", strerror(errno));
    }
    pid_t pid = fork();
    if (pid < 0) {
        fatal("fork() failed: %s\n", strerror(errno));
    }
    if (pid == 0) {
        // The command's standard input is what the filter writes, its standard output what
        // the filter reads. A failed redirection is reported and passed over.
        (void)close(to_command[1]);
        (void)close(from_command[0]);
        if (to_command[0] != 0) {
            if (dup2(to_command[0], 0) < 0) {
                errmsg("dup2(%d, 0) failed: %s\n", to_command[0], strerror(errno));
            }
            (void)close(to_command[0]);
        }
        if (from_command[1] != 1) {
            if (dup2(from_command[1], 1) < 0) {
                errmsg("dup2(%d, 1) failed: %s\n", from_command[1], strerror(errno));
            }
            (void)close(from_command[1]);
        }
        restore_inherited_broken_pipes();
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        errmsg("exec() failed: %s\n", strerror(errno));
        _exit(127);
    }
    (void)close(to_command[0]);
    (void)close(from_command[1]);
    to_server_ = unique_fd(to_command[1]);
    from_server_ = unique_fd(from_command[0]);
    command_ = pid;
    stream_ = std::make_unique<fd_stream>(from_server_.get(), to_server_.get());
}

server_connection::~server_connection() {
    stream_.reset();
    to_server_ = unique_fd();
    from_server_ = unique_fd();
    if (command_ > 0) {
        while (waitpid(command_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}
