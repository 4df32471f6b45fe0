// tarnwick-keys trust against the project's TLS server: the key each address presents and
// what the trust file says of it, the entries --yes writes and the filter then accepts, a
// changed key refused by the filter and reported (and with --replace replaced) by trust, the
// addresses of a form in order, the handshake's deadline, and the forms it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/private_hosts.h"
#include "scratch_dir.h"
#include "support/filter_process.h"
#include "support/fixtures.h"
#include "support/full_listener.h"
#include "support/tls_server.h"

namespace e2e {
namespace {

using fixtures::read_fixture;
using testlib::scratch_dir;

// Runs tarnwick-keys with the arguments and the environment (and in_child run in its process
// first, when given), while serve answers its connections (nothing, when it makes none).
exit_report run_keys(std::vector<std::string> args, std::vector<std::string> env,
                     const std::function<void()>& serve = {},
                     milliseconds timeout = default_timeout, std::function<void()> in_child = {}) {
    spawn_options options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.program = TARNWICK_KEYS_BINARY;
    options.in_child = std::move(in_child);
    filter_process keys(std::move(options));
    keys.close_stdin();
    if (serve) {
        serve();
    }
    return keys.wait(timeout);
}

// tarnwick-keys started with the arguments and the environment, its standard input closed;
// the test serves it and waits for it.
filter_process start_keys(std::vector<std::string> args, std::vector<std::string> env) {
    spawn_options options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.program = TARNWICK_KEYS_BINARY;
    filter_process keys(std::move(options));
    keys.close_stdin();
    return keys;
}

// Takes one connection and completes its handshake (presenting other when given), and
// expects the client to send nothing but its close_notify.
std::function<void()> handshake_only(tls_listener& listener, const tls_identity* other = nullptr) {
    return [&listener, other] {
        tls_peer peer = listener.accept(default_timeout, other);
        ASSERT_TRUE(peer) << peer.failure();
        EXPECT_EQ("", peer.receive_all());
        EXPECT_TRUE(peer.got_close_notify());
    };
}

// The filter on server with the trust file relays a client's request to the listener's next
// connection (presenting other when given).
void expect_filter_relays(const std::string& server, const std::string& trust,
                          tls_listener& listener, const tls_identity* other = nullptr) {
    spawn_options spawn;
    spawn.args = {"--verbose", server, "alice"};
    spawn.env = {"P4TRUST=" + trust};
    filter_process filter(std::move(spawn));
    tls_peer peer = listener.accept(default_timeout, other);
    ASSERT_TRUE(peer) << peer.failure();
    const std::string capture = read_fixture("info.bin");
    ASSERT_TRUE(filter.write_stdin(capture));
    EXPECT_EQ(capture, peer.receive(capture.size()));
    filter.close_stdin();
    EXPECT_EQ("", peer.receive_all());  // the client's end passed on
    peer.close();
    const exit_report r = filter.wait();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// One TLS server on 127.0.0.1 and a trust file that does not exist yet.
struct trust_setup {
    trust_setup() : listener(cert) {}

    [[nodiscard]] std::string port() const { return std::to_string(listener.port()); }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + port(); }
    [[nodiscard]] std::string server() const { return "ssl:" + address(); }
    [[nodiscard]] std::string trust() const { return dir.file("p4trust"); }
    [[nodiscard]] std::vector<std::string> env() const { return {"P4TRUST=" + trust()}; }
    [[nodiscard]] std::string entry(const tls_identity& id) const {
        return testlib::trust_line(address(), id.fingerprint());
    }

    tls_identity cert;
    tls_listener listener;
    scratch_dir dir;
};

// Without --yes nothing is written; with it the entry, in a new file of mode 0600, which the
// filter then accepts; a second run finds it trusted.
TEST(E2eKeysTrustTest, YesWritesTheEntryTheFilterThenAccepts) {
    trust_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    const std::string seen = t.address() + " " + t.cert.fingerprint() + " ";

    exit_report r = run_keys({"trust", t.server()}, t.env(), handshake_only(t.listener));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(seen + "not in " + t.trust() + " (--yes adds it)\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_FALSE(std::filesystem::exists(t.trust()));

    r = run_keys({"trust", "--yes", t.server()}, t.env(), handshake_only(t.listener));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(seen + "added to " + t.trust() + "\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(t.address() + "=**++**:" + t.cert.fingerprint() + "\n", t.dir.read("p4trust"));
    EXPECT_EQ(0600U, mode_of(t.trust()));

    expect_filter_relays(t.server(), t.trust(), t.listener);

    r = run_keys({"trust", "--yes", t.server()}, t.env(), handshake_only(t.listener));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(seen + "trusted in " + t.trust() + "\n", r.out);
}

// The file HOME names when P4TRUST is unset or empty, as the filter reads it.
TEST(E2eKeysTrustTest, HomesTrustFileWithoutP4trust) {
    trust_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    const exit_report r =
        run_keys({"trust", "--yes", t.server()}, {"P4TRUST=", "HOME=" + t.dir.path()},
                 handshake_only(t.listener));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(t.entry(t.cert), t.dir.read(".p4trust"));
}

// After the server's key changes the filter refuses it and trust reports it, --yes alone
// leaves it, --yes --replace puts the new key in place of the old (the file's other lines and
// its mode kept), and the filter then accepts the new key.
TEST(E2eKeysTrustTest, ChangedKeyRefusedByTheFilterReplacedOnlyWhenAsked) {
    trust_setup t;
    tls_identity changed;
    ASSERT_TRUE(t.cert.ok() && changed.ok() && t.listener.ok());
    const std::string others =
        "# the gateway's servers\r\n10.0.0.5:1666=**++**:" + changed.fingerprint() + "\r\n";
    (void)t.dir.write("p4trust", others);
    std::filesystem::permissions(t.trust(), std::filesystem::perms(0640));
    // Root edits the file for the account, whose group reads it: the group stays.
    const bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(0, chown(t.trust().c_str(), 0, 65534));
    }
    exit_report r = run_keys({"trust", "--yes", t.server()}, t.env(), handshake_only(t.listener));
    ASSERT_EQ(0, r.status) << r.err;
    const std::string trusted = others + t.address() + "=**++**:" + t.cert.fingerprint() + "\r\n";
    ASSERT_EQ(trusted, t.dir.read("p4trust"));

    {
        spawn_options spawn;
        spawn.args = {"--verbose", t.server(), "alice"};
        spawn.env = t.env();
        filter_process filter(std::move(spawn));
        tls_peer peer = t.listener.accept(default_timeout, &changed);
        ASSERT_TRUE(peer) << peer.failure();
        EXPECT_EQ("", peer.receive_all());
        const exit_report refused = filter.wait();
        EXPECT_EQ(1, refused.status);
        EXPECT_EQ("TLS server " + t.address() + " is not trusted: key fingerprint " +
                      changed.fingerprint() + " differs from the one trusted for it in " +
                      t.trust() + " (the server's key has changed)\n",
                  refused.err);
    }

    const std::string seen = t.address() + " " + changed.fingerprint() + " ";
    const std::string reported = seen + "another key is trusted for it in " + t.trust() +
                                 " (--yes --replace puts this one in its place)\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"trust", t.server()}, {"trust", "--yes", t.server()}}) {
        SCOPED_TRACE(args[1]);
        r = run_keys(args, t.env(), handshake_only(t.listener, &changed));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(reported, r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(trusted, t.dir.read("p4trust"));
    }

    r = run_keys({"trust", "--replace", "--yes", t.server()}, t.env(),
                 handshake_only(t.listener, &changed));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(seen + "replaced the key trusted for it in " + t.trust() + "\n", r.out);
    EXPECT_EQ(others + t.address() + "=**++**:" + changed.fingerprint() + "\r\n",
              t.dir.read("p4trust"));
    EXPECT_EQ(0640U, mode_of(t.trust()));
    if (as_root) {
        struct stat st {};
        ASSERT_EQ(0, stat(t.trust().c_str(), &st));
        EXPECT_EQ(65534U, st.st_gid);
    }

    expect_filter_relays(t.server(), t.trust(), t.listener, &changed);
}

// A file that cannot take the entry is left as it was, and the report says what it still holds.
TEST(E2eKeysTrustTest, FileThatCannotBeWrittenLeftAsItWas) {
    trust_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    const std::string full(size_t{1} << 20, '#');
    (void)t.dir.write("p4trust", full);
    const exit_report r =
        run_keys({"trust", "--yes", t.server()}, t.env(), handshake_only(t.listener));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarnwick-keys: the trust file " + t.trust() +
                  " would be larger than 1 MiB; it is left as it was\n",
              r.err);
    EXPECT_EQ(
        t.address() + " " + t.cert.fingerprint() + " not in " + t.trust() + " (--yes adds it)\n",
        r.out);
    EXPECT_EQ(full, t.dir.read("p4trust"));
}

// A trust file reached through a symbolic link is written where the link points; the link
// stays.
TEST(E2eKeysTrustTest, SymbolicLinkToTheTrustFileKept) {
    trust_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    (void)t.dir.write("real", "# kept\n");
    std::filesystem::create_symlink("real", t.trust());
    const exit_report r =
        run_keys({"trust", "--yes", t.server()}, t.env(), handshake_only(t.listener));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(t.trust()));
    EXPECT_EQ("# kept\n" + t.entry(t.cert), t.dir.read("real"));
}

// The name the filter sends in the handshake is sent by trust too, so the key recorded is the
// one the filter will be shown.
TEST(E2eKeysTrustTest, ServerNameAsTheFilterSendsIt) {
    tls_identity named;
    ASSERT_TRUE(named.ok());
    tls_server_options options;
    options.named = &named;
    options.name = "localhost";
    tls_identity cert;
    tls_listener listener(cert, options);
    scratch_dir dir;
    ASSERT_TRUE(cert.ok() && listener.ok());
    const std::string server = "ssl:localhost:" + std::to_string(listener.port());
    const std::string trust = dir.file("p4trust");
    const exit_report r =
        run_keys({"trust", "--yes", server}, {"P4TRUST=" + trust}, handshake_only(listener));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        testlib::trust_line("127.0.0.1:" + std::to_string(listener.port()), named.fingerprint()),
        dir.read("p4trust"));
    expect_filter_relays(server, trust, listener);
}

// A name that gives one address twice (as Debian's stock hosts file gives localhost to an
// IPv4 lookup) is asked once: one handshake, one line, one entry.
TEST(E2eKeysTrustTest, AddressGivenTwiceAskedOnce) {
    const private_hosts hosts;
    if (std::string unusable = hosts.unusable(); !unusable.empty()) {
        GTEST_SKIP() << unusable;
    }
    for (const std::string& name :
         {std::string("ssl:localhost:"), std::string("ssl4:") + named_twice + ":"}) {
        SCOPED_TRACE(name);
        trust_setup t;
        ASSERT_TRUE(t.cert.ok() && t.listener.ok());
        const exit_report r = run_keys(
            {"trust", "--yes", name + t.port()}, t.env(),
            [&] {
                handshake_only(t.listener)();
                EXPECT_FALSE(t.listener.tcp().connection_within(milliseconds(500)))
                    << "the address was asked again";
            },
            default_timeout, hosts.in_child());
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(t.address() + " " + t.cert.fingerprint() + " added to " + t.trust() + "\n",
                  r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(t.entry(t.cert), t.dir.read("p4trust"));
    }
}

// Every address of the form, in its order, each with its own verdict and, with --yes, its own
// entry (IPv6 in brackets); one that cannot be reached is reported, the others still
// written, and the status is 1.
TEST(E2eKeysTrustTest, EveryAddressOfTheForm) {
    if (std::string missing = ipv6_loopback_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    tls_identity on_v4;
    tls_identity on_v6;
    ASSERT_TRUE(on_v4.ok() && on_v6.ok());
    loopback_pair listeners = listen_on_both_loopbacks(on_v4, on_v6);
    ASSERT_TRUE(listeners.ok());
    std::optional<tls_listener>& v4 = listeners.v4;
    std::optional<tls_listener>& v6 = listeners.v6;
    const std::string port = std::to_string(v4->port());
    const std::string v4_address = "127.0.0.1:" + port;
    const std::string v6_address = "[::1]:" + port;
    scratch_dir dir;
    const std::string trust =
        dir.write("p4trust", testlib::trust_line(v4_address, on_v4.fingerprint()));
    const exit_report r = run_keys({"trust", "--yes", "ssl64:" + port}, {"P4TRUST=" + trust}, [&] {
        handshake_only (*v6)();
        handshake_only (*v4)();
    });
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(v6_address + " " + on_v6.fingerprint() + " added to " + trust + "\n" + v4_address +
                  " " + on_v4.fingerprint() + " trusted in " + trust + "\n",
              r.out);
    EXPECT_EQ(testlib::trust_line(v4_address, on_v4.fingerprint()) +
                  testlib::trust_line(v6_address, on_v6.fingerprint()),
              dir.read("p4trust"));
    expect_filter_relays("ssl6:" + port, trust, *v6);
    expect_filter_relays("ssl4:" + port, trust, *v4);

    // With nothing on ::1 any more, its address is reported and the status is 1.
    v6.reset();
    const exit_report gone =
        run_keys({"trust", "--yes", "ssl46:" + port}, {"P4TRUST=" + trust}, handshake_only(*v4));
    EXPECT_EQ(1, gone.status);
    EXPECT_EQ(v4_address + " " + on_v4.fingerprint() + " trusted in " + trust + "\n", gone.out);
    EXPECT_EQ("tarnwick-keys: connect() to " + v6_address + " failed: Connection refused\n",
              gone.err);
}

// An address that cannot be reached, or that is no TLS server, is reported with status 1 and
// nothing is written.
TEST(E2eKeysTrustTest, ServerNotReachedReportedNothingWritten) {
    struct unreached_case {
        const char* name;
        bool listening;  // a plain TCP server that answers the hello with something else
        std::string err;
    };
    const unreached_case cases[] = {
        {"nothing listens", false, "failed: Connection refused\n"},
        {"no TLS server", true, "failed: "},
    };
    for (const unreached_case& c : cases) {
        SCOPED_TRACE(c.name);
        loopback_listener plain;
        ASSERT_TRUE(plain.ok());
        const uint16_t port = c.listening ? plain.port() : closed_port();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        scratch_dir dir;
        const exit_report r =
            run_keys({"trust", "--yes", "ssl:" + address}, {"P4TRUST=" + dir.file("p4trust")}, [&] {
                if (c.listening) {
                    peer_stream s = plain.accept();
                    ASSERT_TRUE(s);
                    (void)s.receive(5);
                    ASSERT_TRUE(s.send("not TLS\n"));
                }
            });
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        const std::string start = c.listening ? "tarnwick-keys: TLS handshake with " + address + " "
                                              : "tarnwick-keys: connect() to " + address + " ";
        EXPECT_EQ(start + c.err, r.err.substr(0, start.size() + c.err.size())) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("p4trust")));
    }
}

