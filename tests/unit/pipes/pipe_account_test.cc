// A connection's share of the account's pipe pages: the account's room asked at most once,
// a refusal never followed by another question, and said once. The kernel refuses pipe pages
// only to an unprivileged account: each case runs in a child that has become a user ID of
// its own (the machine's other accounts untouched), whose pipe pages it fills itself.
#include "pipes/pipe_account.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/diag.h"
#include "pipes/pipe_system.h"
#include "pipes/sized_pipe_stream.h"
#include "support/pipe_account_user.h"
#include "support/unit_io.h"

namespace {

using pipe_support::account_filler;
using std::chrono::milliseconds;
using unit_support::fd_pair;
using unit_support::make_pipe;

constexpr size_t kib = 1024;
constexpr size_t default_size = 64 * kib;
constexpr size_t idle_size = 8 * kib;

// The account filled to within one filler's growth of its soft limit, then `released` fillers
// given back: room for about that many fillers more. Holds the fillers it has not given back.
struct filled_account {
    explicit filled_account(size_t released)
        : filler(pipe_support::filler_size()), fill(filler == 0 ? 0 : filler, 1000) {
        fill.release(released);
    }
    [[nodiscard]] bool ready() const { return filler == (size_t{1} << 20) && fill.full(); }
    size_t filler;
    account_filler fill;
};

int skip(const char* why) {
    (void)std::fprintf(stderr, "%s\n", why);
    return pipe_support::skip_status;
}

// The stable part of a body: the limits as the kernel has them, and a reserve larger than
// the room the fill leaves (4 fillers, about 1,024 pages), as the default limit's is.
bool usable(const pipe_limits& limits) {
    return limits.soft_pages >= 16384 && limits.soft_pages <= size_t{256000} &&
           limits.max_size >= (size_t{1} << 20) && limits.page_size == 4096;
}

// The account's room asked once and refused (the reserve is not there, though the growth
// alone would fit): the pipe keeps its size; given back while idle, it grows again to its
// start size, as the rule says, and never past it, even once the account has room again;
// the refusal is said once, on standard error and to the observer.
TEST(PipeAccountTest, ARefusedQuestionIsNeverAskedAgain) {
    pipe_support::run_in_own_account([] {
        const pipe_limits limits = read_pipe_limits();
        if (!usable(limits)) {
            return skip(
                "a soft limit outside 16,384 to 256,000 pages, or pipe-max-size below 1 MiB");
        }
        filled_account account(4);
        if (!account.ready()) {
            return skip("the account could not be filled with 1 MiB pipes");
        }
        bool failed = false;
        verbose = true;
        unit_support::stderr_capture said;
        int reported = 0;
        pipe_account pipes(limits, [&reported] { ++reported; });
        fd_pair p = make_pipe();
        sized_pipe pipe(p.second.get(), pipes);
        pipe.read(default_size);
        PIPE_CHILD_EXPECT(pipes.room() == account_room::no_room);
        PIPE_CHILD_EXPECT(pipe.size() == default_size);
        PIPE_CHILD_EXPECT(fcntl(p.first.get(), F_GETPIPE_SZ) == static_cast<int>(default_size));
        pipe.idle(milliseconds(1000));
        PIPE_CHILD_EXPECT(pipe.size() == idle_size);
        pipe.read(idle_size);
        PIPE_CHILD_EXPECT(pipe.size() == default_size);
        account.fill.release(1000);
        pipe.read(default_size);
        PIPE_CHILD_EXPECT(pipe.size() == default_size);
        fd_pair other = make_pipe();
        sized_pipe second(other.first.get(), pipes);
        second.write_cut_short();
        PIPE_CHILD_EXPECT(second.size() == default_size);
        // The account filled to its last pages: given back, the second pipe's growth to its
        // start size is refused by the system; that is not said again.
        second.idle(milliseconds(1000));
        PIPE_CHILD_EXPECT(second.size() == idle_size);
        account_filler large(account.filler, 1000);
        account_filler to_the_page(default_size, 1000);
        PIPE_CHILD_EXPECT(to_the_page.full());
        second.write_cut_short();
        PIPE_CHILD_EXPECT(second.size() == idle_size);
        PIPE_CHILD_EXPECT(pipes.room() == account_room::exhausted);
        PIPE_CHILD_EXPECT(reported == 1);
        const std::string text = said.text();
        PIPE_CHILD_EXPECT(text == std::string(pipe_limit_message) + "\n");
        if (failed) {
            (void)std::fprintf(stderr, "said: [%s]\n", text.c_str());
        }
        return failed ? 1 : 0;
    });
}

// A growth the system itself refuses (no soft limit known to the filter, so none asked): no
// pipe of the connection is grown again, not even back to its start size once given back,
// however much room comes; said once.
TEST(PipeAccountTest, APipeTheSystemRefusedIsNeverAskedAgain) {
    pipe_support::run_in_own_account([] {
        pipe_limits limits = read_pipe_limits();
        if (!usable(limits)) {
            return skip(
                "a soft limit outside 16,384 to 256,000 pages, or pipe-max-size below 1 MiB");
        }
        limits.soft_pages = 0;
        fd_pair p = make_pipe();  // made while the account has room: of the default size
        filled_account account(0);
        if (!account.ready()) {
            return skip("the account could not be filled with 1 MiB pipes");
        }
        bool failed = false;
        verbose = true;
        unit_support::stderr_capture said;
        int reported = 0;
        pipe_account pipes(limits, [&reported] { ++reported; });
        sized_pipe pipe(p.first.get(), pipes);
        pipe.read(default_size);
        PIPE_CHILD_EXPECT(pipes.room() == account_room::exhausted);
        PIPE_CHILD_EXPECT(pipe.size() == default_size);
        pipe.idle(milliseconds(1000));
        PIPE_CHILD_EXPECT(pipe.size() == idle_size);
        account.fill.release(1000);
        pipe.read(idle_size);
        PIPE_CHILD_EXPECT(pipe.size() == idle_size);
        PIPE_CHILD_EXPECT(fcntl(p.first.get(), F_GETPIPE_SZ) == static_cast<int>(idle_size));
        fd_pair other = make_pipe();
        sized_pipe second(other.second.get(), pipes);
        second.write_cut_short();
        PIPE_CHILD_EXPECT(second.size() == default_size);
        PIPE_CHILD_EXPECT(reported == 1);
        const std::string text = said.text();
        PIPE_CHILD_EXPECT(text == std::string(pipe_limit_message) + "\n");
        if (failed) {
            (void)std::fprintf(stderr, "said: [%s]\n", text.c_str());
        }
        return failed ? 1 : 0;
    });
}

// Granted once, later growths are made without asking again: with room for the growth but
// not for the reserve, a second pipe still grows; nothing is said.
TEST(PipeAccountTest, GrantedOnceGrowsWithoutAskingAgain) {
    pipe_support::run_in_own_account([] {
        const pipe_limits limits = read_pipe_limits();
        if (!usable(limits)) {
            return skip(
                "a soft limit outside 16,384 to 256,000 pages, or pipe-max-size below 1 MiB");
        }
        bool failed = false;
        verbose = true;
        unit_support::stderr_capture said;
        int reported = 0;
        pipe_account pipes(limits, [&reported] { ++reported; });
        fd_pair first = make_pipe();
        sized_pipe grown(first.second.get(), pipes);
        grown.write_cut_short();
        PIPE_CHILD_EXPECT(pipes.room() == account_room::granted);
        PIPE_CHILD_EXPECT(grown.size() == (size_t{1} << 20));
        filled_account account(4);
        if (!account.ready()) {
            return skip("the account could not be filled with 1 MiB pipes");
        }
        fd_pair p = make_pipe();
        sized_pipe pipe(p.first.get(), pipes);
        pipe.read(default_size / 2);
        PIPE_CHILD_EXPECT(pipe.size() == (size_t{1} << 20));
        PIPE_CHILD_EXPECT(reported == 0);
        PIPE_CHILD_EXPECT(said.text().empty());
        return failed ? 1 : 0;
    });
}

}  // namespace
