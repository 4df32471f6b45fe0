// One connection's share of its account's pipe pages: the system's limits, what the
// connection knows of the account's room (asked of the system at most once), and the one
// report of a refusal. See docs/design.md, "The pipe budget".
#pragma once
#include "base/config.h"

#include <cstddef>
#include <functional>

#include "pipes/pipe_sizing.h"

class pipe_account {
  public:
    // on_limit is called once, the first time the system refuses the connection's pipes for
    // the account's limit, after the line under --verbose.
    explicit pipe_account(const pipe_limits& limits, std::function<void()> on_limit = {});

    [[nodiscard]] const pipe_limits& limits() const { return limits_; }
    [[nodiscard]] account_room room() const { return room_; }

    // Carries out a request on fd (pipe_size_to_ask's): the account's room asked first when
    // the request says so, then the pipe's new size. Returns the new size, or 0 when the
    // pipe was left as it was; a refusal for the account's limit changes room().
    size_t resize(int fd, const pipe_request& request);

  private:
    void refused(account_room now);

    pipe_limits limits_;
    std::function<void()> on_limit_;
    account_room room_ = account_room::unasked;
    bool reported_ = false;
};

// The line under --verbose, without its newline.
inline constexpr const char* pipe_limit_message =
    "Pipes not grown: the account has no room under fs.pipe-user-pages-soft";
