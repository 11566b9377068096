// The API server's in-memory directories and cache on their hot paths: one
// incremental watch frame, one listing page, a node choice under constraints,
// and an insert into a full cache (its linear eviction scan).

#include <benchmark/benchmark.h>

#include <string>

#include "apiserver/clients/environment_directory.hpp"
#include "apiserver/clients/node_directory.hpp"
#include "base/ttl_cache.hpp"
#include "tests/apiserver/records.hpp"

namespace {

namespace control = qor::control;
using qor::apiserver::clients::environment_directory::EnvironmentDirectory;

using qor::apiserver::testing::published;

// The offset keeps ids the same length for i below 9,000,000, so text order matches number order:
// 5 gives env-1000005, 12 gives env-1000012.
std::string id_of(std::int64_t i) { return "env-" + std::to_string(1000000 + i); }

// Every hundredth environment belongs to the listing tenant.
EnvironmentDirectory filled(std::int64_t n) {
  // This frame carries revision 1 and the reset flag; BM_IncrementalFrame counts on from that 1.
  control::EnvironmentDirectoryFrame reset{1, 1, 0, true, {}, {}};
  for (std::int64_t i = 0; i < n; ++i) {
    reset.upserts.push_back(published(id_of(i), i % 100 == 0 ? "mine" : "other", 1, 1));
  }
  EnvironmentDirectory dir;
  // Stops the program if the frame is refused, since the benchmarks would otherwise time an
  // unfilled directory.
  if (!dir.update(std::move(reset))) std::abort();
  return dir;
}

void BM_IncrementalFrame(benchmark::State& state) {
  auto dir = filled(state.range(0));
  std::uint64_t revision = 1;
  for (auto _ : state) {
    // Each frame names the revision before it and the next one, so the chain has no gap: first 2
    // after 1, then 3 after 2.
    control::EnvironmentDirectoryFrame frame{1, revision + 1, revision, false, {}, {}};
    // The modulo cycles through ids loaded by filled(), so frames update existing environments and
    // add no new ids. With 1000 loaded, revision 1000 wraps to env-1000000.
    frame.upserts.push_back(published(id_of(static_cast<std::int64_t>(revision) % state.range(0)),
                                      "other", 1, revision + 1));
    ++revision;
    benchmark::DoNotOptimize(dir.update(std::move(frame)));
  }
}
BENCHMARK(BM_IncrementalFrame)->Arg(1000)->Arg(100000);

void BM_PageForOneTenant(benchmark::State& state) {
  auto dir = filled(state.range(0));
  const control::CallerContext caller{"mine", false};
  for (auto _ : state) {
    // Asks for the first 50 each time. Of 1000 environments only 10 belong to "mine", too few to
    // fill the page; of 100000 there are 1000.
    auto page = dir.page(std::nullopt, 50, caller);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PageForOneTenant)->Arg(1000)->Arg(100000);

void BM_SelectForRequiredLabel(benchmark::State& state) {
  qor::apiserver::clients::directory::Directory dir;
  control::NodeDirectory message{1, {}, 5000};
  for (int i = 0; i < state.range(0); ++i) {
    control::NodeEndpoint n;
    n.node_id = "node-" + std::to_string(i);
    n.address = n.node_id + ":7000";
    n.relay_address = n.node_id + ":7001";
    n.session_id = "s";
    n.accepting_allocations = true;
    // Alternating zones leave half of the nodes matching the selector below: 4 of 8, or 32 of 64.
    n.labels = {{"zone", i % 2 == 0 ? "a" : "b"}, {"pool", "general"}};
    message.nodes.push_back(std::move(n));
  }
  if (!dir.update(std::move(message))) std::abort();
  control::EnvironmentSpec spec;
  spec.scheduling.emplace().required_node.push_back({{{"zone", "a"}}, {}});
  for (auto _ : state) benchmark::DoNotOptimize(dir.select_for(spec));
}
BENCHMARK(BM_SelectForRequiredLabel)->Arg(8)->Arg(64);

void BM_CacheInsertIntoFullCache(benchmark::State& state) {
  using namespace std::chrono_literals;
  qor::base::TtlCache<std::string, int> cache(static_cast<std::size_t>(state.range(0)));
  std::int64_t next = 0;
  // Fills the cache exactly to its capacity before timing starts.
  for (; next < state.range(0); ++next) cache.insert(id_of(next), 1, 600s);
  // next keeps counting, so each key is new and has to displace an entry. The 600 s lifetime is
  // meant to outlast the run, leaving live entries to evict.
  for (auto _ : state) cache.insert(id_of(next++), 1, 600s);
}
BENCHMARK(BM_CacheInsertIntoFullCache)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
