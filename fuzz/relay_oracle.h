// What a relay session may deliver to each side, judged from the two input streams alone.
// The filter serves whichever side is ready, so how far each stream got before the session
// ended depends on timing; the oracle accepts every outcome that some timing could produce
// and nothing else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire_model.h"

namespace relay_oracle {

using namespace wire_model;

// What the relay told its observer of a refusal: the claimed user and the func, if any.
struct observed_refusal {
    std::string claimed;
    std::optional<std::string> func;
    bool operator==(const observed_refusal&) const = default;
};

// What the two peers received, whether the filter ended by its fatal path, which peers
// hung up (stopped reading at some point, so that what they received is only a prefix), what
// the observer was told, and whether the filter's waits to write to the server end when the
// client hangs up (then the frame being written when it did may reach the server cut short).
struct session {
    std::string to_server;
    std::string to_client;
    bool fatal = false;
    bool server_hung_up = false;
    bool client_hung_up = false;
    std::vector<observed_refusal> observed;
    bool server_waits_watch_client = false;
    // The peers took turns (each sent only once the filter had read the other's stream, and
    // ended only once it had read its own), neither hung up and neither stream ends inside a
    // frame: the filter then reads every frame of both before it ends, and writes what it
    // relays before it waits again, so that every frame it passes on reaches its peer.
    bool complete = false;
};

enum class verdict { passes, refused, malformed, cut_short };

// How the filter must treat one client frame: passed on (no user, or the configured one),
// refused (another first user), fatal (malformed payload), or the stream's cut-short end.
inline verdict judge_client_frame(const frame& f, std::string_view user) {
    if (!f.whole) {
        return verdict::cut_short;
    }
    std::optional<message> m = decode(f.payload());
    if (!m) {
        return verdict::malformed;
    }
    const entry* u = first(*m, "user");
    return u == nullptr || u->value == user ? verdict::passes : verdict::refused;
}

// The first client frame the relay does not pass on (all of them when it passes every one).
inline size_t first_not_passed(const std::vector<frame>& cf, std::string_view user) {
    size_t stop = 0;
    while (stop < cf.size() && judge_client_frame(cf[stop], user) == verdict::passes) {
        ++stop;
    }
    return stop;
}

// The request the server gets in place of a refused one: the first func becomes user-help.
// A request without a func is not sent at all.
inline std::optional<std::string> rewritten_request(const frame& f) {
    const message m = *decode(f.payload());
    if (first(m, "func") == nullptr) {
        return std::nullopt;
    }
    return frame_of(rewritten(m));
}

// The client's side of a session without a refusal: a prefix of the server's whole frames,
// relayed in order. A fatal end needs a malformed client frame that the relay reached.
inline std::string judge_unrefused(const std::vector<frame>& at_client, size_t relayed_max,
                                   bool fatal, bool fatal_possible) {
    if (relayed_max != at_client.size()) {
        return "client frame " + std::to_string(relayed_max) +
               " is not the server's frame relayed in order";
    }
    if (fatal && !fatal_possible) {
        return "the filter ended as fatal without a malformed client frame to end on";
    }
    return {};
}

// The client's side of a session with a refusal of client frame stop: a prefix of the
// server's whole frames, then the two refusal messages once, and again for each later request
// that the drain reads; and no more release2 answers than the drain read releases.
inline std::string judge_refused(const std::vector<frame>& cf, size_t stop,
                                 const std::vector<frame>& sf, const std::vector<frame>& at_client,
                                 size_t relayed_max, size_t release2_answers, bool fatal) {
    // The drain reads the client's frames after the refused one, in order, until an empty
    // frame, the end of the stream or a malformed frame (fatal).
    size_t requests = 0;
    bool drain_client_fatal = false;
    for (size_t i = stop + 1; i < cf.size() && cf[i].whole; ++i) {
        std::optional<message> m = decode(cf[i].payload());
        if (!m) {
            drain_client_fatal = true;
            break;
        }
        if (m->empty()) {
            break;
        }
        if (first(*m, "user") != nullptr) {
            ++requests;
        }
    }
    size_t pairs_max = 0;
    while (2 * (pairs_max + 1) <= at_client.size() &&
           at_client[at_client.size() - 2 * pairs_max - 2].wire == refusal_error_frame() &&
           at_client[at_client.size() - 2 * pairs_max - 1].wire == refusal_release_frame()) {
        ++pairs_max;
    }
    // Find the split between relayed server frames and refusal messages; the smallest
    // relayed count leaves the most server frames to the drain.
    const size_t expected = 1 + requests;
    size_t repeats = 0;
    for (size_t t = std::min(expected, pairs_max); t >= 1; --t) {
        if (at_client.size() - 2 * t <= relayed_max) {
            repeats = t;
            break;
        }
    }
    if (repeats == 0) {
        return "the client did not get exactly the server's frames, then the refusal messages";
    }
    const size_t relayed = at_client.size() - 2 * repeats;

    // The server frames the drain may have read: from the first one not relayed, up to a
    // malformed one (fatal) or the stream's end.
    size_t releases = 0;
    bool drain_server_fatal = false;
    for (size_t i = relayed; i < sf.size() && sf[i].whole; ++i) {
        std::optional<message> m = decode(sf[i].payload());
        if (!m) {
            drain_server_fatal = true;
            break;
        }
        const entry* func = first(*m, "func");
        if (func != nullptr && counts_as_release(func->value)) {
            ++releases;
        }
    }
    if (release2_answers > releases) {
        return "more release2 answers than server releases";
    }
    if (!fatal) {
        if (drain_client_fatal) {
            return "the drain read past a malformed client frame";
        }
        if (repeats != expected) {
            return "the refusal messages were not repeated once for each later request (got " +
                   std::to_string(repeats) + ", expected " + std::to_string(expected) + ")";
        }
        return {};
    }
    if (!drain_client_fatal && !drain_server_fatal) {
        return "the drain ended as fatal without a malformed frame to end on";
    }
    if (!drain_server_fatal && repeats != expected) {
        return "the drain ended on the client's malformed frame before answering every request";
    }
    return {};
}

// The frames a peer received. One that hung up may have stopped reading inside a frame: that
// frame is left out. Nothing when a frame cut short reached a peer that did not hang up.
inline std::optional<std::vector<frame>> received_frames(std::string_view stream, bool hung_up) {
    std::vector<frame> frames = split(stream);
    if (!frames.empty() && !frames.back().whole) {
        if (!hung_up) {
            return std::nullopt;
        }
        frames.pop_back();
    }
    return frames;
}

// Whether a relay that a hung-up client may have stopped anywhere can have ended as fatal:
// only on a malformed frame it could have read, the client's first one not passed on, or,
// after a refusal, a whole frame of either side that the drain reads.
inline bool fatal_possible_after_hang_up(const std::vector<frame>& cf, size_t stop,
                                         const std::vector<frame>& sf, bool relay_fatal_possible,
                                         bool refusal_possible) {
    if (relay_fatal_possible) {
        return true;
    }
    if (!refusal_possible) {
        return false;
    }
    auto malformed = [](const frame& f) { return f.whole && !decode(f.payload()); };
    return std::any_of(cf.begin() + static_cast<std::ptrdiff_t>(stop) + 1, cf.end(), malformed) ||
           std::any_of(sf.begin(), sf.end(), malformed);
}

// The frames of a client that hung up: a prefix of the server's frames relayed in order, then,
// only when a refusal can have been, refusal messages (error, release, error, ...) cut anywhere.
inline std::string judge_hung_up_client(const std::vector<frame>& at_client, size_t relayed_max,
                                        bool refusal_possible) {
    if (relayed_max == at_client.size()) {
        return {};
    }
    auto rest_is_refusal = [&](size_t from) {
        for (size_t j = from; j < at_client.size(); ++j) {
            const std::string& want =
                (j - from) % 2 == 0 ? refusal_error_frame() : refusal_release_frame();
            if (at_client[j].wire != want) {
                return false;
            }
        }
        return true;
    };
    for (size_t from = 0; refusal_possible && from <= relayed_max; ++from) {
        if (rest_is_refusal(from)) {
            return {};
        }
    }
    return "client frame " + std::to_string(relayed_max) +
           " is neither the server's frame relayed in order nor a refusal message";
}

// Whether the server may have received a frame cut short: it hung up, or the client hung up
// while the filter waited to write to the server.
inline bool server_may_be_cut(const session& got) {
    return got.server_hung_up || (got.server_waits_watch_client && got.client_hung_up);
}

// How many of the frames a peer got are the other peer's whole frames passed on in order,
// the check byte set (at most limit of them).
inline size_t passed_on(const std::vector<frame>& got, const std::vector<frame>& sent,
                        size_t limit) {
    size_t n = 0;
    while (n < got.size() && n < sent.size() && n < limit && sent[n].whole &&
           got[n].wire == with_check_byte(sent[n].wire)) {
        ++n;
    }
    return n;
}

// The streams of a session against what the peers got: an empty result means it is a
// possible outcome, otherwise the text says what went wrong.
inline std::string judge_streams(std::string_view client_stream, std::string_view server_stream,
                                 std::string_view user, const session& got) {
    const std::vector<frame> cf = split(client_stream);
    const std::vector<frame> sf = split(server_stream);

    // The client frames the relay passes on, up to the first one it must stop at.
    const size_t stop = first_not_passed(cf, user);
    const bool refusal_possible =
        stop < cf.size() && judge_client_frame(cf[stop], user) == verdict::refused;
    const bool relay_fatal_possible =
        stop < cf.size() && judge_client_frame(cf[stop], user) == verdict::malformed;
    const std::optional<std::string> rewritten =
        refusal_possible ? rewritten_request(cf[stop]) : std::nullopt;

    // What the server got: a prefix of those frames, then maybe the refused request rewritten
    // (when it has a func) and release2 answers, all of them whole.
    const std::optional<std::vector<frame>> server_frames =
        received_frames(got.to_server, server_may_be_cut(got));
    if (!server_frames) {
        return "a frame cut short reached the server";
    }
    const std::vector<frame>& at_server = *server_frames;
    const size_t passed = passed_on(at_server, cf, stop);
    bool refused = false;
    size_t release2_answers = 0;
    if (passed < at_server.size()) {
        if (passed != stop || !refusal_possible) {
            return "server frame " + std::to_string(passed) +
                   " is not the client's frame passed on in order";
        }
        size_t next = passed;
        if (rewritten) {
            if (at_server[next].wire != *rewritten) {
                return "the server did not get the refused request rewritten to user-help";
            }
            ++next;
        }
        refused = true;
        for (size_t i = next; i < at_server.size(); ++i) {
            if (at_server[i].wire != release2_frame()) {
                return "after the refusal the server got something other than release2";
            }
            ++release2_answers;
        }
    }
    // A refused request without a func leaves the server nothing to show for it: when it got
    // no release2 either, the session may have refused or ended before reading that request.
    // A server that hung up may have stopped reading before any of it.
    const bool refusal_unseen =
        !refused && refusal_possible && (server_may_be_cut(got) || (!rewritten && passed == stop));

    // What the client got: a prefix of the server's whole frames, then (after a refusal) the
    // refusal messages.
    const std::optional<std::vector<frame>> client_frames =
        received_frames(got.to_client, got.client_hung_up);
    if (!client_frames) {
        return "a frame cut short reached the client";
    }
    const std::vector<frame>& at_client = *client_frames;
    const size_t relayed_max = passed_on(at_client, sf, sf.size());
    if (got.client_hung_up) {
        // A failed write to the client ends the relay: the drain may have stopped anywhere.
        if (got.fatal && !fatal_possible_after_hang_up(cf, stop, sf, relay_fatal_possible,
                                                       refused || refusal_unseen)) {
            return "the filter ended as fatal without a malformed frame it could have read";
        }
        return judge_hung_up_client(at_client, relayed_max, refused || refusal_unseen);
    }
    if (refused) {
        return judge_refused(cf, stop, sf, at_client, relayed_max, release2_answers, got.fatal);
    }
    if (got.complete && !refusal_possible) {
        if (passed != stop) {
            return "the server did not get every client frame before the session ended";
        }
        if (got.fatal != relay_fatal_possible) {
            return got.fatal ? "the filter ended as fatal on well-formed frames"
                             : "the filter read a malformed client frame and went on";
        }
        if (!got.fatal && relayed_max != sf.size()) {
            return "the client did not get every server frame before the session ended";
        }
    }
    std::string unrefused =
        judge_unrefused(at_client, relayed_max, got.fatal,
                        relay_fatal_possible && (got.server_hung_up || passed == stop));
    if (unrefused.empty() || !refusal_unseen) {
        return unrefused;
    }
    std::string as_refused = judge_refused(cf, stop, sf, at_client, relayed_max, 0, got.fatal);
    if (as_refused.empty()) {
        return {};
    }
    return unrefused + "; read as a refusal of a request without func: " + as_refused;
}

// What the observer was told, against the streams and what the peers got (which judge_streams
// has found possible): at most one call, only for the client's first request that is not passed
// on when the relay refuses it, with that request's first user and first func (none when it
// has none); and a call whenever anything of a refusal reached a peer (the observer is told
// before anything of it is written).
inline std::string judge_observer(std::string_view client_stream, std::string_view server_stream,
                                  std::string_view user, const session& got) {
    if (got.observed.size() > 1) {
        return "the observer was told of " + std::to_string(got.observed.size()) + " refusals";
    }
    const std::vector<frame> cf = split(client_stream);
    const size_t stop = first_not_passed(cf, user);
    const bool refusal_possible =
        stop < cf.size() && judge_client_frame(cf[stop], user) == verdict::refused;
    if (!got.observed.empty()) {
        if (!refusal_possible) {
            return "the observer was told of a refusal where the relay cannot refuse";
        }
        const message m = *decode(cf[stop].payload());
        const entry* func = first(m, "func");
        const observed_refusal want{first(m, "user")->value,
                                    func != nullptr ? std::optional(func->value) : std::nullopt};
        if (got.observed.front() != want) {
            return "the observer was not told the refused request's user and func";
        }
        return {};
    }
    // No call: nothing but frames passed on may have reached either peer.
    const std::vector<frame> at_server = *received_frames(got.to_server, server_may_be_cut(got));
    const std::vector<frame> at_client = *received_frames(got.to_client, got.client_hung_up);
    const std::vector<frame> sf = split(server_stream);
    if (passed_on(at_server, cf, stop) < at_server.size() ||
        passed_on(at_client, sf, sf.size()) < at_client.size()) {
        return "a refusal reached a peer without the observer being told";
    }
    return {};
}

// Compares a session with the streams it was given; an empty result means it is a possible
// outcome, otherwise the text says what went wrong.
inline std::string judge(std::string_view client_stream, std::string_view server_stream,
                         std::string_view user, const session& got) {
    std::string wrong = judge_streams(client_stream, server_stream, user, got);
    return wrong.empty() ? judge_observer(client_stream, server_stream, user, got) : wrong;
}

}  // namespace relay_oracle
