// The real program against a TLS server on 127.0.0.1 (ssl:127.0.0.1:PORT): the server's key
// judged by the trust file, handshakes that fail, the relay over TLS with frames cut into
// records every way, and the records the filter itself writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/proc_status.h"
#include "e2e/support/reachable_copy.h"
#include "loopback.h"
#include "scratch_dir.h"
#include "support/build_kind.h"
#include "support/filter_process.h"
#include "support/fixtures.h"
#include "support/tls_server.h"

namespace e2e {
namespace {

using testlib::scratch_dir;
using wire_model::hex;

using fixtures::read_fixture;
using wire_model::describe;
using wire_model::frame_of;
using wire_model::refusal_bytes;
using wire_model::release2_frame;

namespace fs = std::filesystem;

const char* const other_fingerprint = "0F:68:99:08:52:59:52:7F:C8:4C:D4:1A:2A:18:47:75:54:76:C8:BA";

std::string server_reply() {
    return frame_of({{"xfiles", "7"}, {"server", "3"}, {"server2", "58"}, {"func", "protocol"}}) +
           frame_of({{"func", "release"}}) +
           frame_of({{"data", "User name: alice"}, {"level", "0"}, {"func", "client-OutputInfo"}}) +
           frame_of({{"func", "release"}});
}

// One TLS server with a certificate of its own and a directory for trust files.
struct tls_setup {
    explicit tls_setup(key_kind kind = key_kind::ec_p256, bool expired = false,
                       tls_server_options options = {})
        : cert(kind, expired), listener(cert, options) {}

    // "127.0.0.1:PORT", as the trust file and the messages name the server.
    [[nodiscard]] std::string address() const {
        return "127.0.0.1:" + std::to_string(listener.port());
    }
    [[nodiscard]] std::string trust_line(const char* marker, const std::string& fp) const {
        return testlib::trust_line(address(), fp, marker);
    }
    // A trust file that trusts this server's key; its path.
    [[nodiscard]] std::string trusting_file() const {
        return dir.write("trust", trust_line("**++**", cert.fingerprint()));
    }

    std::unique_ptr<filter_process> start(std::vector<std::string> env,
                                          const std::string& user = "alice",
                                          std::function<void()> in_child = {},
                                          std::string program = TARNWICK_BINARY) const {
        spawn_options spawn;
        spawn.args = {"--verbose", "ssl:" + address(), user};
        spawn.program = std::move(program);
        spawn.env = std::move(env);
        spawn.in_child = std::move(in_child);
        return std::make_unique<filter_process>(std::move(spawn));
    }

    tls_identity cert;
    tls_listener listener;
    scratch_dir dir;
};

// The start of most cases: the server set up, the filter started with a trust file that
// trusts its key, and the server's end of the connection the filter made.
struct trusted_session : tls_setup {
    using tls_setup::tls_setup;

    // Fails the test (use under ASSERT_NO_FATAL_FAILURE) when the server cannot be set up or
    // the handshake does not come.
    void start() {
        ASSERT_TRUE(cert.ok() && listener.ok());
        filter = tls_setup::start({"P4TRUST=" + trusting_file()});
        server = listener.accept();
        ASSERT_TRUE(server) << server.failure();
    }

