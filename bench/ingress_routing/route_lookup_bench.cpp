// Route lookups on the request path with 100,000 routes, while one writer
// keeps changing the table the way a route stream does (puts of changed
// routes, removals and re-adds), with 1 and 8 reading threads.
//
// Reads never take a lock that all readers share: scaling from 1 to 8
// threads should multiply the lookup rate rather than flatten it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ingress/routing/resolver.hpp"
#include "ingress/routing/route_store.hpp"

namespace {

using namespace qor::ingress::routing;

constexpr int kRoutes = 100'000;

std::string id_of(int i) { return "tenant." + std::to_string(i) + "@env"; }

RouteInfo route_of(int i, int version) {
  RouteInfo r;
  r.instance_id = id_of(i);
  r.tenant_id = "tenant";
  r.runtime_id = r.instance_id + "-1";
  r.relay_address = "10.1.0." + std::to_string(i % 200) + ":7000";
  r.runtime_ip = "10.2." + std::to_string(i % 250) + "." + std::to_string(version % 250);
  r.code = kRouteRunning;
  r.forwarded_ports = {{8080, 0}, {9000, 1}};
  return r;
}

struct World {
  std::shared_ptr<RouteStore> store = std::make_shared<RouteStore>();
  std::vector<std::string> keys;               // ids and aliases, shuffled
  RouteChanges listener = store->subscribe();  // a subscriber that never reads

  World() {
    RouteCache table;
    for (int i = 0; i < kRoutes; ++i) table.put(route_of(i, 0));
    store->replace(std::move(table));
    for (int i = 0; i < kRoutes; ++i) {
      keys.push_back(id_of(i));
      keys.push_back(sanitize_instance_id(id_of(i)));
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  }
};

World& world() {
  static World w;
  return w;
}

// The table's one writer, running while readers measure.
class Writer {
 public:
  explicit Writer(std::shared_ptr<RouteStore> store) : store_(std::move(store)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  long writes() const { return writes_.load(); }

 private:
  void run() {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, kRoutes - 1);
    int version = 1;
    while (!stop_.load(std::memory_order_relaxed)) {
      const int i = pick(rng);
      if (version % 10 == 0) {
        store_->remove(id_of(i));
      }
      store_->put(route_of(i, version++));
      writes_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::shared_ptr<RouteStore> store_;
  std::atomic<bool> stop_{false};
  std::atomic<long> writes_{0};
  std::thread thread_;
};

std::unique_ptr<Writer> writer;

void start_writer(benchmark::State& state) {
  if (state.thread_index() == 0 && state.range(0) == 1) {
    writer = std::make_unique<Writer>(world().store);
  }
}

void stop_writer(benchmark::State& state) {
  if (state.thread_index() == 0 && writer) {
    state.counters["writes"] =
        benchmark::Counter(static_cast<double>(writer->writes()), benchmark::Counter::kIsRate);
    writer.reset();
  }
}

// The shared immutable route, as the resolver reads it.
void BM_StoreFind(benchmark::State& state) {
  auto& w = world();
  start_writer(state);
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto route = w.store->find(w.keys[k++ % w.keys.size()]);
    benchmark::DoNotOptimize(route);
  }
  state.SetItemsProcessed(state.iterations());
  stop_writer(state);
}
BENCHMARK(BM_StoreFind)->ArgName("writer")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// A copied route, as `get` hands it out.
void BM_StoreGet(benchmark::State& state) {
  auto& w = world();
  start_writer(state);
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto route = w.store->get(w.keys[k++ % w.keys.size()]);
    benchmark::DoNotOptimize(route);
  }
  state.SetItemsProcessed(state.iterations());
  stop_writer(state);
}
BENCHMARK(BM_StoreGet)->ArgName("writer")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// A whole resolution on the common path: a stream target and its handle.
void BM_ResolveNow(benchmark::State& state) {
  auto& w = world();
  IngressRouteResolver resolver(w.store);
  start_writer(state);
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    std::string request_id = "req";
    auto handle =
        resolver.resolve_now(w.keys[k++ % w.keys.size()], 8080, AccessKind::Direct, request_id);
    benchmark::DoNotOptimize(handle);
  }
  state.SetItemsProcessed(state.iterations());
  stop_writer(state);
}
BENCHMARK(BM_ResolveNow)->ArgName("writer")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// For scale: the same keys in one plain hash map, no locks, no writer.
void BM_BaselinePlainMap(benchmark::State& state) {
  static const auto plain = [] {
    std::unordered_map<std::string, std::shared_ptr<const RouteInfo>> m;
    for (int i = 0; i < kRoutes; ++i) {
      auto r = std::make_shared<const RouteInfo>(route_of(i, 0));
      m.emplace(id_of(i), r);
      m.emplace(sanitize_instance_id(id_of(i)), r);
    }
    return m;
  }();
  auto& w = world();
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto it = plain.find(w.keys[k++ % w.keys.size()]);
    auto route = it == plain.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(route);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselinePlainMap)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
