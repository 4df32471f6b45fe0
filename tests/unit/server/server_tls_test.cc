// The TLS stream in-process, against the test's TLS server on loopback: what it sends of its
// own never waits for a server that has stopped reading.
#include "server/server_tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "scratch_dir.h"
#include "server/server_address.h"
#include "server/server_connect.h"
#include "server/server_resolve.h"
#include "support/tls_server.h"

namespace {

using namespace std::chrono_literals;

// The close_notify of a stream whose socket is full (the server reads nothing, and the
// test's own bytes fill the send buffer) is dropped rather than waited for.
TEST(TlsStreamTest, CloseNotifyNeverWaitsForAFullSocket) {
    e2e::tls_identity cert;
    e2e::tls_listener listener(cert);
    ASSERT_TRUE(cert.ok() && listener.ok());
    testlib::scratch_dir dir;
    const std::string address = "127.0.0.1:" + std::to_string(listener.port());
    const std::string trust = dir.write("trust", address + "=**++**:" + cert.fingerprint() + "\n");
    ASSERT_EQ(0, setenv("P4TRUST", trust.c_str(), 1));
    std::future<e2e::tls_peer> accepted =
        std::async(std::launch::async, [&] { return listener.accept(); });
    result<server_address> parsed = parse_server_address("ssl:" + address);
    ASSERT_TRUE(parsed.ok());
    connect_options options;
    options.tls = true;
    result<tcp_link> connected = connect_first(resolve_server(*parsed), options);
    (void)unsetenv("P4TRUST");
    ASSERT_TRUE(connected.ok()) << connected.error();
    e2e::tls_peer server = accepted.get();
    ASSERT_TRUE(server) << server.failure();

    // The socket is non-blocking once the handshake is done: fill it past TLS.
    const int fd = connected->fd.get();
    const std::string junk(65536, 'x');
    while (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    std::unique_ptr<stream> io = std::move(connected->io);
    std::future<void> closed = std::async(std::launch::async, [&] { io.reset(); });
    const bool in_time = closed.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the close_notify waited for the server";
    server.close();  // a stream still waiting now fails its send and returns
    closed.wait();
}

}  // namespace
