// One read of an upload body through the memory budget (its grant and what
// the read gives back), beside N bodies that wait: N bodies of one user
// waiting behind that user's stalled body (one user's thousand uploads), or
// N users each with a body waiting for more memory than is free (the first
// contender of each of them, none of which fits yet). The time per read
// should grow with log N at most (scripts/bench budget prints it beside N =
// 1).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "async/byte_budget.hpp"

namespace qor::async {
namespace {

namespace asio = boost::asio;
using Reader = ByteBudget::Reader;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kRead = 64 * 1024;

Reader joined(ByteBudget& budget, std::uint64_t declared, const std::string& owner) {
  return std::move(*budget.join(declared, owner));
}

asio::awaitable<void> wait_for(Reader& reader) {
  auto queued = reader.enqueue(kRead);
  if (queued && queued->waiting) co_await reader.wait();
}

// The reads of `reader`: each takes one read's worth and the read brings
// nothing back, so that the body stays as it is and every read does the
// same work.
void reads(benchmark::State& state, Reader& reader) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.try_reserve(kRead));
    reader.received(0);
  }
  state.SetItemsProcessed(state.iterations());
}

// N bodies of one user, each declaring 64 MiB, wait behind its first,
// stalled after a kilobyte (kWaitingPerOwner at a time: the rest of N are
// refused and gone); another user's body reads.
void BM_ReadBesideOneUsersWaitingBodies(benchmark::State& state) {
  asio::io_context ioc;
  ByteBudget budget(256 * kMiB, 64 * kMiB, 64 * kMiB);
  Reader stalled = joined(budget, 64 * kMiB, "hog");
  stalled.try_reserve(1024);
  stalled.received(1024);
  std::vector<Reader> hog;
  hog.reserve(static_cast<std::size_t>(state.range(0)));  // the waits hold references
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    hog.push_back(joined(budget, 64 * kMiB, "hog"));
    asio::co_spawn(ioc, wait_for(hog.back()), asio::detached);
  }
  ioc.poll();
  Reader reader = joined(budget, 64 * kMiB, "honest");
  reads(state, reader);
  state.counters["waiting"] = static_cast<double>(budget.usage().waiting);
}

// N users each with a 64 MiB body that contends for memory while loose
// bodies hold too much for it to fit yet; a kept body of another user reads.
void BM_ReadBesideManyUsersWaiting(benchmark::State& state) {
  asio::io_context ioc;
  ByteBudget budget(128 * kMiB, 128 * kMiB, 64 * kMiB);
  std::vector<Reader> loose;
  loose.reserve(3);
  for (int i = 0; i < 3; ++i) {
    loose.push_back(joined(budget, 64 * kMiB, "loose-" + std::to_string(i)));
    for (std::uint64_t held = 0; held < 30 * kMiB; held += kRead) {
      loose.back().try_reserve(kRead);
      loose.back().received(kRead);
    }
  }
  Reader reader = joined(budget, 30 * kMiB, "reader");
  std::vector<Reader> users;
  users.reserve(static_cast<std::size_t>(state.range(0)));  // the waits hold references
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    users.push_back(joined(budget, 64 * kMiB, "user-" + std::to_string(i)));
    asio::co_spawn(ioc, wait_for(users.back()), asio::detached);
  }
  ioc.poll();
  reads(state, reader);
  state.counters["waiting"] = static_cast<double>(budget.usage().waiting);
  state.counters["kept"] = reader.kept() ? 1 : 0;
}

BENCHMARK(BM_ReadBesideOneUsersWaitingBodies)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_ReadBesideManyUsersWaiting)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace qor::async

BENCHMARK_MAIN();
