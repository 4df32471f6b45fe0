// The records of the real program under --syslog, as the system log receives them: the filter
// runs with a log socket of the test's own as /dev/log (see support/syslog_sink.h), and every
// test compares the whole list of records, priority and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/support/reachable_copy.h"
#include "e2e/support/syslog_fixture.h"
#include "e2e/support/syslog_sink.h"
#include "support/filter_process.h"
#include "support/fixtures.h"
#include "support/full_listener.h"
#include "support/pipe_account_user.h"

namespace e2e {
namespace {

using entries = wire_model::message;
using fixtures::entries_of;
using fixtures::read_fixture;
using wire_model::entry;
using wire_model::first;
using wire_model::frame_of;
using wire_model::frame_with_payload;
using wire_model::length_bytes;
using wire_model::refusal_bytes;
using wire_model::release2_frame;
using wire_model::rewritten;
using wire_model::whole_frames;

using namespace std::string_literals;

constexpr int authpriv = 10 << 3;
constexpr int err = authpriv | 3;
constexpr int notice = authpriv | 5;
constexpr int warning = authpriv | 4;
constexpr int info = authpriv | 6;

const std::string ssh_connection = "SSH_CONNECTION=203.0.113.7 52144 10.0.0.1 22";

struct record {
    int priority;
    std::string message;
    bool operator==(const record&) const = default;
};

[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const record& r) {
    return out << "<" << r.priority << "> " << r.message;
}

using records = std::vector<record>;

// The records the filter (process pid) sent, the figure of an end record's seconds pair
// written as "*"; a datagram of another form, ident or process fails the test.
records records_of(syslog_sink& sink, pid_t pid) {
    static const std::regex seconds(" seconds=[0-9]+\\.[0-9]{3}$");
    records out;
    for (const std::string& datagram : sink.take()) {
        std::optional<syslog_datagram> d = parse_syslog_datagram(datagram);
        if (!d) {
            ADD_FAILURE() << "not a syslog datagram: " << datagram;
            continue;
        }
        EXPECT_EQ("tarnwick", d->ident);
        EXPECT_EQ(pid, d->pid);
        out.push_back({d->priority, std::regex_replace(d->message, seconds, " seconds=*")});
    }
    return out;
}

// "tarnwick ARGS..." with the test's log as /dev/log and these environment changes.
spawn_options logged(const syslog_sink& sink, std::vector<std::string> args,
                     std::vector<std::string> env = {ssh_connection}) {
    spawn_options options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.in_child = sink.in_child();
    return options;
}

// The filter logging to the test's log, started for user against a loopback server whose
// end of the connection the test holds.
struct logged_session {
    logged_session(const syslog_sink& sink, const std::string& user,
                   std::vector<std::string> options = {"--syslog"},
                   std::vector<std::string> env = {ssh_connection})
        : filter(logged(sink, with_server(std::move(options), user), std::move(env))),
          server(listener.accept()) {}

    // Ends the client's stream, which the filter passes on to the server (what the server has
    // not read yet is passed over), which then closes, and expects a quiet end with status 0.
    void end() {
        filter.close_stdin();
        (void)server.receive_all();
        server.close();
        exit_report r = filter.wait();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
    }

    loopback_listener listener;
    filter_process filter;
    peer_stream server;

