/*
 * Drives one filter process from both sides, as its client over two pipes and as its server over a
 * connection handed in later. The readable handlers feed incoming bytes to a frame checker,
 * compare what it leaves over with an expected tail, and call advance() to see whether the next
 * stage is due. The writable handlers flush an outbox that is refilled from a frame source. A good
 * run closes the filter's input, then waits for its exit and the end of both streams before
 * finish() judges the result. A bad one goes through fail(), which keeps the first reason and
 * closes all descriptors.
 */
#include "load_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace load {

namespace {

// The refused session's requests: the one refused, then two more requests that carry a user
// (answered with the refusal again) around one without (dropped).
const wire_model::message refused = {
    {"func", "user-files"}, {"user", "mallory"}, {"", "//depot/..."}};
std::string refused_request() {
    return wire_model::frame_of(refused);
}
std::string refused_request_rewritten() {
    return wire_model::frame_of(wire_model::rewritten(refused));
}
std::string later_requests() {
    return wire_model::frame_of({{"func", "user-info"}, {"user", "alice"}}) +
           wire_model::frame_of({{"func", "client-Ack"}}) + wire_model::frame_of({{"user", "bob"}});
}

using wire_model::refusal_bytes;
using wire_model::release2_frame;
using wire_model::release_frame;

// Starts the filter with its standard input, output and error on these descriptors and the
// default action for every signal the driver changed (SIGPIPE).
testlib::child_process spawn_filter(const session_options& options, int in, int out, int err) {
    testlib::launch how;
    how.argv = {options.filter, "127.0.0.1:" + std::to_string(options.port), "alice"};
    how.stdin_fd = in;
    how.stdout_fd = out;
    how.stderr_fd = err;
    how.spawn = true;  // cheap for hundreds of filters at once
    return testlib::child_process(how);
}

}  // namespace

// A full descriptor (EAGAIN) still counts as success: pos_ keeps the place, so if 4 of 10 bytes
// were taken, the next call offers the other 6. For a broken pipe to be reported as false, SIGPIPE
// must not end the process first.
bool outbox::flush(int fd) {
    while (pos_ < buf_.size()) {
        ssize_t n = write(fd, buf_.data() + pos_, buf_.size() - pos_);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno == EAGAIN;
        }
        pos_ += static_cast<size_t>(n);
    }
    buf_.clear();
    pos_ = 0;
    return true;
}

// Each checker is built with the same id, direction and budget as the source whose frames it will
// meet, so client_check_ pairs with server_frames_ and server_check_ with client_frames_.
session::session(uint32_t id, const session_options& options, int shared_stderr)
    : id_(id),
      refused_(options.refused),
      client_frames_(id, direction::to_server, options.budget),
      client_check_(id, direction::to_client, options.budget),
      server_frames_(id, direction::to_client, options.budget),
      server_check_(id, direction::to_server, options.budget) {
    testlib::fd_pair in = testlib::make_pipe();
    testlib::fd_pair out = testlib::make_pipe();
    // The filter's ends stay in the local pairs. A copy of out.second kept open in this process
    // would stop from_filter_ from ever reaching end of file.
    filter_ = spawn_filter(options, in.first.get(), out.second.get(), shared_stderr);
    to_filter_ = std::move(in.second);
    from_filter_ = std::move(out.first);
    testlib::set_nonblocking(to_filter_.get());
    testlib::set_nonblocking(from_filter_.get());
    // Queued ahead of every frame, because fill_client_outbox() adds nothing until the outbox is
    // empty.
    client_out_.add(hello_frame(id));
    if (refused_) {
        // One refusal for the refused request and one for each of the two later requests that
        // carry a user. Without a refusal both expected tails stay empty, so a single extra byte
        // is a fault.
        for (int i = 0; i < 3; ++i) {
            client_tail_expected_ += refusal_bytes();
        }
        server_tail_expected_ = refused_request_rewritten() + release2_frame();
    }
}

session::~session() = default;

