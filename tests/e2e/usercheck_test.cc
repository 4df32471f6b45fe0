// The user check of the real program: every client message's first user entry against the
// configured user, the refusal as both sides see it, the drain that follows, and its trace.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/tcp_session.h"
#include "support/build_kind.h"
#include "support/filter_process.h"
#include "support/fixtures.h"

namespace e2e {
namespace {

using wire_model::entry;

using entries = wire_model::message;
using fixtures::entries_of;
using fixtures::read_fixture;
using wire_model::describe;
using wire_model::frame_of;
using wire_model::frame_with_payload;
using wire_model::length_bytes;
using wire_model::refusal_bytes;
using wire_model::release2_frame;
using wire_model::rewritten;
using wire_model::whole_frames;

using namespace std::string_literals;

// Expects the server to get the refused request rewritten and the client the refusal.
void expect_refusal(tcp_session& s, const entries& request) {
    const std::string expected = frame_of(rewritten(request));
    const std::string at_server = s.server.receive(expected.size());
    EXPECT_EQ(expected, at_server) << describe(at_server);
    const std::string at_client = s.filter.read_stdout(refusal_bytes().size());
    EXPECT_EQ(refusal_bytes(), at_client) << describe(at_client);
}

// Ends the client's stream; the filter ends with status 0 (once the server has ended, when it
// passed the end on) and sends nothing more either way.
void expect_quiet_end(tcp_session& s, const std::string& err = "") {
    exit_report r = s.end();
    EXPECT_EQ("", s.at_server) << describe(s.at_server);
    EXPECT_TRUE(s.server.at_eof());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(err, r.err);
    EXPECT_EQ("", r.out) << describe(r.out);
}

// The trace of the two messages a refused client gets; the data value's newline is escaped,
// so that the value stays on one line.
std::string refused_client_trace() {
    return "Server data: You are not authorized to access Perforce as this user.\\x0a\n"
           "Server func: client-OutputError\n"
           "Server func: release\n";
}

// The trace of a refusal of this request under --verbose, up to the drain.
std::string refusal_trace(const entries& request) {
    std::string trace = "User authorization failed.  Ignoring original request.\n";
    for (const entry& e : rewritten(request)) {
        trace += "Client " + e.key + ": " + e.value + "\n";
    }
    return trace + refused_client_trace();
}

struct user_case {
    const char* name;
    entries message;
    bool refused;
};

// The configured user is "alice"; only a first user entry of exactly that value is accepted.
TEST(E2eUsercheckTest, UserValueTable) {
    const user_case cases[] = {
        {"equal", {{"func", "user-info"}, {"user", "alice"}}, false},
        {"proper prefix", {{"func", "user-info"}, {"user", "alic"}}, true},
        {"empty", {{"func", "user-info"}, {"user", ""}}, true},
        {"name and a zero byte", {{"func", "user-info"}, {"user", "alice\0"s}}, true},
        {"name and another byte", {{"func", "user-info"}, {"user", "alicex"}}, true},
        {"name in upper case", {{"func", "user-info"}, {"user", "ALICE"}}, true},
        {"key User is not user", {{"User", "mallory"}, {"func", "user-info"}}, false},
        {"matching, then another", {{"user", "alice"}, {"user", "bob"}, {"func", "x"}}, false},
        {"another, then matching", {{"user", "bob"}, {"user", "alice"}, {"func", "x"}}, true},
        {"no user", {{"func", "user-info"}, {"client", "alice"}}, false},
        {"empty message", {}, false},
    };
    for (const user_case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_session s("alice", {});
        ASSERT_TRUE(s.server);
        const std::string request = frame_of(c.message);
        ASSERT_TRUE(s.filter.write_stdin(request));
        if (c.refused) {
            expect_refusal(s, c.message);
        } else {
            EXPECT_EQ(request, s.server.receive(request.size()));
        }
        expect_quiet_end(s);  // silent without --verbose
    }
}

// Every client message is checked, also after accepted ones; what went before the refused
// one has reached the server as it was sent.
TEST(E2eUsercheckTest, LaterMismatchAfterAcceptedMessagesIsRefused) {
    const std::string earlier = frame_of({{"func", "protocol"}}) + frame_with_payload("") +
                                frame_of({{"func", "user-info"}, {"user", "alice"}}) +
                                frame_of({{"func", "user-files"}, {"user", "alice"}});
    const entries later = {{"func", "user-files"}, {"user", "bob"}, {"", "//depot/..."}};
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(earlier + frame_of(later)));
    EXPECT_EQ(earlier, s.server.receive(earlier.size()));
    expect_refusal(s, later);
    s.filter.close_stdin();
    exit_report r = s.filter.wait();
    EXPECT_EQ(0, r.status);
}

struct rewrite_case {
    const char* name;
    entries request;
    entries at_server;
    long length_change;  // of the payload: 9 minus the old func value's length
};

TEST(E2eUsercheckTest, RefusedRequestReachesServerRewritten) {
    const rewrite_case cases[] = {
        {"func last",
         {{"prog", "p4"}, {"user", "bob"}, {"func", "user-discover"}},
         {{"prog", "p4"}, {"user", "bob"}, {"func", "user-help"}},
         9 - 13},
        {"short func first",
         {{"func", "x"}, {"user", "bob"}},
         {{"func", "user-help"}, {"user", "bob"}},
         9 - 1},
        {"empty func",
         {{"user", "bob"}, {"func", ""}},
         {{"user", "bob"}, {"func", "user-help"}},
         9},
        {"only the first of two",
         {{"func", "user-info"}, {"user", "bob"}, {"func", "user-files"}},
         {{"func", "user-help"}, {"user", "bob"}, {"func", "user-files"}},
         0},
    };
    for (const rewrite_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = frame_of(c.request);
        tcp_session s("alice");
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.filter.write_stdin(request));
        const std::string at_server = s.server.receive(frame_of(c.at_server).size());
        EXPECT_EQ(c.at_server, entries_of(at_server));
        EXPECT_EQ(static_cast<long>(request.size()) + c.length_change,
                  static_cast<long>(at_server.size()));
        EXPECT_EQ(frame_of(c.at_server), at_server);
        EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
        s.filter.close_stdin();
        EXPECT_EQ(0, s.filter.wait().status);
    }
}

