#include "base/config.h"

#include "filter/relay_wait.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "base/diag.h"

relay_ready wait_for_sides(const std::array<stream*, 2>& streams, const relay_watch& watch) {
    // One entry for each side's input and output: a socket may stand for both of a side, and
    // what is asked of each differs. The client's output is always there, asked for room only
    // while something waits for it: an error (a pipe's reader gone) or a hang-up (a socket
    // closed both ways) shows whatever is asked. The server's output is there only when
    // asked for: a command that closed its input would show an error there for ever.
    pollfd fds[4];
    for (side s : {client_side, server_side}) {
        const stream& io = *streams[s];
        const bool output = watch.output[s] || s == client_side;
        fds[2 * s] = {watch.input[s] ? io.input_fd() : -1, POLLIN, 0};
        fds[2 * s + 1] = {output ? io.output_fd() : -1,
                          static_cast<short>(watch.output[s] ? POLLOUT : 0), 0};
    }
    int n = 0;
    while ((n = poll(fds, 4, watch.timeout_ms)) < 0) {
        if (errno != EINTR) {
            fatal("poll() failed: %s\n", strerror(errno));
        }
    }
    relay_ready ready;
    ready.timed_out = n == 0;
    constexpr auto readable = static_cast<short>(POLLIN | POLLHUP | POLLERR | POLLNVAL);
    constexpr auto writable = static_cast<short>(POLLOUT | POLLHUP | POLLERR | POLLNVAL);
    for (side s : {client_side, server_side}) {
        ready.input[s] = (fds[2 * s].revents & readable) != 0;
        ready.output[s] = watch.output[s] && (fds[2 * s + 1].revents & writable) != 0;
    }
    ready.client_gone =
        (fds[2 * client_side + 1].revents & static_cast<short>(POLLHUP | POLLERR)) != 0;
    return ready;
}
