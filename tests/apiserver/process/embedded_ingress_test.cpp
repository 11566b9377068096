#include "apiserver/process/embedded_ingress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "async/event.hpp"
#include "async/race.hpp"
#include "testing/timeout/factor.hpp"

namespace {

namespace asio = boost::asio;
using qor::apiserver::process::EmbeddedIngress;
using Shutdown = std::shared_ptr<qor::async::Event>;
using Result = std::expected<void, std::string>;
using namespace std::chrono_literals;

// A runtime with two worker threads for the duration of a test.
class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // `stop` makes `run` return even with operations still pending, such as an unfinished timer;
  // releasing the guard alone would leave the joins waiting for them.
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Blocks the calling thread and rethrows what the coroutine throws. `body` is a parameter, so
  // the captures of a coroutine lambda live until `get` returns.
  template <class T>
  T run(std::function<asio::awaitable<T>()> body) {
    return asio::co_spawn(io_, body(), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  // Keeps `run` from returning while no work is queued, as between two calls of `run<T>`. It needs
  // `io_`, so it is declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// Serve operations of an ingress, as plain coroutines.
asio::awaitable<Result> ends_at_once(Shutdown) {
  Result ended;
  co_return ended;
}
asio::awaitable<Result> listener_fails(Shutdown) {
  co_return std::unexpected(std::string("TLS listener stopped"));
}
asio::awaitable<Result> crashes(Shutdown) {
  throw std::runtime_error("boom");
  // The `co_return` makes this function a coroutine, so the exception comes out when it is awaited
  // and not from the call that creates it.
  Result never;
  co_return never;
}
asio::awaitable<Result> drains_cleanly(Shutdown input) {
  co_await qor::async::wait_for(input);
  Result drained;
  co_return drained;
}
asio::awaitable<Result> drain_fails(Shutdown input) {
  co_await qor::async::wait_for(input);
  co_return std::unexpected(std::string("drain failed"));
}

TEST(EmbeddedIngress, ExitedAlwaysGivesAReason) {
  Runtime rt;
  struct Case {
    const char* name;
    qor::apiserver::process::ServeFn serve;
    std::string reason;
  };
  // A success carries no text, so a fixed reason is expected; an error string passes unchanged,
  // and an exception's text follows a prefix.
  const std::vector<Case> cases = {
      {"clean exit", ends_at_once, "embedded Ingress exited"},
      {"listener error", listener_fails, "TLS listener stopped"},
      {"crash", crashes, "embedded Ingress task failed: boom"},
  };
  for (const auto& c : cases) {
    auto handle = EmbeddedIngress::spawn(rt.executor(), c.serve);
    auto reason = rt.run<std::string>([&]() { return handle.exited(); });
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(EmbeddedIngress, StopSendsTheSignalAndWaits) {
  Runtime rt;
  auto clean = EmbeddedIngress::spawn(rt.executor(), drains_cleanly);
  // `drains_cleanly` waits for the event, so this call can return success only if `stop` has set
  // it.
  EXPECT_TRUE(rt.run<Result>([&]() { return clean.stop(); }));

  auto failing = EmbeddedIngress::spawn(rt.executor(), drain_fails);
  auto stopped = rt.run<Result>([&]() { return failing.stop(); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "drain failed");

  // A task that already ended: stop reports its end without waiting.
  auto ended = EmbeddedIngress::spawn(rt.executor(), listener_fails);
  EXPECT_EQ(rt.run<std::string>([&]() { return ended.exited(); }), "TLS listener stopped");
  EXPECT_EQ(rt.run<Result>([&]() { return ended.stop(); }).error(), "TLS listener stopped");
}

// The main task races `exited` against the shutdown signals; when a signal
// wins, the cancelled wait must not count as having seen the end, or `stop`
// would report a result that does not exist yet instead of the drain's.
asio::awaitable<bool> after(std::chrono::milliseconds delay) {
  asio::steady_timer soon(co_await asio::this_coro::executor, delay);
  co_await soon.async_wait(asio::use_awaitable);
  co_return true;
}

asio::awaitable<std::string> exited_or_timer(EmbeddedIngress& handle) {
  // Index 0 is `exited`, index 1 the timer.
  auto first = co_await qor::async::first_of(handle.exited(), after(20ms));
  std::string winner = "timer";
  if (first.index() == 0) winner = std::get<0>(first);
  co_return winner;
}

TEST(EmbeddedIngress, StopAfterACancelledExitedWaitWaitsForTheDrain) {
  Runtime rt;
  struct Case {
    qor::apiserver::process::ServeFn serve;
    Result expected;
  };
  const std::vector<Case> cases = {
      {drains_cleanly, Result{}},
      {drain_fails, std::unexpected(std::string("drain failed"))},
  };
  for (const auto& c : cases) {
    auto handle = EmbeddedIngress::spawn(rt.executor(), c.serve);
    // Both serve coroutines wait for a shutdown event that is not set before `stop`, so the timer
    // wins even on a slow machine.
    EXPECT_EQ(rt.run<std::string>([&]() { return exited_or_timer(handle); }), "timer");
    EXPECT_EQ(rt.run<Result>([&]() { return handle.stop(); }), c.expected);
  }
}

TEST(EmbeddedIngress, DestroyingTheHandleAbortsWithoutDraining) {
  Runtime rt;
  auto finished = std::make_shared<std::atomic<int>>(0);  // 1: drained, 2: frame gone
  struct Mark {
    std::shared_ptr<std::atomic<int>> to;
    ~Mark() {
      int expected = 0;
      // Changes only 0 to 2: after a drain has stored 1, the exchange fails and the 1 stays.
      to->compare_exchange_strong(expected, 2);
    }
  };
  {
    auto handle = EmbeddedIngress::spawn(rt.executor(),
                                         [finished](Shutdown input) -> asio::awaitable<Result> {
                                           Mark mark{finished};
                                           auto ex = co_await asio::this_coro::executor;
                                           // The hour-long wait comes before the shutdown wait, so
                                           // setting the event alone could not end this coroutine
                                           // within the test.
                                           asio::steady_timer forever(ex, std::chrono::hours(1));
                                           co_await forever.async_wait(asio::use_awaitable);
                                           co_await qor::async::wait_for(input);
                                           finished->store(1);
                                           Result ended;
                                           co_return ended;
                                         });
    // Gives the coroutine time to start; a frame destroyed before its body ran would have no
    // `Mark` to record it.
    std::this_thread::sleep_for(50ms);
  }
  // The frame is torn down on the runtime's threads, possibly after the handle's destructor has
  // returned, so the result is polled up to a deadline.
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
  while (finished->load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(finished->load(), 2);
}

}  // namespace