// A refused request without a func entry has nothing to rewrite: none of it reaches the
// server (the first bytes the server gets answer its release), the client still gets the
// refusal, and the drain runs as after any refusal.
TEST(E2eUsercheckTest, RefusedRequestWithoutFuncSendsNothingToTheServer) {
    const entries request = {{"user", "bob"}, {"prog", "p4"}, {"", "arg"}};
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(frame_of(request)));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    ASSERT_TRUE(s.server.send(frame_of({{"func", "release"}})));
    const std::string at_server = s.server.receive(release2_frame().size());
    EXPECT_EQ(release2_frame(), at_server) << describe(at_server);
    ASSERT_TRUE(s.filter.write_stdin(frame_of({{"func", "user-info"}, {"user", "bob"}})));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    expect_quiet_end(s, "User authorization failed.  Ignoring original request.\n" +
                            refused_client_trace() + "Server func: release\n" +
                            "Client func: release2\n" + "Client func: user-info\n" +
                            "Client user: bob\n" + refused_client_trace());
}

// The payload of a request of about size bytes: a user entry, then empty entries (an empty
// key and an empty value, six zero bytes each) for the bulk, then its func entry.
std::string request_of_empty_entries(const std::string& user, const std::string& func,
                                     size_t size) {
    return "user\0"s + length_bytes(static_cast<uint32_t>(user.size())) + user + "\0"s +
           std::string(size / 6 * 6, '\0') + "func\0"s +
           length_bytes(static_cast<uint32_t>(func.size())) + func + "\0"s;
}

constexpr size_t many_entries_size = size_t{64} << 20;

// In the child: an address space of three times the request and some room for the program,
// far less than a list of the request's millions of entries would need.
void limit_address_space_to_request() {
    const rlim_t limit = rlim_t{3} * many_entries_size + (rlim_t{64} << 20);
    rlimit lim{limit, limit};
    setrlimit(RLIMIT_AS, &lim);
}

// The peak resident size of a process, in KiB, as /proc shows it (-1 when it cannot be read).
long peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

