#include "base/config.h"

#include "filter/message_gate.h"

#include "base/diag.h"

// The refusal: the request goes to the server as user-help (or not at all when it has no func,
// or would be too large), the client is told, and the connection drains.
gate_verdict message_gate::refuse(byte_span request, const message_summary& summary) {
    ++counts_.requests;
    ++counts_.refusals;
    if (observer_ != nullptr) {
        observer_->first_refusal(*summary.user, summary.func);
    }
    errmsg("User authorization failed.  Ignoring original request.\n");
    draining_ = true;
    rewritten_ = rewrite_refused_request(request, summary);
    gate_verdict v;
    v.rewritten = rewritten_.has_value();
    v.too_large = !rewritten_ && summary.func;
    v.refused = true;
    return v;
}

// Draining: nothing either side sends goes on. The server's releases are answered with
// release2; a further client request is refused again; an empty client message ends the
// drain as the end of its stream does.
gate_verdict message_gate::judge_drained(side from, byte_span payload) {
    gate_verdict v;
    const message_summary summary = summarize_message(payload);
    if (summary.fault != payload_fault::none) {
        v.fault = summary.fault;
        return v;
    }
    v.traced = true;
    if (from == server_side) {
        v.release2 = asks_for_release(summary);
        return v;
    }
    if (payload.empty()) {
        v.ends_drain = true;
        return v;
    }
    // A message naming a user is a new request (a client goes on after a refused preliminary
    // one): it is answered too, so that the client is not left waiting.
    if (summary.user) {
        ++counts_.requests;
        ++counts_.refusals;
        v.refused = true;
    }
    return v;
}