  private:
    [[nodiscard]] std::vector<std::string> with_server(std::vector<std::string> args,
                                                       const std::string& user) const {
        args.push_back(std::to_string(listener.port()));
        args.push_back(user);
        return args;
    }
};

class E2eSyslogTest : public with_syslog_sink {
  protected:
    records logged_records(const filter_process& filter) {
        return records_of(sink(), filter.pid());
    }
};

// The end record of a session that counted these figures.
std::string end_text(const std::string& user, const std::string& from, const char* outcome,
                     size_t requests, size_t refusals, size_t to_server, size_t to_client) {
    return "end user=" + user + " from=" + from + " outcome=" + outcome +
           " requests=" + std::to_string(requests) + " refusals=" + std::to_string(refusals) +
           " to_server=" + std::to_string(to_server) + " to_client=" + std::to_string(to_client) +
           " seconds=*";
}

// A real client's p4 info as the user the filter was started for: one end record with every
// frame counted, headers included.
TEST_F(E2eSyslogTest, AcceptedCapturedSession) {
    const std::string capture = read_fixture("info.bin");
    const std::string reply = frame_of({{"data", "User name: alice"}, {"func", "client-Message"}}) +
                              frame_of({{"func", "release"}});
    logged_session s(sink(), "alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(capture));
    EXPECT_EQ(capture, s.server.receive(capture.size()));
    ASSERT_TRUE(s.server.send(reply));
    EXPECT_EQ(reply, s.filter.read_stdout(reply.size()));
    s.end();
    const records expected = {
        {info,
         end_text("alice", "203.0.113.7:52144", "accepted", 2, 0, capture.size(), reply.size())},
    };
    EXPECT_EQ(expected, logged_records(s.filter));
}

struct refusal_case {
    const char* name;
    entries request;
    std::string refused;  // the text of the refused record
};

// A refused request: the refused record names the claimed user and the func value as the
// client sent them, encoded; the server got the rewritten request (nothing without a func).
TEST_F(E2eSyslogTest, RefusalTable) {
    const std::string from = "from=203.0.113.7:52144";
    const refusal_case cases[] = {
        {"claimed user and func",
         {{"func", "user-info"}, {"user", "bob"}},
         "refused user=alice claimed=bob func=user-info " + from},
        {"no func", {{"user", "bob"}, {"", "arg"}}, "refused user=alice claimed=bob " + from},
        {"empty user",
         {{"func", "user-info"}, {"user", ""}},
         "refused user=alice claimed= func=user-info " + from},
        {"a forged record in the user",
         {{"func", "user-info"}, {"user", "bob\n<86>Dec 21 01:02:03 tarnwick[1]: end user=bob"}},
         "refused user=alice claimed=\"bob\\x0a<86>Dec 21 01:02:03 tarnwick[1]: end user=bob\" "
         "func=user-info " +
             from},
        {"quotes, backslash and escape bytes in the func",
         {{"func", "x y=\"z\"\\\x1b[2J\x7f\xff\0"s}, {"user", "bob"}},
         R"(refused user=alice claimed=bob func="x y=\"z\"\\\x1b[2J\x7f\xff\x00" )" + from},
        {"a long user is cut",
         {{"func", "user-info"}, {"user", std::string(100, 'm')}},
         "refused user=alice claimed=" + std::string(64, 'm') + "... func=user-info " + from},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        logged_session s(sink(), "alice");
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.filter.write_stdin(frame_of(c.request)));
        EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
        const bool has_func = std::any_of(c.request.begin(), c.request.end(),
                                          [](const entry& e) { return e.key == "func"; });
        const size_t to_server = has_func ? frame_of(rewritten(c.request)).size() : 0;
        EXPECT_EQ(to_server, s.server.receive(to_server).size());
        s.end();
        const records expected = {
            {warning, c.refused},
            {info, end_text("alice", "203.0.113.7:52144", "refused", 1, 1, to_server,
                            refusal_bytes().size())},
        };
        EXPECT_EQ(expected, logged_records(s.filter));
    }
}

// A real client's p4 info as a user the filter was not started for. It goes on after its
// refused user-discover with user-info: one refused record, both counted at the end, with
// the release2 that answered the server's release.
TEST_F(E2eSyslogTest, RefusedCapturedSessionGoesOn) {
    const std::vector<std::string> capture = whole_frames(read_fixture("info.bin"));
    ASSERT_EQ(4U, capture.size());
    const std::string& protocol = capture[0];
    const std::string& discover = capture[1];
    const std::string& user_info = capture[2];
    const std::string& release2 = capture[3];

    logged_session s(sink(), "bob");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(protocol + discover));
    const std::string at_server = protocol + frame_of(rewritten(entries_of(discover)));
    EXPECT_EQ(at_server, s.server.receive(at_server.size()));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    ASSERT_TRUE(s.server.send(frame_of({{"data", ""}, {"level", "0"}, {"func", "client-Info"}}) +
                              frame_of({{"func", "release"}})));
    EXPECT_EQ(release2_frame(), s.server.receive(release2_frame().size()));
    ASSERT_TRUE(s.filter.write_stdin(user_info));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    ASSERT_TRUE(s.filter.write_stdin(release2));
    s.end();
    const records expected = {
        {warning, "refused user=bob claimed=alice func=user-discover from=203.0.113.7:52144"},
        {info, end_text("bob", "203.0.113.7:52144", "refused", 2, 2,
                        at_server.size() + release2_frame().size(), 2 * refusal_bytes().size())},
    };
    EXPECT_EQ(expected, logged_records(s.filter));
}

// A client in batch mode sends request after request once refused: still one refused record;
// the end record counts them all.
TEST_F(E2eSyslogTest, BatchOfRefusedRequestsHasOneRefusedRecord) {
    const std::string capture = read_fixture("x-run.bin");
    const std::vector<std::string> frames = whole_frames(capture);
    size_t requests = 0;
    for (const std::string& f : frames) {
        const entries message = entries_of(f);
        if (std::any_of(message.begin(), message.end(),
                        [](const entry& e) { return e.key == "user"; })) {
            ++requests;
        }
    }
    ASSERT_GE(requests, 3U);
    const entries first = entries_of(frames.at(1));
    const std::string& claimed = std::find_if(first.begin(), first.end(), [](const entry& e) {
                                     return e.key == "user";
                                 })->value;
    const std::string& func = std::find_if(first.begin(), first.end(), [](const entry& e) {
                                  return e.key == "func";
                              })->value;

    logged_session s(sink(), "bob");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(capture));
    const std::string at_server = frames.at(0) + frame_of(rewritten(first));
    EXPECT_EQ(at_server, s.server.receive(at_server.size()));
    EXPECT_EQ(requests * refusal_bytes().size(),
              s.filter.read_stdout(requests * refusal_bytes().size()).size());
    s.end();
    const records expected = {
        {warning,
         "refused user=bob claimed=" + claimed + " func=" + func + " from=203.0.113.7:52144"},
        {info, end_text("bob", "203.0.113.7:52144", "refused", requests, requests, at_server.size(),
                        requests * refusal_bytes().size())},
    };
    EXPECT_EQ(expected, logged_records(s.filter));
}

