// Seeded pseudo-random numbers and bytes for traffic that both ends of a check make alike from
// the same seed (the load test, the benchmark): fast, the same on every machine, not secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testlib {

// xorshift64*.
class rng {
  public:
    explicit rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    // A value in [0, n).
    uint64_t below(uint64_t n) { return next() % n; }

  private:
    uint64_t state_;
};

// Fills n bytes (any values, zero bytes included) from the generator, eight to a number.
void fill_random(rng& r, unsigned char* out, size_t n);

// n such bytes.
std::string random_bytes(rng& r, size_t n);

}  // namespace testlib