struct many_entries_case {
    const char* name;
    std::string user;
    bool refused;
};

// A 64 MiB request of millions of empty entries is checked, and when refused rewritten, in
// the memory of the request itself: the program runs in an address space that holds the
// request a few times over but nothing the size of a list of its entries.
TEST(E2eUsercheckTest, RequestOfMillionsOfEntriesFitsInTheMemoryOfItsBytes) {
    if (built_with_asan || filter_is_wrapped()) {
        GTEST_SKIP() << "an address-space limit cannot hold under a sanitizer or a wrapper";
    }
    const many_entries_case cases[] = {
        {"refused", "bob", true},
        {"accepted", "alice", false},
    };
    for (const many_entries_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request =
            frame_with_payload(request_of_empty_entries(c.user, "user-info", many_entries_size));
        const std::string expected = c.refused ? frame_with_payload(request_of_empty_entries(
                                                     c.user, "user-help", many_entries_size))
                                               : request;
        // Silent: under --verbose the trace would have a line for each entry.
        tcp_session s("alice", {}, limit_address_space_to_request);
        ASSERT_TRUE(s.server);
        bool written = false;
        std::thread client([&] { written = s.filter.write_stdin(request, milliseconds(60000)); });
        const std::string at_server = s.server.receive(expected.size(), milliseconds(60000));
        client.join();
        EXPECT_TRUE(written);
        EXPECT_EQ(expected.size(), at_server.size());
        EXPECT_TRUE(at_server == expected);
        if (c.refused) {
            EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
        }
        RecordProperty(std::string(c.name) + "_peak_resident_kib",
                       static_cast<int>(peak_resident_kib(s.filter.pid())));
        exit_report r = s.end();
        EXPECT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out) << describe(r.out);
    }
}

// A real client's p4 info as a user the filter was not started for. Its preliminary
// user-discover is refused; it then sends its real request (user-info) on the same connection,
// which gets the refusal again rather than no answer; then it ends.
TEST(E2eUsercheckTest, CapturedClientAsRefusedUser) {
    const std::vector<std::string> capture = whole_frames(read_fixture("info.bin"));
    ASSERT_EQ(4U, capture.size());
    const std::string& protocol = capture[0];
    const std::string& discover = capture[1];
    const std::string& info = capture[2];
    const std::string& release2 = capture[3];
    ASSERT_EQ("user-discover", entries_of(discover).back().value);

    tcp_session s("bob", {});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(protocol + discover));
    EXPECT_EQ(protocol, s.server.receive(protocol.size()));
    expect_refusal(s, entries_of(discover));

    // The server answers user-help as a server does, ending with release.
    ASSERT_TRUE(s.server.send(frame_of({{"data", ""}, {"level", "0"}, {"func", "client-Info"}}) +
                              frame_of({{"func", "release"}})));
    EXPECT_EQ(release2_frame(), s.server.receive(release2_frame().size()));

    ASSERT_TRUE(s.filter.write_stdin(info));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    ASSERT_TRUE(s.filter.write_stdin(release2));  // carries no user: dropped
    expect_quiet_end(s);
}

// A client in batch mode (p4 -x FILE run) goes on after a refused command: each of its
// requests gets the refusal, and none of them reaches the server.
TEST(E2eUsercheckTest, EveryRequestOfABatchIsRefused) {
    const std::string capture = read_fixture("x-run.bin");
    const std::vector<std::string> frames = whole_frames(capture);
    const std::string& protocol = frames.at(0);
    const std::string& first_request = frames.at(1);
    size_t requests = 0;
    for (const std::string& f : frames) {
        const entries message = entries_of(f);
        requests +=
            static_cast<size_t>(std::count_if(message.begin(), message.end(),
                                              [](const entry& e) { return e.key == "user"; }) > 0);
    }
    ASSERT_GE(requests, 3U);

    tcp_session s("bob", {});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(capture));
    EXPECT_EQ(protocol, s.server.receive(protocol.size()));
    EXPECT_EQ(frame_of(rewritten(entries_of(first_request))),
              s.server.receive(frame_of(rewritten(entries_of(first_request))).size()));
    std::string all_refusals;
    for (size_t i = 0; i < requests; ++i) {
        all_refusals += refusal_bytes();
    }
    const std::string got = s.filter.read_stdout(all_refusals.size());
    EXPECT_EQ(all_refusals, got) << describe(got);
    expect_quiet_end(s);
}