// A malformed client message ends the program with an error record of the message --verbose
// prints (and no end record): at the first message, and during the drain of a refusal.
TEST_F(E2eSyslogTest, MalformedClientMessageIsAnError) {
    const std::string malformed = frame_with_payload("user\0"s + length_bytes(3) + "abcX");
    const std::string message(wire_model::fault_message(wire_model::fault::data_not_terminated));
    const std::string error = "error user=alice from=203.0.113.7:52144 reason=\"" + message + "\"";
    const std::string refusing = frame_of({{"func", "user-info"}, {"user", "bob"}});
    for (bool verbose : {false, true}) {
        for (bool after_refusal : {false, true}) {
            SCOPED_TRACE(std::string(verbose ? "--verbose" : "silent") +
                         (after_refusal ? ", after a refusal" : ""));
            std::vector<std::string> options = {"--syslog"};
            if (verbose) {
                options.emplace_back("--verbose");
            }
            logged_session s(sink(), "alice", options);
            ASSERT_TRUE(s.server);
            ASSERT_TRUE(s.filter.write_stdin((after_refusal ? refusing : "") + malformed));
            exit_report r = s.filter.wait();
            EXPECT_EQ(1, r.status);
            if (verbose) {
                EXPECT_TRUE(r.err.ends_with(message + "\n")) << r.err;
            } else {
                EXPECT_EQ("", r.err);
            }
            records expected;
            if (after_refusal) {
                expected.push_back({warning,
                                    "refused user=alice claimed=bob func=user-info "
                                    "from=203.0.113.7:52144"});
            }
            expected.push_back({err, error});
            EXPECT_EQ(expected, logged_records(s.filter));
        }
    }
}

