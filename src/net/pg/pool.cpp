#include "net/pg/pool.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "async/race.hpp"
#include "async/task_group.hpp"
#include "async/tokens.hpp"
#include "base/clock.hpp"
#include "observability/outage.hpp"

namespace qor::net::pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using qor::async::kTuple;

constexpr std::string_view kLogTarget = "qor_net_pg";

// What a waiting caller is handed: a connection, or (when empty) the right
// to open one in the place that was freed.
struct Grant {
  std::unique_ptr<Connection> connection;
};

using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;

// A caller waiting for a place. The grant is put into the waiter under the
// pool's lock as the waiter leaves the queue, and the channel only wakes it:
// a grant never travels through the wake-up, which a timer or a
// cancellation may race (a grant lost there is a place lost for good).
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
  WakeChannel wake;
  std::optional<Grant> grant;  // under the pool's lock
};

asio::awaitable<bool> woken(std::shared_ptr<Waiter> waiter) {
  auto [ec] = co_await waiter->wake.async_receive(kTuple);
  co_return !ec;
}

}  // namespace

struct Lease::Core : std::enable_shared_from_this<Lease::Core> {
  Core(asio::any_io_executor ex, Settings s, PoolOptions o, std::shared_ptr<const void> k)
      : executor(std::move(ex)), settings(std::move(s)), options(o), keep(std::move(k)) {}

  asio::any_io_executor executor;
  Settings settings;
  PoolOptions options;
  std::shared_ptr<const void> keep;
  // With a log name: the database's outages, those of its connections and
  // its refusals of statements apart. A refusal (a permission, a full disk)
  // may concern some statements only: it ends when the statement it began
  // with (its text's code in `refused_statement`) runs again.
  std::unique_ptr<observability::Outage> outage;
  std::unique_ptr<observability::Outage> refusals;
  std::atomic<std::uint64_t> refused_statement{0};

  // A connection could not be opened.
  void connect_failed(const PgError& error) const {
    if (!outage) return;
    const std::string_view cause = outage_cause(error);
    if (!cause.empty()) outage->failed("PostgreSQL connection failed", cause);
  }
  // `sql` ran.
  void served(std::string_view sql) {
    if (!outage) return;
    outage->recovered("PostgreSQL connection restored");
    if (refused_statement.load(std::memory_order_relaxed) == observability::Outage::code_of(sql)) {
      refusals->recovered("PostgreSQL accepts the statement again");
    }
  }
  // `sql` failed with `error`.
  void failed(std::string_view sql, const PgError& error) {
    if (!outage) return;
    const std::string_view cause = outage_cause(error);
    if (cause.empty()) return;
    if (!is_refusal(error)) {
      outage->failed("PostgreSQL connection dropped", cause);
      return;
    }
    // The server answered: it refused the statement for a reason of its own.
    const std::string_view state = error.sqlstate();
    if (refusals->failed("PostgreSQL refused the statement", cause, {{"sqlstate", state}})) {
      refused_statement.store(observability::Outage::code_of(sql), std::memory_order_relaxed);
    }
  }
  template <class T>
  void ended(std::string_view sql, const Result<T>& result) {
    if (result) {
      served(sql);
    } else {
      failed(sql, result.error());
    }
  }

  mutable std::mutex mu;
  std::deque<std::unique_ptr<Connection>> idle;  // oldest first
  std::deque<std::shared_ptr<Waiter>> waiters;   // arrival order
  std::size_t total = 0;                         // existing plus being opened
  bool closed = false;
  // Connections handed back in the middle of a statement, being brought back
  // to idle; the pool's close cancels them, stop_within joins them.
  async::TaskGroup recoveries{"qor_net_pg"};

  // Under the lock: the first waiter leaves the queue with `grant`, and is
  // woken (a wake-up that finds it gone changes nothing: it takes its grant
  // under the lock whatever woke it).
  void hand_to_first(Grant grant) {
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter->grant.emplace(std::move(grant));
    (void)waiter->wake.try_send(error_code{});
  }

