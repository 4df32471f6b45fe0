// The start-up steps whose effect a test can see without a peer: a failed allocation ends the
// process through fatal, with the system's convention.
#include "base/config.h"

#include "base/startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <new>

#include "base/diag.h"
#include "support/build_kind.h"
#include "unit/support/unit_expect.h"

namespace {

using unit_support::exactly;

// Caps this process's address space at 256 MiB, so that a large allocation fails.
void limit_address_space() {
    const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
    (void)setrlimit(RLIMIT_AS, &limit);
}

void* volatile kept_allocation = nullptr;

TEST(OutOfMemoryDeathTest, AFailedNewEndsTheProcessThroughFatal) {
    if (built_with_asan)
        GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool verbose_on : {true, false}) {
        SCOPED_TRACE(verbose_on);
        EXPECT_EXIT(
            {
                limit_address_space();
                verbose = verbose_on;
                install_out_of_memory_handler();
                volatile size_t huge = size_t{1} << 33;
                kept_allocation = ::operator new(huge);
            },
            testing::ExitedWithCode(1),
            exactly(verbose_on ? "operator new() failed: Cannot allocate memory\n" : ""));
    }
}

}  // namespace