    std::unique_ptr<filter_process> filter;
    tls_peer server;
};

// The bytes of the records, one after the other.
std::string joined(const std::vector<std::string>& records) {
    std::string all;
    for (const std::string& r : records) {
        all += r;
    }
    return all;
}

// Ends the session as a client and a server end theirs: the client ends its input, which the
// filter passes on as close_notify; the server reads what still comes up to it (nothing, for
// a clean session), answers with its own and closes; and the filter's end is waited for.
exit_report end_session(filter_process& filter, tls_peer& server, std::string* at_server) {
    filter.close_stdin();
    *at_server = server.receive_all();
    EXPECT_TRUE(server.got_close_notify()) << "the client's end passed on as close_notify";
    server.close_notify();
    server.close();
    return filter.wait();
}

// Ends the client's stream and expects the filter to pass it on as close_notify with nothing
// more sent, and, once the server has closed, to end with status 0, silent.
void expect_clean_end(filter_process& filter, tls_peer& server) {
    std::string at_server;
    exit_report r = end_session(filter, server, &at_server);
    EXPECT_EQ("", at_server);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", r.out);
}

// The capture goes to the server and the reply to the client, byte for byte.
void expect_capture_relayed(filter_process& filter, tls_peer& server, const std::string& capture) {
    ASSERT_TRUE(filter.write_stdin(capture));
    const std::string received = server.receive(capture.size());
    EXPECT_EQ(capture, received) << describe(received);
    const std::string reply = server_reply();
    ASSERT_TRUE(server.send(reply));
    const std::string got = filter.read_stdout(reply.size());
    EXPECT_EQ(reply, got) << describe(got);
}

class E2eTlsCaptureTest : public ::testing::TestWithParam<const char*> {};

// A real client's traffic through TLS, both ways. The server sends its session tickets right
// after the handshake and then waits for the client: records without data must not hold up
// the client's request.
TEST_P(E2eTlsCaptureTest, RelayedByteForByteBothWays) {
    const std::string capture = read_fixture(GetParam());
    ASSERT_FALSE(capture.empty());
    trusted_session t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    filter_process& filter = *t.filter;
    tls_peer& server = t.server;
    EXPECT_EQ("TLSv1.3", server.version());
    expect_capture_relayed(filter, server, capture);
    expect_clean_end(filter, server);
}

INSTANTIATE_TEST_SUITE_P(Captures, E2eTlsCaptureTest, ::testing::Values("info.bin", "x-run.bin"));

// The sandbox comes after the handshake: by the time the filter waits for the client's first
// byte it is confined, and the relay, the close_notify and the exit go on under it.
TEST(E2eTlsTest, ConfinedOnceTheHandshakeIsDone) {
    if (!sandbox_built_in) {
        GTEST_SKIP() << "built without the sandbox (TARNWICK_SANDBOX=OFF)";
    }
    if (filter_is_wrapped()) {
        GTEST_SKIP() << "the filter runs under TARNWICK_WRAPPER";
    }
    trusted_session t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    filter_process& filter = *t.filter;
    tls_peer& server = t.server;
    ASSERT_TRUE(wait_until_blocked_in_poll(filter.pid()));
    EXPECT_EQ("2", status_field(filter.pid(), "Seccomp").value_or("none"));
    EXPECT_EQ("1", status_field(filter.pid(), "NoNewPrivs").value_or("none"));
    expect_capture_relayed(filter, server, read_fixture("info.bin"));
    expect_clean_end(filter, server);
}

// Neither the kind of key, nor the certificate's dates, nor the version above 1.2 matter.
TEST(E2eTlsTest, AnyCertificateForATrustedKey) {
    struct server_case {
        const char* what;
        key_kind kind;
        bool expired;
        tls_server_options options;
        const char* version;
    };
    const server_case cases[] = {
        {"RSA key", key_kind::rsa_2048, false, {}, "TLSv1.3"},
        {"certificate expired yesterday", key_kind::ec_p256, true, {}, "TLSv1.3"},
        {"TLS 1.2 server", key_kind::ec_p256, false, {0, TLS1_2_VERSION}, "TLSv1.2"},
    };
    const std::string capture = read_fixture("info.bin");
    for (const server_case& c : cases) {
        SCOPED_TRACE(c.what);
        trusted_session t(c.kind, c.expired, c.options);
        ASSERT_NO_FATAL_FAILURE(t.start());
        filter_process& filter = *t.filter;
        tls_peer& server = t.server;
        EXPECT_EQ(c.version, server.version());
        expect_capture_relayed(filter, server, capture);
        expect_clean_end(filter, server);
    }
}

// The fingerprint is the one the openssl commands of the deployment guide print.
TEST(E2eTlsTest, FingerprintAsTheOpensslCommandsGiveIt) {
    tls_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    const std::string fp = fingerprint_by_openssl_commands(t.cert.certificate_pem());
    if (fp.empty()) {
        GTEST_SKIP() << "the openssl command is not available";
    }
    EXPECT_EQ(59U, fp.size()) << fp;
    std::unique_ptr<filter_process> started =
        t.start({"P4TRUST=" + t.dir.write("trust", t.trust_line("**++**", fp))});
    filter_process& filter = *started;
    tls_peer server = t.listener.accept();
    ASSERT_TRUE(server) << server.failure();
    expect_capture_relayed(filter, server, read_fixture("info.bin"));
    expect_clean_end(filter, server);
}

// How the filter finds the trust file and what it makes of it.
struct trust_case {
    const char* what;
    // The filter's environment, with files made in the setup's directory as needed.
    std::function<std::vector<std::string>(const tls_setup&)> environment;
    // Empty when the key is trusted; else the message that refuses it.
    std::function<std::string(const tls_setup&)> refusal;
    bool unprivileged = false;  // the filter runs as nobody
};

std::string not_trusted(const tls_setup& t, const std::string& reason) {
    return "TLS server " + t.address() + " is not trusted: key fingerprint " +
           t.cert.fingerprint() + " " + reason + "\n";
}

const std::vector<trust_case>& trust_cases() {
    static const std::vector<trust_case> cases = {
        {"right fingerprint in P4TRUST",
         [](const tls_setup& t) {
             return std::vector<std::string>{"P4TRUST=" + t.trusting_file(),
                                             "HOME=" + t.dir.file("home")};
         },
         [](const tls_setup&) { return std::string(); }},
        {"right fingerprint in HOME/.p4trust, P4TRUST empty",
         [](const tls_setup& t) {
             t.dir.write(".p4trust", t.trust_line("**++**", t.cert.fingerprint()));
             return std::vector<std::string>{"P4TRUST=", "HOME=" + t.dir.path()};
         },
         [](const tls_setup&) { return std::string(); }},
        {"replacement entry next to the old key",
         [](const tls_setup& t) {
             return std::vector<std::string>{
                 "P4TRUST=" +
                 t.dir.write("trust", t.trust_line("**++**", other_fingerprint) +
                                          t.trust_line("++++++", t.cert.fingerprint()))};
         },
         [](const tls_setup&) { return std::string(); }},
        {"no entry for the address",
         [](const tls_setup& t) {
             const std::string fp = t.cert.fingerprint();
             return std::vector<std::string>{
                 "P4TRUST=" + t.dir.write("trust", "127.0.0.1:1=**++**:" + fp + "\nlocalhost:" +
                                                       std::to_string(t.listener.port()) +
                                                       "=**++**:" + fp + "\n")};
         },
         [](const tls_setup& t) {
             return not_trusted(t, "is not in the trust file " + t.dir.file("trust"));
         }},
        {"wrong fingerprint: the key has changed",
         [](const tls_setup& t) {
             return std::vector<std::string>{
                 "P4TRUST=" + t.dir.write("trust", t.trust_line("**++**", other_fingerprint))};
         },
         [](const tls_setup& t) {
             return not_trusted(t, "differs from the one trusted for it in " + t.dir.file("trust") +
                                       " (the server's key has changed)");
         }},
        {"P4TRUST names another file than HOME/.p4trust",
         [](const tls_setup& t) {
             t.dir.write(".p4trust", t.trust_line("**++**", t.cert.fingerprint()));
             return std::vector<std::string>{"P4TRUST=" + t.dir.write("elsewhere", "# empty\n"),
                                             "HOME=" + t.dir.path()};
         },
         [](const tls_setup& t) {
             return not_trusted(t, "is not in the trust file " + t.dir.file("elsewhere"));
         }},
        {"no trust file",
         [](const tls_setup& t) {
             return std::vector<std::string>{"P4TRUST=", "HOME=" + t.dir.path()};
         },
         [](const tls_setup& t) {
             return not_trusted(t, "cannot be checked: the trust file " + t.dir.file(".p4trust") +
                                       " cannot be read: No such file or directory");
         }},
        {"neither P4TRUST nor HOME set",
         [](const tls_setup&) {
             return std::vector<std::string>{"P4TRUST", "HOME"};
         },
         [](const tls_setup& t) {
             return not_trusted(
                 t, "cannot be checked: no trust file (P4TRUST and HOME are unset or empty)");
         }},
        {"P4TRUST and HOME both empty",
         [](const tls_setup&) {
             return std::vector<std::string>{"P4TRUST=", "HOME="};
         },
         [](const tls_setup& t) {
             return not_trusted(
                 t, "cannot be checked: no trust file (P4TRUST and HOME are unset or empty)");
         }},
        {"trust file that is a directory",
         [](const tls_setup& t) { return std::vector<std::string>{"P4TRUST=" + t.dir.path()}; },
         [](const tls_setup& t) {
             return not_trusted(
                 t, "cannot be checked: the trust file " + t.dir.path() + " is not a regular file");
         }},
        {"trust file that is a FIFO, which no one writes",
         [](const tls_setup& t) {
             const std::string path = t.dir.file("fifo");
             EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
             return std::vector<std::string>{"P4TRUST=" + path};
         },
         [](const tls_setup& t) {
             return not_trusted(t, "cannot be checked: the trust file " + t.dir.file("fifo") +
                                       " is not a regular file");
         }},
        {"trust file that is /dev/zero",
         [](const tls_setup&) { return std::vector<std::string>{"P4TRUST=/dev/zero"}; },
         [](const tls_setup& t) {
             return not_trusted(
                 t, "cannot be checked: the trust file /dev/zero is not a regular file");
         }},
        {"trust file of 2 MiB, the key's line first",
         [](const tls_setup& t) {
             const std::string trusting = t.trust_line("**++**", t.cert.fingerprint());
             return std::vector<std::string>{
                 "P4TRUST=" + t.dir.write("big", trusting + std::string(size_t{2} << 20, '\n'))};
         },
         [](const tls_setup& t) {
             return not_trusted(t, "cannot be checked: the trust file " + t.dir.file("big") +
                                       " is larger than 1 MiB");
         }},
        {"trust file that is a link to one",
         [](const tls_setup& t) {
             const std::string link = t.dir.file("link");
             EXPECT_EQ(0, symlink(t.trusting_file().c_str(), link.c_str()));
             return std::vector<std::string>{"P4TRUST=" + link};
         },
         [](const tls_setup&) { return std::string(); }},
        {"trust file without read permission",
         [](const tls_setup& t) {
             const std::string path = t.trusting_file();
             fs::permissions(t.dir.path(), fs::perms::others_exec, fs::perm_options::add);
             fs::permissions(path, fs::perms::none);
             return std::vector<std::string>{"P4TRUST=" + path};
         },
         [](const tls_setup& t) {
             return not_trusted(t, "cannot be checked: the trust file " + t.dir.file("trust") +
                                       " cannot be read: Permission denied");
         },
         true},
    };
    return cases;
}

// Runs the filter as nobody (only root can; anyone else is refused by the mode anyway).
void become_nobody() {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(98);
    }
}

TEST(E2eTlsTest, TrustFileTable) {
    const std::string capture = read_fixture("info.bin");
    for (const trust_case& c : trust_cases()) {
        SCOPED_TRACE(c.what);
        if (c.unprivileged && filter_is_wrapped()) {
            // The wrapper's own files (valgrind's logs) are not for nobody to write.
            continue;
        }
        tls_setup t;
        ASSERT_TRUE(t.cert.ok() && t.listener.ok());
        std::optional<reachable_copy> copy;  // outlives the filter it runs
        std::unique_ptr<filter_process> started;
        if (c.unprivileged) {
            // nobody may be unable to enter the build tree: it runs a copy of the filter.
            copy.emplace(TARNWICK_BINARY);
            ASSERT_FALSE(copy->path().empty());
            started = t.start(c.environment(t), "alice", become_nobody, copy->path());
        } else {
            started = t.start(c.environment(t), "alice");
        }
        filter_process& filter = *started;
        // The client's request is there from the start: nothing of it may reach an untrusted
        // server.
        ASSERT_TRUE(filter.write_stdin(capture));
        tls_peer server = t.listener.accept();
        ASSERT_TRUE(server) << server.failure();
        const std::string refusal = c.refusal(t);
        if (refusal.empty()) {
            EXPECT_EQ(capture, server.receive(capture.size()));
            expect_clean_end(filter, server);
            continue;
        }
        exit_report r = filter.wait();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(refusal, r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", server.receive_all());
        EXPECT_TRUE(server.at_eof());
    }
}

// Without --verbose a refused key is as fatal, and silent.
TEST(E2eTlsTest, UntrustedKeyWithoutVerbose) {
    tls_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    spawn_options spawn;
    spawn.args = {"ssl:" + t.address(), "alice"};
    spawn.env = {"P4TRUST=" + t.dir.write("trust", "")};
    filter_process filter(std::move(spawn));
    tls_peer server = t.listener.accept();
    ASSERT_TRUE(server) << server.failure();
    exit_report r = filter.wait();
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", server.receive_all());
}

// A user refused over TLS: the server gets the request as user-help, the client the
// refusal, and the drain answers the server's release, all through TLS.
TEST(E2eTlsTest, RefusedUser) {
    trusted_session t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    filter_process& filter = *t.filter;
    tls_peer& server = t.server;
    const std::string request = frame_of({{"func", "user-info"}, {"user", "mallory"}});
    ASSERT_TRUE(filter.write_stdin(request));
    const std::string rewritten = frame_of({{"func", "user-help"}, {"user", "mallory"}});
    EXPECT_EQ(rewritten, server.receive(rewritten.size()));
    EXPECT_EQ(1, server.records_received()) << "the rewritten request in one record";
    const std::string refusal = refusal_bytes();
    EXPECT_EQ(refusal, filter.read_stdout(refusal.size()));
    ASSERT_TRUE(server.send(frame_of({{"func", "release"}})));
    EXPECT_EQ(release2_frame(), server.receive(release2_frame().size()));
    filter.close_stdin();
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("User authorization failed.")) << r.err;
    EXPECT_EQ("", server.receive_all());
    EXPECT_TRUE(server.got_close_notify());
}

// The resident set, in kB, of a filter that moved these bytes each way over TLS (the client's
// and the server's at once) and then idled long enough to give back what it held: the lowest
// seen within a few seconds, or the first at most `enough`.
long resident_after_tls(size_t payload, size_t frames, long enough) {
    trusted_session t;
    t.start();
    if (::testing::Test::HasFatalFailure()) {
        return 0;
    }
    std::string request;
    std::string reply;
    for (size_t i = 0; i < frames; ++i) {
        request += frame_of({{"user", "alice"}, {"data", std::string(payload, 'q')}});
        reply += wire_model::frame_with_payload(std::string(payload, 'r'));
    }
    filter_process& filter = *t.filter;
    bool written = false;
    std::thread client([&] { written = filter.write_stdin(request, milliseconds(60000)); });
    std::string at_client;
    std::thread reader([&] { at_client = filter.read_stdout(reply.size(), milliseconds(60000)); });
    const bool sent = t.server.send(reply, milliseconds(60000));
    const bool request_whole = t.server.receive(request.size(), milliseconds(60000)) == request;
    client.join();
    reader.join();
    EXPECT_TRUE(written && sent && request_whole && at_client == reply);
    EXPECT_TRUE(wait_until_blocked_in_poll(filter.pid()));
    const auto rss = [&] { return std::stol(status_field(filter.pid(), "VmRSS").value_or("0")); };
    long lowest = rss();
    (void)testlib::eventually(
        [&] {
            lowest = std::min(lowest, rss());
            return lowest <= enough;
        },
        milliseconds(3000));
    expect_clean_end(filter, t.server);
    return lowest;
}

// Over TLS too an idle connection gives back what it held to move traffic (its record
// buffers and OpenSSL's): after bulk each way it holds no more than about a MiB over one that
// moved a single small frame.
TEST(E2eTlsTest, BulkIsNotHeldWhileTheConnectionIdles) {
    const long baseline = resident_after_tls(100, 1, 0);
    const long rss =
        resident_after_tls(size_t{64} << 10, filter_is_wrapped() ? 16 : 256, baseline + 1024);
    std::cout << "    resident set while idle: " << baseline << " kB after a small frame, " << rss
              << " kB after 16 MiB of bulk, each way\n";
    if (!built_with_asan && !filter_is_wrapped()) {
        EXPECT_LE(rss, baseline + 1024) << "kB held";
    }
}

// The server argument's other spellings reach the same server.
TEST(E2eTlsTest, PortAloneAndHostName) {
    tls_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    const std::string trust = t.trusting_file();
    for (const std::string& server_argument :
         {"ssl:" + std::to_string(t.listener.port()),
          "ssl:localhost:" + std::to_string(t.listener.port()), "ssl:127.0.0.1:0x" + [&] {
              char hex[8];
              snprintf(hex, sizeof hex, "%x", t.listener.port());
              return std::string(hex);
          }()}) {
        SCOPED_TRACE(server_argument);
        spawn_options spawn;
        spawn.args = {"--verbose", server_argument, "alice"};
        spawn.env = {"P4TRUST=" + trust};
        filter_process filter(std::move(spawn));
        tls_peer server = t.listener.accept();
        ASSERT_TRUE(server) << server.failure();
        expect_capture_relayed(filter, server, read_fixture("info.bin"));
        expect_clean_end(filter, server);
    }
}

// A handshake that does not complete: a message naming the address and OpenSSL's reason,
// status 1, and nothing of the client's sent.
struct handshake_case {
    const char* what;
    tls_server_options options;
    // Plays the server's side on the listener; false when it could not.
    std::function<bool(tls_listener&, std::string& received)> serve;
    key_kind kind = key_kind::ec_p256;
    // The reason the message must give; any reason when empty.
    std::string reason = {};
};

TEST(E2eTlsTest, HandshakeFailureTable) {
    const handshake_case cases[] = {
        {"plain TCP server that answers with a frame",
         {},
         [](tls_listener& l, std::string& received) {
             peer_stream s = l.tcp().accept();
             received = s.receive(5);
             bool sent = s.send(frame_of({{"func", "protocol"}, {"server2", "58"}}));
             received += s.receive_all();
             return sent;
         }},
        {"plain TCP server that closes after the client's hello",
         {},
         [](tls_listener& l, std::string& received) {
             peer_stream s = l.tcp().accept();
             received = s.receive(5);
             return static_cast<bool>(s);
         }},
        {"server that closes in the middle of its first flight",
         {},
         [](tls_listener& l, std::string&) { return l.accept_and_cut_handshake(100); }},
        {"TLS 1.2 server that closes after its whole first flight",
         {0, TLS1_2_VERSION},
         [](tls_listener& l, std::string&) { return l.accept_and_cut_handshake(100000); }},
        {"server that speaks no more than TLS 1.1",
         {TLS1_VERSION, TLS1_1_VERSION},
         [](tls_listener& l, std::string&) {
             tls_peer p = l.accept();
             return !p;  // the client gives up
         }},
        // One that could complete a TLS 1.1 handshake (an RSA key, RSA key exchange, the
        // server's security level lowered): refused for its version alone.
        {"TLS 1.1 server with RSA key exchange",
         {TLS1_1_VERSION, TLS1_1_VERSION, "AES128-SHA"},
         [](tls_listener& l, std::string&) {
             tls_peer p = l.accept();
             return !p;
         },
         key_kind::rsa_2048,
         "tlsv1 alert protocol version\n"},
    };
    const std::string capture = read_fixture("info.bin");
    for (const handshake_case& c : cases) {
        SCOPED_TRACE(c.what);
        tls_setup t(c.kind, false, c.options);
        ASSERT_TRUE(t.cert.ok() && t.listener.ok());
        std::unique_ptr<filter_process> started = t.start({"P4TRUST=" + t.trusting_file()});
        filter_process& filter = *started;
        ASSERT_TRUE(filter.write_stdin(capture));
        std::string received;
        EXPECT_TRUE(c.serve(t.listener, received));
        exit_report r = filter.wait();
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        const std::string prefix = "TLS handshake with " + t.address() + " failed: ";
        ASSERT_EQ(prefix, r.err.substr(0, prefix.size())) << r.err;
        const std::string reason = r.err.substr(prefix.size());
        EXPECT_GT(reason.size(), 1U);
        EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "one line: " << r.err;
        if (!c.reason.empty()) {
            EXPECT_EQ(c.reason, reason);
        }
        std::cout << "    " << c.what << ": " << r.err;
        if (!received.empty()) {
            EXPECT_EQ('\x16', received[0]) << "a TLS handshake record";
            EXPECT_EQ(std::string::npos, received.find(capture.substr(0, 40)));
        }
    }
}

// The server's stream ends inside a frame: the frames before it reach the client, the cut
// one does not, whether or not the server said close_notify.
TEST(E2eTlsTest, ServerClosesMidFrame) {
    const std::string whole = frame_of({{"func", "client-Message"}, {"data", "first"}});
    const std::string cut = frame_of({{"func", "client-Message"}, {"data", std::string(300, 'x')}});
    for (bool close_notify : {true, false}) {
        for (size_t cut_at : {size_t{3}, size_t{5}, size_t{100}}) {
            SCOPED_TRACE(std::string(close_notify ? "close_notify" : "TCP close") + " after " +
                         std::to_string(cut_at) + " bytes of the second frame");
            trusted_session t;
            ASSERT_NO_FATAL_FAILURE(t.start());
            filter_process& filter = *t.filter;
            tls_peer& server = t.server;
            ASSERT_TRUE(server.send(whole + cut.substr(0, cut_at)));
            EXPECT_EQ(whole, filter.read_stdout(whole.size()));
            if (close_notify) {
                server.close_notify();
            } else {
                server.close();
            }
            exit_report r = filter.wait();
            EXPECT_EQ(0, r.status);
            EXPECT_EQ("", r.out);
            EXPECT_EQ("", r.err);
        }
    }
}

// Bytes on the connection that are not TLS records of this session end the relay, with
// OpenSSL's reason under --verbose; what came before them is relayed.
TEST(E2eTlsTest, GarbageAfterTheHandshake) {
    trusted_session t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    filter_process& filter = *t.filter;
    tls_peer& server = t.server;
    const std::string first = frame_of({{"func", "client-Message"}, {"data", "first"}});
    ASSERT_TRUE(server.send(first));
    EXPECT_EQ(first, filter.read_stdout(first.size()));
    ASSERT_TRUE(server.send_raw(hex("17 03 03 00 20") + std::string(32, '\x5A')));
    exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0U, r.err.find("SSL_read() failed: ")) << r.err;
}

