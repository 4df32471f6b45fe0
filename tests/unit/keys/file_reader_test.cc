// Reading the key files of a directory: what is read is judged by the descriptor opened, so
// that a name that is no longer the regular file it was holds nothing up and leads nowhere.
#include "keys/file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/io.h"
#include "scratch_dir.h"

namespace {

class FileReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_fd_ = unique_fd(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_fd_);
    }

    std::vector<file_read> read(const std::vector<std::string>& names,
                                std::string_view wanted = {}) {
        std::vector<const std::string*> pointers;
        pointers.reserve(names.size());
        for (const std::string& name : names) {
            pointers.push_back(&name);
        }
        return read_files(dir_fd_.get(), pointers, 100, wanted);
    }

    testlib::scratch_dir dir_;
    unique_fd dir_fd_;
};

TEST_F(FileReaderTest, ARegularFileGivesItsTextOwnerAndMode) {
    (void)dir_.write("alice.pub", "text\n");
    ASSERT_EQ(chmod(dir_.file("alice.pub").c_str(), 0640), 0);
    const std::vector<file_read> got = read({"alice.pub", dir_.file("alice.pub")});
    ASSERT_EQ(got.size(), 2U);
    for (const file_read& r : got) {
        EXPECT_EQ(r.error, 0);
        EXPECT_FALSE(r.not_regular);
        EXPECT_EQ(r.text, "text\n");
        EXPECT_EQ(r.owner, geteuid());
        EXPECT_EQ(r.mode & 07777, 0640U);
    }
}

// The walk saw a regular file; by the time it is opened, the name may be anything else.
TEST_F(FileReaderTest, ANameSwappedForSomethingElseIsNotRead) {
    (void)dir_.write("real.key", "key text\n");
    std::filesystem::create_symlink("real.key", dir_.file("link.pub"));
    std::filesystem::create_directory(dir_.file("dir.pub"));
    const std::vector<file_read> got = read({"link.pub", "dir.pub"});
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].error, ELOOP) << "a symbolic link is not followed";
    EXPECT_EQ(got[0].text, "");
    EXPECT_TRUE(got[1].not_regular || got[1].error != 0);
    EXPECT_EQ(got[1].text, "");
}

// A FIFO with a writer that never writes: a read of it would wait for ever. The writer is
// closed after a while all the same, so that a reader that did wait ends (and fails).
TEST_F(FileReaderTest, AFifoWithAWriterHoldsNothingUp) {
    ASSERT_EQ(mkfifo(dir_.file("alice.pub").c_str(), 0644), 0);
    unique_fd writer(open(dir_.file("alice.pub").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    std::future<std::vector<file_read>> reading =
        std::async(std::launch::async, [this] { return read({"alice.pub"}); });
    const bool finished = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    writer = unique_fd();
    const std::vector<file_read> got = reading.get();
    EXPECT_TRUE(finished) << "the read waited on the FIFO";
    ASSERT_EQ(got.size(), 1U);
    EXPECT_TRUE(got[0].not_regular);
    EXPECT_EQ(got[0].text, "");
}

}  // namespace
