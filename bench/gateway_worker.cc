/*
 * Runs a share of the sessions from one epoll loop per worker. A turn of run enters the phases not
 * yet seen, starts sessions while opening, sleeps until an event or a due time, dispatches the
 * events and then serves the due times. A step that may change a session is followed by sync,
 * which brings the epoll set and the queue of due times in line with what the session now asks
 * for. An accepted connection stays pending until its hello is whole, then leaves through the
 * route callback; hand_over queues such a connection under a mutex and wakes the loop that takes
 * it.
 */
#include "gateway_worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "gateway_traffic.h"

namespace gateway {

namespace {

// What epoll reports an event for: the listener, the wakeup, a connection that has not named
// its session yet, or one of a session's descriptors (its number times 8, and the role).
constexpr uint64_t listener_tag = uint64_t{1} << 63;
// Shares bit 63 with the listener's tag, so dispatch compares these two as whole values.
constexpr uint64_t wakeup_tag = (uint64_t{1} << 63) | 1;
constexpr uint64_t pending_tag = uint64_t{1} << 62;
// The order must match the wanted array in sync, whose index becomes the tag's low three bits.
// Session 5's server is 5 * 8 + 3 = 43, and dispatch gets back 43 >> 3 = 5 and 43 & 7 = 3.
enum role : uint64_t { to_ssh_role, from_ssh_role, ssh_errors_role, server_role, exited_role };

void add(int epoll, int fd, uint32_t events, uint64_t tag) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
        throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    }
}

}  // namespace

worker::worker(size_t index, size_t workers, shared_sessions& shared, int listener, router route)
    : workers_(workers),
      shared_(shared),
      listener_(listener),
      route_(std::move(route)),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wakeup_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      next_to_start_(index) {
    if (!epoll_ || !wakeup_) {
        throw std::runtime_error(std::string("epoll or eventfd: ") + std::strerror(errno));
    }
    add(epoll_.get(), wakeup_.get(), EPOLLIN, wakeup_tag);
    if (listener_ >= 0) {
        add(epoll_.get(), listener_, EPOLLIN, listener_tag);
    }
}

void worker::wake() const {
    const uint64_t one = 1;
    if (write(wakeup_.get(), &one, sizeof one) < 0) {
        // The counter is already high enough for the worker to look.
    }
}

void worker::hand_over(uint32_t id, testlib::unique_fd connection, std::string after_hello) {
    {
        const std::lock_guard<std::mutex> lock(handed_mutex_);
        handed_.push_back({id, std::move(connection), std::move(after_hello)});
    }
    // Woken only after the entry is queued, so the worker that reads the wakeup finds it.
    wake();
}

void worker::take_handed_over() {
    std::deque<handed> taken;
    {
        const std::lock_guard<std::mutex> lock(handed_mutex_);
        // Swapped out whole, so that attaching and syncing run without the lock and a router never
        // waits for them.
        taken.swap(handed_);
    }
    for (handed& h : taken) {
        session& s = *shared_.sessions[h.id];
        if (s.has_server() || s.failed()) {
            continue;  // dropped: the session has its server already, or has failed
        }
        s.attach_server(std::move(h.connection), h.after_hello);
        sync(h.id);
    }
}

void worker::spawn_sessions() {
    const size_t count = shared_.sessions.size();
    // Bounds the sessions still on their way to opening, over all workers: with the bound at 32,
    // 40 started, 8 opened and 1 failed leave 31, so one more starts.
    while (next_to_start_ < count &&
           shared_.started.load() - shared_.opened.load() - shared_.failed.load() <
               shared_.open_at_once) {
        const size_t id = next_to_start_;
        // Steps by the number of workers, which keeps the shares apart: worker 1 of 4 starts 1, 5,
        // 9 and so on.
        next_to_start_ += workers_;
        shared_.started.fetch_add(1);
        shared_.sessions[id] = std::make_unique<session>(static_cast<uint32_t>(id),
                                                         shared_.options_for(id), clock::now());
        // A descriptor of -1 means not in the epoll set. This entry also makes the session one
        // that enter and all_done visit.
        registered_[id].fill({-1, 0});
        due_pushed_[id] = clock::time_point::max();
        sync(id);
    }
}

