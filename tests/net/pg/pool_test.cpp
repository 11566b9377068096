// The pool and its connections against the PostgreSQL of the test run.

#include "net/pg/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "async/race.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/pg/pg_env.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::net::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
const Params kNone;

Settings settings_of(const std::string& dsn) {
  auto s = Settings::parse(dsn);
  EXPECT_TRUE(s.has_value());
  return s.value_or(Settings());
}

asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(kAwait);
  co_return true;
}

// A statement's result read through the pool, "" on a failure.
asio::awaitable<std::string> scalar(Pool& pool, const char* sql) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return "";
  auto rows = co_await lease->query(sql, kNone);
  if (!rows || rows->size() != 1) co_return "";
  auto v = rows->text(0, 0);
  co_return v.value_or("");
}

asio::awaitable<void> scalar_into(Pool& pool, const char* sql,
                                  std::shared_ptr<std::optional<std::string>> out) {
  *out = co_await scalar(pool, sql);
}

TEST(PgPool, BindsParametersAndReadsExactTypes) {
  testing::ScratchDatabase db;
  const bool ok = testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    Pool pool(ioc.get_executor(), settings_of(db.dsn()));
    auto lease = co_await pool.acquire();
    EXPECT_TRUE(lease.has_value());
    if (!lease) co_return false;
    const std::vector<std::uint8_t> blob{0, 1, 2, 255, 0};
    // Values that would break a statement spliced from text stay values.
    const std::string hostile = "x'); DROP TABLE pg_class; --";
    Params p;
    p.text(hostile).int8(-9'000'000'000'000).bytea(blob).optional_text(std::nullopt);
    auto rows = co_await lease->query(
        "SELECT $1::text,$2::bigint,$3::bytea,$4::text,42::int4,true,'c'::varchar(4)", p);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display());
    if (!rows) co_return false;
    EXPECT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->text(0, 0), hostile);
    EXPECT_EQ(rows->int8(0, 1), -9'000'000'000'000);
    EXPECT_EQ(rows->bytea(0, 2), blob);
    auto absent = rows->optional_text(0, 3);
    EXPECT_TRUE(absent.has_value() && !absent->has_value());
    EXPECT_EQ(rows->int4(0, 4), 42);
    EXPECT_EQ(rows->boolean(0, 5), true);
    EXPECT_EQ(rows->text(0, 6), "c");
    // Exact types: no reading one type as another, no null as a value.
    EXPECT_FALSE(rows->text(0, 1).has_value());
    EXPECT_FALSE(rows->int8(0, 4).has_value());
    EXPECT_FALSE(rows->int4(0, 1).has_value());
    EXPECT_FALSE(rows->text(0, 3).has_value());
    EXPECT_FALSE(rows->text(1, 0).has_value());
    EXPECT_FALSE(rows->text(0, 7).has_value());

    // A server error keeps its SQLSTATE and leaves the connection usable.
    Params zero;
    zero.int8(0);
    auto failed = co_await lease->query("SELECT 1/$1::int4", zero);
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_EQ(failed.error().kind(), PgError::Kind::Server);
      EXPECT_EQ(failed.error().sqlstate(), "22012");
    }
    auto again = co_await lease->query("SELECT 'ok'::text", kNone);
    EXPECT_TRUE(again.has_value());
    co_return true;
  });
  EXPECT_TRUE(ok);
}