// A server that stalls in the handshake is given the filter's deadline, 30 seconds, and then
// the next address is tried.
TEST(E2eKeysTrustTest, StalledHandshakeEndsAtTheFiltersDeadline) {
    if (std::string missing = ipv6_loopback_missing(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    tls_identity cert;
    ASSERT_TRUE(cert.ok());
    loopback_pair listeners = listen_on_both_loopbacks(cert, cert);
    ASSERT_TRUE(listeners.ok());
    tls_listener& stalled = *listeners.v4;
    tls_listener& next = *listeners.v6;
    const std::string port = std::to_string(stalled.port());
    scratch_dir dir;
    const std::string trust = dir.file("p4trust");
    const exit_report r = run_keys(
        {"trust", "--yes", "ssl46:" + port}, {"P4TRUST=" + trust},
        [&] {
            peer_stream held = stalled.accept_and_stall_handshake(60);
            ASSERT_TRUE(held);
            EXPECT_FALSE(next.tcp().connection_within(milliseconds(29000)));
            handshake_only(next)();
        },
        milliseconds(45000));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("tarnwick-keys: TLS handshake with 127.0.0.1:" + port + " failed: timed out\n",
              r.err);
    EXPECT_EQ(testlib::trust_line("[::1]:" + port, cert.fingerprint()), dir.read("p4trust"));
}

// --fingerprint: the key written when the server presents the one named, in either case,
// and the filter then accepts it; another key is shown with nothing written and status 1;
// with --replace the named key takes the place of another one trusted for the address.
TEST(E2eKeysTrustTest, FingerprintWritesOnlyTheKeyNamed) {
    trust_setup t;
    tls_identity other;
    ASSERT_TRUE(t.cert.ok() && other.ok() && t.listener.ok());
    std::string lower = t.cert.fingerprint();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string& named : {t.cert.fingerprint(), lower}) {
        SCOPED_TRACE(named);
        std::filesystem::remove(t.trust());
        const exit_report r = run_keys({"trust", "--fingerprint", named, t.server()}, t.env(),
                                       handshake_only(t.listener));
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(t.address() + " " + t.cert.fingerprint() + " added to " + t.trust() + "\n",
                  r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(t.entry(t.cert), t.dir.read("p4trust"));
    }
    expect_filter_relays(t.server(), t.trust(), t.listener);

    // The server presents another key than the one named: shown, nothing written.
    const std::string before = t.dir.read("p4trust");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"trust", "--fingerprint", t.cert.fingerprint(), t.server()},
          {"trust", "--replace", "--fingerprint", t.cert.fingerprint(), t.server()}}) {
        SCOPED_TRACE(args[1]);
        const exit_report r = run_keys(args, t.env(), handshake_only(t.listener, &other));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(t.address() + " " + other.fingerprint() + " is not the key asked for " +
                      "(--fingerprint " + t.cert.fingerprint() + "); nothing is written to " +
                      t.trust() + "\n",
                  r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(before, t.dir.read("p4trust"));
    }

    // The key named is another than the one trusted: left without --replace, put in its place
    // with it.
    exit_report r = run_keys({"trust", "--fingerprint", other.fingerprint(), t.server()}, t.env(),
                             handshake_only(t.listener, &other));
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(t.address() + " " + other.fingerprint() + " another key is trusted for it in " +
                  t.trust() + " (--yes --replace puts this one in its place)\n",
              r.out);
    EXPECT_EQ(before, t.dir.read("p4trust"));
    r = run_keys({"trust", "--fingerprint", other.fingerprint(), "--replace", t.server()}, t.env(),
                 handshake_only(t.listener, &other));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(t.address() + " " + other.fingerprint() + " replaced the key trusted for it in " +
                  t.trust() + "\n",
              r.out);
    EXPECT_EQ(t.entry(other), t.dir.read("p4trust"));
    expect_filter_relays(t.server(), t.trust(), t.listener, &other);
}

