// Commands per second on one shared Redis connection: one caller at a time
// against many callers whose commands share the pipeline. Needs
// QOR_TEST_REDIS_URL (scripts/lib/common.sh: qor_start_redis).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>

#include "net/redis/connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace qor::net::redis;

std::vector<std::string> ping() {
  std::vector<std::string> v;
  v.emplace_back("PING");
  return v;
}

// Runs `total` PINGs with `callers` coroutines on one connection.
void run_pings(benchmark::State& state, int callers) {
  const char* url = std::getenv("QOR_TEST_REDIS_URL");
  if (url == nullptr) {
    state.SkipWithError("QOR_TEST_REDIS_URL is not set");
    return;
  }
  auto info = ConnectionInfo::parse(url);
  asio::io_context ioc;
  auto conn = asio::co_spawn(ioc, Connection::open(ioc.get_executor(), *info), asio::use_future);
  // The connection's reader keeps the context busy: run only until it opened.
  while (conn.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  auto opened = conn.get();
  if (!opened) {
    state.SkipWithError("cannot connect");
    return;
  }
  auto connection = *opened;
  constexpr int kPerCaller = 200;
  for (auto _ : state) {
    ioc.restart();
    std::atomic<int> ok{0};
    for (int c = 0; c < callers; ++c) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kPerCaller; ++i) {
              if (co_await connection->command(ping(), std::chrono::seconds(10))) ++ok;
            }
          },
          asio::detached);
    }
    while (ok < callers * kPerCaller) ioc.run_one();
  }
  state.SetItemsProcessed(state.iterations() * callers * kPerCaller);
  connection->close();
  connection.reset();
  ioc.restart();
  ioc.poll();
}

void BM_RedisOneCaller(benchmark::State& state) { run_pings(state, 1); }
BENCHMARK(BM_RedisOneCaller)->UseRealTime();

void BM_RedisPipelinedCallers(benchmark::State& state) {
  run_pings(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_RedisPipelinedCallers)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace
