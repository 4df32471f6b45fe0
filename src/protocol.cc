#include "config.h"

#include "protocol.h"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "codec.h"
#include "netjunk.h"
#include "usercheck.h"
#include "util.h"

std::optional<packet> read_packet(int fd) {
    unsigned char header[packet_header_len];
    if (doread(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
        return std::nullopt;
    }
    // The check byte is not examined: it is computed afresh whenever the frame is written.
    packet p = new_packet(read_p4_long(header + 1));
    if (doread(fd, p.data.get(), p.len) != static_cast<ssize_t>(p.len)) {
        return std::nullopt;
    }
    return p;
}

int write_packet(int fd, const packet& p) {
    // A payload the length word cannot announce would go out with a wrapped length, and the
    // peer would read the bytes past it as frames of their own: never send one.
    if (p.len > packet_max_len) {
        return 0;
    }
    unsigned char header[packet_header_len];
    packet_header(p, header);
    iovec iov[2] = {{header, sizeof header}, {p.data.get(), p.len}};
    return dowritev(fd, iov, p.len > 0 ? 2 : 1) > 0 ? 1 : 0;
}

std::optional<packet> read_packet_from(const protocol_data& setup, origin from) {
    switch (from) {
        case CLIENT:
            return read_packet(setup.client_out);
        case SERVER:
            return read_packet(setup.server_out);
    }
    return std::nullopt;
}

int write_packet_from(const protocol_data& setup, origin from, const packet& p) {
    switch (from) {
        case CLIENT:
            return write_packet(setup.server_in, p);
        case SERVER:
            return write_packet(setup.client_in, p);
    }
    return 0;
}

origin wait_for_incoming(const protocol_data& setup, bool watch_server) {
    // End of stream and errors count as ready, so that a side that has ended is reported.
    constexpr short ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    for (;;) {
        pollfd fds[2] = {{setup.server_out, POLLIN, 0}, {setup.client_out, POLLIN, 0}};
        pollfd* watched = watch_server ? fds : fds + 1;
        int n = poll(watched, watch_server ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fatal("poll() failed: %s\n", strerror(errno));
        }
        if (watch_server && (fds[0].revents & ready) != 0) {
            return SERVER;
        }
        if ((fds[1].revents & ready) != 0) {
            return CLIENT;
        }
    }
}

void do_protocol(const protocol_data& setup) {
    for (;;) {
        origin from = wait_for_incoming(setup);
        std::optional<packet> pk = read_packet_from(setup, from);
        if (!pk) {
            return;  // that side's stream has ended (a frame cut short is dropped)
        }
        // Every client message is checked, for the whole connection; server messages never.
        if (from == CLIENT && check_user(*pk, setup.user) == user_check_result::refused) {
            pair_list request = packet_to_pair(*pk);
            auth_failed(setup, *request);
            return;
        }
        (void)write_packet_from(setup, from, *pk);
    }
}