  // An idle connection comes back: to the first waiter, else to the pool.
  void give_back(std::unique_ptr<Connection> connection) {
    std::unique_lock lock(mu);
    if (closed) {
      --total;
      lock.unlock();
      return;  // the connection closes here, outside the lock
    }
    if (!waiters.empty()) {
      hand_to_first(Grant{std::move(connection)});
      return;
    }
    idle.push_back(std::move(connection));
  }

  // A place was freed (a connection thrown away or not opened): the first
  // waiter may open a new one in it.
  void slot_freed() {
    std::lock_guard lock(mu);
    if (!closed && !waiters.empty()) {
      hand_to_first(Grant{});
      return;
    }
    --total;
  }

  void release(std::unique_ptr<Connection> connection) {
    if (connection->idle()) {
      give_back(std::move(connection));
      return;
    }
    if (!connection->broken()) {
      // Bounded by the statement timeout; it holds the pool core it gives the
      // connection back to. On a strand of its own, where a cancellation of
      // the close reaches it safely.
      recoveries.spawn(asio::make_strand(executor),
                       recover(shared_from_this(), std::move(connection)));
      return;
    }
    connection.reset();
    slot_freed();
  }

  static asio::awaitable<void> recover(std::shared_ptr<Core> self,
                                       std::unique_ptr<Connection> connection) {
    const auto deadline = base::saturating_after(Clock::now(), self->options.statement_timeout);
    const bool ok = co_await connection->recover(deadline);
    if (ok) {
      self->give_back(std::move(connection));
    } else {
      connection.reset();
      self->slot_freed();
    }
  }

  // A waiter that stopped waiting: still queued, it leaves the queue and
  // has nothing; otherwise it takes what it was handed (nothing only when the
  // pool closed).
  std::optional<Grant> take(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (*it == waiter) {
        waiters.erase(it);
        return std::nullopt;
      }
    }
    std::optional<Grant> grant = std::move(waiter->grant);
    waiter->grant.reset();
    return grant;
  }

  // A grant nobody will use: its connection, or its place, goes back.
  void give_back_grant(Grant grant) {
    if (grant.connection) {
      give_back(std::move(grant.connection));
    } else {
      slot_freed();
    }
  }
};

Lease::~Lease() {
  if (connection_) core_->release(std::move(connection_));
}

asio::awaitable<Result<Rows>> Lease::query(std::string_view sql, const Params& params) {
  const auto deadline = base::saturating_after(Clock::now(), core_->options.statement_timeout);
  auto rows = co_await connection_->query(sql, params, deadline);
  core_->ended(sql, rows);
  co_return rows;
}

asio::awaitable<Result<std::vector<Result<Rows>>>> Lease::batch(
    std::span<const Statement> statements) {
  const auto deadline = base::saturating_after(Clock::now(), core_->options.statement_timeout);
  auto answers = co_await connection_->batch(statements, deadline);
  if (!answers) {
    core_->failed(statements.empty() ? std::string_view() : statements.front().sql,
                  answers.error());
  } else {
    for (std::size_t i = 0; i < answers->size() && i < statements.size(); ++i) {
      core_->ended(statements[i].sql, (*answers)[i]);
    }
  }
  co_return answers;
}