// Compares what the session wants watched with what was last registered, role by role, and makes
// only the epoll calls that differ.
void worker::sync(size_t id) {
    const session& s = *shared_.sessions[id];
    const std::pair<int, uint32_t> wanted[] = {
        {s.to_ssh(), s.to_ssh_events()}, {s.from_ssh(), EPOLLIN},   {s.ssh_errors(), EPOLLIN},
        {s.server(), s.server_events()}, {s.ssh_exited(), EPOLLIN},
    };
    auto& registered = registered_[id];
    for (size_t r = 0; r < std::size(wanted); ++r) {
        auto& [fd, events] = registered[r];
        const int now_fd = wanted[r].first;
        // No events wanted means taken out of the set, not registered with an empty mask: epoll
        // reports EPOLLERR and EPOLLHUP regardless, and the loop would keep waking.
        const uint32_t now_events = now_fd >= 0 ? wanted[r].second : 0;
        if (fd >= 0 && (fd != now_fd || now_events == 0)) {
            if (fd == now_fd) {
                (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
            }  // else it was closed, and so left the set
            fd = -1;
            events = 0;
        }
        if (now_fd >= 0 && now_events != 0 && (fd != now_fd || events != now_events)) {
            epoll_event e{};
            e.events = now_events;
            e.data.u64 = (uint64_t{id} << 3) | r;
            if (epoll_ctl(epoll_.get(), fd < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, now_fd, &e) != 0) {
                throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
            }
            fd = now_fd;
            events = now_events;
        }
    }
    const clock::time_point due = s.next_due();
    // Pushed only when it differs from the last one pushed, so repeated syncs do not fill the
    // queue. An outdated entry stays there until run pops it and passes over it.
    if (due != clock::time_point::max() && due != due_pushed_[id]) {
        due_.emplace(due, id);
        due_pushed_[id] = due;
    }
}

void worker::accept_connections() {
    // Accepts until accept4 fails, which on the non-blocking listener also happens once nobody is
    // waiting.
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        testlib::unique_fd owned(fd);
        add(epoll_.get(), fd, EPOLLIN, pending_tag | static_cast<uint64_t>(fd));
        pending_.emplace(fd, std::make_pair(std::move(owned), std::string()));
    }
}

void worker::read_pending(int fd) {
    const auto it = pending_.find(fd);
    if (it == pending_.end()) {
        return;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    std::string& received = it->second.second;
    if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
    }
    size_t frame_size = 0;
    // End of stream or a read error before the hello is whole counts as a failure too.
    bool bad = n <= 0;
    const std::optional<uint32_t> id =
        bad ? std::nullopt : hello_session(received, frame_size, bad);
    if (bad || (id && *id >= shared_.sessions.size())) {
        // Neither a session's hello nor any session's: the filter is not relaying as sent.
        shared_.failed.fetch_add(1);
        pending_.erase(it);
        return;
    }
    if (!id) {
        return;
    }
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    testlib::unique_fd connection = std::move(it->second.first);
    // What was read past the hello goes along with the connection, since it cannot be read from
    // the socket again.
    std::string after = received.substr(frame_size);
    pending_.erase(it);
    route_(*id, std::move(connection), std::move(after));
}