// The read that found the hello may have brought frames with it. They have to be fed here, before
// the next read, since the checker takes the stream in order.
void session::attach_server(unique_fd conn, std::string_view after_hello) {
    server_ = std::move(conn);
    if (!after_hello.empty()) {
        size_t taken = server_check_.feed(after_hello);
        check_server_tail(after_hello.substr(taken));
    }
    advance();
}

// An idle pipe with room is always writable, so watching it with nothing to send would make the
// loop spin. Requests queued later by advance() bring the descriptor back.
int session::client_write_fd() const {
    if (!to_filter_ || (client_out_.empty() && client_frames_sent_)) {
        return -1;
    }
    return to_filter_.get();
}

// Unsent frames count even when the outbox is empty, because they are only made in
// on_server_writable().
bool session::server_wants_write() const {
    return server_ && (!server_out_.empty() || !server_frames_sent_);
}

void session::fill_client_outbox() {
    // Keep a few frames queued; the source makes them on demand.
    std::string as_sent;
    std::string as_relayed;
    while (client_out_.empty() && !client_frames_sent_) {
        if (client_frames_.next(as_sent, as_relayed)) {
            client_out_.add(as_sent);
        } else {
            // Reached only with an empty outbox, so the last frame has already been written by the
            // time this is set.
            client_frames_sent_ = true;
        }
    }
}

void session::on_client_writable() {
    fill_client_outbox();
    if (!client_out_.flush(to_filter_.get())) {
        fail("the filter no longer reads its standard input");
        return;
    }
    // Refilling again after the flush lets client_frames_sent_ turn true as soon as the last frame
    // has gone, so advance() sees it now and not at another writable event.
    fill_client_outbox();
    advance();
}

