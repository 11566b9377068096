#include "net/pg/connection.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "async/on_strand.hpp"
#include "async/tokens.hpp"

namespace qor::net::pg {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using qor::async::kTuple;

enum class Wait { Ready, Timeout, Cancelled };

// A statement of a batch with its text held: libpq needs it terminated.
struct OwnedStatement {
  std::string sql;
  const Params* params = nullptr;
};

std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void ignore_notice(void*, const char*) {}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), socket(strand), timer(strand) {}

  ~Impl() {
    error_code ignored;
    socket.close(ignored);
    if (conn != nullptr) PQfinish(conn);
  }

  asio::strand<asio::any_io_executor> strand;
  // A duplicate of libpq's socket, so that this side alone decides when the
  // number it waits on is closed: libpq may close its own socket on a failure
  // and the number may then be reused by any other socket of the process.
  asio::posix::stream_descriptor socket;
  asio::steady_timer timer;
  PGconn* conn = nullptr;
  // The step deadline and the one timer that enforces it (see arm()).
  Clock::time_point step_deadline{};
  Clock::time_point timer_expiry{};
  std::uint64_t timer_generation = 0;
  bool timer_set = false;
  bool stepping = false;
  bool timed_out = false;
  bool busy = false;  // a statement's answer is still owed
  // The statements of the batch in flight, and those whose answers are
  // still to be read.
  std::size_t batch_size = 0;
  std::size_t owed_statements = 0;
  bool failed = false;  // unusable: thrown away by its owner

  PgError libpq_error(PgError::Kind kind) const {
    return PgError(kind, trimmed(PQerrorMessage(conn)));
  }

  bool is_idle() const {
    return !failed && !busy && conn != nullptr && PQstatus(conn) == CONNECTION_OK &&
           PQtransactionStatus(conn) == PQTRANS_IDLE;
  }

  // The deadline of the current step. One timer serves every step of a
  // connection: a step only records its deadline, and the timer is set again
  // only when that deadline comes before the instant it is already set for.
  // When it fires early (an earlier step's deadline) it sets itself for the
  // current one; when no step runs it does nothing. So a connection that
  // answers in time costs no timer operation per statement, and no cancelled
  // wait is handed back to the loop when a statement ends.
  void arm(Clock::time_point deadline) {
    timed_out = false;
    step_deadline = deadline;
    stepping = true;
    if (!timer_set || deadline < timer_expiry) set_timer(deadline);
  }

  void set_timer(Clock::time_point at) {
    const std::uint64_t g = ++timer_generation;
    timer_set = true;
    timer_expiry = at;
    // Setting the expiry cancels a pending wait; its handler sees another
    // generation and leaves the state alone. The handler holds the
    // connection weakly: a timer still set when the connection goes does
    // not keep it open.
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), g](error_code ec) {
      auto self = weak.lock();
      if (!self || g != self->timer_generation) return;
      self->timer_set = false;
      if (ec || !self->stepping) return;
      if (Clock::now() < self->step_deadline) {
        self->set_timer(self->step_deadline);
        return;
      }
      self->timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  void disarm() { stepping = false; }

  bool adopt_socket() {
    error_code ec;
    socket.close(ec);
    const int fd = PQsocket(conn);
    if (fd < 0) return false;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    socket.assign(copy, ec);
    if (ec) {
      ::close(copy);
      return false;
    }
    return true;
  }

  bool ready_now(bool write) {
    pollfd p{socket.native_handle(), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, 0) > 0;
  }

  bool tls_pending() const {
    auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
    return ssl != nullptr && SSL_has_pending(ssl) != 0;
  }

  // Waits until the socket is ready to read (or write): one reactor wait.
  // Queuing it re-arms the descriptor, so readiness that came before the
  // wait (an answer already in the socket) ends it at once; no separate
  // readiness check is made. Bytes that the TLS layer holds already
  // decrypted count as ready. Spurious wake-ups are harmless: every caller
  // asks libpq again.
  asio::awaitable<Wait> wait(bool write) {
    if (timed_out) co_return Wait::Timeout;
    if (!write && tls_pending()) co_return Wait::Ready;
    auto [ec] = co_await socket.async_wait(
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
        kTuple);
    (void)ec;
    if (timed_out) co_return Wait::Timeout;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Wait::Cancelled;
    co_return Wait::Ready;
  }

  asio::awaitable<Result<void>> connect(Settings settings, Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : settings.entries()) {
      keys.push_back(key.c_str());
      values.push_back(value.expose().c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (conn == nullptr)
      co_return std::unexpected(PgError(PgError::Kind::Connect, "out of memory"));
    // Nothing of the server's notices is printed: the process logs through
    // its own facade, and this client logs nothing.
    PQsetNoticeProcessor(conn, &ignore_notice, nullptr);
    if (PQstatus(conn) == CONNECTION_BAD)
      co_return std::unexpected(libpq_error(PgError::Kind::Connect));
    arm(deadline);
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
      if (status == PGRES_POLLING_FAILED) {
        disarm();
        co_return std::unexpected(libpq_error(PgError::Kind::Connect));
      }
      // libpq may replace its socket between two polls (another host, another
      // TLS attempt): each wait takes a fresh duplicate.
      if (!adopt_socket()) {
        disarm();
        co_return std::unexpected(PgError(PgError::Kind::Connect, "no socket"));
      }
      const Wait w = co_await wait(status != PGRES_POLLING_READING);
      error_code ignored;
      socket.close(ignored);
      if (w == Wait::Timeout) {
        co_return std::unexpected(PgError(PgError::Kind::Timeout, "connect deadline passed"));
      }
      if (w == Wait::Cancelled) {
        disarm();
        co_return std::unexpected(PgError(PgError::Kind::Cancelled, "cancelled"));
      }
      status = PQconnectPoll(conn);
    }
    disarm();
    if (PQsetnonblocking(conn, 1) != 0 || !adopt_socket()) {
      co_return std::unexpected(libpq_error(PgError::Kind::Connect));
    }
    co_return Result<void>();
  }

  // A failure of the step: the wait's outcome, or the connection's own.
  PgError step_failure(Wait w) {
    disarm();
    if (w == Wait::Cancelled) return PgError(PgError::Kind::Cancelled, "cancelled");
    failed = true;
    return PgError(PgError::Kind::Timeout, "statement deadline passed");
  }
  PgError connection_failure() {
    failed = true;
    disarm();
    return libpq_error(PgError::Kind::Connection);
  }

  // Sends everything libpq holds. A statement's messages normally fit the
  // socket's buffer, and then nothing is waited for.
  asio::awaitable<std::optional<PgError>> flush() {
    for (;;) {
      const int flushed = PQflush(conn);
      if (flushed == 0) co_return std::nullopt;
      if (flushed < 0) co_return connection_failure();
      const Wait w = co_await wait(true);
      if (w != Wait::Ready) co_return step_failure(w);
      if (PQconsumeInput(conn) == 0) co_return connection_failure();
    }
  }

  // Reads until libpq can hand out its next result without blocking: one
  // reactor wait per time the socket runs dry.
  asio::awaitable<std::optional<PgError>> readable() {
    while (PQisBusy(conn) != 0) {
      const Wait w = co_await wait(false);
      if (w != Wait::Ready) co_return step_failure(w);
      if (PQconsumeInput(conn) == 0) co_return connection_failure();
    }
    co_return std::nullopt;
  }

  static Result<Rows> outcome_of(PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return Rows(result);
    if (status == PGRES_PIPELINE_ABORTED) {
      PQclear(result);
      return std::unexpected(
          PgError(PgError::Kind::Server, "not run: an earlier statement of the batch failed"));
    }
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    PgError error(PgError::Kind::Server, trimmed(PQresultErrorMessage(result)),
                  state != nullptr ? state : "");
    PQclear(result);
    return std::unexpected(std::move(error));
  }

  // Reads the answer of the statement in flight: the first result counts,
  // later ones (none for one statement) are read and dropped, until libpq
  // reports the end.
  asio::awaitable<Result<Rows>> finish(Clock::time_point deadline) {
    arm(deadline);
    auto unflushed = co_await flush();
    if (unflushed) co_return std::unexpected(std::move(*unflushed));
    std::optional<Result<Rows>> first;
    for (;;) {
      auto unread = co_await readable();
      if (unread) co_return std::unexpected(std::move(*unread));
      PGresult* result = PQgetResult(conn);
      if (result == nullptr) break;
      if (first) {
        PQclear(result);
        continue;
      }
      first.emplace(outcome_of(result));
    }
    busy = false;
    disarm();
    if (PQstatus(conn) != CONNECTION_OK) failed = true;
    if (!first) co_return std::unexpected(PgError(PgError::Kind::Result, "no result"));
    co_return std::move(*first);
  }

  // Reads the answers of a batch sent in pipeline mode: each statement's
  // results up to its end, then the batch's synchronisation point, after
  // which the connection leaves pipeline mode. `owed_statements` counts down
  // as statements are read, so that a read cut short by a cancellation
  // resumes where it stopped (see recover()). With `out` null the answers
  // are dropped.
  asio::awaitable<std::optional<PgError>> finish_batch(Clock::time_point deadline,
                                                       std::vector<Result<Rows>>* out) {
    arm(deadline);
    auto unflushed = co_await flush();
    if (unflushed) co_return unflushed;
    while (owed_statements > 0) {
      auto unread = co_await readable();
      if (unread) co_return unread;
      PGresult* result = PQgetResult(conn);
      if (result == nullptr) {
        // The end of one statement's results.
        --owed_statements;
        if (out != nullptr && out->size() < batch_size - owed_statements) {
          out->push_back(std::unexpected(PgError(PgError::Kind::Result, "no result")));
        }
        continue;
      }
      const std::size_t index = batch_size - owed_statements;
      if (out != nullptr && out->size() == index) {
        out->push_back(outcome_of(result));
      } else {
        PQclear(result);
      }
    }
    for (;;) {
      auto unread = co_await readable();
      if (unread) co_return unread;
      PGresult* result = PQgetResult(conn);
      if (result == nullptr) {
        // libpq has nothing more although the point was not reached.
        failed = true;
        disarm();
        co_return PgError(PgError::Kind::Result, "batch ended without its synchronisation point");
      }
      const bool sync = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
      PQclear(result);
      if (sync) break;
    }
    disarm();
    if (PQexitPipelineMode(conn) != 1) co_return connection_failure();
    busy = false;
    if (PQstatus(conn) != CONNECTION_OK) failed = true;
    co_return std::nullopt;
  }

  [[nodiscard]] bool usable() const {
    return !failed && !busy && conn != nullptr && PQstatus(conn) == CONNECTION_OK;
  }

  // Sends one statement with its parameters bound (extended protocol,
  // results in binary form), or as plain text without parameters.
  bool send(const std::string& sql, const Params* params, bool extended) {
    if (params == nullptr && !extended) return PQsendQuery(conn, sql.c_str()) != 0;
    const std::size_t n = params != nullptr ? params->size() : 0;
    std::vector<Oid> types;
    std::vector<const char*> values(n);
    std::vector<int> lengths(n);
    std::vector<int> formats(n, 1);
    if (params != nullptr) {
      types.assign(params->types().begin(), params->types().end());
      for (std::size_t i = 0; i < n; ++i) {
        values[i] = params->nulls()[i] ? nullptr : params->values()[i].data();
        lengths[i] = static_cast<int>(params->values()[i].size());
      }
    }
    return PQsendQueryParams(conn, sql.c_str(), static_cast<int>(n), types.data(), values.data(),
                             lengths.data(), formats.data(), 1) != 0;
  }

  asio::awaitable<Result<Rows>> run(std::string sql, const Params* params,
                                    Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!usable()) {
      co_return std::unexpected(PgError(PgError::Kind::Connection, "connection not usable"));
    }
    if (!send(sql, params, false)) {
      failed = true;
      co_return std::unexpected(libpq_error(PgError::Kind::Connection));
    }
    busy = true;
    auto done = co_await finish(deadline);
    co_return done;
  }

  asio::awaitable<Result<std::vector<Result<Rows>>>> run_batch(std::vector<OwnedStatement> batch,
                                                               Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!usable()) {
      co_return std::unexpected(PgError(PgError::Kind::Connection, "connection not usable"));
    }
    if (batch.empty()) co_return std::vector<Result<Rows>>();
    if (PQenterPipelineMode(conn) != 1) {
      failed = true;
      co_return std::unexpected(libpq_error(PgError::Kind::Connection));
    }
    // From the first statement queued the batch's answers are owed, whatever
    // fails later: a connection left in pipeline mode only counts as idle
    // again once they were read.
    busy = true;
    batch_size = 0;
    owed_statements = 0;
    for (const auto& statement : batch) {
      if (!send(statement.sql, statement.params, true)) {
        failed = true;
        co_return std::unexpected(libpq_error(PgError::Kind::Connection));
      }
      ++batch_size;
      ++owed_statements;
    }
    if (PQpipelineSync(conn) != 1) {
      failed = true;
      co_return std::unexpected(libpq_error(PgError::Kind::Connection));
    }
    std::vector<Result<Rows>> answers;
    answers.reserve(batch.size());
    auto unfinished = co_await finish_batch(deadline, &answers);
    if (unfinished) co_return std::unexpected(std::move(*unfinished));
    co_return answers;
  }

  asio::awaitable<bool> recover(Clock::time_point deadline) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failed || conn == nullptr || PQstatus(conn) != CONNECTION_OK) co_return false;
    if (busy && PQpipelineStatus(conn) != PQ_PIPELINE_OFF) {
      auto error = co_await finish_batch(deadline, nullptr);
      if (error || failed || busy) co_return false;
    } else if (busy) {
      auto owed = co_await finish(deadline);
      (void)owed;
      if (failed || busy) co_return false;
    }
    const PGTransactionStatusType tx = PQtransactionStatus(conn);
    if (tx == PQTRANS_INTRANS || tx == PQTRANS_INERROR) {
      if (PQsendQuery(conn, "ROLLBACK") == 0) {
        failed = true;
        co_return false;
      }
      busy = true;
      auto rolled = co_await finish(deadline);
      if (!rolled) co_return false;
    }
    co_return is_idle();
  }
};

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(
    asio::any_io_executor executor, const Settings& settings, Clock::time_point deadline) {
  auto impl = std::make_shared<Impl>(executor);
  auto op = impl->connect(settings, deadline);
  auto opened = co_await async::on_strand(impl->strand, std::move(op));
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() = default;

const asio::strand<asio::any_io_executor>& Connection::strand() const { return impl_->strand; }

namespace {
// True when the calling coroutine runs on `strand` already.
asio::awaitable<bool> running_on(const asio::strand<asio::any_io_executor>& strand) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto* current = executor.target<asio::strand<asio::any_io_executor>>();
  co_return current != nullptr&&* current == strand;
}
}  // namespace

