/*
 * Runs a parsed script over a byte stream in one of four ways: on accepted loopback connections,
 * on standard input and output, against a child command, or over a connection to a loopback port.
 * Each way builds a peer_stream and a peer_report, passes them to run_script and returns a status
 * that main uses as the exit status. Socket and stdio runs then finish the stream within the time
 * linger_ms allows, while a command is drained and reaped, or killed if the script failed. The
 * listening server merges the results of its runs in a run_tally, which forked runs reach through
 * their exit status.
 */
#include "peer_modes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "loopback.h"
#include "peer_process.h"
#include "peer_run.h"
#include "stream.h"

namespace {

using testlib::forever;
using testlib::milliseconds;
using testlib::peer_stream;
using testlib::unique_fd;

// Longest wait, after a script on a socket has ended, for the other side to close.
constexpr long linger_limit_ms = 5000;

// Goes to standard error because standard output can be the stream itself.
void say(const std::string& text) {
    std::string line = "tarnwick-peer: " + text + "\n";
    (void)testlib::write_all(2, line, testlib::deadline_after(forever));
}

// How long a finished socket run may linger: the limit, or less when the deadline is near.
long linger_ms() {
    long left = deadline_left_ms();
    // A negative value is taken as no deadline, so the full limit applies.
    if (left < 0) {
        return linger_limit_ms;
    }
    // Holds back 100 ms so that lingering ends before the deadline does: 3000 ms left gives 2900,
    // 50 gives 0, and 20000 gives the limit of 5000.
    left -= 100;
    return left < 0 ? 0 : left < linger_limit_ms ? left : linger_limit_ms;
}

// Writes "PORT\n" to path through a temporary file and a rename.
bool write_port_file(const std::string& path, unsigned port) {
    // The rename puts the finished file in place in one step, so a test polling for path never
    // reads a half-written port. The process id keeps the temporary files of concurrent peers
    // apart.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    std::string text = std::to_string(port) + "\n";
    {
        // The enclosing block closes the file before it is renamed.
        unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd || !testlib::write_all(fd.get(), text, testlib::deadline_after(forever))) {
            say("cannot write " + tmp + ": " + strerror(errno));
            return false;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        say("cannot rename " + tmp + " to " + path + ": " + strerror(errno));
        (void)unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Tallies the outcomes of runs into the peer's exit status.
class run_tally {
  public:
    // Both flags stay set once raised, and a status that is neither success nor timeout counts as
    // a failure.
    void add(int status) {
        if (status == peer_timed_out) {
            timed_out_ = true;
        } else if (status != peer_ok) {
            failed_ = true;
        }
    }
    // A run killed by a signal has no exit status and counts as failed.
    void add_wait_status(int status) { add(WIFEXITED(status) ? WEXITSTATUS(status) : peer_failed); }
    [[nodiscard]] int status() const {
        // A timeout outranks a failure whatever the order: runs ending in success, timeout and
        // failure give the timeout status.
        return timed_out_ ? peer_timed_out : failed_ ? peer_failed : peer_ok;
    }

  private:
    bool timed_out_ = false;
    bool failed_ = false;
};

// Runs the script on an accepted connection and closes it cleanly.
int serve_connection(unique_fd conn, const peer_options& options,
                     const std::vector<script_step>& steps, long number) {
    peer_report report;
    report.trace = options.trace;
    // With more than one connection possible, including count 0, trace and output lines need a tag
    // such as "#2 " to tell the runs apart.
    if (options.count != 1) {
        report.tag = std::to_string(number);
        report.tag.insert(0, 1, '#');
        report.tag += ' ';
    }
    peer_stream stream(std::move(conn));
    int status = run_script(steps, stream, report, nullptr);
    // The status is already taken, so the way the connection closes does not change the result.
    stream.finish(milliseconds(linger_ms()));
    return status;
}

// Reaps every ended forked run without waiting; returns how many were reaped.
long reap_ended(run_tally& tally) {
    long reaped = 0;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the remaining children still run and -1 when there are
    // none; both end the loop.
    while (waitpid(-1, &status, WNOHANG) > 0) {
        tally.add_wait_status(status);
        ++reaped;
    }
    return reaped;
}

// Waits for one forked run to end; false when there is none.
bool reap_one(run_tally& tally) {
    int status = 0;
    for (;;) {
        pid_t pid = waitpid(-1, &status, 0);
        if (pid > 0) {
            tally.add_wait_status(status);
            return true;
        }
        // An interrupted wait is repeated; another error, such as having no children, ends it.
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

int serve_listening(const peer_options& options, const std::vector<script_step>& steps) {
    testlib::loopback_listener listener(0, testlib::loopback::ipv4, SOMAXCONN);
    if (!listener.ok()) {
        say(listener.error());
        return peer_failed;
    }
    const unsigned port = listener.port();
    // Written only once the listener is up, so whoever finds the file can connect at once.
    if (!write_port_file(options.listen_file, port)) {
        return peer_failed;
    }
    if (options.trace) {
        say("listening on 127.0.0.1:" + std::to_string(port));
    }
    run_tally tally;
    // Forked runs not yet reaped. Each successful reap must lower it, or the final wait and the
    // retries below would misjudge whether a run is left to wait for.
    long live = 0;
    for (long accepted = 0; options.count == 0 || accepted < options.count;) {
        unique_fd conn = listener.accept_fd(forever);
        if (!conn) {
            // An interrupted accept or a client that left early does not use up one of the count
            // connections.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // When descriptors run out, waits for a forked run to end before trying again; with
            // none live there is nothing to wait for, and the loop ends as failed.
            if ((errno == EMFILE || errno == ENFILE) && live > 0 && reap_one(tally)) {
                --live;
                continue;
            }
            say(std::string("accept() failed: ") + strerror(errno));
            tally.add(peer_failed);
            break;
        }
        ++accepted;
        if (!options.fork) {
            tally.add(serve_connection(std::move(conn), options, steps, accepted));
            continue;
        }
        // Reaping at each new connection keeps ended children from piling up when the server runs
        // forever.
        live -= reap_ended(tally);
        pid_t pid = fork();
        // EAGAIN can mean the process limit is reached, so each retry first waits for one run to
        // end.
        while (pid < 0 && errno == EAGAIN && live > 0 && reap_one(tally)) {
            --live;
            pid = fork();
        }
        if (pid == 0) {
            // The child drops its copy of the listening socket, which would otherwise keep the
            // port open after the parent closes it.
            listener.close();
            rearm_deadline();
            // _exit skips the exit handlers and buffers inherited from the parent; the status is
            // what add_wait_status decodes there.
            _exit(serve_connection(std::move(conn), options, steps, accepted));
        }
        if (pid < 0) {
            say(std::string("fork() failed: ") + strerror(errno));
            tally.add(peer_failed);
            continue;
        }
        // The parent's own copy of the connection closes at the end of this pass, leaving the
        // child as its holder.
        ++live;
    }
    // Closed before the wait, so that late clients are turned away instead of queuing for an
    // accept that will not come.
    listener.close();
    while (live > 0 && reap_one(tally)) {
        --live;
    }
    return tally.status();
}

int serve_stdio(const peer_options& options, const std::vector<script_step>& steps) {
    peer_report report;
    report.output_fd = 2;  // standard output is the stream
    report.trace = options.trace;
    peer_stream stream = peer_stream::borrowed(0, 1);
    int status = run_script(steps, stream, report, nullptr);
    stream.finish(milliseconds(linger_ms()));
    return status;
}

int client_exec(const peer_options& options, const std::vector<script_step>& steps) {
    peer_child child;
    std::string error;
    if (!child.start(options.exec_command, error)) {
        say(error);
        return peer_failed;
    }
    peer_report report;
    report.trace = options.trace;
    // The order matters: the first descriptor is read from, the second written to. The stream
    // takes both over, so ending its write direction ends the command's input.
    peer_stream stream(std::move(child.from_child()), std::move(child.to_child()));
    int status = run_script(steps, stream, report, &child);
    if (status != peer_ok) {
        // After a failed script the command may still be waiting for input, so it is killed
        // instead of waited for.
        child.kill_and_reap();
        return status;
    }
    // The script is done: end the command's input, let it finish its output, and reap it.
    (void)stream.shutdown_write();
    (void)stream.receive_all(forever);
    // Must follow the draining above: a command blocked on a full output pipe would never exit.
    // Its status is only traced; a script that cares about it uses expect-exit.
    int wait_status = child.wait();
    if (options.trace) {
        say("command ended: " + describe_wait_status(wait_status));
    }
    return peer_ok;
}

int client_connect(const peer_options& options, const std::vector<script_step>& steps) {
    char* end = nullptr;
    long port = std::strtol(options.connect_port.c_str(), &end, 10);
    // scan has limited the port to 1 to 65535, so the cast loses nothing.
    unique_fd fd = testlib::connect_loopback(static_cast<uint16_t>(port));
    if (!fd) {
        say("cannot connect to 127.0.0.1:" + options.connect_port + ": " + strerror(errno));
        return peer_failed;
    }
    peer_report report;
    report.trace = options.trace;
    peer_stream stream(std::move(fd));
    int status = run_script(steps, stream, report, nullptr);
    stream.finish(milliseconds(linger_ms()));
    return status;
}
