// Micro-benchmarks of the payload codec: the decoder walk alone, building the pair list,
// encoding it again, and the user check, on a typical client request and on one large value.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec.h"
#include "packet.h"
#include "pair.h"
#include "usercheck.h"

namespace {

using entries = std::vector<std::pair<std::string, std::string>>;

// The user-discover request of a real `p4 info` (12 short entries, a 181-byte payload).
entries typical_request() {
    // The prog key comes twice, and a vector of pairs keeps both entries and their order, where a
    // map would fold them into one.
    return {{"prog", "p4"},   {"prog", "p4"},   {"client", "vm"},    {"cwd", "/home/alice/ws"},
            {"host", "vm"},   {"os", "UNIX"},   {"locale", "C"},     {"user", "alice"},
            {"charset", "1"}, {"utf8bom", "1"}, {"clientCase", "0"}, {"func", "user-discover"}};
}

// One entry with a 1 MiB value.
entries large_value() {
    return {{"data", std::string(size_t{1} << 20, 'd')}};
}

// The list keeps the order of es, duplicates included. An empty es gives a null list.
pair_list list_of(const entries& es) {
    pair_list head;
    // tail points at the link to fill next: first head itself, then the next field of the newest
    // pair. This appends without walking the list again.
    pair_list* tail = &head;
    for (const auto& [key, value] : es) {
        *tail = new_pair(key, value);
        tail = &(*tail)->next;
    }
    return head;
}

packet payload_of(const entries& es) {
    pair_list list = list_of(es);
    return pair_to_packet(list.get());
}

// The packet is built once, before the timed loop, so only the walk is measured. Each iteration
// makes a new payload_walk, because next moves the walk forward until it returns false.
void walk(benchmark::State& state, const entries& es) {
    const packet p = payload_of(es);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        payload_walk w(p);
        payload_entry e;
        size_t n = 0;
        while (w.next(e)) {
            // Each entry is handed to the benchmark as used, or the compiler could drop the work
            // of producing it.
            benchmark::DoNotOptimize(e);
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    // The total is set after the loop, when the iteration count is final: 1000 iterations of a
    // 181-byte payload give 181,000 bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.len));
    state.counters["payload_bytes"] = static_cast<double>(p.len);
}

// The list goes out of scope at the end of each iteration, so the time covers freeing the pairs as
// well as building them.
void decode(benchmark::State& state, const entries& es) {
    const packet p = payload_of(es);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        pair_list list = packet_to_pair(p);
        benchmark::DoNotOptimize(list.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.len));
}

void encode(benchmark::State& state, const entries& es) {
    const pair_list list = list_of(es);
    // The packets exist only inside the loop, so the length is carried out of it for the byte
    // count.
    size_t len = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        packet p = pair_to_packet(list.get());
        len = p.len;
        benchmark::DoNotOptimize(p.data.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}

void BM_WalkTypical(benchmark::State& state) {
    walk(state, typical_request());
}
void BM_DecodeTypical(benchmark::State& state) {
    decode(state, typical_request());
}
void BM_EncodeTypical(benchmark::State& state) {
    encode(state, typical_request());
}
void BM_WalkLargeValue(benchmark::State& state) {
    walk(state, large_value());
}
void BM_DecodeLargeValue(benchmark::State& state) {
    decode(state, large_value());
}
void BM_EncodeLargeValue(benchmark::State& state) {
    encode(state, large_value());
}

// The name asked for is the one in the user entry of typical_request; change the two together, or
// the benchmark measures another case.
void BM_CheckUserTypical(benchmark::State& state) {
    const packet p = payload_of(typical_request());
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        benchmark::DoNotOptimize(check_user(p, "alice"));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.len));
}

BENCHMARK(BM_WalkTypical);
BENCHMARK(BM_DecodeTypical);
BENCHMARK(BM_EncodeTypical);
BENCHMARK(BM_CheckUserTypical);
BENCHMARK(BM_WalkLargeValue);
BENCHMARK(BM_DecodeLargeValue);
BENCHMARK(BM_EncodeLargeValue);

}  // namespace
