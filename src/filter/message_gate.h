// What the relay does with each whole message, decided from its bytes and from what came before
// on the connection: a client request checked, then passed on or refused; after a refusal the
// drain, in which nothing is passed on, the server's releases are answered, further requests
// are refused again and an empty client message ends it. Server messages are decoded only in
// the drain. Makes no system call but the refusal's diagnostic.
#pragma once
#include "base/config.h"

#include <optional>
#include <string_view>

#include "filter/policy.h"
#include "filter/relay.h"
#include "filter/sides.h"
#include "filter/wire.h"

// What to do with one message.
struct gate_verdict {
    // A malformed message: the process ends once what came before it has been written, with
    // nothing of it sent; nothing else of the verdict holds.
    payload_fault fault = payload_fault::none;
    // Traced under its side's label (a message that the drain reads).
    bool traced = false;
    // Passed on to the other side as it came (its check byte set); nothing else of the
    // verdict holds.
    bool passed = false;
    // The refused request goes to the server as message_gate::rewritten() gives it, or, when
    // its new value would take it past what a length word announces, nothing of it does.
    bool rewritten = false;
    bool too_large = false;
    // The client is told it is refused: the not-authorized error, then release.
    bool refused = false;
    // The server's release is answered with release2.
    bool release2 = false;
    // The client's empty message in the drain: the drain ends as at the end of its input.
    bool ends_drain = false;

    friend bool operator==(const gate_verdict&, const gate_verdict&) = default;
};

class message_gate {
  public:
    // user: the only user the client may act as. The observer, if any, is told of the first
    // refusal before anything of it is written.
    message_gate(std::string_view user, relay_observer* observer)
        : user_(user), observer_(observer) {}

    // Judges one whole message from a side. The verdict of a refusal says under --verbose
    // "User authorization failed.  Ignoring original request." first. (Inline: the relay
    // judges every frame, and a frame passed on costs no more than its walk.)
    gate_verdict judge(side from, byte_span payload) {
        if (draining_) {
            return judge_drained(from, payload);
        }
        // Relaying: a client message is checked before anything of it goes on; a server
        // message is never decoded.
        gate_verdict v;
        if (from == server_side) {
            v.passed = true;
            return v;
        }
        const message_summary summary = summarize_message(payload);
        if (summary.fault != payload_fault::none) {
            v.fault = summary.fault;
            return v;
        }
        client_spoke_ = true;
        const user_verdict user = check_user(summary, user_);
        if (user == user_verdict::refused) {
            return refuse(payload, summary);
        }
        if (user == user_verdict::accepted) {
            ++counts_.requests;
        }
        v.passed = true;
        return v;
    }

    // Whether a request has been refused: the connection drains.
    [[nodiscard]] bool draining() const { return draining_; }
    // Whether the client has sent a message that was passed on or refused: it may wait for
    // answers.
    [[nodiscard]] bool client_spoke() const { return client_spoke_; }
    // The frame of the refused request, once a verdict has said so: its pieces point into the
    // request's payload, which must stay where it is until they have been written.
    [[nodiscard]] const std::optional<rewritten_request>& rewritten() const { return rewritten_; }
    // The requests and refusals counted so far.
    [[nodiscard]] relay_counts counts() const { return counts_; }

  private:
    gate_verdict refuse(byte_span request, const message_summary& summary);
    gate_verdict judge_drained(side from, byte_span payload);

    std::string_view user_;
    relay_observer* observer_;
    relay_counts counts_;
    bool draining_ = false;
    bool client_spoke_ = false;
    std::optional<rewritten_request> rewritten_;
};