// However the server cuts its bytes into records, the client receives whole frames, at once:
// frames the filter has already decrypted are relayed without waiting for the socket.
TEST(E2eTlsTest, ServerFramesAcrossRecords) {
    const std::string a = frame_of({{"func", "client-Message"}, {"data", "a"}});
    const std::string b = frame_of({{"func", "client-Message"}, {"data", std::string(200, 'b')}});
    const std::string c = frame_of({{"func", "release"}});
    std::string big_data(100000, '\0');
    for (size_t i = 0; i < big_data.size(); ++i) {
        big_data[i] = static_cast<char>(i * 13 % 251);
    }
    const std::string big = frame_of({{"data", big_data}});
    struct cut_case {
        const char* what;
        std::vector<std::string> records;
    };
    const cut_case cases[] = {
        {"header alone, then the payload", {b.substr(0, 5), b.substr(5)}},
        {"header split 1|4, payload in three",
         {b.substr(0, 1), b.substr(1, 4), b.substr(5, 50), b.substr(55, 1), b.substr(56)}},
        {"a byte a record",
         [&] {
             std::vector<std::string> bytes;
             for (char ch : a) {
                 bytes.emplace_back(1, ch);
             }
             return bytes;
         }()},
        {"three frames in one record", {a + b + c}},
        {"second frame's header across records", {a + b.substr(0, 3), b.substr(3) + c}},
        {"a frame of several records, the next in its last", {big + a}},
        {"frames and parts in every record",
         {a + b.substr(0, 100), b.substr(100) + big.substr(0, 20000), big.substr(20000) + c}},
    };
    for (const cut_case& k : cases) {
        SCOPED_TRACE(k.what);
        trusted_session t;
        ASSERT_NO_FATAL_FAILURE(t.start());
        filter_process& filter = *t.filter;
        tls_peer& server = t.server;
        ASSERT_TRUE(server.send_in_records(k.records));
        const std::string all = joined(k.records);
        const std::string got = filter.read_stdout(all.size());
        EXPECT_TRUE(got == all) << describe(got);
        expect_clean_end(filter, server);
    }
}

