// Cost of logging: events per second through the text file path from 1, 4
// and 8 emitting threads (emit side under a flood, where a full queue drops
// records, and end to end including the writer's drain), and the cost of an
// event the filter rejects.
//
//   build/dev/bench/observability/observability_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "observability/logging.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace {

using qor::observability::log::Level;

void BM_DisabledEvent(benchmark::State& state) {
  std::string value = "not evaluated";
  for (auto _ : state) {
    QOR_DEBUG("qor_bench", "filtered out", {"value", value}, {"n", 42});
  }
}
BENCHMARK(BM_DisabledEvent);

void BM_TextFileEvent(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    QOR_INFO("qor_bench", "API request completed", {"status", 200},
             {"path", "/api/environment/v1/environments"}, {"seq", i++});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextFileEvent)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// End to end: N threads emit a fixed number of events into a fresh text
// file and the writer drains them all (the queue holds every event, so none
// is dropped); the time includes the drain at shutdown.
void BM_TextFileEndToEnd(benchmark::State& state) {
  constexpr int kEvents = 200000;
  const int threads = static_cast<int>(state.range(0));
  ::setenv("QOR_DATA_PLANE_LOG_QUEUE_CAPACITY", "262144", 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto built = qor::observability::logging::build("bench-e2e", true,
                                                    qor::observability::logging::stdout_sink());
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      return;
    }
    auto previous = qor::observability::logging::SubscriberPeer::replace_global(built->subscriber);
    state.ResumeTiming();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = t; i < kEvents; i += threads) {
          QOR_INFO("qor_bench", "API request completed", {"status", 200},
                   {"path", "/api/environment/v1/environments"}, {"seq", i});
        }
      });
    }
    for (auto& w : workers) w.join();
    built->guard = qor::observability::logging::LoggingGuard();
    state.PauseTiming();
    qor::observability::logging::SubscriberPeer::replace_global(previous);
    state.ResumeTiming();
  }
  ::setenv("QOR_DATA_PLANE_LOG_QUEUE_CAPACITY", "32768", 1);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_TextFileEndToEnd)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/qor-log-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(pattern);
  ::setenv("QOR_DATA_PLANE_LOG_DIR", dir.c_str(), 1);
  ::setenv("QOR_DATA_PLANE_LOG_STDOUT", "false", 1);
  ::setenv("QOR_DATA_PLANE_LOG_COMPRESSION", "none", 1);
  ::setenv("QOR_DATA_PLANE_LOG_MAX_SIZE_MB", "256", 1);
  ::setenv("QOR_DATA_PLANE_LOG_MAX_FILES", "2", 1);
  ::setenv("QOR_LOG", "info", 1);
  ::unsetenv("QOR_TRACE_ENABLED");
  auto built =
      qor::observability::logging::build("bench", true, qor::observability::logging::stdout_sink());
  if (!built) {
    fprintf(stderr, "logging set-up failed: %s\n", built.error().display().c_str());
    return 1;
  }
  qor::observability::logging::SubscriberPeer::replace_global(built->subscriber);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  built->guard = qor::observability::logging::LoggingGuard();
  qor::observability::logging::SubscriberPeer::replace_global(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
