#include "base/config.h"

#include "server/server_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/diag.h"
#include "server/server_tls.h"
#include "server/server_trust.h"

namespace {

using clock = std::chrono::steady_clock;

// Asks the system to probe a connection that has gone quiet, so that a server host that
// vanishes ends it instead of holding it for ever.
void keep_alive(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
        fatal("setsockopt(SO_KEEPALIVE) failed: %s\n", strerror(errno));
    }
}

class connector {
  public:
    explicit connector(const connect_options& options) : options_(options) {}

    result<tcp_link> first_of(const candidates& to) {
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
            result<std::unique_ptr<stream>> io = open_stream(fd.get(), e);
            if (io) {
                return tcp_link{std::move(fd), e, std::move(*io)};
            }
            if (client_gone_) {
                return failure{client_gone_message};
            }
            if (lone_numeric) {
                fatal("%s\n", io.error().c_str());
            }
            errmsg("%s\n", io.error().c_str());
        }
        fatal("All addresses for specified host failed\n");
    }

    // The key the server at one address presents, as tls_over sees it before judging it.
    result<std::string> fingerprint_at(const endpoint& at) {
        const std::string address =
            trust_file_address(reinterpret_cast<const sockaddr*>(&at.address));
        unique_fd fd(socket(at.address.ss_family, SOCK_STREAM, 0));
        if (!fd) {
            return failure{"socket() failed for " + address + ": " + strerror(errno)};
        }
        if (result<void> connected = connect_to(fd.get(), at); !connected) {
            return failure{"connect() to " + address + " failed: " + connected.error()};
        }
        result<handshaken> done = handshake_over(fd.get(), at);
        if (!done) {
            return failure{done.error()};
        }
        return std::move(done->fingerprint);
    }

  private:
    // Waits for the socket as a step asks, until the deadline, watching the client. A
    // failure holds the reason alone.
    result<void> wait_for(int fd, short events, clock::time_point deadline) {
        switch (wait_until(fd, events, {options_.client, deadline})) {
            case wait_end::ready:
                return {};
            case wait_end::client_gone:
                client_gone_ = true;
                return failure{client_gone_message};
            case wait_end::timed_out:
                return failure{"timed out"};
            case wait_end::failed:
                break;
        }
        return failure{strerror(errno)};
    }

    // The connection to one address, then what makes it the server's stream: for plain TCP
    // the socket itself, for TLS the handshake and the check of the key. The socket stays
    // non-blocking, as the relay needs it. A failure holds the whole message.
    result<std::unique_ptr<stream>> open_stream(int fd, const endpoint& to) {
        if (result<void> connected = connect_to(fd, to); !connected) {
            return failure{"connect() failed: " + connected.error()};
        }
        if (options_.tls) {
            return tls_over(fd, to);
        }
        return std::unique_ptr<stream>(std::make_unique<fd_stream>(fd, fd));
    }

    // A non-blocking connect, its outcome waited for with the client watched; the options'
    // connect timeout, else the system's own, bounds a host that never answers. A failure
    // holds the reason.
    result<void> connect_to(int fd, const endpoint& to) {
        if (!make_nonblocking(fd)) {
            return failure{strerror(errno)};
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) {
            return {};
        }
        if (errno != EINPROGRESS && errno != EINTR) {
            return failure{strerror(errno)};
        }
        const clock::time_point deadline = options_.connect_timeout
                                               ? clock::now() + *options_.connect_timeout
                                               : clock::time_point::max();
        if (result<void> waited = wait_for(fd, POLLOUT, deadline); !waited) {
            return waited;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
            return failure{strerror(errno)};
        }
        if (error != 0) {
            return failure{strerror(error)};
        }
        return {};
    }

    // The TLS handshake on the connected socket within its deadline, then the check of the
    // server's key against the trust file under the address connected.
    result<std::unique_ptr<stream>> tls_over(int fd, const endpoint& peer) {
        result<handshaken> done = handshake_over(fd, peer);
        if (!done) {
            return failure{done.error()};
        }
        if (result<void> trusted = check_server_key(done->address, done->fingerprint); !trusted) {
            return failure{trusted.error()};
        }
        return std::unique_ptr<stream>(std::move(done->tls));
    }

    // A completed handshake: its stream, the address as the trust file names it, and the
    // fingerprint of the key the server presented (never empty).
    struct handshaken {
        std::unique_ptr<tls_stream> tls;
        std::string address;
        std::string fingerprint;
    };

    // The TLS handshake on the connected socket within its deadline, the client watched.
    result<handshaken> handshake_over(int fd, const endpoint& peer) {
        const std::string address =
            trust_file_address(reinterpret_cast<const sockaddr*>(&peer.address));
        const auto handshake_failed = [&](const std::string& reason) {
            return failure{"TLS handshake with " + address + " failed: " + reason};
        };
        result<tls_handshake> handshake = tls_handshake::begin(fd, options_.server_name);
        if (!handshake) {
            return handshake_failed(handshake.error());
        }
        const clock::time_point deadline = clock::now() + options_.handshake_timeout;
        for (;;) {
            result<short> wanted = handshake->step();
            if (!wanted) {
                return handshake_failed(wanted.error());
            }
            if (*wanted == 0) {
                break;
            }
            if (result<void> waited = wait_for(fd, *wanted, deadline); !waited) {
                return handshake_failed(waited.error());
            }
        }
        std::unique_ptr<tls_stream> tls = std::move(*handshake).into_stream();
        std::string fingerprint = tls->fingerprint();
        if (fingerprint.empty()) {
            return handshake_failed("the server presented no certificate");
        }
        return handshaken{std::move(tls), address, std::move(fingerprint)};
    }

    const connect_options& options_;
    bool client_gone_ = false;
};

}  // namespace

result<tcp_link> connect_first(const candidates& to, const connect_options& options) {
    return connector(options).first_of(to);
}

result<std::string> presented_key_fingerprint(const endpoint& at, const connect_options& options) {
    return connector(options).fingerprint_at(at);
}
