// accounts-login-bench DSN CALLERS SECONDS USERS
// Logs in existing accounts (union ids "1".."USERS" of tenant "bench",
// provider "brixel", scope "scope") through the account store with CALLERS
// concurrent callers for SECONDS, and prints "logins=N errors=E
// logins_per_s=R". scripts/bench accounts prepares the database and runs
// pgbench with the same statements beside it.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ingress/accounts/store/store.hpp"

namespace asio = boost::asio;
using namespace qor::ingress::accounts;

// Exit codes tell a script what happened: 2 for bad arguments, 1 when the store cannot be opened
// or at least one login failed, 0 otherwise. The locals below are shared by reference with the
// coroutines, which run only inside ioc.run(), so they outlive every use made there.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DSN CALLERS SECONDS USERS\n", argv[0]);
    return 2;
  }
  const std::string dsn = argv[1];
  const int callers = std::atoi(argv[2]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[3]));
  const int users = std::atoi(argv[4]);
  // atoi yields 0 for text that is not a number, so the lower bounds reject that as well as zero
  // and negative values.
  if (callers < 1 || callers > 1024 || seconds.count() < 1 || seconds.count() > 600 || users < 1) {
    std::fprintf(stderr, "out of range\n");
    return 2;
  }

  AccountConfig config;
  config.tenant = "bench";
  config.developer_scope = "scope";
  config.agreement_version = "v1";
  config.session_ttl_seconds = 3600;

  asio::io_context ioc;
  std::atomic<long> logins{0};
  std::atomic<long> errors{0};
  std::atomic<int> running{0};
  // Holds 0 until the opening coroutine ends its attempt, then 1 for success or -1 for failure. It
  // needs no atomic because main reads it after the pool threads have been joined.
  int opened = 0;
  std::chrono::steady_clock::duration elapsed{};

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto store = co_await store::AccountStore::from_url(dsn, std::nullopt, true);
        if (!store) {
          opened = -1;
          co_return;
        }
        opened = 1;
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + seconds;
        auto ex = co_await asio::this_coro::executor;
        // Set to the full count before the first caller is spawned. Counting up inside the loop
        // would let an early finisher on another thread reach zero while callers were still being
        // added.
        running = callers;
        for (int c = 0; c < callers; ++c) {
          asio::co_spawn(
              ex,
              [&, shared = *store, c, start, end]() -> asio::awaitable<void> {
                // Mixing in the caller number gives callers different seeds even if random_device
                // returned the same value twice.
                std::mt19937_64 rng(std::random_device{}() ^ static_cast<std::uint64_t>(c));
                std::uniform_int_distribution<int> pick(1, users);
                // The deadline is checked between logins only, so a login already under way runs
                // to its end and elapsed can exceed SECONDS.
                while (std::chrono::steady_clock::now() < end) {
                  const std::string subject = std::to_string(pick(rng));
                  const std::string token = digest(std::to_string(rng()) + "-" + std::to_string(c));
                  const std::optional<std::string> agreement;
                  const store::LoginIdentity who{"brixel", "scope", "client", subject,
                                                 std::string_view("bench")};
                  auto login = co_await shared->login(config, who, agreement, token);
                  if (login) {
                    ++logins;
                  } else {
                    ++errors;
                  }
                }
                // The decrement returns the new value, so just one caller sees 0 and writes
                // elapsed, after the last login has finished.
                if (--running == 0) elapsed = std::chrono::steady_clock::now() - start;
              },
              asio::detached);
        }
      },
      asio::detached);

  // As many threads as the pool has connections would be wasted on a small
  // machine: the work per login is mostly waiting for the server.
  unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
  if (const char* t = std::getenv("QOR_BENCH_THREADS"); t != nullptr && std::atoi(t) > 0) {
    threads = static_cast<unsigned>(std::min(16, std::atoi(t)));
  }
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread runs the context too.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  if (opened != 1) {
    std::fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  const double secs = std::chrono::duration<double>(elapsed).count();
  std::printf("logins=%ld errors=%ld logins_per_s=%.0f\n", logins.load(), errors.load(),
              secs > 0 ? static_cast<double>(logins.load()) / secs : 0.0);
  return errors.load() == 0 ? 0 : 1;
}