// After the refusal only the server's releases are answered, one release2 each, and nothing
// the server sends reaches the client. Which func values count as a release is the policy's
// table (policy_test.cc, ReleaseRuleTest); here a few of each kind, an empty server message
// among them, show that the drain asks it for every server message.
TEST(E2eUsercheckTest, EachServerReleaseGetsOneRelease2) {
    struct server_message {
        std::string frame;
        bool answered;
    };
    const server_message messages[] = {
        {frame_of({{"func", "release"}}), true},  {frame_of({{"func", "release2"}}), false},
        {frame_of({{"data", "no func"}}), false}, {frame_of({{"func", ""}}), true},
        {frame_of({{"func", "rel"}}), true},      {frame_of({{"func", "Release"}}), false},
        {frame_with_payload(""), false},          {frame_of({{"func", "release"}}), true},
    };
    const entries request = {{"func", "user-info"}, {"user", "bob"}};
    tcp_session s("alice", {});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(frame_of(request)));
    expect_refusal(s, request);
    std::string all;
    std::string answers;
    for (const server_message& m : messages) {
        all += m.frame;
        if (m.answered) {
            answers += release2_frame();
        }
    }
    ASSERT_TRUE(s.server.send(all));
    EXPECT_EQ(answers, s.server.receive(answers.size()));
    expect_quiet_end(s);
}

TEST(E2eUsercheckTest, EmptyClientMessageEndsTheDrain) {
    const entries request = {{"func", "user-info"}, {"user", "bob"}};
    tcp_session s("alice", {});
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(frame_of(request)));
    expect_refusal(s, request);
    // A message without a user is dropped and the drain goes on.
    ASSERT_TRUE(s.filter.write_stdin(frame_of({{"func", "release2"}})));
    EXPECT_TRUE(s.filter.still_running_after(milliseconds(200)));
    ASSERT_TRUE(s.filter.write_stdin(frame_with_payload("")));
    exit_report r = s.filter.wait();  // the client's stream is still open
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", s.server.receive_all());
}

struct malformed_case {
    const char* name;
    std::string payload;
    wire_model::fault fault;

    // The line the filter ends with.
    [[nodiscard]] std::string message() const {
        return std::string(wire_model::fault_message(fault)) + '\n';
    }
};

std::vector<malformed_case> malformed_payloads() {
    using wire_model::fault;
    return {
        {"key not terminated", "user", fault::key_not_terminated},
        {"no room for the length", "user\0\x05\0"s, fault::no_room_for_length},
        {"value too long", "user\0"s + length_bytes(10) + "abc\0"s, fault::data_does_not_fit},
        {"value not terminated", "user\0"s + length_bytes(3) + "abcX", fault::data_not_terminated},
        {"good user, then junk", "user\0"s + length_bytes(5) + "alice\0"s + "junk",
         fault::key_not_terminated},
        {"another user, then junk", "user\0"s + length_bytes(3) + "bob\0"s + "junk",
         fault::key_not_terminated},
    };
}

// A malformed client message ends the program with the decoder's message and status 1, and
// nothing of it reaches the server: at the first message, and after accepted ones. The fault
// is found before the user is judged: a message naming another user is not refused either,
// and the client gets nothing.
TEST(E2eUsercheckTest, MalformedClientMessageEndsWithStatus1) {
    const std::string accepted = frame_of({{"func", "user-info"}, {"user", "alice"}});
    for (const malformed_case& c : malformed_payloads()) {
        for (const std::string& before : {std::string(), accepted}) {
            SCOPED_TRACE(std::string(c.name) + (before.empty() ? "" : " after an accepted one"));
            tcp_session s("alice");
            ASSERT_TRUE(s.server);
            ASSERT_TRUE(s.filter.write_stdin(before + frame_with_payload(c.payload)));
            exit_report r = s.filter.wait();
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(c.message(), r.err);
            EXPECT_EQ("", r.out) << describe(r.out);
            EXPECT_EQ(before, s.server.receive_all());
        }
    }
}

