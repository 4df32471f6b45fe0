/*
 * Turns generator numbers into bytes, identical for equal seeds and call sizes.
 */
#include "pseudo_random.h"

namespace testlib {

void fill_random(rng& r, unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = r.next();
        // For n = 10, the second number gives two bytes and its rest is dropped.
        for (size_t j = i; j < n && j < i + 8; ++j) {
            out[j] = static_cast<unsigned char>(v & 0xFF);
            v >>= 8;
        }
    }
}

std::string random_bytes(rng& r, size_t n) {
    std::string out(n, '\0');
    fill_random(r, reinterpret_cast<unsigned char*>(out.data()), n);
    return out;
}

}  // namespace testlib
