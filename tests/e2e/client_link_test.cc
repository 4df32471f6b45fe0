// The real program with its client joined by pipes, and by one socket for both standard
// input and output (as inetd, systemd's socket activation and an sshd built without pipes
// give it): requests accepted and refused; a client that ends its input (closes its pipe,
// shuts its socket down for writing) while the server is still being reached, whose request
// still reaches the server; and a client that goes (nobody reads its output, its socket
// closed both ways) while the server is being reached, which ends the filter at once.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "e2e/support/tcp_session.h"
#include "scratch_dir.h"
#include "support/filter_process.h"
#include "support/fixtures.h"
#include "support/full_listener.h"
#include "support/tls_server.h"

namespace e2e {
namespace {

using fixtures::client_gone;
using fixtures::read_fixture;
using testlib::scratch_dir;
using wire_model::describe;
using wire_model::frame_of;
using wire_model::refusal_bytes;
using wire_model::release2_frame;

class E2eClientLinkTest : public ::testing::TestWithParam<client_kind> {
  protected:
    [[nodiscard]] static stdio_link link() { return GetParam().link; }
};

// A real client's request reaches the server byte for byte, the server's answers reach the
// client, and the client's end of input is passed on to the server, whose end then ends the
// filter, status 0 and silent.
TEST_P(E2eClientLinkTest, AcceptedRequestRelayedBothWays) {
    tcp_session s("alice", {}, {}, link());
    ASSERT_TRUE(s.server);
    const std::string capture = read_fixture("info.bin");
    ASSERT_TRUE(s.filter.write_stdin(capture));
    const std::string received = s.server.receive(capture.size());
    EXPECT_EQ(capture, received) << describe(received);
    const std::string reply = frame_of({{"func", "protocol"}}) + frame_of({{"func", "release"}});
    ASSERT_TRUE(s.server.send(reply));
    EXPECT_EQ(reply, s.filter.read_stdout(reply.size()));
    exit_report r = s.end();
    EXPECT_EQ("", s.at_server);
    EXPECT_TRUE(s.server.at_eof()) << "the client's end passed on";
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out) << describe(r.out);
}

// Another user: the server gets the request as user-help, the client the refusal, and the
// drain answers the server's release.
TEST_P(E2eClientLinkTest, RefusedUserIsToldAndTheServerGetsUserHelp) {
    tcp_session s("alice", {"--verbose"}, {}, link());
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.filter.write_stdin(frame_of({{"func", "user-info"}, {"user", "mallory"}})));
    const std::string rewritten = frame_of({{"func", "user-help"}, {"user", "mallory"}});
    EXPECT_EQ(rewritten, s.server.receive(rewritten.size()));
    EXPECT_EQ(refusal_bytes(), s.filter.read_stdout(refusal_bytes().size()));
    ASSERT_TRUE(s.server.send(frame_of({{"func", "release"}})));
    EXPECT_EQ(release2_frame(), s.server.receive(release2_frame().size()));
    s.filter.close_stdin();
    exit_report r = s.filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("User authorization failed.")) << r.err;
    EXPECT_EQ("", s.server.receive_all());
    EXPECT_TRUE(s.server.at_eof());
}

// Where the filter waits while the server is being reached: a connect that goes unanswered
// until the test makes room in the server's queue, or a TLS handshake that the server
// answers only when the test accepts.
enum class reaching : uint8_t { connect, tls_handshake };

struct reaching_case {
    const char* what;
    reaching where;
};

constexpr reaching_case reaching_cases[] = {
    {"connect unanswered", reaching::connect},
    {"TLS handshake unanswered", reaching::tls_handshake},
};

// A server that the filter is still reaching once it has started: the filter is started
// against it, and the test lets the server answer when it chooses.
class slow_server {
  public:
    slow_server(reaching where, stdio_link client) : where_(where), tls_(cert_) {
        spawn_options spawn;
        spawn.client = client;
        if (where == reaching::connect) {
            ok_ = full_.ok();
            spawn.args = {"--verbose", "127.0.0.1:" + std::to_string(full_.port()), "alice"};
        } else {
            ok_ = cert_.ok() && tls_.ok();
            const std::string address = "127.0.0.1:" + std::to_string(tls_.port());
            spawn.args = {"--verbose", "ssl:" + address, "alice"};
            spawn.env = {"P4TRUST=" +
                         dir_.write("trust", testlib::trust_line(address, cert_.fingerprint()))};
        }
        filter_ = std::make_unique<filter_process>(std::move(spawn));
    }

    [[nodiscard]] bool ok() const { return ok_; }
    filter_process& filter() { return *filter_; }

    // Answers now and returns what reaches the server until the filter's stream ends.
    std::string answer_and_receive_all() {
        if (where_ == reaching::connect) {
            peer_stream server = full_.accept_next();
            return server ? server.receive_all() : "(no connection)";
        }
        tls_peer server = tls_.accept();
        return server ? server.receive_all() : "(no handshake: " + server.failure() + ")";
    }
    // Holds the handshake stalled: what reaches the server until the filter has gone.
    std::string stall_and_receive_all() {
        if (where_ == reaching::connect) {
            return {};
        }
        peer_stream held = tls_.tcp().accept();
        return held ? held.receive_all() : "(no connection)";
    }

  private:
    reaching where_;
    full_listener full_;
    tls_identity cert_;
    tls_listener tls_;
    scratch_dir dir_;
    bool ok_ = false;
    std::unique_ptr<filter_process> filter_;
};

// The client sends its whole request and ends its input before the server is reached: it
// has not gone, so the filter goes on reaching the server, relays the request, and ends at
// the client's end of input, status 0.
TEST_P(E2eClientLinkTest, EndOfInputWhileReachingTheServerLosesNothing) {
    for (const reaching_case& c : reaching_cases) {
        SCOPED_TRACE(c.what);
        slow_server server(c.where, link());
        ASSERT_TRUE(server.ok());
        filter_process& filter = server.filter();
        const std::string capture = read_fixture("info.bin");
        ASSERT_TRUE(filter.write_stdin(capture));
        filter.close_stdin();
        EXPECT_TRUE(filter.still_running_after(milliseconds(300)));
        const std::string received = server.answer_and_receive_all();
        EXPECT_EQ(capture, received) << describe(received);
        exit_report r = filter.wait();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(std::string::npos, r.err.find(client_gone)) << r.err;
        EXPECT_EQ("", r.out) << describe(r.out);
    }
}

// The client goes while the server is being reached, at once or after it has ended its
// input: the filter ends within a second or two, status 0, with the message, and the server
// gets nothing of the request.
TEST_P(E2eClientLinkTest, ClientGoneWhileReachingTheServerEndsTheFilter) {
    for (const reaching_case& c : reaching_cases) {
        for (const bool input_ended_first : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (input_ended_first ? ", input ended first" : ""));
            slow_server server(c.where, link());
            ASSERT_TRUE(server.ok());
            filter_process& filter = server.filter();
            const std::string capture = read_fixture("info.bin");
            ASSERT_TRUE(filter.write_stdin(capture));
            if (input_ended_first) {
                filter.close_stdin();
            }
            EXPECT_TRUE(filter.still_running_after(milliseconds(300)));
            filter.hang_up();
            exit_report r = filter.wait(prompt_end());
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(client_gone, r.err);
            const std::string received = server.stall_and_receive_all();
            EXPECT_EQ(std::string::npos, received.find(capture.substr(0, 40)))
                << describe(received);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, E2eClientLinkTest, ::testing::ValuesIn(client_kinds),
                         [](const ::testing::TestParamInfo<client_kind>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace e2e
