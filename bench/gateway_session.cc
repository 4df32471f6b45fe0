/*
 * Plays both ends of one session from one object: the client behind ssh's standard input and
 * output, and the server behind the connection given to attach_server. The hello goes out first;
 * its checked reply sets opened_, and only then do requests or a bulk stream move. Output waits in
 * two outboxes that the writable handlers flush, and what arrives is compared in check_from_ssh
 * and check_at_server. After stop, handlers retry end_when_quiet until nothing is under way and
 * ssh's input can be closed; the ends of file and ssh's exit then make done() true.
 */
#include "gateway_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace gateway {

namespace {

// What is read at a time.
constexpr size_t read_size = size_t{256} << 10;

testlib::child_process start_ssh(const std::vector<std::string>& argv, int in, int out, int err) {
    testlib::launch how;
    how.argv = argv;
    how.stdin_fd = in;
    how.stdout_fd = out;
    how.stderr_fd = err;
    how.spawn = true;  // cheap from a process with thousands of descriptors
    return testlib::child_process(how);
}

double microseconds(clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

// A full descriptor is no failure: pos_ keeps the place of the first unwritten byte for the next
// call. With 100 bytes queued and 60 taken before EAGAIN, it returns 60 and the next call starts
// at byte 60.
ssize_t outbox::flush(int fd) {
    size_t written = 0;
    while (pos_ < buf_.size()) {
        const ssize_t n = write(fd, buf_.data() + pos_, buf_.size() - pos_);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            if (errno != EAGAIN) {
                return -1;
            }
            break;
        }
        pos_ += static_cast<size_t>(n);
        written += static_cast<size_t>(n);
    }
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    return static_cast<ssize_t>(written);
}

// random_state_ must not start at zero, since the xorshift in check_from_ssh would stay there. The
// id is widened before 1 is added, so the largest does not wrap, and an odd factor never turns a
// nonzero value into zero modulo 2^64.
session::session(uint32_t id, const session_options& options, clock::time_point now)
    : id_(id),
      bulk_(options.bulk),
      pause_(options.pause),
      started_(now),
      random_state_((uint64_t{id} + 1) * 0x9E3779B97F4A7C15ULL) {
    // ssh's ends stay in these local pairs and go with them when the constructor returns. A write
    // end of out or err left open here would keep the reads from ever seeing an end of file.
    testlib::fd_pair in = testlib::make_pipe();
    testlib::fd_pair out = testlib::make_pipe();
    testlib::fd_pair err = testlib::make_pipe();
    ssh_ = start_ssh(options.ssh, in.first.get(), out.second.get(), err.second.get());
    to_ssh_ = std::move(in.second);
    from_ssh_ = std::move(out.first);
    ssh_errors_ = std::move(err.first);
    for (int fd : {to_ssh_.get(), from_ssh_.get(), ssh_errors_.get()}) {
        testlib::set_nonblocking(fd);
    }
    ssh_exited_ = testlib::unique_fd(static_cast<int>(syscall(SYS_pidfd_open, ssh_.pid(), 0)));
    if (!ssh_exited_) {
        throw std::runtime_error(std::string("pidfd_open failed: ") + std::strerror(errno));
    }
    // Only queued; on_to_ssh_writable sends it. While client_expects_ is not empty a framed reply
    // is due, and end_when_quiet holds the session open for it.
    client_out_.add(hello_request(id_));
    client_expects_ = hello_reply(id_);
    if (bulk()) {
        up_ = std::make_unique<bulk_stream>(true);
        down_ = std::make_unique<bulk_stream>(false);
    }
}

session::~session() = default;

bool session::streams(transfer way) const {
    if (!streaming_ || bulk_ != way) {
        return false;
    }
    const bulk_stream& stream = way == transfer::to_server ? *up_ : *down_;
    return !stopping_ || !stream.between_frames();  // a frame begun is finished
}

// Asks for nothing when there is nothing to write, as a pipe with room would otherwise wake the
// loop again and again.
uint32_t session::to_ssh_events() const {
    if (!to_ssh_ || (client_out_.empty() && !streams(transfer::to_server))) {
        return 0;
    }
    return EPOLLOUT;
}

uint32_t session::server_events() const {
    if (!server_) {
        return 0;
    }
    return EPOLLIN | (!server_out_.empty() || streams(transfer::to_client) ? EPOLLOUT : 0U);
}

// Keeps the first fault, as closing the descriptors here tends to cause others. Callers must not
// use to_ssh_ or server_ afterwards without testing them; from_ssh_ stays open and is read to its
// end.
void session::fail(const std::string& why) {
    if (fault_.empty()) {
        fault_ = why;
    }
    // The session winds down: ssh sees the end of its input, the filter that of its server.
    to_ssh_.reset();
    client_ended_ = true;
    server_.reset();
    server_ended_ = true;
}

void session::attach_server(testlib::unique_fd connection, std::string_view after_hello) {
    server_ = std::move(connection);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(server_.get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        filter_port_ = ntohs(peer.sin_port);
    }
    server_out_.add(hello_reply(id_));
    // May fail the session and close server_, which on_server_writable tests for before it flushes
    // the hello's reply.
    check_at_server(after_hello);
    on_server_writable();
}

bool session::send_stream(transfer way, int fd) {
    bulk_stream& stream = way == transfer::to_server ? *up_ : *down_;
    while (streams(way)) {
        const std::string_view bytes = stream.unsent();
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno == EAGAIN;
        }
        stream.sent(static_cast<size_t>(n));
    }
    return true;
}