TEST(PgPool, WaitersAreServedInArrivalOrderAndWaitBoundedly) {
  testing::ScratchDatabase db;
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    {
      PoolOptions options;
      options.max_connections = 2;
      options.acquire_timeout = 2s;
      Pool pool(ioc.get_executor(), settings_of(db.dsn()), options);
      auto a = co_await pool.acquire();
      auto b = co_await pool.acquire();
      EXPECT_TRUE(a && b);
      if (!a || !b) co_return false;
      EXPECT_EQ(pool.size(), 2u);

      // Nobody frees a connection: the third caller gives up after the bound.
      const auto started = Clock::now();
      auto third = co_await pool.acquire();
      EXPECT_FALSE(third.has_value());
      if (!third) {
        EXPECT_EQ(third.error().kind(), PgError::Kind::Timeout);
      }
      EXPECT_GE(Clock::now() - started, 1900ms);
      EXPECT_EQ(pool.waiting(), 0u) << "a caller that gave up leaves the queue";
    }

    // Three waiters queue in order; freed connections reach them in order.
    // Each joins once the one before it is queued, and none may give up
    // first: the order depends on events, not on how fast the machine is.
    PoolOptions options;
    options.max_connections = 2;
    options.acquire_timeout = qor::testing::scaled(std::chrono::milliseconds(60s));
    Pool pool(ioc.get_executor(), settings_of(db.dsn()), options);
    auto a = co_await pool.acquire();
    auto b = co_await pool.acquire();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return false;
    std::mutex mu;
    std::vector<int> served;
    std::atomic<int> finished{0};
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, qor::testing::framed([&, i]() -> asio::awaitable<void> {
                       auto lease = co_await pool.acquire();
                       if (lease) {
                         std::lock_guard lock(mu);
                         served.push_back(i);
                       }
                       co_await sleep_for(50ms);
                       ++finished;
                     }),
                     asio::detached);
      while (pool.waiting() < static_cast<std::size_t>(i + 1)) co_await sleep_for(5ms);
    }
    { auto drop = std::move(*a); }
    while (finished < 3) co_await sleep_for(20ms);
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(pool.size(), 2u) << "never more than the maximum";
    co_return true;
  });
}

asio::awaitable<bool> sleep_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(kAwait);
  co_return true;
}

// A waiter that gives up (its caller's bound, a cancellation) just as a
// connection is handed to it: the grant must not vanish with the waiter, or
// each such moment takes a place from the pool for good, and once all are
// gone every caller waits out its bound. The hand-over and the giving up
// fire at the same instant, in both orders, many times.
TEST(PgPool, AWaiterThatGivesUpAsItsConnectionArrivesLeavesThePlaceInThePool) {
  testing::ScratchDatabase db;
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = qor::testing::scaled(std::chrono::milliseconds(30s));
    Pool pool(ioc.get_executor(), settings_of(db.dsn()), options);
    auto ex = co_await asio::this_coro::executor;
    int served = 0;
    int gave_up = 0;
    for (int round = 0; round < 300; ++round) {
      auto held = co_await pool.acquire();
      EXPECT_TRUE(held.has_value()) << "round " << round << ": the pool lost its place";
      if (!held) co_return false;
      auto holder = std::make_shared<std::optional<Lease>>(std::move(*held));
      // The context runs on two threads: the timer's handler may release the
      // lease on the other one, so its end is seen through an atomic flag.
      auto released = std::make_shared<std::atomic<bool>>(false);
      const auto at = Clock::now() + 1ms;
      asio::steady_timer release(ex, at + std::chrono::microseconds(round % 3 == 0 ? 1 : 0));
      release.async_wait([holder, released](boost::system::error_code) {
        holder->reset();
        released->store(true, std::memory_order_release);
      });
      auto waited = pool.acquire();
      auto give_up = sleep_until(at + std::chrono::microseconds(round % 3 == 1 ? 1 : 0));
      {
        auto outcome = co_await async::first_of(std::move(waited), std::move(give_up));
        if (outcome.index() == 0 && std::get<0>(outcome).has_value()) {
          ++served;
        } else {
          ++gave_up;
        }
      }  // any lease the waiter got goes back here
      while (!released->load(std::memory_order_acquire)) co_await sleep_for(1ms);
      // The connection goes back to idle on the pool's own time: wait for
      // it, then the place and the connection must agree.
      for (int i = 0; i < 200 && pool.size() != pool.idle(); ++i) co_await sleep_for(5ms);
      EXPECT_EQ(pool.size(), pool.idle()) << "round " << round << ": a place without a connection";
      EXPECT_EQ(pool.waiting(), 0u);
      if (pool.size() != pool.idle()) co_return false;
    }
    EXPECT_EQ(served + gave_up, 300);
    co_return true;
  });
}

