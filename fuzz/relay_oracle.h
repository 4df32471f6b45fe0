// What a relay session may deliver to each side, judged from the two input streams alone.
// The filter serves whichever side is ready, so how far each stream got before the session
// ended depends on timing; the oracle accepts every outcome that some timing could produce
// and nothing else, and demands what every timing must give:
// - The two directions do not wait for each other: while one peer holds its reading, what
//   the other peer sent and the filter must pass on reaches it (judge_standstill).
// - The end of the client's stream is passed on to the server, whose answers are relayed
//   until its own stream ends: once the filter has passed a client frame on, the client gets
//   every whole frame the server sent, unless a peer hung up, a request was refused or the
//   filter ended as fatal.
// - The end of the server's stream ends the session once the client has what was read for it.
//   What the filter had not yet written to the server is dropped there, never a part of a
//   frame: a server that ends its stream only once its input has ended gets every frame.
// - A client that has gone ends the session as far as the filter gets without waiting.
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
// the observer was told, and how the session went.
struct session {
    std::string to_server;
    std::string to_client;
    bool fatal = false;
    bool server_hung_up = false;
    bool client_hung_up = false;
    std::vector<observed_refusal> observed;
    // The server ended its stream before its own input had ended: the filter may have stopped
    // reading the client, and dropped what it had not yet written to the server.
    bool server_ended_first = false;
    // The client ended its stream only once the relay had read the server's whole stream:
    // whatever the relay does at the client's end, it has every server frame by then.
    bool client_ended_last = false;
    // What judge_standstill found owed while a peer held its reading, when the filter did
    // not move it within the peers' bound; empty when it always did.
    std::string standstill;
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
// relayed in order; all of them (whole ones) when every_answer is due. A fatal end needs a
// malformed client frame that the relay reached.
inline std::string judge_unrefused(const std::vector<frame>& at_client, size_t relayed_max,
                                   bool fatal, bool fatal_possible, size_t every_answer) {
    if (relayed_max != at_client.size()) {
        return "client frame " + std::to_string(relayed_max) +
               " is not the server's frame relayed in order";
    }
    if (fatal && !fatal_possible) {
        return "the filter ended as fatal without a malformed client frame to end on";
    }
    if (relayed_max < every_answer) {
        return "the client got " + std::to_string(relayed_max) + " of the server's " +
               std::to_string(every_answer) +
               " whole frames: the session ended before the server's stream did";
    }
    return {};
}

// How many frames of a stream are whole: all but a last one cut short.
inline size_t whole_count(const std::vector<frame>& frames) {
    return !frames.empty() && !frames.back().whole ? frames.size() - 1 : frames.size();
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

// Whether the server may have received a frame cut short: it hung up, or the client has gone
// (the filter then writes only what the server takes at once).
inline bool server_may_be_cut(const session& got) {
    return got.server_hung_up || got.client_hung_up;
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
        return got.server_ended_first
                   ? "a frame cut short reached the server, which had ended its stream: the "
                     "filter dropped the rest of a frame it had begun to write"
                   : "a frame cut short reached the server";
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
    // Unless the server's end (or a hang-up) stopped it, the filter reads the client's stream
    // to its end or to the frame it stops at, and writes what it passes on before it passes on
    // the end: the server gets every frame up to there, and the frame there refuses or ends
    // the session as fatal.
    const bool read_to_the_end = !got.server_hung_up && !got.server_ended_first;
    if (read_to_the_end && refusal_possible) {
        if (rewritten) {
            return "the server did not get the refused request rewritten to user-help";
        }
        std::string as_refused = judge_refused(cf, stop, sf, at_client, relayed_max, 0, got.fatal);
        return as_refused.empty() ? as_refused
                                  : "the refusal of a request without func: " + as_refused;
    }
    if (read_to_the_end && passed != stop) {
        return "the server did not get every client frame before the session ended";
    }
    if (read_to_the_end && got.fatal != relay_fatal_possible) {
        return got.fatal ? "the filter ended as fatal on well-formed frames"
                         : "the filter read a malformed client frame and went on";
    }
    // Once a client frame has been passed on, the filter relays the server's stream to its
    // end, unless it ends as fatal; and what it has read before the client's end reaches the
    // client in any case.
    const size_t every_answer =
        !got.fatal && !got.server_hung_up && (stop > 0 || got.client_ended_last) ? whole_count(sf)
                                                                                 : 0;
    std::string unrefused = judge_unrefused(
        at_client, relayed_max, got.fatal,
        relay_fatal_possible && (got.server_hung_up || passed == stop), every_answer);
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

// A moment at which the peers stood still while one of them held its reading: whether each
// holds it, has begun to send its stream, and (for the server) has begun to end it, whether a
// peer is to hang up in this session, and what each has received so far.
struct standstill {
    bool client_holds = false;
    bool server_holds = false;
    bool client_started = false;
    bool server_started = false;
    bool server_ending = false;
    bool hang_ups = false;
    std::string_view to_server;
    std::string_view to_client;
};

// What the filter still owes a peer at a standstill, or an empty text. While one peer holds
// its reading, the other direction goes on: the filter reads a side while nothing read from it
// waits, and writes to a side that reads. So once the server has begun to send while it holds
// its reading, the client has every whole frame of the server's stream; once the client has
// begun to send while it holds its reading, the server has every client frame before the first
// one the filter does not pass on. Nothing is owed where the session may have stopped that
// direction: after the end of the server's stream (the client is read no more), a refusal
// (the server's frames are not relayed), a malformed client frame (nothing is read after it),
// a client whose input ends before a frame was passed on (the session ends), or a hang-up.
inline std::string judge_standstill(std::string_view client_stream, std::string_view server_stream,
                                    std::string_view user, const standstill& s) {
    if (s.client_holds == s.server_holds || s.hang_ups) {
        return {};
    }
    const std::vector<frame> cf = split(client_stream);
    const size_t stop = first_not_passed(cf, user);
    if (s.client_holds) {
        if (!s.client_started || s.server_ending) {
            return {};
        }
        const std::vector<frame> at_server = *received_frames(s.to_server, true);
        const size_t passed = passed_on(at_server, cf, stop);
        if (passed < stop) {
            return "the client's frames stood still while the client held its reading: the "
                   "server has " +
                   std::to_string(passed) + " of the " + std::to_string(stop) +
                   " the filter passes on";
        }
        return {};
    }
    const bool stops_there =
        stop < cf.size() && judge_client_frame(cf[stop], user) != verdict::cut_short;
    if (!s.server_started || stop == 0 || stops_there) {
        return {};
    }
    const std::vector<frame> sf = split(server_stream);
    const std::vector<frame> at_client = *received_frames(s.to_client, true);
    const size_t relayed = passed_on(at_client, sf, sf.size());
    if (relayed < whole_count(sf)) {
        return "the server's frames stood still while the server held its reading: the "
               "client has " +
               std::to_string(relayed) + " of its " + std::to_string(whole_count(sf)) +
               " whole frames";
    }
    return {};
}

// Compares a session with the streams it was given; an empty result means it is a possible
// outcome, otherwise the text says what went wrong.
inline std::string judge(std::string_view client_stream, std::string_view server_stream,
                         std::string_view user, const session& got) {
    if (!got.standstill.empty()) {
        return got.standstill;
    }
    std::string wrong = judge_streams(client_stream, server_stream, user, got);
    return wrong.empty() ? judge_observer(client_stream, server_stream, user, got) : wrong;
}

}  // namespace relay_oracle