// A line another program adds to the trust file while trust waits on the handshake is kept:
// the edit is made from the file as it is when it is written.
TEST(E2eKeysTrustTest, LineAddedDuringTheHandshakeKept) {
    trust_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    (void)t.dir.write("p4trust", "# kept\n");
    const std::string added = "10.0.0.9:1666=**++**:" + t.cert.fingerprint() + "\n";
    const exit_report r = run_keys({"trust", "--yes", t.server()}, t.env(), [&] {
        ASSERT_TRUE(t.listener.tcp().connection_within(default_timeout));
        (void)t.dir.write("p4trust", "# kept\n" + added);
        handshake_only(t.listener)();
    });
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("# kept\n" + added + t.entry(t.cert), t.dir.read("p4trust"));
}

// Two trust runs for two servers at once, into one trust file, both while the other waits on
// its handshake: both entries land.
TEST(E2eKeysTrustTest, TwoRunsAtOnceBothLand) {
    trust_setup one;
    tls_identity cert;
    tls_listener two(cert);
    ASSERT_TRUE(one.cert.ok() && one.listener.ok() && cert.ok() && two.ok());
    const std::string server_two = "ssl:127.0.0.1:" + std::to_string(two.port());
    filter_process first = start_keys({"trust", "--yes", one.server()}, one.env());
    filter_process second = start_keys({"trust", "--yes", server_two}, one.env());
    ASSERT_TRUE(one.listener.tcp().connection_within(default_timeout));
    ASSERT_TRUE(two.tcp().connection_within(default_timeout));
    handshake_only(one.listener)();
    handshake_only(two)();
    const exit_report r1 = first.wait();
    const exit_report r2 = second.wait();
    EXPECT_EQ(0, r1.status) << r1.err;
    EXPECT_EQ(0, r2.status) << r2.err;
    const std::string file = one.dir.read("p4trust");
    const std::string entry_two =
        testlib::trust_line("127.0.0.1:" + std::to_string(two.port()), cert.fingerprint());
    EXPECT_TRUE(file == one.entry(one.cert) + entry_two || file == entry_two + one.entry(one.cert))
        << file;
}