TEST(PgPool, StatementPastItsDeadlineReleasesItsConnection) {
  testing::ScratchDatabase db;
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    PoolOptions options;
    options.max_connections = 1;
    options.statement_timeout = 500ms;
    Pool pool(ioc.get_executor(), settings_of(db.dsn()), options);
    {
      auto lease = co_await pool.acquire();
      EXPECT_TRUE(lease.has_value());
      if (!lease) co_return false;
      const auto started = Clock::now();
      auto slow = co_await lease->query("SELECT pg_sleep(30)", kNone);
      EXPECT_FALSE(slow.has_value());
      if (!slow) {
        EXPECT_EQ(slow.error().kind(), PgError::Kind::Timeout);
      }
      EXPECT_LT(Clock::now() - started, qor::testing::scaled(20s));
    }
    EXPECT_EQ(pool.size(), 0u) << "the timed-out connection is thrown away";
    // The one place is free again: a new connection serves the next caller.
    const std::string next = co_await scalar(pool, "SELECT 'next'::text");
    EXPECT_EQ(next, "next");
    co_return true;
  });
}

// A configured timeout beyond the clock's range means no practical limit;
// summed with the current instant unchecked it wrapped into the past and
// every wait it bounds failed at once.
TEST(PgPool, TimeoutsBeyondTheClocksRangeDoNotExpireAtOnce) {
  testing::ScratchDatabase db;
  const struct {
    const char* what;
    void (*set)(PoolOptions&);
  } cases[] = {
      {"connect", [](PoolOptions& o) { o.connect_timeout = std::chrono::milliseconds::max(); }},
      {"statement", [](PoolOptions& o) { o.statement_timeout = std::chrono::milliseconds::max(); }},
      {"acquire", [](PoolOptions& o) { o.acquire_timeout = std::chrono::milliseconds::max(); }},
  };
  for (const auto& c : cases) {
    // One thread: the waiting caller reads what the second one writes, and two
    // coroutines on a context of two threads could run at once.
    testing::run_to_end<bool>(
        [&](asio::io_context& ioc) -> asio::awaitable<bool> {
          PoolOptions options;
          options.max_connections = 1;
          c.set(options);
          Pool pool(ioc.get_executor(), settings_of(db.dsn()), options);
          const std::string first = co_await scalar(pool, "SELECT 'one'::text");
          EXPECT_EQ(first, "one") << c.what;
          // A second caller waits for the one connection while the first holds it.
          auto second = std::make_shared<std::optional<std::string>>();
          {
            auto lease = co_await pool.acquire();
            EXPECT_TRUE(lease.has_value()) << c.what;
            asio::co_spawn(ioc, scalar_into(pool, "SELECT 'two'::text", second), asio::detached);
            co_await sleep_for(100ms);
          }
          for (int i = 0; i < qor::testing::scaled(1000) && !*second; ++i) co_await sleep_for(20ms);
          EXPECT_EQ(second->value_or("no answer"), "two") << c.what;
          co_return true;
        },
        1);
  }
}

TEST(PgPool, CancelledTransactionIsRolledBackBeforeTheConnectionServesAgain) {
  testing::ScratchDatabase db;
  ASSERT_EQ(testing::pg_exec(db.dsn(), "CREATE TABLE t(v int)"), "");
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    PoolOptions options;
    options.max_connections = 1;
    Pool pool(ioc.get_executor(), settings_of(db.dsn()), options);
    std::string first_pid;
    {
      auto lease = co_await pool.acquire();
      EXPECT_TRUE(lease.has_value());
      if (!lease) co_return false;
      auto pid = co_await lease->query("SELECT pg_backend_pid()::text", kNone);
      first_pid = pid ? pid->text(0, 0).value_or("") : "";
      auto begun = co_await lease->begin();
      EXPECT_TRUE(begun.has_value());
      auto inserted = co_await lease->query("INSERT INTO t VALUES(1)", kNone);
      EXPECT_TRUE(inserted.has_value());
      // The caller gives up while the next statement runs.
      auto slow = lease->query("SELECT pg_sleep(3)", kNone);
      auto soon = sleep_for(100ms);
      auto outcome = co_await async::first_of(std::move(slow), std::move(soon));
      EXPECT_EQ(outcome.index(), 1u);
      if (outcome.index() == 0) co_return false;
    }
    // The same connection comes back only after its transaction ended.
    auto lease = co_await pool.acquire();
    EXPECT_TRUE(lease.has_value());
    if (!lease) co_return false;
    auto state = co_await lease->query(
        "SELECT pg_backend_pid()::text,(SELECT count(*) FROM t)::text,"
        "(txid_current_if_assigned() IS NULL)::text",
        kNone);
    EXPECT_TRUE(state.has_value());
    if (!state) co_return false;
    EXPECT_EQ(state->text(0, 0), first_pid) << "the connection was kept, not replaced";
    EXPECT_EQ(state->text(0, 1), "0") << "the insert was rolled back";
    EXPECT_EQ(state->text(0, 2), "true") << "no transaction left open";
    EXPECT_EQ(pool.size(), 1u);
    co_return true;
  });
}