void worker::dispatch(uint64_t tag, uint32_t events, clock::time_point now) {
    if (tag == listener_tag) {
        accept_connections();
        return;
    }
    if (tag == wakeup_tag) {
        // The counter is cleared before the queue is taken, so a connection queued after the swap
        // raises the wakeup again.
        uint64_t count = 0;
        if (read(wakeup_.get(), &count, sizeof count) < 0 && errno != EAGAIN) {
            throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
        }
        take_handed_over();
        return;
    }
    if ((tag & pending_tag) != 0) {
        read_pending(static_cast<int>(tag & ~pending_tag));
        return;
    }
    const size_t id = tag >> 3;
    session& s = *shared_.sessions[id];
    // Remembered so that the shared totals count the change of state once, not every event that
    // follows it.
    const bool was_open = s.open();
    const bool was_failed = s.failed();
    switch (static_cast<role>(tag & 7)) {
        case to_ssh_role:
            s.on_to_ssh_writable();
            break;
        case from_ssh_role:
            s.on_from_ssh_readable(now);
            break;
        case ssh_errors_role:
            s.on_ssh_errors_readable();
            break;
        case server_role:
            if ((events & EPOLLOUT) != 0) {
                s.on_server_writable();
            }
            // A hangup or error goes to the reading side as well. The descriptor is asked for
            // again because the write just before may have ended the connection.
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && s.server() >= 0) {
                s.on_server_readable();
            }
            break;
        case exited_role:
            s.on_ssh_exited();
            break;
    }
    if (!was_open && s.open()) {
        shared_.opened.fetch_add(1);
    }
    if (!was_failed && s.failed()) {
        shared_.failed.fetch_add(1);
    }
    sync(id);
}

void worker::enter(phase p, clock::time_point now) {
    for (auto& [id, registered] : registered_) {
        session& s = *shared_.sessions[id];
        switch (p) {
            case phase::measuring:
                s.start_measuring(now);
                break;
            case phase::measured:
                s.end_measuring();
                break;
            case phase::closing: {
                const bool was_failed = s.failed();
                s.stop(now);
                if (!was_failed && s.failed()) {
                    shared_.failed.fetch_add(1);
                }
                break;
            }
            case phase::opening:
                break;
        }
        sync(id);
    }
    if (p == phase::measured) {
        // Counted after the loop has ended measuring for all of this worker's sessions, so whoever
        // sees the count finds their figures frozen.
        shared_.acknowledged.fetch_add(1);
    }
}

// Also true for a worker that has started no session.
bool worker::all_done() const {
    return std::all_of(registered_.begin(), registered_.end(),
                       [this](const auto& entry) { return shared_.sessions[entry.first]->done(); });
}

void worker::run() {
    epoll_event events[512];
    for (;;) {
        clock::time_point now = clock::now();
        const phase p = shared_.now.load();
        if (p != seen_) {
            // The phases come in order; one that came while the worker slept is entered with
            // those before it.
            for (int step = static_cast<int>(seen_) + 1; step <= static_cast<int>(p); ++step) {
                // Going from opening (0) straight to measured (2) enters measuring and then
                // measured, both with the same time.
                enter(static_cast<phase>(step), now);
            }
            seen_ = p;
        }
        if (now >= shared_.give_up.load() || (seen_ == phase::closing && all_done())) {
            return;
        }
        if (seen_ == phase::opening) {
            spawn_sessions();
        }
        // Sleeps at most 50 ms, because the deadline and the room to start sessions can change
        // without an event in this epoll set.
        clock::time_point wake_at = now + std::chrono::milliseconds(50);
        if (!due_.empty()) {
            wake_at = std::min(wake_at, due_.top().first);
        }
        // Rounded up: 0.4 ms cut to 0 would make the loop spin until the time is due. A time
        // already past gives 0, not a negative wait, which would block without limit.
        const auto wait_ms = std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count());
        const int n = epoll_wait(epoll_.get(), events, static_cast<int>(std::size(events)),
                                 static_cast<int>(wait_ms));
        if (n < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
        }
        // Taken again, since the sleep may have made the earlier time stale.
        now = clock::now();
        for (int k = 0; k < n; ++k) {
            dispatch(events[k].data.u64, events[k].events, now);
        }
        while (!due_.empty() && due_.top().first <= now) {
            const auto [at, id] = due_.top();
            due_.pop();
            // An entry counts only if it is still the session's next due time; otherwise the
            // session has moved on.
            if (shared_.sessions[id]->next_due() == at) {
                // Cleared before on_due, so that sync pushes whatever time the session asks for
                // next, even the same one.
                due_pushed_[id] = clock::time_point::max();
                shared_.sessions[id]->on_due(now);
                sync(id);
            }
        }
    }
}

}  // namespace gateway