asio::awaitable<Result<void>> Lease::begin() {
  const auto deadline = base::saturating_after(Clock::now(), core_->options.statement_timeout);
  auto done = co_await connection_->command("START TRANSACTION", deadline);
  core_->ended("START TRANSACTION", done);
  if (!done) co_return std::unexpected(done.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> Lease::commit() {
  const auto deadline = base::saturating_after(Clock::now(), core_->options.statement_timeout);
  auto done = co_await connection_->command("COMMIT", deadline);
  core_->ended("COMMIT", done);
  if (!done) co_return std::unexpected(done.error());
  if (done->tag() != "COMMIT") {
    co_return std::unexpected(PgError(PgError::Kind::Server, "transaction rolled back"));
  }
  co_return Result<void>();
}

Pool::Pool(asio::any_io_executor executor, Settings settings, PoolOptions options,
           std::shared_ptr<const void> keep)
    : core_(std::make_shared<Lease::Core>(std::move(executor), std::move(settings), options,
                                          std::move(keep))) {}

Pool::~Pool() { close(); }

asio::awaitable<Result<Lease>> Pool::acquire() {
  std::shared_ptr<Lease::Core> core = core_;
  std::unique_ptr<Connection> connection;
  bool open_new = false;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) co_return std::unexpected(PgError(PgError::Kind::Closed, "pool closed"));
    if (!core->idle.empty()) {
      connection = std::move(core->idle.front());
      core->idle.pop_front();
    } else if (core->total < core->options.max_connections) {
      ++core->total;
      open_new = true;
    } else {
      waiter = std::make_shared<Waiter>(core->executor);
      core->waiters.push_back(waiter);
    }
  }
  if (waiter) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(base::saturating_after(Clock::now(), core->options.acquire_timeout));
    auto expired = timer.async_wait(kTuple);
    (void)co_await async::first_of(woken(waiter), std::move(expired));
    // Whatever ended the wait, a grant handed over by then is taken here;
    // one handed over later cannot be, as the waiter leaves the queue.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    std::optional<Grant> grant = core->take(waiter);
    if (grant && !cancelled) {
      connection = std::move(grant->connection);
      open_new = !connection;
    } else {
      if (grant) core->give_back_grant(std::move(*grant));
      bool closed = false;
      {
        std::lock_guard lock(core->mu);
        closed = core->closed;
      }
      if (closed) co_return std::unexpected(PgError(PgError::Kind::Closed, "pool closed"));
      if (cancelled) co_return std::unexpected(PgError(PgError::Kind::Cancelled, "cancelled"));
      co_return std::unexpected(PgError(PgError::Kind::Timeout, "no free connection in time"));
    }
  }
  if (connection && !connection->still_open()) {
    // Closed while idle: replaced in the same place.
    connection.reset();
    open_new = true;
  }
  if (open_new) {
    const auto deadline = base::saturating_after(Clock::now(), core->options.connect_timeout);
    auto opened = co_await Connection::open(core->executor, core->settings, deadline);
    if (!opened) {
      core->connect_failed(opened.error());
      core->slot_freed();
      co_return std::unexpected(opened.error());
    }
    connection = std::move(*opened);
  }
  co_return Lease(core, std::move(connection));
}

void Pool::log_outages(std::string_view log_name, std::string_view setting) {
  const std::string address =
      fmt::format("{}:{}", core_->settings.get("host").value_or("localhost"),
                  core_->settings.get("port").value_or("5432"));
  for (auto* state : {&core_->outage, &core_->refusals}) {
    *state = std::make_unique<observability::Outage>(
        kLogTarget, std::initializer_list<observability::log::Field>{
                        {"database", log_name}, {"address", address}, {"setting", setting}});
  }
}

void Pool::close() {
  std::deque<std::unique_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    idle.swap(core_->idle);
    waiters.swap(core_->waiters);
    core_->total -= idle.size();
  }
  for (auto& w : waiters) w->wake.close();
  core_->recoveries.cancel();
}

asio::awaitable<std::size_t> Pool::stop_within(std::chrono::milliseconds bound) {
  close();
  (void)co_await core_->recoveries.join_within(bound);
  co_return core_->recoveries.size();
}

std::size_t Pool::size() const {
  std::lock_guard lock(core_->mu);
  return core_->total;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(core_->mu);
  return core_->idle.size();
}

std::size_t Pool::waiting() const {
  std::lock_guard lock(core_->mu);
  return core_->waiters.size();
}

}  // namespace qor::net::pg
