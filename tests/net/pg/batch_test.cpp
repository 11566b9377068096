// Batches of statements in one round trip, and the one deadline timer of a
// connection, against the PostgreSQL of the test run.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "net/pg/connection.hpp"
#include "net/pg/pool.hpp"
#include "testing/pg/pg_env.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::net::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Stands in for the parameter list wherever a single query binds no values.
const Params kBatchNone;

// A DSN that does not parse is recorded as a test failure and replaced by default settings. The
// helper returns a value, so the ASSERT macros, which return void, cannot be used here.
Settings dsn_settings(const std::string& dsn) {
  auto s = Settings::parse(dsn);
  EXPECT_TRUE(s.has_value());
  return s.value_or(Settings());
}

// With as_tuple a cancelled wait hands back its error code instead of throwing, so the coroutine
// ends normally either way. The bool carries no news; it only gives a race a value to hold.
asio::awaitable<bool> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

// Folds each outcome into one string, so that a failed comparison shows what came instead: "error"
// for a failed result, "rows: 0" for an empty one, "not text" when the single row has no text in
// its first column.
std::string first_text(const Result<Rows>& rows) {
  if (!rows || rows->size() != 1) return rows ? "rows: " + std::to_string(rows->size()) : "error";
  return rows->text(0, 0).value_or("not text");
}

TEST(PgBatch, AnswersInOrderAndStopsAtTheFirstFailure) {
  testing::ScratchDatabase db;
  ASSERT_EQ(testing::pg_exec(db.dsn(), "CREATE TABLE t(v int PRIMARY KEY)"), "");
  // ASSERT macros contain a plain return, which a coroutine may not have. Inside the lambda each
  // check is therefore an EXPECT, followed by co_return where going on would read a missing value.
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    PoolOptions options;
    // With room for one connection, the second acquire below has to get the one the first lease
    // gave back, which the backend pid then confirms.
    options.max_connections = 1;
    Pool pool(ioc.get_executor(), dsn_settings(db.dsn()), options);
    std::string backend;
    {
      // The enclosing block ends this lease while the failed transaction is still open, so the
      // rollback is left to the pool and not done by the test.
      auto lease = co_await pool.acquire();
      EXPECT_TRUE(lease.has_value());
      if (!lease) co_return false;
      auto pid = co_await lease->query("SELECT pg_backend_pid()::text", kBatchNone);
      backend = first_text(pid);

      // Parameters bound per statement, every answer in its place.
      Params one;
      // The statements hold the address of their Params, so these objects must live until the
      // batch has been awaited.
      one.int8(1);
      Params name;
      // Text that would end a quoted literal and drop the table if it were pasted into the SQL.
      // Bound as a parameter it comes back unchanged, and the count after it still finds the
      // table.
      name.text("x'); DROP TABLE t; --");
      const Statement good[] = {{"START TRANSACTION"},
                                {"INSERT INTO t VALUES($1::int4) RETURNING v::text", &one},
                                {"SELECT $1::text", &name},
                                {"SELECT count(*)::text FROM t"}};
      // Results come in two layers: the outer one says whether the batch as a whole was answered,
      // and each element holds the outcome of its own statement.
      auto answers = co_await lease->batch(good);
      EXPECT_TRUE(answers.has_value());
      if (!answers) co_return false;
      EXPECT_EQ(answers->size(), 4u);
      if (answers->size() != 4) co_return false;
      EXPECT_TRUE((*answers)[0].has_value());
      EXPECT_EQ(first_text((*answers)[1]), "1");
      EXPECT_EQ(first_text((*answers)[2]), "x'); DROP TABLE t; --");
      EXPECT_EQ(first_text((*answers)[3]), "1");
      // The commit keeps row 1, which the next batch needs for its duplicate key and the later
      // check needs as the only surviving row.
      auto committed = co_await lease->commit();
      EXPECT_TRUE(committed.has_value());

      // A failing statement keeps its SQLSTATE; the server runs none after it,
      // and the transaction it failed is rolled back when the lease ends.
      const Statement bad[] = {{"START TRANSACTION"},
                               {"INSERT INTO t VALUES(2)"},
                               {"INSERT INTO t VALUES(1)"},
                               {"INSERT INTO t VALUES(3)"}};
      answers = co_await lease->batch(bad);
      EXPECT_TRUE(answers.has_value());
      if (!answers || answers->size() != 4) co_return false;
      EXPECT_TRUE((*answers)[0].has_value());
      EXPECT_TRUE((*answers)[1].has_value());
      EXPECT_FALSE((*answers)[2].has_value());
      if (!(*answers)[2]) {
        EXPECT_EQ((*answers)[2].error().kind(), PgError::Kind::Server);
        // Unique violation: the third statement inserts 1 again, while the 2 before it was
        // accepted.
        EXPECT_EQ((*answers)[2].error().sqlstate(), "23505");
      }
      EXPECT_FALSE((*answers)[3].has_value());
      if (!(*answers)[3]) {
        EXPECT_EQ((*answers)[3].error().kind(), PgError::Kind::Server);
        // The empty SQLSTATE tells a statement that was skipped from the one that failed, as both
        // have the kind Server.
        EXPECT_EQ((*answers)[3].error().sqlstate(), "");
      }
    }
    // Outside a transaction a failure leaves the connection idle at once.
    const Statement alone[] = {{"SELECT 1/0"}, {"SELECT 'later'::text"}};
    auto again = co_await pool.acquire();
    EXPECT_TRUE(again.has_value());
    if (!again) co_return false;
    // Had 2 survived, the list would read "1,2". The last column is true only if the current
    // transaction has no id, so an open one that had already written would show as false.
    auto state = co_await again->query(
        "SELECT pg_backend_pid()::text,(SELECT string_agg(v::text,',' ORDER BY v) FROM t),"
        "(txid_current_if_assigned() IS NULL)::text",
        kBatchNone);
    EXPECT_TRUE(state.has_value());
    if (!state) co_return false;
    EXPECT_EQ(state->text(0, 0), backend) << "the same connection, rolled back";
    EXPECT_EQ(state->text(0, 1), "1") << "nothing of the failed batch stayed";
    EXPECT_EQ(state->text(0, 2), "true");
    auto failed = co_await again->batch(alone);
    EXPECT_TRUE(failed.has_value());
    if (!failed || failed->size() != 2 || (*failed)[0]) co_return false;
    // Division by zero. No START TRANSACTION precedes it, so there is no block left to roll back
    // before the next query.
    EXPECT_EQ((*failed)[0].error().sqlstate(), "22012");
    EXPECT_FALSE((*failed)[1].has_value());
    auto after = co_await again->query("SELECT 'usable'::text", kBatchNone);
    EXPECT_EQ(first_text(after), "usable");
    EXPECT_EQ(pool.size(), 1u);
    co_return true;
  });
}

