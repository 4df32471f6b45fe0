// Micro-benchmarks of what the filter does to the bytes of one client message: the walk over
// its entries, summarize_message with the user check (the work of every relayed request), and the
// rewrite of a refused request, on the captured user-discover request and on a 1 MiB value.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/policy.h"
#include "filter/wire.h"
#include "wire_model.h"

namespace {

using entries = wire_model::message;

// The user-discover request of a real `p4 info` (12 short entries, a 181-byte payload), the
// same bytes as fuzz/corpus/wire/capture-info-user-discover.
entries typical_request() {
    return {{"prog", "p4"},   {"prog", "p4"},   {"client", "vm"},    {"cwd", "/home/alice/ws"},
            {"host", "vm"},   {"os", "UNIX"},   {"locale", "C"},     {"user", "alice"},
            {"charset", "1"}, {"utf8bom", "1"}, {"clientCase", "0"}, {"func", "user-discover"}};
}

// A request whose 1 MiB value lies between its user and its func, so that finding the func
// walks past it.
entries large_value() {
    return {{"user", "alice"}, {"data", std::string(size_t{1} << 20, 'd')}, {"func", "user-info"}};
}

// The payload of a message made of these entries, laid out by the shared wire model rather
// than by the filter.
std::vector<unsigned char> payload_of(const entries& es) {
    const std::string p = wire_model::encode(es);
    return {p.begin(), p.end()};
}

void count_bytes(benchmark::State& state, const std::vector<unsigned char>& p) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.size()));
    state.counters["payload_bytes"] = static_cast<double>(p.size());
}

// The walk alone: every entry visited, as views into the payload.
void walk(benchmark::State& state, const entries& es) {
    const std::vector<unsigned char> p = payload_of(es);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        payload_walk w{byte_span(p)};
        payload_entry e;
        size_t n = 0;
        while (w.next(e)) {
            benchmark::DoNotOptimize(e);
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    count_bytes(state, p);
}

// What the relay does with every client message before it decides: one walk over the whole
// payload for its facts, then the user check.
void check(benchmark::State& state, const entries& es) {
    const std::vector<unsigned char> p = payload_of(es);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        message_summary facts = summarize_message(byte_span(p));
        benchmark::DoNotOptimize(facts);
        benchmark::DoNotOptimize(check_user(facts, "alice"));
    }
    count_bytes(state, p);
}

// A refused request (the filter's user is not the one it names): its facts, the user check
// and the rewrite into the three spans that go to the server.
void refuse(benchmark::State& state, const entries& es) {
    const std::vector<unsigned char> p = payload_of(es);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        message_summary facts = summarize_message(byte_span(p));
        if (check_user(facts, "bob") != user_verdict::refused) {
            state.SkipWithError("the request was not refused");
            break;
        }
        std::optional<rewritten_request> r = rewrite_refused_request(byte_span(p), facts);
        benchmark::DoNotOptimize(r);
    }
    count_bytes(state, p);
}

void BM_WalkTypical(benchmark::State& state) {
    walk(state, typical_request());
}
void BM_CheckUserTypical(benchmark::State& state) {
    check(state, typical_request());
}
void BM_RefuseTypical(benchmark::State& state) {
    refuse(state, typical_request());
}
void BM_WalkLargeValue(benchmark::State& state) {
    walk(state, large_value());
}
void BM_CheckUserLargeValue(benchmark::State& state) {
    check(state, large_value());
}
void BM_RefuseLargeValue(benchmark::State& state) {
    refuse(state, large_value());
}

BENCHMARK(BM_WalkTypical);
BENCHMARK(BM_CheckUserTypical);
BENCHMARK(BM_RefuseTypical);
BENCHMARK(BM_WalkLargeValue);
BENCHMARK(BM_CheckUserLargeValue);
BENCHMARK(BM_RefuseLargeValue);

}  // namespace
