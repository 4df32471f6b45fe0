// A copy of a program for a test that runs it as another user. The build tree may lie where
// only its owner can enter (a clone in root's home, mode 0700), so the other user gets a copy
// in a directory of its own that everyone may enter; the directory goes with the copy.
#pragma once

#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace e2e {

class reachable_copy {
  public:
    explicit reachable_copy(const std::string& program) {
        namespace fs = std::filesystem;
        using fs::perms;
        const std::string copy = dir_.file(fs::path(program).filename().string());
        std::error_code failed;
        fs::copy_file(program, copy, failed);
        if (!failed) {
            fs::permissions(copy,
                            perms::owner_all | perms::group_read | perms::group_exec |
                                perms::others_read | perms::others_exec,
                            failed);
        }
        if (!failed) {
            fs::permissions(dir_.path(), perms::group_exec | perms::others_exec,
                            fs::perm_options::add, failed);
        }
        if (!failed) {
            path_ = copy;
        }
    }

    // The copy's path; empty when it could not be made.
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    testlib::scratch_dir dir_;
    std::string path_;
};

}  // namespace e2e
