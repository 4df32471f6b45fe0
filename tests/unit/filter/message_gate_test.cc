// What the relay does with each message, as tables of messages in and verdicts out, without a
// descriptor: a client request passed on or refused, a server message never decoded while
// relaying, and the drain after a refusal (releases answered, requests refused again, an
// empty client message ending it); malformed messages; the counts, and the observer told of
// the first refusal alone.
#include "filter/message_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

using namespace std::string_literals;
using wire_model::encode;

byte_span bytes(const std::string& s) {
    return bytes_of(s);
}

// The verdict with the named fields set.
gate_verdict passed() {
    gate_verdict v;
    v.passed = true;
    return v;
}
gate_verdict refused(bool rewritten, bool too_large = false) {
    gate_verdict v;
    v.refused = true;
    v.rewritten = rewritten;
    v.too_large = too_large;
    return v;
}
gate_verdict traced() {
    gate_verdict v;
    v.traced = true;
    return v;
}
gate_verdict fault(payload_fault f) {
    gate_verdict v;
    v.fault = f;
    return v;
}

// A payload that is not a message: a key that no zero byte ends.
const std::string malformed = "user";

struct step {
    side from;
    std::string payload;
    gate_verdict expected;
};

struct gate_case {
    const char* name;
    std::vector<step> steps;
    uint64_t requests;
    uint64_t refusals;
    bool draining;
};

TEST(MessageGateTest, VerdictsWhileRelayingAndDraining) {
    gate_verdict release2 = traced();
    release2.release2 = true;
    gate_verdict ends = traced();
    ends.ends_drain = true;
    gate_verdict refused_again = traced();
    refused_again.refused = true;
    const std::string bob = encode({{"user", "bob"}, {"func", "user-info"}});
    const gate_case cases[] = {
        {"a server message, even malformed, is never decoded while relaying",
         {{server_side, malformed, passed()}, {server_side, "", passed()}},
         0,
         0,
         false},
        {"the configured user, and messages without a user",
         {{client_side, encode({{"func", "protocol"}}), passed()},
          {client_side, "", passed()},
          {client_side, encode({{"user", "alice"}, {"func", "user-info"}}), passed()}},
         1,
         0,
         false},
        {"every client message is checked, also after accepted ones",
         {{client_side, encode({{"user", "alice"}}), passed()}, {client_side, bob, refused(true)}},
         2,
         1,
         true},
        {"a refused request without func has nothing to rewrite",
         {{client_side, encode({{"user", "bob"}}), refused(false)}},
         1,
         1,
         true},
        {"a malformed client message while relaying",
         {{client_side, malformed, fault(payload_fault::key_not_terminated)}},
         0,
         0,
         false},
        {"the drain: releases answered, other server messages not, nothing passed on",
         {{client_side, bob, refused(true)},
          {server_side, encode({{"func", "release"}}), release2},
          {server_side, encode({{"func", "release2"}}), traced()},
          {server_side, encode({{"data", "x"}}), traced()}},
         1,
         1,
         true},
        {"the drain: a further request is refused again, whatever its user",
         {{client_side, bob, refused(true)},
          {client_side, encode({{"user", "alice"}, {"func", "user-files"}}), refused_again},
          {client_side, encode({{"func", "release2"}}), traced()},
          {client_side, "", ends}},
         2,
         2,
         true},
        {"the drain: a malformed message from either side",
         {{client_side, bob, refused(true)},
          {server_side, malformed, fault(payload_fault::key_not_terminated)},
          {client_side, encode({{"user", "x"}}).substr(0, 6),
           fault(payload_fault::no_room_for_length)}},
         1,
         1,
         true},
    };
    for (const gate_case& c : cases) {
        SCOPED_TRACE(c.name);
        message_gate gate("alice", nullptr);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const step& s = c.steps[i];
            EXPECT_EQ(s.expected, gate.judge(s.from, bytes(s.payload)));
        }
        EXPECT_EQ(c.requests, gate.counts().requests);
        EXPECT_EQ(c.refusals, gate.counts().refusals);
        EXPECT_EQ(c.draining, gate.draining());
    }
}

// The refused request's frame is the rewrite of its own bytes, which it points into.
TEST(MessageGateTest, TheRewrittenRequestIsThatOfTheRefusedOne) {
    const std::string request = encode({{"user", "bob"}, {"func", "user-files"}, {"", "//..."}});
    message_gate gate("alice", nullptr);
    ASSERT_TRUE(gate.judge(client_side, bytes(request)).rewritten);
    ASSERT_TRUE(gate.rewritten().has_value());
    std::string frame;
    for (byte_span piece : gate.rewritten()->pieces()) {
        frame.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    EXPECT_EQ(wire_model::frame_of({{"user", "bob"}, {"func", "user-help"}, {"", "//..."}}), frame);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(request.data()),
              gate.rewritten()->before.data());
}

// Whether the client has asked for anything: not before its first whole message, and not for
// a malformed one.
TEST(MessageGateTest, TheClientHasSpokenOnceAMessageOfItsWasJudged) {
    message_gate gate("alice", nullptr);
    EXPECT_FALSE(gate.client_spoke());
    (void)gate.judge(server_side, bytes(encode({{"func", "protocol"}})));
    (void)gate.judge(client_side, bytes(malformed));
    EXPECT_FALSE(gate.client_spoke());
    (void)gate.judge(client_side, bytes(encode({{"func", "protocol"}})));
    EXPECT_TRUE(gate.client_spoke());
}

// An observer that keeps what it is told.
class recording_observer final : public relay_observer {
  public:
    void first_refusal(std::string_view claimed, std::optional<std::string_view> func) override {
        told.emplace_back(std::string(claimed) + "/" + (func ? std::string(*func) : "-"));
    }
    std::vector<std::string> told;
};

// The observer hears of the first refusal alone, with the claimed user and func; the requests
// refused again in the drain are counted, not told.
TEST(MessageGateTest, TheObserverIsToldOfTheFirstRefusalAlone) {
    recording_observer observer;
    message_gate gate("alice", &observer);
    (void)gate.judge(client_side, bytes(encode({{"user", "alice"}})));
    EXPECT_TRUE(observer.told.empty());
    (void)gate.judge(client_side, bytes(encode({{"func", "user-info"}, {"user", "mallory"}})));
    (void)gate.judge(client_side, bytes(encode({{"user", "eve"}})));
    EXPECT_EQ(std::vector<std::string>{"mallory/user-info"}, observer.told);
    EXPECT_EQ(2U, gate.counts().refusals);
}

}  // namespace