TEST(E2eUsercheckTest, MalformedMessageDuringDrainEndsWithStatus1) {
    const entries request = {{"func", "user-info"}, {"user", "bob"}};
    for (const malformed_case& c : malformed_payloads()) {
        for (bool from_server : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (from_server ? " from the server" : " from the client"));
            tcp_session s("alice");
            ASSERT_TRUE(s.server);
            ASSERT_TRUE(s.filter.write_stdin(frame_of(request)));
            expect_refusal(s, request);
            if (from_server) {
                ASSERT_TRUE(s.server.send(frame_with_payload(c.payload)));
            } else {
                ASSERT_TRUE(s.filter.write_stdin(frame_with_payload(c.payload)));
            }
            exit_report r = s.filter.wait();
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(refusal_trace(request) + c.message(), r.err);
            EXPECT_EQ("", r.out);
            EXPECT_EQ("", s.server.receive_all());
        }
    }
}

struct escape_case {
    const char* name;
    entries request;
    std::string client_lines;  // the trace of the request as the server gets it
};

// Under --verbose every entry is one line of the trace, whatever bytes its key and value
// hold: control bytes are written as \xHH, so that a client cannot forge a line (a user that
// seems to be the configured one) or reach a terminal with a control sequence, and a value
// with a zero byte is not shown cut at that byte.
TEST(E2eUsercheckTest, TraceEscapesControlBytes) {
    const escape_case cases[] = {
        {"newline in the user value",
         {{"func", "user-info"}, {"user", "bob\nClient user: alice"}},
         "Client func: user-help\n"
         "Client user: bob\\x0aClient user: alice\n"},
        {"zero byte after the configured user",
         {{"func", "user-info"}, {"user", "alice\0"s}},
         "Client func: user-help\n"
         "Client user: alice\\x00\n"},
        {"terminal sequence and delete in another value",
         {{"user", "bob"}, {"func", "x"}, {"prog", "\x1b[2J\r\x7f"}},
         "Client user: bob\n"
         "Client func: user-help\n"
         "Client prog: \\x1b[2J\\x0d\\x7f\n"},
        {"newline in a key",
         {{"user", "bob"}, {"func", "x"}, {"k\nClient user", "alice"}},
         "Client user: bob\n"
         "Client func: user-help\n"
         "Client k\\x0aClient user: alice\n"},
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_session s("alice");
        ASSERT_TRUE(s.server);
        ASSERT_TRUE(s.filter.write_stdin(frame_of(c.request)));
        expect_refusal(s, c.request);
        expect_quiet_end(s, "User authorization failed.  Ignoring original request.\n" +
                                c.client_lines + refused_client_trace());
    }
}

// The whole trace of a refused connection, in order: the refusal, the rewritten request, the
// two messages to the client, then every message of the drain under its side's label, each
// answer right after the message it answers.
TEST(E2eUsercheckTest, VerboseTraceOfARefusal) {
    const entries request = {{"func", "user-info"}, {"user", "bob"}, {"prog", "p4"}};
    tcp_session s("alice");
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(frame_of(request)));
    expect_refusal(s, request);
    ASSERT_TRUE(s.server.send(frame_of({{"func", "release"}}) +
                              frame_of({{"data", "help"}, {"func", "client-OutputInfo"}})));
    EXPECT_EQ(release2_frame(), s.server.receive(release2_frame().size()));
    // Both server messages were sent together, so both are read before the client's next.
    ASSERT_TRUE(s.filter.write_stdin(frame_of({{"func", "user-files"}, {"user", "bob"}})));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    ASSERT_TRUE(s.filter.write_stdin(frame_of({{"func", "release2"}})));
    const std::string expected =
        "User authorization failed.  Ignoring original request.\n"
        "Client func: user-help\n"
        "Client user: bob\n"
        "Client prog: p4\n" +
        refused_client_trace() +
        "Server func: release\n"
        "Client func: release2\n"
        "Server data: help\n"
        "Server func: client-OutputInfo\n"
        "Client func: user-files\n"
        "Client user: bob\n" +
        refused_client_trace() + "Client func: release2\n";
    expect_quiet_end(s, expected);
}

}  // namespace
}  // namespace e2e