// A caller that gives up while a batch runs leaves answers owed: the
// connection reads them and rolls the transaction back before it serves the
// next caller, many times over on one connection.
TEST(PgBatch, CancelledBatchIsReadToItsEndBeforeTheConnectionServesAgain) {
  testing::ScratchDatabase db;
  ASSERT_EQ(testing::pg_exec(db.dsn(), "CREATE TABLE t(v int)"), "");
  testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
    PoolOptions options;
    options.max_connections = 1;
    Pool pool(ioc.get_executor(), dsn_settings(db.dsn()), options);
    for (int round = 0; round < 5; ++round) {
      {
        auto lease = co_await pool.acquire();
        EXPECT_TRUE(lease.has_value()) << round;
        if (!lease) co_return false;
        // The give-up comes after the first answers or before any.
        const std::string sleep = round % 2 == 0 ? "SELECT pg_sleep(0.5)" : "SELECT pg_sleep(0)";
        const Statement slow[] = {{"START TRANSACTION"},
                                  {"INSERT INTO t VALUES(1)"},
                                  {sleep},
                                  {"SELECT pg_sleep(0.5)"},
                                  {"INSERT INTO t VALUES(2)"}};
        // An asio awaitable is lazy: nothing is sent until the race awaits it. The lease and the
        // statements are declared earlier, so they outlive it.
        auto batch = lease->batch(slow);
        auto soon = pause(100ms);
        // The sleeps add up to 1 s in even rounds and 0.5 s in odd ones, so the 100 ms pause
        // should win. Index 1 is the second argument, the pause.
        auto outcome = co_await async::first_of(std::move(batch), std::move(soon));
        EXPECT_EQ(outcome.index(), 1u) << round;
      }
      auto lease = co_await pool.acquire();
      EXPECT_TRUE(lease.has_value()) << round;
      if (!lease) co_return false;
      auto state = co_await lease->query(
          "SELECT (SELECT count(*) FROM t)::text,(txid_current_if_assigned() IS NULL)::text",
          kBatchNone);
      EXPECT_TRUE(state.has_value()) << round;
      if (!state) co_return false;
      // The first insert may well have run before the give-up, so a count of 0 shows it was rolled
      // back.
      EXPECT_EQ(state->text(0, 0), "0") << round;
      EXPECT_EQ(state->text(0, 1), "true") << round;
      EXPECT_EQ(pool.size(), 1u) << round;
    }
    co_return true;
  });
}