void session::on_to_ssh_writable() {
    if (!to_ssh_) {
        return;
    }
    // The stream waits until the outbox is empty, so that its frames never land inside a queued
    // message.
    if (client_out_.flush(to_ssh_.get()) < 0 ||
        (client_out_.empty() && !send_stream(transfer::to_server, to_ssh_.get()))) {
        fail("ssh no longer reads its standard input");
        return;
    }
    end_when_quiet();
}

// Sets the due time to max so that one request at most is under way; check_from_ssh sets the next
// one when the reply has been checked. What the pipe does not take now follows on EPOLLOUT.
void session::send_request(clock::time_point now) {
    client_out_.add(interactive_request(id_, next_seq_));
    client_expects_ = interactive_reply(id_, next_seq_);
    ++next_seq_;
    awaiting_reply_ = true;
    sent_at_ = now;
    next_request_at_ = clock::time_point::max();
    on_to_ssh_writable();
}

void session::on_due(clock::time_point now) {
    if (!bulk() && opened_ && !awaiting_reply_ && !stopping_ && now >= next_request_at_) {
        send_request(now);
    }
}

// Collects a framed reply in client_in_ until it is as long as client_expects_, then compares it
// whole, so a reply may come in any pieces. With no reply due, bytes can only belong to the bulk
// stream of an open session; anything else is a fault.
void session::check_from_ssh(std::string_view bytes, clock::time_point now) {
    while (!bytes.empty()) {
        if (!client_expects_.empty()) {
            const size_t take = std::min(client_expects_.size() - client_in_.size(), bytes.size());
            client_in_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (client_in_.size() < client_expects_.size()) {
                continue;
            }
            if (client_in_ != client_expects_) {
                fail(opened_ ? "a reply reached the client altered"
                             : "the hello's reply reached the client altered");
                return;
            }
            checked_ += client_in_.size();
            client_in_.clear();
            client_expects_.clear();
            if (!opened_) {
                opened_ = true;
                // Counted from the constructor's time, so it covers ssh's start and login as well
                // as the hello's round trip.
                open_ms_ = microseconds(now - started_) / 1000;
            } else {
                awaiting_reply_ = false;
                if (measuring_) {
                    rtt_us_.push_back(microseconds(now - sent_at_));
                }
            }
            if (!bulk() && !stopping_) {
                // The next request after a pause of half to one and a half times the mean.
                random_state_ ^= random_state_ << 13;
                random_state_ ^= random_state_ >> 7;
                random_state_ ^= random_state_ << 17;
                // The remainder runs from 0 to 999, so the share runs from 0.5 to 1.499: 250 gives
                // 0.75, which makes a mean pause of one second 750 ms.
                const double share = 0.5 + static_cast<double>(random_state_ % 1000) / 1000.0;
                next_request_at_ =
                    now + std::chrono::duration_cast<clock::duration>(pause_ * share);
            }
            continue;
        }
        if (bulk() && opened_) {
            // The count is tested first because matches() knows only what the stream holds at an
            // offset, not whether it has been sent yet.
            if (down_received_ + bytes.size() > down_->bytes_sent() ||
                !down_->matches(down_received_, bytes)) {
                fail("the server's stream reached the client altered");
                return;
            }
            down_received_ += bytes.size();
            return;
        }
        fail("bytes reached the client that nobody sent");
        return;
    }
}

void session::on_from_ssh_readable(clock::time_point now) {
    static thread_local std::string buf(read_size, '\0');
    const ssize_t n = read(from_ssh_.get(), buf.data(), buf.size());
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            fail(std::string("reading ssh's output failed: ") + std::strerror(errno));
        }
        return;
    }
    if (n == 0) {
        from_ssh_.reset();
        from_ssh_ended_ = true;
        // An end of file is right only after end_when_quiet has closed ssh's input and once
        // nothing is owed. After a fault these branches change nothing, since fail keeps the first
        // reason.
        if (!client_ended_ && fault_.empty()) {
            fail("ssh's output ended before the client's stream did");
        } else if (!client_in_.empty() || !client_expects_.empty() ||
                   (down_ && down_received_ != down_->bytes_sent())) {
            fail("ssh's output ended before all the server sent had come");
        }
        return;
    }
    check_from_ssh(std::string_view(buf.data(), static_cast<size_t>(n)), now);
    end_when_quiet();
}