// Records that arrive together are read together: the frames of the later ones are relayed
// from what the filter has already read, without waiting for the socket, and a record that
// carries no data (a session ticket) read with them leaves the filter waiting on both sides
// again, so that the client's next request goes through.
TEST(E2eTlsTest, RecordsThatArriveTogether) {
    const std::string a = frame_of({{"func", "client-Message"}, {"data", "a"}});
    const std::string b = frame_of({{"func", "client-Message"}, {"data", std::string(3000, 'b')}});
    const std::string c = frame_of({{"func", "release"}});
    struct together_case {
        const char* what;
        std::vector<std::string> records;
        bool ticket;
    };
    const together_case cases[] = {
        {"two frames in two records", {a, b}, false},
        {"frames in three records, cut anywhere",
         {a + b.substr(0, 7), b.substr(7, 1000), b.substr(1007) + c},
         false},
        {"a frame, then a session ticket", {a}, true},
        {"two frames, then a session ticket", {a, b + c}, true},
    };
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    for (const together_case& k : cases) {
        SCOPED_TRACE(k.what);
        trusted_session t;
        ASSERT_NO_FATAL_FAILURE(t.start());
        filter_process& filter = *t.filter;
        tls_peer& server = t.server;
        ASSERT_TRUE(server.send_together(k.records, k.ticket));
        const std::string all = joined(k.records);
        const std::string got = filter.read_stdout(all.size());
        EXPECT_TRUE(got == all) << describe(got);
        ASSERT_TRUE(filter.write_stdin(request));
        EXPECT_EQ(request, server.receive(request.size()));
        expect_clean_end(filter, server);
    }
}