// A server that cannot be reached: the error record alone, with the diagnostic's text (an
// argument's newline in it encoded). The option counts after the arguments as well.
TEST_F(E2eSyslogTest, UnreachableServerIsAnError) {
    struct unreachable_case {
        std::string p4host;
        std::string reason;
    };
    const unreachable_case cases[] = {
        {std::to_string(closed_port()), "\"connect() failed: Connection refused\""},
        {"127.0.0.1:1\nx", R"("Invalid port 1\x0ax")"},
    };
    for (const unreachable_case& c : cases) {
        SCOPED_TRACE(c.p4host);
        filter_process filter(logged(sink(), {c.p4host, "alice", "--syslog"}));
        exit_report r = filter.wait();
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.err);
        const records expected = {
            {err, "error user=alice from=203.0.113.7:52144 reason=" + c.reason},
        };
        EXPECT_EQ(expected, logged_records(filter));
    }
}

// A client that goes while the server is still being reached: the error record of that
// reason, at level notice, as the filter ends with status 0 as at the end of a relay: no
// failure of the filter's.
TEST_F(E2eSyslogTest, ClientGoneBeforeTheServerIsAnError) {
    full_listener listener;
    ASSERT_TRUE(listener.ok()) << "the accept queue could not be filled";
    filter_process filter(logged(sink(), {"--syslog", std::to_string(listener.port()), "alice"}));
    EXPECT_TRUE(filter.still_running_after(milliseconds(300)));
    filter.hang_up();
    exit_report r = filter.wait(milliseconds(filter_is_wrapped() ? 15000 : 2000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    const records expected = {
        {notice,
         "error user=alice from=203.0.113.7:52144 reason=\"Client closed the connection "
         "before the server was reached\""},
    };
    EXPECT_EQ(expected, logged_records(filter));
}

// The client's address from SSH_CONNECTION, which the records treat as untrusted as well;
// "-" when it is not set. A client that names no user ends with outcome no-user.
TEST_F(E2eSyslogTest, OriginFromSshConnection) {
    struct origin_case {
        const char* name;
        std::vector<std::string> env;
        std::string from;
    };
    const origin_case cases[] = {
        {"unset", {"SSH_CONNECTION"}, "-"},
        {"empty", {"SSH_CONNECTION="}, "-"},
        {"IPv6", {"SSH_CONNECTION=2001:db8::7 52144 2001:db8::1 22"}, "2001:db8::7:52144"},
        {"hostile", {"SSH_CONNECTION=203.0.113.7\n x=y 10.0.0.1 22"}, R"("203.0.113.7\x0a:x=y")"},
    };
    const std::string no_user = frame_of({{"func", "protocol"}, {"client", "97"}});
    for (const origin_case& c : cases) {
        SCOPED_TRACE(c.name);
        logged_session s(sink(), "alice", {"--syslog"}, c.env);
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.filter.write_stdin(no_user));
        EXPECT_EQ(no_user, s.server.receive(no_user.size()));
        s.end();
        const records expected = {
            {info, end_text("alice", c.from, "no-user", 0, 0, no_user.size(), 0)}};
        EXPECT_EQ(expected, logged_records(s.filter));
    }
}

// Without --syslog nothing reaches the log, a refusal included.
TEST_F(E2eSyslogTest, NothingIsLoggedWithoutTheOption) {
    logged_session s(sink(), "alice", {});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(frame_of({{"func", "user-info"}, {"user", "bob"}})));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    s.end();
    EXPECT_EQ(records{}, logged_records(s.filter));
}

// A log daemon that has stopped reading (its queue full before the filter starts) costs the
// records and nothing else: the refused client gets its refusal, the accepted one its reply,
// and the filter ends when the client does. Every datagram in the log is the sink's own.
TEST_F(E2eSyslogTest, ALogThatStopsReadingCostsOnlyRecords) {
    for (const char* user : {"bob", "alice"}) {
        const bool refused = std::string(user) == "bob";
        SCOPED_TRACE(refused ? "a refusal" : "an accepted session");
        sink().fill();
        logged_session s(sink(), "alice");
        ASSERT_TRUE(s.server);
        const entries request = {{"func", "user-info"}, {"user", user}};
        ASSERT_TRUE(s.filter.write_stdin(frame_of(request)));
        const std::string at_server = frame_of(refused ? rewritten(request) : request);
        EXPECT_EQ(at_server, s.server.receive(at_server.size()));
        const std::string reply = frame_of({{"func", "release"}});
        ASSERT_TRUE(s.server.send(reply));
        const std::string to_client = refused ? refusal_bytes() : reply;
        EXPECT_EQ(to_client, s.filter.read_stdout(to_client.size()));
        s.end();
        for (const std::string& datagram : sink().take()) {
            ASSERT_EQ("filler", datagram);
        }
    }
}