// The lock beside the trust file (FILE.lock, as another trust run holds it) is waited for:
// nothing is written while it is held, the entry once it is let go. Held past 30 seconds, it
// is reported and nothing is written.
TEST(E2eKeysTrustTest, LockBesideTheFileWaitedFor) {
    trust_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    (void)t.dir.write("p4trust", "# kept\n");
    const unique_fd lock(open((t.trust() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(0, flock(lock.get(), LOCK_EX));
    filter_process keys = start_keys({"trust", "--yes", t.server()}, t.env());
    handshake_only(t.listener)();
    EXPECT_TRUE(keys.still_running_after(milliseconds(500)));
    EXPECT_EQ("# kept\n", t.dir.read("p4trust"));
    ASSERT_EQ(0, flock(lock.get(), LOCK_UN));
    const exit_report r = keys.wait();
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("# kept\n" + t.entry(t.cert), t.dir.read("p4trust"));
}

TEST(E2eKeysTrustTest, LockHeldTooLongReportedNothingWritten) {
    trust_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    (void)t.dir.write("p4trust", "# kept\n");
    const std::string lock_path = t.trust() + ".lock";
    const unique_fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(0, flock(lock.get(), LOCK_EX));
    const exit_report r = run_keys({"trust", "--yes", t.server()}, t.env(),
                                   handshake_only(t.listener), milliseconds(45000));
    EXPECT_EQ(1, r.status);
    EXPECT_GE(r.wall_seconds, 29.0);
    EXPECT_EQ(
        "tarnwick-keys: cannot lock " + lock_path + ": another program has held it for 30 s\n",
        r.err);
    EXPECT_EQ(
        t.address() + " " + t.cert.fingerprint() + " not in " + t.trust() + " (--yes adds it)\n",
        r.out);
    EXPECT_EQ("# kept\n", t.dir.read("p4trust"));
}

// A server host that never answers the connect is given the handshake's deadline, 30
// seconds, and reported by its address; nothing is written.
TEST(E2eKeysTrustTest, StalledConnectEndsAtTheDeadline) {
    full_listener silent;
    ASSERT_TRUE(silent.ok());
    scratch_dir dir;
    const std::string address = "127.0.0.1:" + std::to_string(silent.port());
    const exit_report r = run_keys({"trust", "--yes", "ssl:" + address},
                                   {"P4TRUST=" + dir.file("p4trust")}, {}, milliseconds(45000));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.status);
    EXPECT_GE(r.wall_seconds, 29.0);
    EXPECT_EQ("tarnwick-keys: connect() to " + address + " failed: timed out\n", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(std::filesystem::exists(dir.file("p4trust")));
}

// A trust file that is a symbolic link to nothing is refused before any server is asked, and
// nothing is written: the link stays, and no file appears where it leads.
TEST(E2eKeysTrustTest, DanglingLinkRefusedNothingWritten) {
    trust_setup t;
    ASSERT_TRUE(t.cert.ok() && t.listener.ok());
    std::filesystem::create_symlink("missing", t.trust());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"trust", t.server()}, {"trust", "--yes", t.server()}}) {
        SCOPED_TRACE(args[1]);
        const exit_report r = run_keys(args, t.env());
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("tarnwick-keys: the trust file " + t.trust() +
                      " is a symbolic link to missing, which does not exist; nothing is "
                      "written\n",
                  r.err);
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(std::filesystem::is_symlink(t.trust()));
        EXPECT_FALSE(std::filesystem::exists(t.dir.file("missing")));
        EXPECT_FALSE(t.listener.tcp().connection_within(milliseconds(0)));
    }
}

