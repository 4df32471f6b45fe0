// A copy of some bytes that ends right where an inaccessible page starts, so that code that
// reads even one byte past the end crashes the test instead of finding a terminator (as the
// zero byte after a std::string's contents would be) or a stray heap byte.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>

namespace unit_support {

class guarded_bytes {
  public:
    explicit guarded_bytes(std::string_view bytes) {
        const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t data_pages = (bytes.size() + page - 1) / page;
        size_ = (data_pages + 1) * page;
        void* mem =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        base_ = static_cast<unsigned char*>(mem);
        unsigned char* guard = base_ + data_pages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) {
            (void)munmap(base_, size_);
            throw std::runtime_error("mprotect failed");
        }
        data_ = guard - bytes.size();
        if (!bytes.empty())
            std::memcpy(data_, bytes.data(), bytes.size());
        len_ = bytes.size();
    }
    ~guarded_bytes() { (void)munmap(base_, size_); }
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;

    [[nodiscard]] std::span<const unsigned char> span() const { return {data_, len_}; }
    [[nodiscard]] std::string_view view() const {
        return {reinterpret_cast<const char*>(data_), len_};
    }

  private:
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t len_ = 0;
};

}  // namespace unit_support