// A frame from the client goes out in as few records as hold it: never its header alone.
TEST(E2eTlsTest, ClientFramesInFewestRecords) {
    const size_t record = 16384;
    struct size_case {
        size_t frame_size;  // header included
        int records;
    };
    const size_case cases[] = {
        {5 + 30, 1},
        {record - 1, 1},
        {record, 1},
        {record + 1, 2},
        {3 * record, 3},
        {3 * record + 1, 4},
        {5 + 65536, 5},
        {10 * record - 100, 10},
        // More than goes to the socket in one send.
        {40 * record - 7, 40},
    };
    trusted_session t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    filter_process& filter = *t.filter;
    tls_peer& server = t.server;
    int records_before = 0;
    for (const size_case& c : cases) {
        SCOPED_TRACE("frame of " + std::to_string(c.frame_size) + " bytes");
        // A user entry (the check runs) and data filling the frame to its size.
        const size_t fixed = frame_of({{"user", "alice"}, {"data", ""}}).size();
        ASSERT_GE(c.frame_size, fixed);
        const std::string frame =
            frame_of({{"user", "alice"}, {"data", std::string(c.frame_size - fixed, 'q')}});
        ASSERT_EQ(c.frame_size, frame.size());
        ASSERT_TRUE(filter.write_stdin(frame));
        EXPECT_TRUE(server.receive(frame.size()) == frame);
        EXPECT_EQ(c.records, server.records_received() - records_before);
        records_before = server.records_received();
    }
    expect_clean_end(filter, server);
}

