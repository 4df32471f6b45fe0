// Replacing a file at once: the new contents and mode in place, nothing left beside it, and
// the old file as it was whenever a step fails.
#include "keys/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The names in the directory, sorted.
std::string listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) {
        out += n + ' ';
    }
    return out;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFileTest, WritesANewFileWithItsMode) {
    const testlib::scratch_dir dir;
    ASSERT_TRUE(replace_file(dir.file("keys"), "one\ntwo\n", 0644).ok());
    EXPECT_EQ(dir.read("keys"), "one\ntwo\n");
    EXPECT_EQ(mode_of(dir.file("keys")), 0644U);
    EXPECT_EQ(listing(dir.path()), "keys ");
}

TEST(AtomicFileTest, ReplacesAnOldFileAndItsMode) {
    const testlib::scratch_dir dir;
    (void)dir.write("keys", std::string(10000, 'x'));
    ASSERT_EQ(chmod(dir.file("keys").c_str(), 0666), 0);
    // A reader holding the old file keeps reading the old file.
    FILE* old = fopen(dir.file("keys").c_str(), "r");
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(replace_file(dir.file("keys"), "new\n", 0644).ok());
    EXPECT_EQ(dir.read("keys"), "new\n");
    EXPECT_EQ(mode_of(dir.file("keys")), 0644U);
    char buf[16] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, old), sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(16, 'x'));
    (void)fclose(old);
    EXPECT_EQ(listing(dir.path()), "keys ");
}

TEST(AtomicFileTest, AnEmptyFileAndAPathWithoutADirectory) {
    const testlib::scratch_dir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const result<void> written = replace_file("plain", "", 0600);
    fs::current_path(before);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_TRUE(fs::exists(dir.file("plain")));
    EXPECT_EQ(fs::file_size(dir.file("plain")), 0U);
    EXPECT_EQ(mode_of(dir.file("plain")), 0600U);
}

TEST(AtomicFileTest, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
    const testlib::scratch_dir dir;
    // The target is a directory: the rename fails, after the temporary file was written.
    fs::create_directory(dir.file("taken"));
    (void)dir.write("taken/inside", "old");
    const result<void> over_directory = replace_file(dir.file("taken"), "new\n", 0644);
    ASSERT_FALSE(over_directory.ok());
    EXPECT_EQ(over_directory.error(), "tarnwick-keys: cannot write " + dir.file("taken") +
                                          ": renaming the temporary file over it: Is a "
                                          "directory");
    EXPECT_EQ(dir.read("taken/inside"), "old");
    EXPECT_EQ(listing(dir.path()), "taken ");

    // No directory to put the temporary file in.
    const result<void> no_directory = replace_file(dir.file("none/keys"), "new\n", 0644);
    ASSERT_FALSE(no_directory.ok());
    EXPECT_EQ(no_directory.error(), "tarnwick-keys: cannot write " + dir.file("none/keys") +
                                        ": a temporary file beside it: No such file or "
                                        "directory");
}

// Permissions do not hold root back (the end-to-end test makes a read-only mount instead).
TEST(AtomicFileTest, AReadOnlyDirectoryLeavesTheOldFile) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into directories whatever their modes";
    }
    const testlib::scratch_dir dir;
    fs::create_directory(dir.file("ro"));
    (void)dir.write("ro/keys", "old\n");
    ASSERT_EQ(chmod(dir.file("ro").c_str(), 0555), 0);
    const result<void> written = replace_file(dir.file("ro/keys"), "new\n", 0644);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find("a temporary file beside it: Permission denied"),
              std::string::npos);
    EXPECT_EQ(dir.read("ro/keys"), "old\n");
    EXPECT_EQ(listing(dir.file("ro")), "keys ");
}

// The owner given goes on the new file (a trust file that root edits for the gateway account
// stays readable by the account's group); an owner that cannot be given leaves the old file.
TEST(AtomicFileTest, TheOwnerGivenOrTheOldFileLeft) {
    const testlib::scratch_dir dir;
    (void)dir.write("trust", "old\n");
    if (geteuid() != 0) {
        const result<void> refused = replace_file(dir.file("trust"), "new\n", 0640, {0, 0});
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().find("setting the owner: Operation not permitted"),
                  std::string::npos)
            << refused.error();
        EXPECT_EQ(dir.read("trust"), "old\n");
        EXPECT_EQ(listing(dir.path()), "trust ");
        return;
    }
    ASSERT_TRUE(replace_file(dir.file("trust"), "new\n", 0640, {65534, 65534}).ok());
    struct stat st {};
    ASSERT_EQ(stat(dir.file("trust").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(dir.read("trust"), "new\n");
}

}  // namespace
