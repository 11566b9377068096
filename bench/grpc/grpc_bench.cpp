/*
 * Drives the same unary echo call through two clients against one in-process server and compares
 * them. Each run warms up its channel, then lets a fixed number of workers draw calls from a
 * shared countdown, each worker starting its next call when the last one ends. Latencies collect
 * in a mutex-guarded recorder, are reduced to rate and percentiles, and are stored by client and
 * concurrency. After the benchmarks, main pairs the stored figures and prints ratios, so both
 * clients must have run at a concurrency for its row to appear.
 */
#include <sys/resource.h>
// Unary calls against a gRPC++ server: our call frame beside gRPC++'s own
// generic stub, at concurrency 1 and 64, in one run. Each benchmark reports
// calls per second and p50/p99 latency; the end of the run prints our figures
// as a ratio of gRPC++'s.
//
//   build/dev/bench/grpc/grpc_bench [--calls=N]

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>

#include "net/grpc/call.hpp"
#include "testing/grpcecho/echo_server.hpp"
#include "testing/h2server/io_runner.hpp"

namespace q = qor::net::grpc;
using Clock = std::chrono::steady_clock;

namespace {

// The gRPC++ side spells the same path as a literal, so a change here has to be made there too.
constexpr q::Method kCall{"test.v1.Echo", "Call", "/test.v1.Echo/Call"};
const std::string kPayload(64, 'p');
// Set by main before the benchmarks start. Both clients use it as the size of the countdown and as
// the divisor for CPU time per call.
int g_calls = 20000;

struct Figures {
  double calls_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t failures = 0;
};
std::map<std::pair<std::string, int>, Figures> g_results;

// Started on first use and kept for the whole process, so both clients talk to the same instance.
qor::testing::GrpcEchoServer& server() {
  static qor::testing::GrpcEchoServer s;
  return s;
}

// Failed calls count in the rate and the percentiles as well. With 20000 sorted latencies p50 is
// index 10000 and p99 index 19800; an empty run leaves both at 0.
Figures summarize(std::vector<double> lat, double seconds, std::size_t failures) {
  std::sort(lat.begin(), lat.end());
  Figures f;
  f.failures = failures;
  f.calls_per_sec = static_cast<double>(lat.size()) / seconds;
  if (!lat.empty()) {
    f.p50_us = lat[lat.size() / 2];
    f.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return f;
}

// Latencies of one run, recorded from any thread.
struct Recorder {
  std::mutex mu;
  std::vector<double> latencies;
  std::size_t failures = 0;
  void add(Clock::time_point start, bool ok) {
    // Taken before the lock, so waiting for the mutex does not inflate the latency.
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::lock_guard lock(mu);
    latencies.push_back(us);
    if (!ok) ++failures;
  }
};

// ---- our client ---------------------------------------------------------------

struct OurLoad {
  q::Channel* channel;
  std::atomic<int> remaining;
  Recorder rec;
};

boost::asio::awaitable<int> our_worker(OurLoad* load) {
  // fetch_sub returns the old value, so a count of 3 hands out three calls and the next draw,
  // seeing 0, ends its worker. Every worker makes one such failing draw, leaving the counter below
  // zero.
  while (load->remaining.fetch_sub(1) > 0) {
    q::CallRequest req{kPayload, {}};
    auto t0 = Clock::now();
    auto r = co_await q::unary_call(*load->channel, kCall, std::move(req));
    load->rec.add(t0, r.has_value());
  }
  co_return 0;
}

Figures run_ours(int concurrency) {
  // Declared before the channel so that it is destroyed after it; the channel uses its executor.
  qor::testing::IoRunner io(2);
  q::ChannelOptions o;
  o.host = "127.0.0.1";
  o.port = server().port();
  q::Channel channel(io.executor(), o);
  {  // connect and warm up outside the measurement
    q::CallRequest warm{kPayload, {}};
    io.run(q::unary_call(channel, kCall, std::move(warm)));
  }
  OurLoad load{&channel, g_calls};
  // Reserved up front so that the vector does not reallocate under the lock during the run.
  load.rec.latencies.reserve(g_calls);
  std::promise<void> done;
  std::atomic<int> live{concurrency};
  auto t0 = Clock::now();
  for (int i = 0; i < concurrency; ++i)
    boost::asio::co_spawn(io.executor(), our_worker(&load), [&](std::exception_ptr, int) {
      // The worker that finds 1 is the last and wakes the waiting thread. That wait also keeps
      // load, live and done in scope while workers use them.
      if (live.fetch_sub(1) == 1) done.set_value();
    });
  done.get_future().wait();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return summarize(std::move(load.rec.latencies), seconds, load.rec.failures);
}

// ---- gRPC++ generic stub ----------------------------------------------------------

struct StubLoad {
  grpc::GenericStub* stub;
  std::atomic<int> remaining;
  Recorder rec;
  std::atomic<int> live;
  std::promise<void> done;
};

// One worker's chain of calls. It lives on the heap, keeps the context and buffers alive while a
// call is in flight, and deletes itself when the countdown is used up.
struct StubCall {
  StubLoad* load;
  std::unique_ptr<grpc::ClientContext> ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  Clock::time_point start;

  void next() {
    if (load->remaining.fetch_sub(1) <= 0) {
      // After the last chain sets the promise, run_grpcpp may return and destroy load, so nothing
      // may touch load from here on.
      if (load->live.fetch_sub(1) == 1) load->done.set_value();
      delete this;
      return;
    }
    // A ClientContext serves a single RPC, so each call needs a new one.
    ctx = std::make_unique<grpc::ClientContext>();
    grpc::Slice slice(kPayload);
    request = grpc::ByteBuffer(&slice, 1);
    // Taken once the request is built, as in our_worker, so neither client's latency includes
    // preparing the payload.
    start = Clock::now();
    load->stub->UnaryCall(ctx.get(), "/test.v1.Echo/Call", grpc::StubOptions(), &request, &response,
                          [this](grpc::Status s) {
                            load->rec.add(start, s.ok());
                            next();
                          });
  }
};

Figures run_grpcpp(int concurrency) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server().port()),
                                     grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  {  // connect and warm up
    grpc::ClientContext ctx;
    grpc::Slice slice(kPayload);
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<void> p;
    stub.UnaryCall(&ctx, "/test.v1.Echo/Call", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status) { p.set_value(); });
    // The context and buffers are locals of this block and must outlast the warm-up call.
    p.get_future().wait();
  }
  StubLoad load;
  load.stub = &stub;
  load.remaining = g_calls;
  load.live = concurrency;
  load.rec.latencies.reserve(g_calls);
  auto t0 = Clock::now();
  for (int i = 0; i < concurrency; ++i) (new StubCall{&load, {}, {}, {}, {}})->next();
  load.done.get_future().wait();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return summarize(std::move(load.rec.latencies), seconds, load.rec.failures);
}

