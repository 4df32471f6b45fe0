/*
 * Carries out one connection's pipe requests and remembers what they show of the account's room,
 * which later requests are decided by. A refusal can come from the room check or from the resize
 * itself; whichever is first makes the one report.
 */
#include "base/config.h"

#include "pipes/pipe_account.h"

#include <utility>

#include "base/diag.h"
#include "pipes/pipe_system.h"

pipe_account::pipe_account(const pipe_limits& limits, std::function<void()> on_limit)
    : limits_(limits), on_limit_(std::move(on_limit)) {}

size_t pipe_account::resize(int fd, const pipe_request& request) {
    if (request.size == 0) {
        return 0;
    }
    if (request.free_pages > 0) {
        if (room_ != account_room::unasked) {
            return 0;  // asked once already
        }
        switch (ask_account_room(request.free_pages, limits_)) {
            case room_answer::granted:
                room_ = account_room::granted;
                break;
            case room_answer::refused:
                refused(account_room::no_room);
                return 0;
            case room_answer::not_asked:
                // Nothing was refused here, so the room is marked as lacking without a report.
                room_ = account_room::no_room;
                return 0;
        }
    }
    const resize_result r = resize_pipe(fd, request.size);
    if (r.outcome == resize_outcome::refused) {
        // From here pipe_size_to_ask offers no growth, only the shrinking of idle pipes.
        refused(account_room::exhausted);
    }
    return r.outcome == resize_outcome::resized ? r.size : 0;
}

void pipe_account::refused(account_room now) {
    room_ = now;
    if (reported_) {
        return;
    }
    reported_ = true;
    errmsg("%s\n", pipe_limit_message);
    if (on_limit_) {
        on_limit_();
    }
}
