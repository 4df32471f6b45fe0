#include "base/config.h"

#include "pipes/pipe_sizing.h"

#include <algorithm>
#include <bit>

namespace {

// The size a pipe grows to: the system rounds a size up to a power of two pages, so the one
// asked for stays within both bounds once rounded; 0 when that is not even a page.
size_t growth_target(const pipe_limits& limits) {
    const size_t target = std::bit_floor(std::min(pipe_size_bound, limits.max_size));
    return target < limits.page_size ? 0 : target;
}

}  // namespace

pipe_request pipe_size_to_ask(const pipe_state& pipe, account_room room,
                              const pipe_limits& limits) {
    if (pipe.size == 0 || limits.page_size == 0) {
        return {};
    }
    const size_t target = growth_target(limits);
    if (pipe.idle >= idle_pipe_after) {
        // Only what can be had again is given back: a pipe made larger than the filter may
        // ask (by a privileged wrapper) keeps its size.
        const size_t idle_size = idle_pipe_pages * limits.page_size;
        if (pipe.size > idle_size && pipe.size <= target) {
            return {idle_size, 0};
        }
        return {};
    }
    if (!pipe.ran_full || room == account_room::exhausted) {
        return {};
    }
    // A pipe given back while idle first grows to what it had at start (the pages a new pipe
    // of the account would take), so that a short exchange after an idle spell takes no more;
    // only traffic that fills it then grows it past that.
    const size_t start_size = std::min(pipe.start_size, target);
    if (pipe.size < start_size) {
        return {start_size, 0};
    }
    if (pipe.size >= target || room == account_room::no_room) {
        return {};
    }
    if (room == account_room::granted || limits.soft_pages == 0) {
        return {target, 0};
    }
    const size_t added_pages = (target - pipe.size) / limits.page_size;
    const size_t free_pages = added_pages + limits.soft_pages / reserve_divisor;
    if (free_pages >= limits.soft_pages) {
        return {};  // a limit this small leaves no room for a larger pipe
    }
    return {target, free_pages};
}

bool read_filled_pipe(size_t bytes_read, size_t pipe_size) {
    return pipe_size > 0 && bytes_read >= pipe_size / 2;
}
