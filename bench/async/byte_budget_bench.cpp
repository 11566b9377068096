// One read of an upload body through the memory budget (its grant and what
// the read gives back), beside N bodies spread over U users, each declaring
// 64 MiB and having sent its first 1,000 bytes: a user's bodies in progress
// hold that and one read in flight, the ones its own bodies hold back wait
// in its queue, the rest of its bodies are refused. The time per read should
// grow with log N at most, and what the waiting bodies cost per body (held
// in the budget, and the heap their bookkeeping takes) should not grow with
// N or U (scripts/bench budget prints them beside N = 1).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "async/byte_budget.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using Reader = ByteBudget::Reader;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kRead = 64 * 1024;

// A body that sent 1,000 bytes and then stalls with a read in flight, or
// waits in its user's queue for its first read, or is refused and goes.
asio::awaitable<void> stalled_body(Reader& reader) {
  auto first = reader.enqueue(1000);
  if (!first) {
    reader.leave();
    co_return;
  }
  if (first->waiting) co_await reader.wait();
  reader.received(1000);
  reader.try_reserve(4096);  // the read that never returns
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_ReadBesideWaitingBodies(benchmark::State& state) {
  const auto bodies = static_cast<std::size_t>(state.range(0));
  const auto users = static_cast<std::size_t>(state.range(1));
  asio::io_context ioc;
  ByteBudget budget(256 * kMiB, 64 * kMiB, std::chrono::seconds(5));
  const std::size_t heap_before = heap_in_use();
  std::deque<Reader> waiting;  // the coroutines hold references
  for (std::size_t i = 0; i < bodies; ++i) {
    waiting.push_back(*budget.join(64 * kMiB, "user-" + std::to_string(i % users)));
    asio::co_spawn(ioc, stalled_body(waiting.back()), asio::detached);
  }
  ioc.poll();
  const auto usage = budget.usage();
  const std::size_t kept = usage.readers;
  const std::size_t heap_after = heap_in_use();
  Reader reader = *budget.join(64 * kMiB, "honest");
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.try_reserve(kRead));
    reader.received(0);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bodies"] = static_cast<double>(kept);
  state.counters["waiting"] = static_cast<double>(usage.waiting);
  state.counters["held_per_body"] = static_cast<double>(usage.held) / static_cast<double>(kept);
  state.counters["heap_per_body"] =
      static_cast<double>(heap_after - std::min(heap_after, heap_before)) /
      static_cast<double>(kept);
}

BENCHMARK(BM_ReadBesideWaitingBodies)
    ->ArgNames({"bodies", "users"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({100, 40})
    ->Args({1000, 1})
    ->Args({1000, 40})
    ->Args({1000, 1000});

}  // namespace
}  // namespace qor::async

BENCHMARK_MAIN();