void session::on_client_readable() {
    char buf[65536];
    ssize_t n = read(from_filter_.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // A read error is treated like end of file; finish() decides whether the stream ended too
    // soon.
    if (n <= 0) {
        client_eof_ = true;
        from_filter_.reset();
        advance();
        return;
    }
    std::string_view bytes(buf, static_cast<size_t>(n));
    // One read can straddle the end of the frames: of 52 bytes, feed() may take 40, and the other
    // 12 begin the tail.
    size_t taken = client_check_.feed(bytes);
    if (!client_check_.fault().empty()) {
        fail("client: " + client_check_.fault());
        return;
    }
    check_client_tail(bytes.substr(taken));
    advance();
}

void session::on_server_readable() {
    char buf[65536];
    ssize_t n = read(server_.get(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        server_eof_ = true;
        server_.reset();
        advance();
        return;
    }
    std::string_view bytes(buf, static_cast<size_t>(n));
    size_t taken = server_check_.feed(bytes);
    if (!server_check_.fault().empty()) {
        fail("server: " + server_check_.fault());
        return;
    }
    check_server_tail(bytes.substr(taken));
    advance();
}

// No advance() is needed here, as no stage waits for the server's own sending; its frames are
// judged on arrival at the client.
void session::on_server_writable() {
    std::string as_sent;
    std::string as_relayed;
    while (server_out_.empty() && !server_frames_sent_) {
        if (server_frames_.next(as_sent, as_relayed)) {
            server_out_.add(as_sent);
        } else {
            server_frames_sent_ = true;
        }
    }
    if (!server_out_.flush(server_.get())) {
        fail("the filter no longer reads from its server");
    }
}

// The tail may come in pieces, so everything so far must be a prefix of the expected text. A tail
// that is merely short passes here and is left to finish().
void session::check_client_tail(std::string_view bytes) {
    if (bytes.empty() || failed()) {
        return;
    }
    client_tail_.append(bytes);
    if (client_tail_.size() > client_tail_expected_.size() ||
        client_tail_expected_.compare(0, client_tail_.size(), client_tail_) != 0) {
        fail("client: after the server's frames, " + std::to_string(client_tail_.size()) +
             " bytes that are not " + (refused_ ? "the refusal messages" : "expected"));
    }
}

void session::check_server_tail(std::string_view bytes) {
    if (bytes.empty() || failed()) {
        return;
    }
    server_tail_.append(bytes);
    if (server_tail_.size() > server_tail_expected_.size() ||
        server_tail_expected_.compare(0, server_tail_.size(), server_tail_) != 0) {
        fail("server: after the client's frames, " + std::to_string(server_tail_.size()) +
             " bytes that are not " +
             (refused_ ? "the rewritten request and release2" : "expected"));
    }
}

void session::advance() {
    if (failed()) {
        return;
    }
    // The server answers the refused request's arrival with a release.
    if (refused_ && !release_sent_ && server_tail_.size() >= refused_request_rewritten().size()) {
        // The tail is already known to be a prefix of what is expected, so its length alone shows
        // that the whole rewritten request has arrived.
        server_out_.add(release_frame());
        release_sent_ = true;
    }
    if (!to_filter_ || !client_frames_sent_ || !client_out_.empty() || !client_check_.complete() ||
        !server_check_.complete()) {
        return;
    }
    // Every frame has arrived both ways.
    if (!refused_) {
        to_filter_.reset();  // the client's end: the filter ends
        return;
    }
    // At most one stage is taken per call: the refused request, then the later requests once the
    // first refusal is complete, then closing the input. The test above also makes each stage wait
    // until the previous one has left the outbox.
    if (refused_requests_sent_ == 0) {
        client_out_.add(refused_request());
        refused_requests_sent_ = 1;
    } else if (refused_requests_sent_ == 1 && client_tail_.size() >= refusal_bytes().size()) {
        client_out_.add(later_requests());
        refused_requests_sent_ = 2;
    } else if (refused_requests_sent_ == 2 && client_tail_ == client_tail_expected_ &&
               server_tail_ == server_tail_expected_) {
        // Either tail may be completed last, and the handler that completes it gets here through
        // advance().
        to_filter_.reset();
    }
}

void session::on_exit(int wait_status) {
    // Must come first: done() stays false for as long as filter_ counts as running, even after a
    // failure.
    filter_.ended(wait_status);
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
        fail(WIFEXITED(wait_status)
                 ? "the filter exited with status " + std::to_string(WEXITSTATUS(wait_status))
                 : "the filter was ended by signal " + std::to_string(WTERMSIG(wait_status)));
        return;
    }
    advance();
}

// The exit can be reported while output is still in the pipe, so the client's end of file is
// awaited too. A server that was never attached does not hold the session up.
bool session::done() const {
    if (filter_.running()) {
        return false;
    }
    return failed() || (client_eof_ && (server_eof_ || !server_));
}

void session::finish() {
    if (failed()) {
        return;
    }
    if (!client_check_.complete() || client_tail_ != client_tail_expected_) {
        fail("client: the stream ended after " +
             std::to_string(client_check_.bytes_checked() + client_tail_.size()) +
             " bytes, before all that was due");
    } else if (!server_check_.complete() || server_tail_ != server_tail_expected_) {
        fail("server: the connection ended after " +
             std::to_string(server_check_.bytes_checked() + server_tail_.size()) +
             " bytes, before all that was due");
    }
}

void session::fail(const std::string& why) {
    // The first reason wins, so a bad exit status that follows from closing the pipes does not
    // hide it. The text must not be empty, since failed() only tests for that.
    if (fault_.empty()) {
        fault_ = why;
    }
    // Let go of everything: the filter ends on its own, and is reaped as usual.
    to_filter_.reset();
    from_filter_.reset();
    server_.reset();
    client_eof_ = true;
    server_eof_ = true;
}

std::string session::state() const {
    return "session " + std::to_string(id_) + (refused_ ? " (refused)" : "") + ": filter " +
           (filter_.running() ? "running" : "ended") + ", server " +
           (server_ ? "connected" : "not connected") + ", client got " +
           std::to_string(client_check_.bytes_checked() + client_tail_.size()) +
           " bytes, server got " +
           std::to_string(server_check_.bytes_checked() + server_tail_.size()) + " bytes" +
           (client_frames_sent_ ? ", client frames all sent" : "") +
           (to_filter_ ? "" : ", client input closed");
}

}  // namespace load
