// Record store throughput against the local redis-server: commits (one EVAL
// of the commit script creating a record) and reads (one GET of a stored
// record) per second, with 1 and 64 concurrent callers on the repository's
// one connection. Each benchmark then runs redis-benchmark with the same
// command, the same number of clients and requests, and reports its rate and
// the ratio ours / redis-benchmark in the same run.
//
// Needs QOR_TEST_REDIS_URL (scripts/lib/common.sh: qor_start_redis) and
// redis-benchmark on the PATH.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/store/redis_store.hpp"
#include "net/redis/types.hpp"

namespace {

namespace asio = boost::asio;
using namespace qor::agent::store;
using namespace std::chrono_literals;

constexpr int kRequestsPerCaller = 1000;

// A stored value of a realistic size: a template version as a value tree.
nlohmann::json sample_value() {
  return nlohmann::json::parse(
      R"({"env":{"A":"1"},"image":"registry.local/coder:2.1","isolation_runtime":"gvisor",)"
      R"("lifecycle":{"idle_action":"pause","idle_timeout_seconds":600},"mounts":[],"name":"coder",)"
      R"("resources":{"cpu_millis":1000,"memory_mib":2048},"service":[{"port":8080,"protocol":"http"}],)"
      R"("version":"2.1"})");
}

// Runs redis-benchmark (no shell: argv as given) and returns its requests per
// second from the CSV line, or nullopt.
std::optional<double> redis_benchmark(const qor::net::redis::ConnectionInfo& info, int clients,
                                      int requests, const std::vector<std::string>& command,
                                      bool random_keys) {
  std::vector<std::string> args = {"redis-benchmark",
                                   "-h",
                                   info.host,
                                   "-p",
                                   std::to_string(info.port),
                                   "-c",
                                   std::to_string(clients),
                                   "-n",
                                   std::to_string(requests),
                                   "--csv"};
  if (random_keys) {
    args.emplace_back("-r");
    args.emplace_back("1000000000");
  }
  args.insert(args.end(), command.begin(), command.end());
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // The last line: "<command>","<rps>",...; the rps is the field before the
  // last six.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const auto line = out.substr(out.rfind('\n') + 1);
  std::vector<std::string> fields;
  for (std::size_t pos = 0; pos < line.size();) {
    const auto open = line.find("\",\"", pos);
    if (open == std::string::npos) break;
    pos = open + 3;
    const auto close = line.find('"', pos);
    fields.push_back(line.substr(pos, close - pos));
  }
  if (fields.size() < 7) return std::nullopt;
  return std::stod(fields[fields.size() - 7]);
}

struct Shared {
  RedisRepository* repo;
  std::atomic<int>* done;
  std::atomic<int>* failed;
  std::string run_id;
};

Key bench_key(const std::string& run, int caller, int i) {
  std::vector<std::string> parts;
  parts.push_back("bench-" + run);
  parts.push_back(std::to_string(caller));
  parts.push_back(std::to_string(i));
  return Key::make("template", parts).value();
}

asio::awaitable<void> committer(Shared s, int caller, int round, nlohmann::json value) {
  for (int i = 0; i < kRequestsPerCaller; ++i) {
    const Key key = bench_key(s.run_id + "-" + std::to_string(round), caller, i);
    std::vector<Check> checks;
    checks.push_back(Check{key, std::nullopt});
    std::vector<Put> puts;
    puts.push_back(Put{key, Record::of_value(value)});
    auto tx = Transaction::make(std::move(checks), std::move(puts)).value();
    auto applied = co_await s.repo->commit(tx);
    if (!applied || !*applied) ++*s.failed;
    ++*s.done;
  }
}

asio::awaitable<void> reader(Shared s, Key key) {
  for (int i = 0; i < kRequestsPerCaller; ++i) {
    auto record = co_await s.repo->get(key);
    if (!record || !*record) ++*s.failed;
    ++*s.done;
  }
}

enum class Op { Commit, Read };

void run(benchmark::State& state, Op op) {
  const int callers = static_cast<int>(state.range(0));
  const char* url = std::getenv("QOR_TEST_REDIS_URL");
  if (url == nullptr) {
    state.SkipWithError("QOR_TEST_REDIS_URL is not set");
    return;
  }
  const auto info = qor::net::redis::ConnectionInfo::parse(url).value();
  const std::string ns = "bench-" + std::to_string(::getpid());
  asio::io_context ioc;
  std::optional<RedisRepository> repo = RedisRepository::lazy(url, ns, 30s, 64).value();
  const auto value = sample_value();

  // The record the reads fetch.
  const Key read_key = bench_key("read", 0, 0);
  {
    std::vector<Check> checks;
    checks.push_back(Check{read_key, std::nullopt});
    std::vector<Put> puts;
    puts.push_back(Put{read_key, Record::of_value(value)});
    auto tx = Transaction::make(std::move(checks), std::move(puts)).value();
    std::atomic<bool> stored{false};
    asio::co_spawn(ioc, repo->commit(tx), [&](std::exception_ptr, Result<bool>) { stored = true; });
    while (!stored) ioc.run_one();
  }

  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  int round = 0;
  std::chrono::steady_clock::duration elapsed{};
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    done = 0;
    const Shared shared{&*repo, &done, &failed, std::to_string(::getpid())};
    for (int c = 0; c < callers; ++c) {
      if (op == Op::Commit) {
        asio::co_spawn(ioc, committer(shared, c, round, value), asio::detached);
      } else {
        asio::co_spawn(ioc, reader(shared, read_key), asio::detached);
      }
    }
    while (done < callers * kRequestsPerCaller) ioc.run_one();
    elapsed += std::chrono::steady_clock::now() - started;
    ++round;
  }
  if (failed > 0) state.SkipWithError("some operations failed");
  const double ours = static_cast<double>(state.iterations()) * callers * kRequestsPerCaller;
  state.SetItemsProcessed(static_cast<std::int64_t>(ours));