// A small frame from the client reaches the server at once: nothing of it is held back, as
// the system holds a segment sent with more to follow (some 200 ms, until more comes). Each
// of a few requests, the first and those after an answer, within a bound far below that.
TEST(E2eTlsTest, SmallFrameReachesTheServerAtOnce) {
    if (filter_is_wrapped()) {
        GTEST_SKIP() << "under a wrapper the time says nothing of what the system holds back";
    }
    constexpr milliseconds bound(100);
    trusted_session t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    filter_process& filter = *t.filter;
    tls_peer& server = t.server;
    const std::string request = frame_of({{"func", "user-info"}, {"user", "alice"}});
    const std::string answer = frame_of({{"func", "release"}});
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(filter.write_stdin(request));
        EXPECT_EQ(request, server.receive(request.size()));
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - sent);
        EXPECT_LT(took, bound) << took.count() << " us";
        ASSERT_TRUE(server.send(answer));
        EXPECT_EQ(answer, filter.read_stdout(answer.size()));
    }
    expect_clean_end(filter, server);
}

// Whether this process may give a child a private mount namespace with its own /etc/hosts.
bool private_hosts_possible(const std::string& hosts) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// With several addresses for the name, a handshake or trust failure on one moves on to the
// next, as a refused connection does. The name is given two addresses in a private copy of
// /etc/hosts: 127.0.0.2, where the first connection is served, then 127.0.0.1.
TEST(E2eTlsTest, NextAddressAfterAFailure) {
    scratch_dir dir;
    const std::string hosts = dir.write("hosts", "127.0.0.2 two.test\n127.0.0.1 two.test\n");
    if (!private_hosts_possible(hosts)) {
        GTEST_SKIP() << "no private mount namespace for a copy of /etc/hosts";
    }
    struct first_case {
        const char* what;
        std::function<void(tls_listener&)> first;  // serves the first connection
        std::function<std::string(const std::string& first_address)> message;
    };
    const first_case cases[] = {
        {"first connection is no TLS server",
         [](tls_listener& l) {
             peer_stream s = l.tcp().accept();
             (void)s.receive(5);
         },
         [](const std::string& first) { return "TLS handshake with " + first + " failed: "; }},
        {"first connection presents another key",
         [](tls_listener& l) {
             tls_identity other;
             tls_peer p = l.accept(default_timeout, &other);
             (void)p.receive_all();
         },
         [](const std::string& first) {
             return "TLS server " + first + " is not trusted: key fingerprint ";
         }},
    };
    for (const first_case& c : cases) {
        SCOPED_TRACE(c.what);
        tls_setup t;
        ASSERT_TRUE(t.cert.ok() && t.listener.ok());
        spawn_options spawn;
        spawn.args = {"--verbose", "ssl:two.test:" + std::to_string(t.listener.port()), "alice"};
        spawn.env = {"P4TRUST=" + t.trusting_file()};
        spawn.in_child = [hosts] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
                _exit(97);
            }
        };
        tls_listener first(t.cert, {}, t.listener.port(), loopback::ipv4_second);
        ASSERT_TRUE(first.ok());
        filter_process filter(std::move(spawn));
        c.first(first);
        tls_peer server = t.listener.accept();
        ASSERT_TRUE(server) << server.failure();
        expect_capture_relayed(filter, server, read_fixture("info.bin"));
        std::string at_server;
        exit_report r = end_session(filter, server, &at_server);
        EXPECT_EQ("", at_server);
        EXPECT_EQ(0, r.status);
        const std::string message = c.message("127.0.0.2:" + std::to_string(first.port()));
        EXPECT_EQ(message, r.err.substr(0, message.size())) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one message only: " << r.err;
    }
}

// A server that picks its certificate by the name the client sends: the host's name goes in
// the handshake, so the key trusted for the named server is the one presented.
TEST(E2eTlsTest, ServerNameChoosesTheCertificate) {
    tls_identity named;
    ASSERT_TRUE(named.ok());
    tls_server_options options;
    options.named = &named;
    options.name = "localhost";
    tls_setup t(key_kind::ec_p256, false, options);
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    spawn_options spawn;
    spawn.args = {"--verbose", "ssl:localhost:" + std::to_string(t.listener.port()), "alice"};
    spawn.env = {"P4TRUST=" + t.dir.write("trust", t.trust_line("**++**", named.fingerprint()))};
    filter_process filter(std::move(spawn));
    tls_peer server = t.listener.accept();
    ASSERT_TRUE(server) << server.failure();
    expect_capture_relayed(filter, server, read_fixture("info.bin"));
    expect_clean_end(filter, server);
}