// What trust refuses before it connects anywhere: every form without an ssl prefix, a
// malformed one, --replace without --yes, and no trust file to read.
TEST(E2eKeysTrustTest, RefusedBeforeConnecting) {
    const std::string not_ssl =
        "tarnwick-keys: trust takes a server on an ssl: port (ssl:, "
        "ssl4:, ssl6:, ssl46: or ssl64:), not ";
    struct refused_case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;  // its start
    };
    const refused_case cases[] = {
        {{"trust", "1666"}, {"P4TRUST=/nonexistent/p4trust"}, not_ssl + "1666\n"},
        {{"trust", "p4:1666"}, {"P4TRUST=/nonexistent/p4trust"}, not_ssl + "p4:1666\n"},
        {{"trust", "tcp:127.0.0.1:1666"}, {}, not_ssl + "tcp:127.0.0.1:1666\n"},
        {{"trust", "tcp64:1666"}, {}, not_ssl + "tcp64:1666\n"},
        {{"trust", "[::1]:1666"}, {}, not_ssl + "[::1]:1666\n"},
        {{"trust", "rsh:ssl:p4d -i"}, {}, not_ssl + "rsh:ssl:p4d -i\n"},
        {{"trust", "ssl6:10.0.0.1:1666"},
         {},
         "tarnwick-keys: Invalid server address ssl6:10.0.0.1:1666: ssl6 takes no IPv4 address\n"},
        {{"trust", "--replace", "ssl:127.0.0.1:1666"},
         {},
         "tarnwick-keys: trust --replace goes with --yes\n"},
        {{"trust"}, {}, "tarnwick-keys: trust takes SERVER\n"},
        {{"trust", "ssl:1", "ssl:2"}, {}, "tarnwick-keys: trust takes SERVER\n"},
        {{"trust", "--verbose", "ssl:1"},
         {},
         "tarnwick-keys: unknown option --verbose for trust\n"},
        {{"trust", "--yes", "ssl:127.0.0.1:1"},
         {"P4TRUST", "HOME"},
         "tarnwick-keys: no trust file: P4TRUST and HOME are unset or empty\n"},
        {{"trust", "--yes", "ssl:127.0.0.1:1"},
         {"P4TRUST=/"},
         "tarnwick-keys: the trust file / is not a regular file\n"},
    };
    for (const refused_case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        const exit_report r = run_keys(c.args, c.env);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err.substr(0, c.err.size())) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

}  // namespace
}  // namespace e2e
