// A copy of some bytes in a heap buffer of exactly their size: a fuzzed parser that reads past
// the end of its input is then a sanitizer report (a std::string has room after its bytes, a
// short one inside itself).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

class exact_buffer {
  public:
    explicit exact_buffer(std::string_view bytes)
        : bytes_(std::make_unique_for_overwrite<char[]>(std::max<size_t>(bytes.size(), 1))),
          size_(bytes.size()) {
        if (!bytes.empty()) {
            std::memcpy(bytes_.get(), bytes.data(), bytes.size());
        }
    }

    [[nodiscard]] std::string_view view() const { return {bytes_.get(), size_}; }

  private:
    std::unique_ptr<char[]> bytes_;
    size_t size_;
};