// What the session must send after a read goes out within a bound, whether data follows
// what asked for it or nothing does: the refusal of a TLS 1.2 HelloRequest, the answer to a
// TLS 1.3 KeyUpdate that asks for one.
TEST(E2eTlsTest, AnswersToTheServerGoOutAfterARead) {
    struct answer_case {
        const char* what;
        int version;
        std::function<bool(tls_peer&, std::string_view then)> ask;
        std::function<bool(const tls_peer&)> answered;
    };
    const answer_case cases[] = {
        {"HelloRequest", TLS1_2_VERSION,
         [](tls_peer& p, std::string_view then) { return p.request_renegotiation(then); },
         [](const tls_peer& p) { return p.renegotiation_refusals_received() == 1; }},
        {"KeyUpdate asking for an update", TLS1_3_VERSION,
         [](tls_peer& p, std::string_view then) { return p.request_key_updates(1, then); },
         [](const tls_peer& p) { return p.key_updates_received() == 1; }},
    };
    const std::string data = frame_of({{"data", "x"}, {"func", "client-OutputInfo"}});
    for (const answer_case& c : cases) {
        for (bool with_data : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (with_data ? " then data" : " alone"));
            trusted_session t(key_kind::ec_p256, false, {c.version, c.version});
            ASSERT_NO_FATAL_FAILURE(t.start());
            filter_process& filter = *t.filter;
            tls_peer& server = t.server;
            ASSERT_TRUE(c.ask(server, with_data ? std::string_view(data) : std::string_view()));
            if (with_data) {
                EXPECT_EQ(data, filter.read_stdout(data.size()));
            }
            EXPECT_TRUE(server.read_until([&] { return c.answered(server); },
                                          milliseconds(filter_is_wrapped() ? 20000 : 2000)));
        }
    }
}

// A server that floods the filter with key update requests and nothing else: each is
// answered as it comes, and the filter does not grow.
TEST(E2eTlsTest, KeyUpdateFloodAnsweredAsItComes) {
    trusted_session t;
    ASSERT_NO_FATAL_FAILURE(t.start());
    filter_process& filter = *t.filter;
    tls_peer& server = t.server;
    const std::string data = frame_of({{"data", "x"}, {"func", "client-OutputInfo"}});
    const int rounds = filter_is_wrapped() ? 40 : 400;  // valgrind is slow at TLS
    constexpr int per_round = 25;  // fewer than OpenSSL takes in a row without data
    long rss_after_warm_up = 0;
    for (int round = 1; round <= rounds; ++round) {
        ASSERT_TRUE(server.request_key_updates(per_round, data));
        ASSERT_EQ(data, filter.read_stdout(data.size()));
        ASSERT_TRUE(
            server.read_until([&] { return server.key_updates_received() == round * per_round; },
                              milliseconds(filter_is_wrapped() ? 20000 : 2000)))
            << "answers " << server.key_updates_received() << " of " << round * per_round;
        if (round == 20) {
            rss_after_warm_up = std::stol(status_field(filter.pid(), "VmRSS").value_or("0"));
        }
    }
    const long rss = std::stol(status_field(filter.pid(), "VmRSS").value_or("0"));
    std::cout << "    resident set after the warm-up grew by " << rss - rss_after_warm_up
              << " kB\n";
    // A sanitizer's or a wrapper's own memory (a quarantine of freed blocks) says nothing here.
    if (!built_with_asan && !filter_is_wrapped()) {
        EXPECT_LT(rss - rss_after_warm_up, 512) << "kB grown";
    }
    expect_clean_end(filter, server);
}

// A server that floods key update requests and reads nothing: its answers wait in the filter
// only up to a bound, past which the filter ends as after a failed write to the server
// (status 0), its memory no more than that bound beyond its own. Without the bound the filter
// goes on for as long as the server sends, its memory growing by the answers.
TEST(E2eTlsTest, KeyUpdateFloodToAServerThatNeverReads) {
    trusted_session t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    // The server's receive buffer stays small (the system would let it grow to many MiB).
    constexpr int small_buffer = 4096;
    ASSERT_EQ(0, setsockopt(t.listener.tcp().fd(), SOL_SOCKET, SO_RCVBUF, &small_buffer,
                            sizeof small_buffer));
    ASSERT_NO_FATAL_FAILURE(t.start());
    filter_process& filter = *t.filter;
    tls_peer& server = t.server;
    const std::string data = frame_of({{"data", "x"}, {"func", "client-OutputInfo"}});
    constexpr int per_round = 25;  // fewer than OpenSSL takes in a row without data
    // Each round leaves 25 answers of 27 bytes waiting. The filter's socket holds at most the
    // system's largest send buffer of them, and the filter no more than 1 MiB: twice the
    // rounds that fill both is more than enough.
    std::ifstream send_buffers("/proc/sys/net/ipv4/tcp_wmem");
    long least = 0;
    long initial = 0;
    long largest = 0;
    ASSERT_TRUE(send_buffers >> least >> initial >> largest);
    const long rounds = 2 * (largest + (long{1} << 20)) / (long{per_round} * 27);
    const milliseconds round_timeout(filter_is_wrapped() ? 20000 : 2000);
    long round = 0;
    long rss_at_the_start = 0;
    for (; round < rounds; ++round) {
        if (!server.request_key_updates(per_round, data, round_timeout) ||
            filter.read_stdout(data.size(), round_timeout) != data) {
            break;
        }
        if (round == 100) {
            rss_at_the_start = std::stol(status_field(filter.pid(), "VmRSS").value_or("0"));
        }
    }
    std::cout << "    the filter ended after " << round << " rounds of " << rounds << "\n";
    EXPECT_LT(round, rounds);
    exit_report r = filter.wait();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(0, r.status);
    // Said when the failure is found while the answers are being sent; found while the
    // server's records are being read, it ends the relay as any failed read of the server.
    EXPECT_TRUE(r.err.empty() || r.err == "write() failed: No buffer space available\n") << r.err;
    std::cout << "    peak resident set " << r.peak_kib << " kB, " << rss_at_the_start
              << " kB at round 100\n";
    // The 1 MiB of answers, in a buffer that doubles as it grows. A sanitizer's or a wrapper's
    // own memory says nothing here.
    if (!built_with_asan && !filter_is_wrapped()) {
        EXPECT_LT(r.peak_kib - rss_at_the_start, 4 * 1024) << "kB grown";
    }
}

