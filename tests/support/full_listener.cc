#include "support/full_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace e2e {

full_listener::full_listener() : listener_(0, loopback::ipv4, 0) {
    if (!listener_.ok()) {
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener_.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 16 && !full_; ++tries) {
        unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            return;
        }
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            queued_.push_back(std::move(fd));
            continue;
        }
        pollfd pfd{fd.get(), POLLOUT, 0};
        if (poll(&pfd, 1, 200) == 0) {
            full_ = true;  // this SYN was dropped: the queue is full
        } else {
            queued_.push_back(std::move(fd));
        }
    }
}

}  // namespace e2e
