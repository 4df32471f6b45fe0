#include "util.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

#include "support/unit_expect.h"
#include "support/unit_io.h"

namespace {

using unit_support::under_asan;

// Caps this process's address space at 256 MiB, so that a large allocation fails.
void limit_address_space() {
    const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
    (void)setrlimit(RLIMIT_AS, &limit);
}

using unit_support::exactly;

class ErrmsgTest : public ::testing::Test {
  protected:
    void TearDown() override { verbose = 0; }
};

TEST_F(ErrmsgTest, FormatsOnlyUnderVerbose) {
    {
        unit_support::stderr_capture err;
        verbose = 0;
        errmsg("select() failed: %s\n", "no");
        EXPECT_EQ("", err.text());
    }
    unit_support::stderr_capture err;
    verbose = 1;
    errmsg("%s() failed: %d %s\n", "poll", 22, "Invalid argument");
    EXPECT_EQ("poll() failed: 22 Invalid argument\n", err.text());
}

TEST_F(ErrmsgTest, ALongMessageIsCutTo1023BytesInOneWrite) {
    // A socket that keeps record boundaries stands for descriptor 2: each write is one record.
    unit_support::fd_pair s = unit_support::make_socketpair(SOCK_SEQPACKET);
    unique_fd saved(dup(2));
    ASSERT_GE(dup2(s.first.get(), 2), 0);
    verbose = 1;
    const std::string text(2000, 'm');
    errmsg("%s\n", text.c_str());
    errmsg("%.1023s", text.c_str());
    errmsg("%.1022s\n", text.c_str());
    (void)dup2(saved.get(), 2);

    std::string buf(4096, '\0');
    ASSERT_EQ(1023, recv(s.second.get(), buf.data(), buf.size(), MSG_DONTWAIT));
    EXPECT_EQ(std::string(1023, 'm'), buf.substr(0, 1023));
    ASSERT_EQ(1023, recv(s.second.get(), buf.data(), buf.size(), MSG_DONTWAIT));
    EXPECT_EQ(std::string(1023, 'm'), buf.substr(0, 1023));
    ASSERT_EQ(1023, recv(s.second.get(), buf.data(), buf.size(), MSG_DONTWAIT));
    EXPECT_EQ(std::string(1022, 'm') + "\n", buf.substr(0, 1023));
    EXPECT_EQ(-1, recv(s.second.get(), buf.data(), buf.size(), MSG_DONTWAIT));
}

TEST(FatalDeathTest, EndsWithStatusOneAndItsMessageUnderVerbose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            verbose = 1;
            fatal("connect() failed: %s\n", "Connection refused");
        },
        testing::ExitedWithCode(1), exactly("connect() failed: Connection refused\n"));
    EXPECT_EXIT(
        {
            verbose = 0;
            fatal("connect() failed: %s\n", "Connection refused");
        },
        testing::ExitedWithCode(1), exactly(""));
}

struct left_fatal {};

[[noreturn]] void throw_left_fatal() {
    throw left_fatal{};
}

TEST(FatalTest, AnInstalledHandlerIsCalledAfterTheMessage) {
    set_fatal_handler(throw_left_fatal);
    unit_support::stderr_capture err;
    verbose = 1;
    EXPECT_THROW(fatal("bad %d\n", 7), left_fatal);
    verbose = 0;
    EXPECT_EQ("bad 7\n", err.text());
    set_fatal_handler(nullptr);
}

TEST(FatalDeathTest, ClearingTheHandlerRestoresTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_fatal_handler(throw_left_fatal);
            set_fatal_handler(nullptr);
            fatal("x\n");
        },
        testing::ExitedWithCode(1), exactly(""));
}

void* volatile kept_allocation = nullptr;

TEST(OutOfMemoryDeathTest, AFailedNewEndsTheProcessThroughFatal) {
    if (under_asan)
        GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            limit_address_space();
            verbose = 1;
            install_out_of_memory_handler();
            volatile size_t huge = size_t{1} << 33;
            kept_allocation = ::operator new(huge);
        },
        testing::ExitedWithCode(1), exactly("operator new() failed: Cannot allocate memory\n"));
}

}  // namespace
