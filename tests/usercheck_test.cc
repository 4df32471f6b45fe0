#include "usercheck.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "support/unit_expect.h"
#include "support/unit_child.h"
#include "support/unit_io.h"
#include "support/unit_wire.h"
#include "util.h"

namespace {

using namespace std::string_literals;
using unit_support::child_outcome;
using unit_support::entries_of;
using unit_support::entry;
using unit_support::filter_session;
using unit_support::frame;
using unit_support::frame_of;
using unit_support::hex;
using unit_support::make_packet;
using unit_support::to_hex;

using unit_support::exactly;

// ---- The check of one client message ----

struct check_case {
    const char* name;
    std::vector<entry> entries;
    user_check_result expected;
};

TEST(CheckUserTest, TheFirstUserEntryDecides) {
    using r = user_check_result;
    const check_case cases[] = {
        {"equal", {{"func", "user-info"}, {"user", "alice"}}, r::accepted},
        {"proper prefix", {{"user", "ali"}}, r::refused},
        {"empty value", {{"user", ""}}, r::refused},
        {"name and a zero byte", {{"user", "alice\0"s}}, r::refused},
        {"name and another byte", {{"user", "alicex"}}, r::refused},
        {"other letter case of the value", {{"user", "Alice"}}, r::refused},
        {"key User", {{"User", "bob"}, {"func", "x"}}, r::no_user},
        {"keys use and users", {{"use", "bob"}, {"users", "bob"}}, r::no_user},
        {"matching first, different second", {{"user", "alice"}, {"user", "root"}}, r::accepted},
        {"different first, matching second", {{"user", "root"}, {"user", "alice"}}, r::refused},
        {"no user", {{"func", "protocol"}, {"", "alice"}}, r::no_user},
        {"empty payload", {}, r::no_user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected,
                  check_user(make_packet(unit_support::encode_entries(c.entries)), "alice"));
    }
    // An empty configured name matches an empty value only.
    EXPECT_EQ(r::accepted,
              check_user(make_packet(unit_support::encode_entries({{"user", ""}})), ""));
    EXPECT_EQ(r::refused,
              check_user(make_packet(unit_support::encode_entries({{"user", "a"}})), ""));
}

TEST(CheckUserTest, CaptureRequests) {
    const std::vector<std::string> payloads = unit_support::capture_payloads();
    // p4 info: protocol (no user), user-discover and user-info (user alice), release2.
    const user_check_result for_alice[] = {user_check_result::no_user, user_check_result::accepted,
                                           user_check_result::accepted, user_check_result::no_user};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(for_alice[i], check_user(make_packet(payloads[i]), "alice"));
        const user_check_result for_bob =
            for_alice[i] == user_check_result::accepted ? user_check_result::refused : for_alice[i];
        EXPECT_EQ(for_bob, check_user(make_packet(payloads[i]), "bob"));
    }
}

TEST(CheckUserDeathTest, AMalformedPayloadIsFatalEvenAfterAMatchingUser) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = unit_support::encode_entries({{"user", "alice"}});
    struct malformed_case {
        std::string payload;
        const char* message;
    };
    const malformed_case cases[] = {
        {hex("75 73"), "packet_to_pair(): Packet ended before key was read\n"},
        {good + hex("61 00"), "packet_to_pair(): No room for data after key\n"},
        {good + hex("61 00 FF FF FF FF 00"), "packet_to_pair(): Data doesn't fit in packet\n"},
        {good + hex("61 00 00 00 00 00 61"), "packet_to_pair(): Data isn't followed by null\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const packet p = make_packet(c.payload);
        EXPECT_EXIT(
            {
                verbose = 1;
                (void)check_user(p, "alice");
            },
            testing::ExitedWithCode(1), exactly(c.message));
    }
}

