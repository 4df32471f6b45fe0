// The system calls behind the pipes' sizes: a pipe's new size and why it was not taken, and
// the account's room asked of the system, which says no past the soft limit. The refusals
// are the kernel's for an unprivileged account, never for root: those cases run in a child
// that has become a user ID of its own, whose pipe pages the test fills itself.
#include "pipes/pipe_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/pipe_account_user.h"
#include "support/unit_io.h"

namespace {

using pipe_support::account_filler;
using unit_support::fd_pair;
using unit_support::make_pipe;

constexpr size_t kib = 1024;

TEST(PipeSystemTest, ResizeSaysWhyAPipeKeptItsSize) {
    fd_pair p = make_pipe();
    EXPECT_EQ(64 * kib, pipe_size_of(p.first.get()));
    resize_result r = resize_pipe(p.second.get(), 256 * kib);
    EXPECT_EQ(resize_outcome::resized, r.outcome);
    EXPECT_EQ(256 * kib, r.size);
    EXPECT_EQ(256 * kib, pipe_size_of(p.first.get())) << "both ends share the pipe";
    // A pipe shrinks only as far as what it holds: 5 pages of bytes do not go into 2.
    const std::string held(20 * kib, 'h');
    ASSERT_TRUE(fd_write_all(p.second.get(), held.data(), held.size()));
    r = resize_pipe(p.second.get(), 8 * kib);
    EXPECT_EQ(resize_outcome::busy, r.outcome);
    EXPECT_EQ(256 * kib, pipe_size_of(p.first.get()));
    EXPECT_EQ(held, unit_support::read_for(p.first.get(), held.size()));
    r = resize_pipe(p.second.get(), 8 * kib);
    EXPECT_EQ(resize_outcome::resized, r.outcome);
    EXPECT_EQ(8 * kib, r.size);
    // Not a pipe.
    fd_pair s = unit_support::make_socketpair();
    EXPECT_EQ(resize_outcome::failed, resize_pipe(s.first.get(), 8 * kib).outcome);
    EXPECT_EQ(0U, pipe_size_of(s.first.get()));
}

// The account filled to within one filler of its soft limit; then each row gives some
// fillers back and asks for a number of pages: granted within the room, refused past it, and
// the question's scratch pipes given back either way.
TEST(PipeSystemTest, AQuestionPastTheLimitSaysNo) {
    pipe_support::run_in_own_account([] {
        const size_t soft = pipe_support::soft_limit_pages();
        const size_t filler = pipe_support::filler_size();
        const pipe_limits limits = read_pipe_limits();
        if (soft == 0 || filler == 0 || soft / (filler / 4096) > 1000) {
            (void)std::fprintf(
                stderr,
                "a soft limit of %zu pages and pipes of %zu bytes: too many pipes to fill it\n",
                soft, filler);
            return pipe_support::skip_status;
        }
        const size_t filler_pages = filler / limits.page_size;
        account_filler fill(filler, 1000);
        if (!fill.full()) {
            (void)std::fprintf(stderr, "the account could not be filled\n");
            return pipe_support::skip_status;
        }
        bool failed = false;
        struct question {
            size_t released;  // fillers given back before it
            size_t pages;
            room_answer expected;
            bool room_for_a_pipe;  // a new pipe gets the default size after it
        };
        // After the fill, the room left is less than a filler's growth: one page is too many
        // (a scratch pipe is grown as a filler is). 4 fillers given back leave room for 3.9
        // to 5 more.
        const question questions[] = {
            {0, 1, room_answer::refused, false},
            {0, filler_pages, room_answer::refused, false},
            {4, 2 * filler_pages, room_answer::granted, true},
            {0, 3 * filler_pages, room_answer::granted, true},
            {0, 6 * filler_pages, room_answer::refused, true},
            {0, 2 * filler_pages + 1, room_answer::granted, true},
        };
        for (const question& q : questions) {
            fill.release(q.released);
            const room_answer got = ask_account_room(q.pages, limits);
            if (got != q.expected) {
                (void)std::fprintf(
                    stderr, "asked %zu pages after %zu given back: %d, expected %d\n", q.pages,
                    q.released, static_cast<int>(got), static_cast<int>(q.expected));
                failed = true;
            }
            // Whatever the answer, the scratch pipes are gone again: the room is as before.
            if (q.room_for_a_pipe) {
                fd_pair p = make_pipe();
                PIPE_CHILD_EXPECT(fcntl(p.first.get(), F_GETPIPE_SZ) == 65536);
            }
        }
        if (soft != pipe_support::soft_limit_pages()) {
            (void)std::fprintf(stderr, "fs.pipe-user-pages-soft changed meanwhile\n");
            return pipe_support::skip_status;
        }
        return failed ? 1 : 0;
    });
}

}  // namespace