void session::on_ssh_errors_readable() {
    char buf[4096];
    const ssize_t n = read(ssh_errors_.get(), buf, sizeof buf);
    // Past the limit the output is still read but dropped, so that ssh does not block on a full
    // pipe.
    if (n > 0 && ssh_said_.size() < 4096) {
        ssh_said_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ssh_errors_.reset();
    }
}

// Handles requests in order, with server_seq_ counting from 0 like the client's next_seq_. Replies
// are only queued here; both callers go on to on_server_writable to send them.
void session::check_at_server(std::string_view bytes) {
    if (bulk()) {
        if (up_received_ + bytes.size() > up_->bytes_sent() || !up_->matches(up_received_, bytes)) {
            fail("the client's stream reached the server altered");
            return;
        }
        up_received_ += bytes.size();
        return;
    }
    server_in_.append(bytes);
    for (;;) {
        const std::string expected = interactive_request(id_, server_seq_);
        // Compares as much of the request as has come, so a wrong byte shows before the rest
        // arrives. An empty buffer compares nothing and ends the loop at the length test below.
        const size_t compared = std::min(expected.size(), server_in_.size());
        if (server_in_.compare(0, compared, expected, 0, compared) != 0) {
            fail("a request reached the server altered");
            return;
        }
        if (compared < expected.size()) {
            return;
        }
        checked_ += expected.size();
        server_in_.erase(0, expected.size());
        server_out_.add(interactive_reply(id_, server_seq_));
        ++server_seq_;
    }
}

void session::on_server_readable() {
    static thread_local std::string buf(read_size, '\0');
    const ssize_t n = read(server_.get(), buf.data(), buf.size());
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            fail(std::string("the server's connection failed: ") + std::strerror(errno));
        }
        return;
    }
    if (n == 0) {
        server_.reset();
        server_ended_ = true;
        if (!client_ended_ && fault_.empty()) {
            fail("the filter ended its connection to the server before the client's stream ended");
        } else if (!server_in_.empty() || (up_ && up_received_ != up_->bytes_sent())) {
            fail("the filter ended its connection before all the client sent had come");
        }
        return;
    }
    check_at_server(std::string_view(buf.data(), static_cast<size_t>(n)));
    on_server_writable();
}

void session::on_server_writable() {
    if (!server_) {
        return;
    }
    if (server_out_.flush(server_.get()) < 0 ||
        (server_out_.empty() && !send_stream(transfer::to_client, server_.get()))) {
        fail("the filter no longer reads from the server");
        return;
    }
    end_when_quiet();
}

void session::on_ssh_exited() {
    int status = 0;
    if (waitpid(ssh_.pid(), &status, WNOHANG) == ssh_.pid()) {
        // A process descriptor stays readable once its process has ended, so it is closed to keep
        // the loop from waking for it again.
        ssh_exited_.reset();
        on_exit(status);
    }
}

void session::on_exit(int wait_status) {
    exited_ = true;
    // The waitpid above has already taken the status, and a second wait could not get it.
    ssh_.ended(wait_status);
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        fail("ssh ended with " + testlib::describe_wait_status(wait_status) + ": " + ssh_said_);
    } else if (!client_ended_) {
        fail("ssh ended before the client's stream did: " + ssh_said_);
    }
}

// A bulk session must be open by now, as streaming_ is set nowhere else. Nothing is written here:
// streams() turns true, and the event masks then ask for EPOLLOUT.
void session::start_measuring(clock::time_point /*now*/) {
    measuring_ = true;
    if (bulk() && opened_) {
        streaming_ = true;
    }
}

void session::end_measuring() {
    measuring_ = false;
    // The stream starts with start_measuring, so all received up to now arrived while measuring.
    // An interactive session gets 0.
    measured_bytes_ = bulk_ == transfer::to_server ? up_received_ : down_received_;
}

void session::stop(clock::time_point /*now*/) {
    if (!opened_) {
        fail("the session never opened");
        return;
    }
    stopping_ = true;
    next_request_at_ = clock::time_point::max();
    end_when_quiet();
}

// Closes ssh's input once both outboxes are empty, no reply is due, no request is half read and
// every streamed byte has arrived. Closing earlier would cut off data under way. client_ended_
// tells the handlers that the ends of file to come are expected.
void session::end_when_quiet() {
    if (!stopping_ || client_ended_ || awaiting_reply_ || !client_out_.empty() ||
        !server_out_.empty() || !client_expects_.empty() || !server_in_.empty() ||
        streams(transfer::to_server) || streams(transfer::to_client) ||
        (up_ && up_received_ != up_->bytes_sent()) ||
        (down_ && down_received_ != down_->bytes_sent())) {
        return;
    }
    to_ssh_.reset();
    client_ended_ = true;
}

// Needs ssh reaped and its output read to the end, in whichever order they come. A failed session
// does not wait for a server connection attached after its fault.
bool session::done() const {
    return exited_ && !from_ssh_ && (!server_ || failed());
}

uint64_t session::bytes_checked() const {
    return checked_ + up_received_ + down_received_;
}

}  // namespace gateway