TEST(ReleaseRuleTest, TheFullTable) {
    struct release_case {
        std::string func;
        bool counts;
    };
    const release_case cases[] = {
        {"", true},
        {"r", true},
        {"re", true},
        {"rel", true},
        {"rele", true},
        {"relea", true},
        {"releas", true},
        {"release", true},
        {"release\0"s, true},
        {"release\0xyz"s, true},
        {"release\0\0"s, true},
        {"release2", false},
        {"releasex", false},
        {"release\x01"s, false},
        {"\0"s, false},
        {"r\0"s, false},
        {"rel\0ase"s, false},
        {"releas\0"s, false},
        {"Release", false},
        {"RELEASE", false},
        {"rElease", false},
        {"elease", false},
        {"releasf", false},
        {"x", false},
        {"client-OutputInfo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_hex(c.func));
        EXPECT_EQ(c.counts, counts_as_release(c.func));
    }
}

// ---- Pair lists read and written by side ----

using unit_support::four_pipes;

TEST(PairsBySideTest, WritePairsFromEncodesToTheOtherSide) {
    four_pipes fds;
    const protocol_data setup = fds.setup();
    const std::vector<entry> entries = {{"func", "release2"}};
    pair_list list = unit_support::list_of(entries);
    EXPECT_EQ(1, write_pairs_from(setup, CLIENT, list.get()));
    EXPECT_EQ(1, write_pairs_from(setup, SERVER, nullptr));
    EXPECT_EQ(0, write_pairs_from(setup, static_cast<origin>(7), list.get()));
    EXPECT_EQ(to_hex(frame_of(entries)),
              to_hex(unit_support::read_for(fds.server_in.first.get(), 23, 1000)));
    EXPECT_EQ("00 00 00 00 00 ",
              to_hex(unit_support::read_for(fds.client_in.first.get(), 5, 1000)));
    EXPECT_EQ(0, unit_support::bytes_waiting(fds.server_in.first.get()));
    EXPECT_EQ(0, unit_support::bytes_waiting(fds.client_in.first.get()));
    EXPECT_EQ(entries, entries_of(list.get()));  // the list stays the caller's, unchanged

    protocol_data broken = setup;
    broken.server_in = -1;
    EXPECT_EQ(0, write_pairs_from(broken, CLIENT, list.get()));
}

TEST(PairsBySideTest, ReadPairsFromTellsAnEmptyMessageFromNone) {
    four_pipes fds;
    const protocol_data setup = fds.setup();
    const std::string bytes = frame("") + frame_of({{"func", "release"}, {"func", "x"}});
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              write(fds.server_out.second.get(), bytes.data(), bytes.size()));
    fds.server_out.second = unique_fd();

    std::optional<pair_list> empty = read_pairs_from(setup, SERVER);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(nullptr, *empty);
    EXPECT_FALSE(read_pairs_from(setup, static_cast<origin>(2)).has_value());
    std::optional<pair_list> two = read_pairs_from(setup, SERVER);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ((std::vector<entry>{{"func", "release"}, {"func", "x"}}), entries_of(two->get()));
    EXPECT_FALSE(read_pairs_from(setup, SERVER).has_value());  // end of stream
}

// ---- The refusal sequence and the drain, run by do_protocol between test peers ----

const std::string error_frame =
    frame_of({{"data", "You are not authorized to access Perforce as this user.\n"},
              {"func", "client-OutputError"}});
const std::string release_frame =
    hex("11 11 00 00 00 66 75 6E 63 00 07 00 00 00 72 65 6C 65 61 73 65 00");
const std::string release2_frame =
    hex("12 12 00 00 00 66 75 6E 63 00 08 00 00 00 72 65 6C 65 61 73 65 32 00");
const std::string refusal = error_frame + release_frame;

// The 32-bit length word of a frame.
size_t length_of(const std::string& frame_bytes) {
    return read_p4_long(reinterpret_cast<const unsigned char*>(frame_bytes.data()) + 1);
}

TEST(RefusalTest, TheClientGetsTheErrorAndReleaseByteForByte) {
    ASSERT_EQ(99U, error_frame.size());
    EXPECT_EQ("5E 5E 00 00 00 ", to_hex(error_frame.substr(0, 5)));
    for (const char* old_func : {"user-info", "", "x", "a-much-longer-function-name"}) {
        SCOPED_TRACE(old_func);
        const std::vector<entry> request = {
            {"prog", "p4"},     {"prog", "p4"},     {"user", "bob"},  {"", "arg"},
            {"func", old_func}, {"func", "second"}, {"user", "alice"}};
        std::vector<entry> rewritten = request;
        rewritten[4].value = "user-help";
        const std::string sent = frame_of(request);

        filter_session session("alice");
        session.start();
        session.client_send(sent);
        EXPECT_EQ(to_hex(refusal), to_hex(session.client_read(refusal.size())));
        const std::string got = session.server_read(frame_of(rewritten).size());
        EXPECT_EQ(to_hex(frame_of(rewritten)), to_hex(got));
        EXPECT_EQ(length_of(sent) + 9 - std::string(old_func).size(), length_of(got));
        session.client_close();
        child_outcome out = session.finish();
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(0, out.status);
        EXPECT_EQ("", out.err);  // silent without --verbose
        EXPECT_EQ("", session.client_rest());
        EXPECT_EQ("", session.server_rest());
    }
}

