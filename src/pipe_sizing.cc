#include "config.h"

#include "pipe_sizing.h"

#include <algorithm>
#include <bit>

pipe_request pipe_size_to_ask(uint64_t bytes_moved, size_t current_size,
                              const pipe_limits& limits) {
    if (current_size == 0 || bytes_moved < busy_pipe_bytes || limits.page_size == 0) {
        return {};
    }
    // The system rounds a size up to a power of two pages: ask for one that stays within both
    // bounds once rounded.
    const size_t target = std::bit_floor(std::min(pipe_size_bound, limits.max_size));
    if (target <= current_size || target < limits.page_size) {
        return {};
    }
    if (limits.soft_pages == 0) {
        return {target, 0};
    }
    const size_t added_pages = (target - current_size) / limits.page_size;
    const size_t free_pages = added_pages + limits.soft_pages / reserve_divisor;
    if (free_pages >= limits.soft_pages) {
        return {};  // a limit this small leaves no room for a larger pipe
    }
    return {target, free_pages};
}