  // The same command through redis-benchmark, same clients and request count.
  std::vector<std::string> command;
  if (op == Op::Commit) {
    command.emplace_back("EVAL");
    command.emplace_back(commit_script());
    command.emplace_back("1");
    command.push_back(repo->prefix() + "redis-benchmark:__rand_int__");
    command.emplace_back("1");  // one check, expecting absence, creating the record
    command.emplace_back("");
    command.push_back(write_record(Record::of_value(value)).value());
    command.emplace_back("0");
  } else {
    command.emplace_back("GET");
    command.push_back(repo->prefix() + read_key.text);
  }
  const int requests = std::max(callers * kRequestsPerCaller, 20000);
  // The reference rate is measured after ours (outside the timed loop).
  const double ours_per_s = ours / std::chrono::duration<double>(elapsed).count();
  state.counters["ours_per_s"] = ours_per_s;
  if (auto theirs = redis_benchmark(info, callers, requests, command, op == Op::Commit)) {
    state.counters["redis_benchmark_per_s"] = *theirs;
    state.counters["ratio"] = ours_per_s / *theirs;
  } else {
    state.counters["redis_benchmark_missing"] = 1;
  }

  // Remove what the run wrote, then close the connection on its context.
  std::vector<std::string> cleanup;
  cleanup.emplace_back("EVAL");
  cleanup.emplace_back(
      "local n = 0 for _, k in ipairs(redis.call('KEYS', ARGV[1])) do redis.call('DEL', k) n = n + "
      "1 end return n");
  cleanup.emplace_back("0");
  cleanup.push_back(repo->prefix() + "*");
  std::atomic<bool> cleaned{false};
  asio::co_spawn(ioc, repo->execute<std::int64_t>(std::move(cleanup), true),
                 [&](std::exception_ptr, Result<std::int64_t>) { cleaned = true; });
  while (!cleaned) ioc.run_one();
  repo.reset();
  ioc.restart();
  ioc.poll();
}

void BM_StoreCommit(benchmark::State& state) { run(state, Op::Commit); }
void BM_StoreRead(benchmark::State& state) { run(state, Op::Read); }
BENCHMARK(BM_StoreCommit)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreRead)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
