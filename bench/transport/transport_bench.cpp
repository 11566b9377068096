// Per-request costs of correlation ids and deadlines.

#include <benchmark/benchmark.h>

#include "base/deadline.hpp"
#include "transport/request.hpp"

namespace {

using namespace qor::transport;
using namespace qor::base;

// Passes a fixed id and no second value; the string is built before the loop so its allocation is
// not timed.
void BM_RequestContextKeepsHeader(benchmark::State& state) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (auto _ : state) {
    auto ctx = RequestContext::from_values(id, std::nullopt);
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_RequestContextKeepsHeader);

// With both values absent, the timing includes whatever from_values does to fill them in.
void BM_RequestContextFreshUuid(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = RequestContext::from_values(std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_RequestContextFreshUuid);

// The 90-second span is a constant, so iterations differ only in the moment they start.
void BM_DeadlineAfter(benchmark::State& state) {
  for (auto _ : state) {
    auto d = Deadline::after(std::chrono::seconds(90));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DeadlineAfter);

}  // namespace

BENCHMARK_MAIN();