asio::awaitable<Result<Rows>> Connection::query(std::string_view sql, const Params& params,
                                                Clock::time_point deadline) {
  auto op = impl_->run(std::string(sql), &params, deadline);
  if (const bool here = co_await running_on(impl_->strand); here) {
    auto direct = co_await std::move(op);
    co_return direct;
  }
  auto result = co_await async::on_strand(impl_->strand, std::move(op));
  co_return result;
}

asio::awaitable<Result<Rows>> Connection::command(std::string_view sql,
                                                  Clock::time_point deadline) {
  auto op = impl_->run(std::string(sql), nullptr, deadline);
  if (const bool here = co_await running_on(impl_->strand); here) {
    auto direct = co_await std::move(op);
    co_return direct;
  }
  auto result = co_await async::on_strand(impl_->strand, std::move(op));
  co_return result;
}

asio::awaitable<Result<std::vector<Result<Rows>>>> Connection::batch(
    std::span<const Statement> statements, Clock::time_point deadline) {
  std::vector<OwnedStatement> owned;
  owned.reserve(statements.size());
  for (const auto& s : statements) owned.push_back(OwnedStatement{std::string(s.sql), s.params});
  auto op = impl_->run_batch(std::move(owned), deadline);
  const bool here = co_await running_on(impl_->strand);
  if (here) {
    auto direct = co_await std::move(op);
    co_return direct;
  }
  auto result = co_await async::on_strand(impl_->strand, std::move(op));
  co_return result;
}

bool Connection::idle() const { return impl_->is_idle(); }

bool Connection::broken() const {
  return impl_->failed || impl_->conn == nullptr || PQstatus(impl_->conn) != CONNECTION_OK;
}

asio::awaitable<bool> Connection::recover(Clock::time_point deadline) {
  auto op = impl_->recover(deadline);
  const bool ok = co_await async::on_strand(impl_->strand, std::move(op));
  co_return ok;
}

bool Connection::still_open() {
  Impl& impl = *impl_;
  if (!impl.is_idle()) return false;
  // A server that ends a connection sends its reason and closes: read until
  // nothing more is waiting, so that libpq sees the close.
  for (int i = 0; i < 8 && impl.ready_now(false); ++i) {
    if (PQconsumeInput(impl.conn) == 0) {
      impl.failed = true;
      return false;
    }
    while (PGnotify* note = PQnotifies(impl.conn)) PQfreemem(note);
  }
  return impl.is_idle();
}

}  // namespace qor::net::pg