TEST(RefusalTest, ARequestWithoutFuncGoesWithAllItsPairs) {
    const std::string sent = frame_of({{"user", "bob"}, {"prog", "p4"}, {"", ""}});
    filter_session session("alice");
    session.client_send(sent);
    session.client_close();
    session.start();
    EXPECT_EQ(to_hex(sent), to_hex(session.server_rest()));
    EXPECT_EQ(to_hex(refusal), to_hex(session.client_rest()));
    EXPECT_EQ(0, session.finish().status);
}

TEST(RefusalTest, ARefusedPreliminaryRequestAndTheRealCommandAreBothAnswered) {
    // p4 info as user bob: protocol goes on, user-discover is refused, and so is user-info
    // that the client sends next; its release2 carries no user and is dropped.
    const std::string capture = unit_support::read_fixture("info.bin");
    const std::vector<std::string> payloads = unit_support::split_frames(capture);
    ASSERT_EQ(4U, payloads.size());
    pair_list discover = packet_to_pair(make_packet(payloads[1]));
    set_pair_data(*pair_with_key(discover.get(), "func"), "user-help");

    filter_session session("bob");
    session.start();
    session.client_send(capture);
    EXPECT_EQ(to_hex(refusal + refusal), to_hex(session.client_read(2 * refusal.size())));
    session.client_close();
    EXPECT_EQ(to_hex(frame(payloads[0]) + unit_support::frame_of(entries_of(discover.get()))),
              to_hex(session.server_rest()));
    EXPECT_EQ("", session.client_rest());
    EXPECT_EQ(0, session.finish().status);
}

TEST(DrainTest, EveryServerReleaseGetsOneRelease2AndNothingReachesTheClient) {
    filter_session session("alice");
    session.start();
    session.client_send(frame_of({{"user", "bob"}, {"func", "user-info"}}));
    ASSERT_EQ(to_hex(refusal), to_hex(session.client_read(refusal.size())));
    const std::string rewritten = frame_of({{"user", "bob"}, {"func", "user-help"}});
    ASSERT_EQ(to_hex(rewritten), to_hex(session.server_read(rewritten.size())));

    const std::vector<std::vector<entry>> server_messages = {
        {{"func", "release"}},                           // answered
        {{"func", "client-OutputInfo"}, {"data", "x"}},  // not
        {{"func", ""}},                                  // answered
        {{"data", "d"}},                                 // no func: not
        {{"func", "release\0more"s}},                    // answered
        {{"func", "release2"}},                          // not
        {{"func", "Release"}, {"func", "release"}},      // only the first func counts: not
        {},                                              // empty message: not
        {{"user", "x"}, {"func", "rel"}},                // answered
    };
    for (const auto& m : server_messages)
        session.server_send(frame_of(m));
    EXPECT_EQ(to_hex(release2_frame + release2_frame + release2_frame + release2_frame),
              to_hex(session.server_read(4 * release2_frame.size())));
    EXPECT_FALSE(session.server_has_input(200));
    EXPECT_FALSE(session.client_has_input(0));
    session.client_close();
    EXPECT_EQ(0, session.finish().status);
    EXPECT_EQ("", session.client_rest());
    EXPECT_EQ("", session.server_rest());
}

TEST(DrainTest, ClientMessagesWithUserAreRefusedAgainOthersDropped) {
    filter_session session("alice");
    session.start();
    session.client_send(frame_of({{"user", "bob"}, {"func", "user-discover"}}));
    ASSERT_EQ(to_hex(refusal), to_hex(session.client_read(refusal.size())));
    // Without user: dropped. With user, whatever its value (the configured one too): refused.
    session.client_send(frame_of({{"func", "release2"}}));
    session.client_send(frame_of({{"User", "alice"}, {"func", "x"}}));
    EXPECT_FALSE(session.client_has_input(200));
    session.client_send(frame_of({{"func", "user-info"}, {"user", "alice"}}));
    EXPECT_EQ(to_hex(refusal), to_hex(session.client_read(refusal.size())));
    session.client_send(frame_of({{"user", ""}}));
    EXPECT_EQ(to_hex(refusal), to_hex(session.client_read(refusal.size())));
    // An empty message ends the drain although the client's stream is still open.
    session.client_send(frame(""));
    child_outcome out = session.finish();
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(0, out.status);
    EXPECT_EQ("", session.client_rest());
    EXPECT_EQ(to_hex(frame_of({{"user", "bob"}, {"func", "user-help"}})),
              to_hex(session.server_rest()));
}