// One timer serves every statement of a connection: a statement with an
// earlier deadline than the one the timer is set for still times out, and
// one with a later deadline outlives the earlier statement's deadline.
TEST(PgBatch, EachStatementKeepsItsOwnDeadline) {
  testing::ScratchDatabase db;
  const auto quick = qor::testing::scaled(1000ms);
  const auto ample = qor::testing::scaled(60s);
  // Sleeps for twice the quick deadline, so that one passes while the statement is still running.
  // Unscaled, 1000 ms gives 2 * 1000 / 1000.0, or pg_sleep(2.000000).
  const std::string outlives =
      "SELECT pg_sleep(" + std::to_string(2 * quick.count() / 1000.0) + ")";
  // Both orders of deadlines are run through query and through batch. The 300 ms is not scaled
  // because expiry is the wanted result there, and a slow machine does not prevent it.
  const struct {
    const char* name;
    std::chrono::milliseconds first;  // deadline of a statement that answers at once
    std::string second;               // the statement after it
    std::chrono::milliseconds second_deadline;
    bool times_out;
    bool batched;
  } cases[] = {
      {"earlier after later", ample, "SELECT pg_sleep(60)", 300ms, true, false},
      {"earlier after later, batch", ample, "SELECT pg_sleep(60)", 300ms, true, true},
      {"later after earlier", quick, outlives, ample, false, false},
      {"later after earlier, batch", quick, outlives, ample, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::run_to_end<bool>([&](asio::io_context& ioc) -> asio::awaitable<bool> {
      // Each case opens its own connection, since a timeout leaves the connection broken.
      auto opened = co_await Connection::open(ioc.get_executor(), dsn_settings(db.dsn()),
                                              Clock::now() + ample);
      EXPECT_TRUE(opened.has_value());
      if (!opened) co_return false;
      Connection& connection = **opened;
      auto first =
          co_await connection.query("SELECT 'first'::text", kBatchNone, Clock::now() + c.first);
      EXPECT_EQ(first_text(first), "first");
      Result<Rows> second;
      // Taken after the first answer, so the second deadline counts from the start of its own
      // statement.
      const auto deadline = Clock::now() + c.second_deadline;
      if (c.batched) {
        const Statement one[] = {{c.second}};
        auto answers = co_await connection.batch(one, deadline);
        // Both layers are flattened into one result, so the checks below serve query and batch
        // alike. The test for empty keeps front() from being called on no elements.
        if (answers) {
          EXPECT_EQ(answers->size(), 1u);
          second = answers->empty() ? Result<Rows>() : std::move(answers->front());
        } else {
          second = std::unexpected(answers.error());
        }
      } else {
        second = co_await connection.query(c.second, kBatchNone, deadline);
      }
      if (c.times_out) {
        EXPECT_FALSE(second.has_value());
        if (!second) {
          EXPECT_EQ(second.error().kind(), PgError::Kind::Timeout);
        }
        EXPECT_TRUE(connection.broken());
      } else {
        EXPECT_TRUE(second.has_value()) << (second ? "" : second.error().display());
        EXPECT_TRUE(connection.idle());
      }
      co_return true;
    });
  }
}

}  // namespace
}  // namespace qor::net::pg