// The stop cancels a connection being brought back to idle (here one whose
// statement still runs for a minute) and waits for that to end; the pool
// serves nobody afterwards. Repeated: the recovery is started by the lease's
// end, just before the stop.
TEST(PgPool, StopCancelsAndJoinsTheConnectionsBeingBroughtBack) {
  testing::ScratchDatabase db;
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    for (int round = 0; round < 5; ++round) {
      PoolOptions options;
      options.max_connections = 2;
      // Longer than the stop's bound: only a cancelled recovery ends in it.
      options.statement_timeout = 120s;
      Pool pool(ioc.get_executor(), settings_of(db.dsn()), options);
      {
        auto lease = co_await pool.acquire();
        EXPECT_TRUE(lease.has_value());
        if (!lease) co_return false;
        auto slow = lease->query("SELECT pg_sleep(60)", kNone);
        auto soon = sleep_for(100ms);
        auto outcome = co_await async::first_of(std::move(slow), std::move(soon));
        EXPECT_EQ(outcome.index(), 1u);
        if (outcome.index() == 0) co_return false;
      }
      EXPECT_EQ(pool.size(), 1u) << round;  // its place is held while it is brought back
      const auto bound =
          std::chrono::duration_cast<std::chrono::milliseconds>(qor::testing::scaled(10s));
      const std::size_t running = co_await pool.stop_within(bound);
      EXPECT_EQ(running, 0u) << round;
      EXPECT_EQ(pool.size(), 0u) << round;
      EXPECT_EQ(pool.idle(), 0u) << round;
      auto late = co_await pool.acquire();
      EXPECT_FALSE(late.has_value()) << round;
      if (!late) {
        EXPECT_EQ(late.error().kind(), PgError::Kind::Closed) << round;
      }
      const std::size_t again = co_await pool.stop_within(bound);
      EXPECT_EQ(again, 0u) << round;
    }
    co_return true;
  });
}

TEST(PgPool, ConnectionClosedWhileIdleIsReplaced) {
  testing::ScratchDatabase db;
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    PoolOptions options;
    options.max_connections = 1;
    Pool pool(ioc.get_executor(), settings_of(db.dsn()), options);
    const std::string pid = co_await scalar(pool, "SELECT pg_backend_pid()::text");
    EXPECT_NE(pid, "");
    EXPECT_EQ(pool.idle(), 1u);
    EXPECT_EQ(testing::pg_value(db.dsn(), "SELECT pg_terminate_backend(" + pid + ")::text"),
              "true");
    // The server ends the backend on its own time; on a busy machine that can
    // take longer than any fixed pause, so wait until the backend is gone.
    for (int i = 0; i < 200; ++i) {
      if (testing::pg_value(
              db.dsn(), "SELECT count(*)::text FROM pg_stat_activity WHERE pid = " + pid) == "0") {
        break;
      }
      co_await sleep_for(50ms);
    }
    // The backend leaves the activity view just before its process exits and
    // the socket closes.
    co_await sleep_for(200ms);
    const std::string next = co_await scalar(pool, "SELECT pg_backend_pid()::text");
    EXPECT_NE(next, "");
    EXPECT_NE(next, pid);
    EXPECT_EQ(pool.size(), 1u);
    co_return true;
  });
}

TEST(PgPool, UnreachableServerFailsToConnectAndFreesItsPlace) {
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    PoolOptions options;
    options.max_connections = 1;
    // Port 1 on loopback: nothing listens.
    Pool pool(ioc.get_executor(), settings_of("host=127.0.0.1 port=1 user=x dbname=x"), options);
    for (int i = 0; i < 2; ++i) {
      auto lease = co_await pool.acquire();
      EXPECT_FALSE(lease.has_value());
      if (!lease) {
        EXPECT_EQ(lease.error().kind(), PgError::Kind::Connect);
      }
      EXPECT_EQ(pool.size(), 0u);
    }
    co_return true;
  });
}

}  // namespace
}  // namespace qor::net::pg