// The IPv6 forms: the trust file names the address in brackets.
TEST(E2eTlsTest, Ipv6AddressInBrackets) {
    if (std::string missing = ipv6_loopback_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    tls_identity cert;
    tls_listener listener(cert, {}, 0, loopback::ipv6);
    ASSERT_TRUE(cert.ok() && listener.ok());
    const std::string port = std::to_string(listener.port());
    const std::string fp = cert.fingerprint();
    scratch_dir dir;
    struct form_case {
        std::string argument;
        std::string trust;  // the trust file
        std::string refusal;
    };
    const std::string trusted = "[::1]:" + port + "=**++**:" + fp + "\n";
    const form_case cases[] = {
        {"ssl6:[::1]:" + port, trusted, ""},
        {"ssl:[::1]:" + port, trusted, ""},
        {"ssl64:" + port, trusted, ""},
        {"ssl6:[::1]:" + port, "::1:" + port + "=**++**:" + fp + "\n",
         "TLS server [::1]:" + port + " is not trusted: key fingerprint " + fp +
             " is not in the trust file " + dir.file("trust") + "\n"},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.argument + " with " + c.trust);
        spawn_options spawn;
        spawn.args = {"--verbose", c.argument, "alice"};
        spawn.env = {"P4TRUST=" + dir.write("trust", c.trust)};
        filter_process filter(std::move(spawn));
        tls_peer server = listener.accept();
        ASSERT_TRUE(server) << server.failure();
        if (!c.refusal.empty()) {
            exit_report r = filter.wait();
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(c.refusal, r.err);
            EXPECT_EQ("", server.receive_all());
            continue;
        }
        expect_capture_relayed(filter, server, read_fixture("info.bin"));
        expect_clean_end(filter, server);
    }
}

// Standard error as lines: each as expected, but a line expected to end in "failed: " only
// starts so (the rest is OpenSSL's reason).
void expect_lines(const std::vector<std::string>& expected, const std::string& err) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < err.size();) {
        size_t end = err.find('\n', start);
        lines.push_back(err.substr(start, end - start));
        start = end == std::string::npos ? err.size() : end + 1;
    }
    ASSERT_EQ(expected.size(), lines.size()) << err;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& e = expected[i];
        if (e.ends_with("failed: ")) {
            EXPECT_TRUE(lines[i].starts_with(e) && lines[i].size() > e.size()) << err;
        } else {
            EXPECT_EQ(e, lines[i]);
        }
    }
    EXPECT_TRUE(err.empty() || err.back() == '\n');
}

// What a listener on one loopback address does with its connection.
enum class serves : uint8_t { trusted_key, other_key, plain_tcp };

// The families in the order of the form, each failure (a handshake or a key the trust file
// does not trust) reported and the next address tried; when none is left, the summary.
TEST(E2eTlsTest, FamiliesInOrderAFailureMovesOn) {
    if (std::string missing = ipv6_loopback_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    struct order_case {
        const char* prefix;
        serves on_ipv4;
        serves on_ipv6;
        const char* tried_first;  // "127.0.0.1" or "[::1]"
    };
    const order_case cases[] = {
        {"ssl46", serves::plain_tcp, serves::trusted_key, "127.0.0.1"},
        {"ssl46", serves::other_key, serves::trusted_key, "127.0.0.1"},
        {"ssl64", serves::trusted_key, serves::other_key, "[::1]"},
        {"ssl64", serves::trusted_key, serves::plain_tcp, "[::1]"},
        {"ssl46", serves::other_key, serves::plain_tcp, "127.0.0.1"},
        {"ssl64", serves::other_key, serves::other_key, "[::1]"},
    };
    const std::string capture = read_fixture("info.bin");
    for (const order_case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " ipv4 " + std::to_string(int(c.on_ipv4)) + " ipv6 " +
                     std::to_string(int(c.on_ipv6)));
        tls_identity cert;
        tls_identity other;
        loopback_pair listeners = listen_on_both_loopbacks(cert, cert);
        ASSERT_TRUE(listeners.ok());
        std::optional<tls_listener>& v4 = listeners.v4;
        std::optional<tls_listener>& v6 = listeners.v6;
        const std::string port = std::to_string(v4->port());
        scratch_dir dir;
        const std::string trust =
            dir.write("trust", "127.0.0.1:" + port + "=**++**:" + cert.fingerprint() +
                                   "\n[::1]:" + port + "=**++**:" + cert.fingerprint() + "\n");
        spawn_options spawn;
        spawn.args = {"--verbose", std::string(c.prefix) + ":" + port, "alice"};
        spawn.env = {"P4TRUST=" + trust};
        filter_process filter(std::move(spawn));
        ASSERT_TRUE(filter.write_stdin(capture));
        const bool ipv4_first = std::string(c.tried_first) == "127.0.0.1";
        std::vector<std::string> expected;
        tls_peer relayed;
        for (bool ipv4 : {ipv4_first, !ipv4_first}) {
            tls_listener& l = ipv4 ? *v4 : *v6;
            const serves what = ipv4 ? c.on_ipv4 : c.on_ipv6;
            const std::string address = (ipv4 ? "127.0.0.1:" : "[::1]:") + port;
            if (what == serves::plain_tcp) {
                peer_stream s = l.tcp().accept();
                ASSERT_TRUE(s);
                (void)s.receive(5);
                ASSERT_TRUE(s.send(frame_of({{"func", "protocol"}})));
                expected.push_back("TLS handshake with " + address + " failed: ");
                continue;
            }
            tls_peer p = l.accept(default_timeout, what == serves::other_key ? &other : nullptr);
            ASSERT_TRUE(p) << p.failure();
            if (what == serves::other_key) {
                expected.push_back("TLS server " + address + " is not trusted: key fingerprint " +
                                   other.fingerprint() +
                                   " differs from the one trusted for it in " + trust +
                                   " (the server's key has changed)");
                EXPECT_EQ("", p.receive_all());
            } else {
                relayed = std::move(p);
                break;
            }
        }
        const bool reached = static_cast<bool>(relayed);
        exit_report r;
        if (reached) {
            EXPECT_EQ(capture, relayed.receive(capture.size()));
            std::string at_server;
            r = end_session(filter, relayed, &at_server);
            EXPECT_EQ("", at_server);
        } else {
            r = filter.wait();
        }
        EXPECT_EQ(reached ? 0 : 1, r.status);
        if (!reached) {
            expected.emplace_back("All addresses for specified host failed");
        }
        expect_lines(expected, r.err);
    }
}

}  // namespace
}  // namespace e2e