void report(benchmark::State& state, const std::string& client, const Figures& f) {
  state.counters["calls_per_sec"] = f.calls_per_sec;
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["failures"] = static_cast<double>(f.failures);
  // A repeated run with the same key overwrites the earlier figures, so the closing table shows
  // the last one.
  g_results[{client, static_cast<int>(state.range(0))}] = f;
}

// Process CPU time (every thread, the in-process echo server's too) in µs.
double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User and system time added together in microseconds: 1 s plus 500000 µs gives 1500000.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void BM_UnaryOurs(benchmark::State& state) {
  for (auto _ : state) {
    const double cpu = process_cpu_us();
    report(state, "ours", run_ours(static_cast<int>(state.range(0))));
    // The CPU span covers the whole run, connection setup and warm-up included, though only the
    // g_calls measured calls are in the divisor.
    state.counters["process_cpu_us_per_call"] = (process_cpu_us() - cpu) / g_calls;
  }
}
void BM_UnaryGrpcpp(benchmark::State& state) {
  for (auto _ : state) {
    const double cpu = process_cpu_us();
    report(state, "grpc++", run_grpcpp(static_cast<int>(state.range(0))));
    state.counters["process_cpu_us_per_call"] = (process_cpu_us() - cpu) / g_calls;
  }
}

// One iteration is enough because each already makes g_calls calls.
BENCHMARK(BM_UnaryOurs)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnaryGrpcpp)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The prefix is 8 characters long, so "--calls=500" leaves "500".
    if (a.rfind("--calls=", 0) == 0) g_calls = std::stoi(a.substr(8));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nunary calls, %d per run, 64-byte messages: ours / gRPC++ generic stub\n", g_calls);
  std::printf("%-12s %14s %14s %14s\n", "concurrency", "calls/s ratio", "p50 ratio", "p99 ratio");
  // Concurrency 8 is measured but has no row here.
  for (int c : {1, 64}) {
    auto ours = g_results.find({"ours", c});
    auto theirs = g_results.find({"grpc++", c});
    // A benchmark filter can leave one client without figures; that row is then dropped.
    if (ours == g_results.end() || theirs == g_results.end()) continue;
    // Above 1 favours our client in the rate column, below 1 in the two latency columns.
    std::printf("%-12d %14.2f %14.2f %14.2f\n", c,
                ours->second.calls_per_sec / theirs->second.calls_per_sec,
                ours->second.p50_us / theirs->second.p50_us,
                ours->second.p99_us / theirs->second.p99_us);
  }
  return 0;
}
