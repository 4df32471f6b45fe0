// A directory of its own for one test or one benchmark run, removed with everything in it
// (whatever modes a test left on it).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "stream.h"

namespace testlib {

class scratch_dir {
  public:
    scratch_dir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~scratch_dir() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    [[nodiscard]] std::string path() const { return path_.string(); }
    [[nodiscard]] std::string file(const std::string& name) const {
        return (path_ / name).string();
    }

    // Writes a file in the directory (executable when asked) and returns its path.
    std::string write(const std::string& name, const std::string& contents,
                      bool executable = false) const {
        std::ofstream(file(name), std::ios::binary) << contents;
        if (executable) {
            std::filesystem::permissions(file(name), std::filesystem::perms::owner_all);
        }
        return file(name);
    }

    // A file's contents; empty when it does not exist.
    [[nodiscard]] std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Waits until the file has something in it; false if it has not by the deadline.
    [[nodiscard]] bool wait_for(const std::string& name) const {
        deadline until = deadline_after(default_timeout);
        while (read(name).empty()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace testlib