TEST(DrainTest, TheServerIsServedFirstWhenBothSidesAreReady) {
    // The rewritten request is too large for the socket: the filter is held in writing it
    // while the server's release and the client's ending message both arrive. The drain's
    // first wait then sees both; answering the release first proves the server's priority.
    const std::string big(1 << 20, 'd');
    const std::vector<entry> request = {{"user", "bob"}, {"func", "user-info"}, {"data", big}};
    filter_session session("alice");
    session.start();
    session.client_send(frame_of(request));
    session.client_send(frame(""));
    ASSERT_TRUE(session.server_has_input(5000));  // the refusal has begun
    session.server_send(release_frame);
    const std::string rewritten = frame_of({{"user", "bob"}, {"func", "user-help"}, {"data", big}});
    EXPECT_TRUE(session.server_read(rewritten.size()) == rewritten);
    child_outcome out = session.finish();
    EXPECT_EQ(0, out.status);
    EXPECT_EQ(to_hex(release2_frame), to_hex(session.server_rest()));
    EXPECT_EQ(to_hex(refusal), to_hex(session.client_rest()));
}

TEST(DrainTest, AClosedServerLeavesTheDrainWaitingOnTheClientWithoutSpinning) {
    filter_session session("alice");
    session.start();
    session.client_send(frame_of({{"user", "bob"}}));
    ASSERT_EQ(to_hex(refusal), to_hex(session.client_read(refusal.size())));
    session.server_close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still answering the client after the server has gone.
    session.client_send(frame_of({{"user", "bob"}, {"func", "again"}}));
    EXPECT_EQ(to_hex(refusal), to_hex(session.client_read(refusal.size())));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    session.client_close();
    child_outcome out = session.finish();
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(0, out.status);
    // About 0.6 s of wall time passed; a busy loop would have used most of it.
    EXPECT_LT(out.cpu_seconds, 0.2);
}

TEST(DrainTest, AMalformedMessageFromEitherSideEndsTheProcess) {
    for (bool from_server : {false, true}) {
        SCOPED_TRACE(from_server ? "server" : "client");
        filter_session session("alice", true);
        session.start();
        session.client_send(frame_of({{"user", "bob"}}));
        ASSERT_EQ(to_hex(refusal), to_hex(session.client_read(refusal.size())));
        const std::string malformed = frame(hex("66 75 6E 63 00 03 00 00 00 61 62 63 01"));
        if (from_server) {
            session.server_send(malformed);
        } else {
            session.client_send(malformed);
        }
        child_outcome out = session.finish();
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(1, out.status);
        const std::string trace_before =
            "User authorization failed.  Ignoring original request.\n"
            "Client user: bob\n"
            "Server data: You are not authorized to access Perforce as this user.\n\n"
            "Server func: client-OutputError\n"
            "Server func: release\n";
        EXPECT_EQ(trace_before + "packet_to_pair(): Data isn't followed by null\n", out.err);
        EXPECT_EQ("", session.client_rest());
    }
}

TEST(RefusalTest, TheVerboseTraceInOrder) {
    filter_session session("alice", true);
    session.start();
    session.client_send(frame_of({{"user", "bob"}, {"func", "user-info"}, {"v", "a\0b"s}}));
    ASSERT_EQ(refusal.size(), session.client_read(refusal.size()).size());
    const std::string rewritten =
        frame_of({{"user", "bob"}, {"func", "user-help"}, {"v", "a\0b"s}});
    ASSERT_EQ(to_hex(rewritten), to_hex(session.server_read(rewritten.size())));
    session.server_send(frame_of({{"func", "client-OutputInfo"}, {"data", "info"}}));
    session.server_send(frame_of({{"func", "release"}}));
    ASSERT_EQ(to_hex(release2_frame), to_hex(session.server_read(release2_frame.size(), 5000)));
    session.client_send(frame_of({{"func", "release2"}}));
    session.client_send(frame_of({{"user", "bob"}, {"func", "user-files"}}));
    ASSERT_EQ(refusal.size(), session.client_read(refusal.size()).size());
    session.client_close();
    child_outcome out = session.finish();
    EXPECT_EQ(0, out.status);
    const std::string refusal_trace =
        "Server data: You are not authorized to access Perforce as this user.\n\n"
        "Server func: client-OutputError\n"
        "Server func: release\n";
    EXPECT_EQ(
        "User authorization failed.  Ignoring original request.\n"
        "Client user: bob\n"
        "Client func: user-help\n"
        "Client v: a\n" +
            refusal_trace +
            "Server func: client-OutputInfo\n"
            "Server data: info\n"
            "Server func: release\n"
            "Client func: release2\n"
            "Client func: release2\n"
            "Client user: bob\n"
            "Client func: user-files\n" +
            refusal_trace,
        out.err);
}

}  // namespace