// With no log to reach, --verbose says so once, when the filter starts, and the connection
// goes on unharmed; without it nothing is said.
TEST_F(E2eSyslogTest, NoLogIsSaidOnceUnderVerbose) {
    const std::string said = "syslog: cannot reach /dev/log: "s + strerror(ENOENT) + "\n";
    sink().remove();
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "--verbose" : "silent");
        std::vector<std::string> options = {"--syslog"};
        if (verbose) {
            options.emplace_back("--verbose");
        }
        logged_session s(sink(), "alice", options);
        ASSERT_TRUE(s.server);
        const entries request = {{"func", "user-info"}, {"user", "bob"}};
        ASSERT_TRUE(s.filter.write_stdin(frame_of(request)));
        EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
        EXPECT_EQ(frame_of(rewritten(request)),
                  s.server.receive(frame_of(rewritten(request)).size()));
        s.filter.close_stdin();
        exit_report r = s.filter.wait();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status);
        if (verbose) {
            EXPECT_TRUE(r.err.starts_with(said)) << r.err;
            EXPECT_EQ(std::string::npos, r.err.find(said, said.size())) << r.err;
        } else {
            EXPECT_EQ("", r.err);
        }
    }
}

// The account's pipe pages all but taken (by pipes the filter inherits, run as a user ID of
// the test's own): a client's bulk fills the filter's input, its one question of the
// account's room is refused, and that is recorded once (and said once under --verbose),
// before the end record.
TEST_F(E2eSyslogTest, PipeLimitIsRecordedOnce) {
    if (geteuid() != 0 || filter_is_wrapped()) {
        GTEST_SKIP() << "the filter runs as an account of the test's own (root only, unwrapped)";
    }
    const size_t filler = pipe_support::filler_size();
    if (filler != (size_t{1} << 20) || pipe_support::soft_limit_pages() == 0 ||
        pipe_support::soft_limit_pages() > 256000) {
        GTEST_SKIP() << "pipe-max-size below 1 MiB, or no soft limit a test can fill";
    }
    const reachable_copy copy(TARNWICK_BINARY);
    ASSERT_FALSE(copy.path().empty());
    sink().open_to_every_account();
    const std::string bulk = frame_of(
        {{"user", "alice"}, {"func", "bulk"}, {"data", std::string(size_t{64} << 10, 'b')}});
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "--verbose" : "quiet");
        loopback_listener listener;
        std::vector<std::string> args = {"--syslog"};
        if (verbose) {
            args.emplace_back("--verbose");
        }
        args.push_back(std::to_string(listener.port()));
        args.emplace_back("alice");
        spawn_options spawn = logged(sink(), args);
        spawn.program = copy.path();
        const uid_t uid = pipe_support::unused_uid();
        spawn.in_child = [enter = sink().in_child(), uid] {
            enter();
            if (!pipe_support::become(uid)) {
                _exit(126);
            }
            // Held by the filter from its start: the account's room is less than a growth.
            static std::optional<pipe_support::account_filler> held;
            held.emplace(size_t{1} << 20, 1000, 0);
        };
        filter_process filter(std::move(spawn));
        peer_stream server(listener.accept());
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(filter.write_stdin(bulk));
            ASSERT_EQ(bulk, server.receive(bulk.size())) << "frame " << i;
        }
        filter.close_stdin();
        (void)server.receive_all();
        server.close();
        const exit_report r = filter.wait();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(verbose ? "Pipes not grown: the account has no room under "
                            "fs.pipe-user-pages-soft\n"
                          : "",
                  r.err);
        const records got = logged_records(filter);
        ASSERT_EQ(2U, got.size()) << r.err;
        EXPECT_EQ((record{warning,
                          "pipe-limit user=alice from=203.0.113.7:52144 "
                          "sysctl=fs.pipe-user-pages-soft"}),
                  got[0]);
        EXPECT_TRUE(got[1].message.starts_with("end user=alice")) << got[1].message;
    }
}

}  // namespace
}  // namespace e2e
